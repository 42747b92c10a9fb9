// String dictionaries: the tables that string handles in packed value data
// refer to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kit::value
{

/// Maps strings to 32-bit handles and back. Handle 0 is the empty string.
class StringDictionary
{
public:
    virtual ~StringDictionary() = default;

    struct Handle
    {
        uint32_t handle = 0;
        bool operator== (const Handle&) const = default;
    };

    virtual Handle getHandleForString (std::string_view) = 0;
    virtual std::string_view getStringForHandle (Handle) const = 0;
};

/// An owning dictionary: every string added (once each), each followed by a 0
/// byte, one after the other; a handle is 1 + the string's byte offset.
class SimpleStringDictionary : public StringDictionary
{
public:
    SimpleStringDictionary() = default;
    SimpleStringDictionary (const SimpleStringDictionary&);
    SimpleStringDictionary (SimpleStringDictionary&&) noexcept;
    SimpleStringDictionary& operator= (const SimpleStringDictionary&);
    SimpleStringDictionary& operator= (SimpleStringDictionary&&) noexcept;
    ~SimpleStringDictionary() override;

    Handle getHandleForString (std::string_view) override;
    /// Throws Error ("Unknown string") for a handle beyond the table.
    std::string_view getStringForHandle (Handle) const override;

    /// The table bytes (strings each followed by a 0 byte).
    std::string_view getRawData() const noexcept   { return { strings.data(), strings.size() }; }
    /// Replaces the table; it must be empty or end with a 0 byte (throws
    /// Error "Malformed data" otherwise).
    void setRawData (std::string_view table);
    bool empty() const noexcept                    { return strings.empty(); }
    void clear() noexcept;

private:
    std::vector<char> strings;
    // Handles sorted by string content, built lazily for look-ups.
    mutable std::vector<uint32_t> sortedHandles;
    mutable size_t indexedBytes = 0;

    void updateIndex() const;
};

} // namespace kit::value
