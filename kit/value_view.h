// ValueView: a non-owning window onto packed value data (type + data pointer +
// string dictionary), with its readers, in-place setters and serialiser.
#pragma once

#include "kit/value_strings.h"
#include "kit/value_type.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit::value
{

namespace detail
{
struct OutputSink
{
    virtual void write (const void* data, size_t size) = 0;

protected:
    ~OutputSink() = default;
};

template <typename Stream>
struct StreamSink final : OutputSink
{
    explicit StreamSink (Stream& s) : stream (s) {}
    void write (const void* data, size_t size) override { stream.write (data, size); }
    Stream& stream;
};

struct VectorSink final : OutputSink
{
    explicit VectorSink (std::vector<uint8_t>& v) : out (v) {}
    void write (const void* data, size_t size) override
    {
        auto p = static_cast<const uint8_t*> (data);
        out.insert (out.end(), p, p + size);
    }
    std::vector<uint8_t>& out;
};
} // namespace detail

//==============================================================================
/// A non-owning view of typed data. The data and dictionary must outlive it.
class ValueView
{
public:
    ValueView() = default;
    ValueView (const Type&, void* data, StringDictionary* dictionary);
    ValueView (const Type&, void* data, const StringDictionary* dictionary);
    ValueView (const Type&, void* data, std::nullptr_t);
    ValueView (const Type&, void* data);
    ValueView (const ValueView&) = default;
    ValueView (ValueView&&) noexcept = default;
    ValueView& operator= (const ValueView&) = default;
    ValueView& operator= (ValueView&&) noexcept = default;

    const Type& getType() const noexcept           { return type; }

    bool isVoid() const noexcept                   { return type.isVoid(); }
    bool isInt32() const noexcept                  { return type.isInt32(); }
    bool isInt64() const noexcept                  { return type.isInt64(); }
    bool isInt() const noexcept                    { return type.isInt(); }
    bool isFloat32() const noexcept                { return type.isFloat32(); }
    bool isFloat64() const noexcept                { return type.isFloat64(); }
    bool isFloat() const noexcept                  { return type.isFloat(); }
    bool isBool() const noexcept                   { return type.isBool(); }
    bool isString() const noexcept                 { return type.isString(); }
    bool isPrimitive() const noexcept              { return type.isPrimitive(); }
    bool isVector() const noexcept                 { return type.isVector(); }
    bool isArray() const noexcept                  { return type.isArray(); }
    bool isUniformArray() const noexcept           { return type.isUniformArray(); }
    bool isObject() const noexcept                 { return type.isObject(); }
    bool isObjectWithClassName (std::string_view n) const noexcept { return type.isObjectWithClassName (n); }
    std::string_view getObjectClassName() const noexcept          { return type.getObjectClassName(); }

    // Exact-kind getters: throw Error when the view is of another kind.
    int32_t getInt32() const;
    int64_t getInt64() const;
    float getFloat32() const;
    double getFloat64() const;
    bool getBool() const;
    /// Throws Error "No string dictionary supplied" for a non-empty string
    /// without a dictionary, "Unknown string" for a handle the dictionary lacks.
    std::string_view getString() const;
    StringDictionary::Handle getStringHandle() const;

    /// Numeric kinds convert between each other (floats to integers truncate
    /// and saturate, NaN gives 0); bool and strings only read as themselves.
    /// Throws Error when the kind does not convert.
    template <typename T> T get() const;
    /// As get(), but returns `defaultValue` instead of throwing.
    template <typename T> T getWithDefault (T defaultValue) const noexcept;
    std::string getWithDefault (const char* defaultValue) const;

    /// Elements of a vector or array, members of an object, else 0.
    uint32_t size() const noexcept;
    /// Element of a vector or array, or member value of an object (throws
    /// Error when out of range or when the view holds none of these).
    ValueView operator[] (uint32_t index) const;
    /// The member of that name; a void view when absent or not an object.
    ValueView operator[] (std::string_view memberName) const;
    bool hasObjectMember (std::string_view memberName) const noexcept;

    struct MemberNameAndValue;
    MemberNameAndValue getObjectMemberAt (uint32_t index) const;

    template <typename Visitor>
    void visitObjectMembers (Visitor&& visit) const;

    void* getRawData() noexcept                    { return data; }
    const void* getRawData() const noexcept        { return data; }
    size_t getRawDataSize() const noexcept         { return type.getValueDataSize(); }
    void setRawData (void* newData) noexcept       { data = static_cast<uint8_t*> (newData); }

    const StringDictionary* getDictionary() const noexcept  { return dictionary; }
    void setDictionary (StringDictionary* d) noexcept        { dictionary = d; writableDictionary = d; }
    void setDictionary (const StringDictionary* d) noexcept  { dictionary = d; writableDictionary = nullptr; }

    // In-place setters for primitive views. Numbers convert to the view's
    // numeric kind; bool and strings only set views of their own kind.
    // Setting a string needs a writable dictionary.
    void set (int32_t);
    void set (int64_t);
    void set (float);
    void set (double);
    void set (bool);
    void set (std::string_view);
    void set (const char* s)                       { set (std::string_view (s)); }
    void set (const std::string& s)                { set (std::string_view (s)); }
    /// Other arithmetic types (unsigned, short, long double...).
    template <typename T> requires std::is_arithmetic_v<T>
    void set (T v)
    {
        if constexpr (std::is_same_v<T, bool>)            set (static_cast<bool> (v));
        else if constexpr (std::is_floating_point_v<T>)   set (static_cast<double> (v));
        else if constexpr (std::is_unsigned_v<T> && sizeof (T) >= sizeof (int64_t))
            set (v > static_cast<T> (std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : static_cast<int64_t> (v));
        else                                              set (static_cast<int64_t> (v));
    }

    /// Writes the view's binary form: type, data, and, when the type holds
    /// strings and there is a dictionary, a new table of exactly the strings
    /// the data refers to. Stream needs write (const void*, size_t).
    template <typename Stream>
    void serialise (Stream& stream) const
    {
        detail::StreamSink<Stream> sink (stream);
        serialiseTo (sink);
    }
    std::vector<uint8_t> serialise() const;
    void serialiseTo (detail::OutputSink&) const;

    /// Deep equality: kinds, class names, member names, values and string
    /// contents (not handles).
    bool operator== (const ValueView&) const;
    bool operator!= (const ValueView& other) const  { return ! operator== (other); }

    // Iteration over the elements of a vector or array (member values for an object).
    struct Iterator;
    Iterator begin() const;
    Iterator end() const;

private:
    Type type;
    uint8_t* data = nullptr;
    const StringDictionary* dictionary = nullptr;
    StringDictionary* writableDictionary = nullptr;

    friend class Value;
    double readAsDouble() const;     // numeric kinds only
    int64_t readAsInt64() const;     // numeric kinds only, saturating
    ValueView withType (const Type&, size_t offset) const;
};

struct ValueView::MemberNameAndValue
{
    std::string_view name;
    ValueView value;
};

struct ValueView::Iterator
{
    ValueView view;
    uint32_t index;
    ValueView operator*() const            { return view[index]; }
    Iterator& operator++() noexcept        { ++index; return *this; }
    bool operator== (const Iterator& o) const noexcept { return index == o.index; }
    bool operator!= (const Iterator& o) const noexcept { return index != o.index; }
};

inline ValueView::Iterator ValueView::begin() const   { return { *this, 0 }; }
inline ValueView::Iterator ValueView::end() const     { return { *this, size() }; }

template <typename Visitor>
void ValueView::visitObjectMembers (Visitor&& visit) const
{
    auto n = type.getNumMembers();
    for (uint32_t i = 0; i < n; ++i)
    {
        auto m = getObjectMemberAt (i);
        visit (m.name, static_cast<const ValueView&> (m.value));
    }
}

//==============================================================================
// Template implementations

namespace detail
{
template <typename Int>
Int saturatingFromDouble (double d) noexcept
{
    if (d != d)
        return 0;
    constexpr auto lo = static_cast<double> (std::numeric_limits<Int>::min());
    constexpr auto hi = static_cast<double> (std::numeric_limits<Int>::max());
    if (d <= lo) return std::numeric_limits<Int>::min();
    if (d >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int> (d);
}

template <typename Int>
Int saturatingFromInt64 (int64_t v) noexcept
{
    if constexpr (std::is_signed_v<Int>)
    {
        if constexpr (sizeof (Int) < sizeof (int64_t))
        {
            if (v < static_cast<int64_t> (std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
            if (v > static_cast<int64_t> (std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
        }
        return static_cast<Int> (v);
    }
    else
    {
        if (v < 0) return 0;
        if constexpr (sizeof (Int) < sizeof (int64_t))
            if (static_cast<uint64_t> (v) > static_cast<uint64_t> (std::numeric_limits<Int>::max()))
                return std::numeric_limits<Int>::max();
        return static_cast<Int> (v);
    }
}

template <typename T> inline constexpr bool isStringResult = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>;
} // namespace detail

template <typename T>
T ValueView::get() const
{
    if constexpr (std::is_same_v<T, bool>)
        return getBool();
    else if constexpr (detail::isStringResult<T>)
        return T (getString());
    else if constexpr (std::is_integral_v<T>)
    {
        if (type.isFloat())
            return detail::saturatingFromDouble<T> (readAsDouble());
        return detail::saturatingFromInt64<T> (readAsInt64());
    }
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T> (readAsDouble());
    else
        static_assert (std::is_same_v<T, void>, "ValueView::get: unsupported result type");
}

template <typename T>
T ValueView::getWithDefault (T defaultValue) const noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return type.isBool() ? getBool() : defaultValue;
    else if constexpr (detail::isStringResult<T>)
    {
        if (! type.isString())
            return defaultValue;
        try { return T (getString()); }
        catch (...) { return defaultValue; }
    }
    else
    {
        if (! (type.isInt() || type.isFloat()))
            return defaultValue;
        return get<T>();
    }
}

} // namespace kit::value
