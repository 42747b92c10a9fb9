/*
 * Implements the owning string dictionary. strings is one byte table of zero-terminated strings,
 * and a handle is one plus the byte offset where its string starts. sortedHandles orders handles
 * by string content so lookups can binary-search, but it only covers the table up to indexedBytes.
 * updateIndex catches it up before each lookup, so data installed by setRawData is indexed lazily,
 * on first use.
 */
#include "kit/value_strings.h"
#include "kit/value_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kit::value
{

using detail::fail;
using detail::upToNul;

//==============================================================================
SimpleStringDictionary::SimpleStringDictionary (const SimpleStringDictionary&) = default;
SimpleStringDictionary::SimpleStringDictionary (SimpleStringDictionary&& other) noexcept
    : strings (std::move (other.strings)), sortedHandles (std::move (other.sortedHandles)), indexedBytes (other.indexedBytes)
{
    // Moved-from vectors are left in an unspecified state, so clear() turns the source into a
    // valid empty dictionary with indexedBytes back at 0.
    other.clear();
}

SimpleStringDictionary& SimpleStringDictionary::operator= (const SimpleStringDictionary&) = default;
SimpleStringDictionary& SimpleStringDictionary::operator= (SimpleStringDictionary&& other) noexcept
{
    if (this != &other)
    {
        strings = std::move (other.strings);
        sortedHandles = std::move (other.sortedHandles);
        indexedBytes = other.indexedBytes;
        other.clear();
    }
    return *this;
}

SimpleStringDictionary::~SimpleStringDictionary() = default;

void SimpleStringDictionary::clear() noexcept
{
    strings.clear();
    sortedHandles.clear();
    indexedBytes = 0;
}

void SimpleStringDictionary::setRawData (std::string_view table)
{
    // The final 0 byte lets updateIndex and getStringForHandle rely on every string that starts in
    // the table being terminated inside it. The old index is dropped and rebuilt on the next
    // lookup.
    if (! table.empty() && table.back() != 0)
        fail ("Malformed data");

    strings.assign (table.begin(), table.end());
    sortedHandles.clear();
    indexedBytes = 0;
}

// Walks the strings not yet indexed and gives each the handle offset + 1; for the table "ab\0c\0"
// that is handles 1 and 4. A string whose content is already indexed is not inserted again, so
// lookups keep returning the first handle seen for that content.
void SimpleStringDictionary::updateIndex() const
{
    auto less = [this] (uint32_t a, uint32_t b)
    {
        return std::string_view (strings.data() + a - 1) < std::string_view (strings.data() + b - 1);
    };

    while (indexedBytes < strings.size())
    {
        auto handle = static_cast<uint32_t> (indexedBytes + 1);
        auto pos = std::lower_bound (sortedHandles.begin(), sortedHandles.end(), handle, less);

        if (pos == sortedHandles.end() || less (handle, *pos))
            sortedHandles.insert (pos, handle);

        indexedBytes += std::strlen (strings.data() + indexedBytes) + 1;
    }
}

StringDictionary::Handle SimpleStringDictionary::getHandleForString (std::string_view s)
{
    s = upToNul (s);

    // Empty text always maps to handle 0 and is never stored in the table.
    if (s.empty())
        return {};

    updateIndex();

    auto pos = std::lower_bound (sortedHandles.begin(), sortedHandles.end(), s,
                                 [this] (uint32_t h, std::string_view text)
                                 {
                                     return std::string_view (strings.data() + h - 1) < text;
                                 });

    if (pos != sortedHandles.end() && std::string_view (strings.data() + *pos - 1) == s)
        return { *pos };

    // The new handle is strings.size() + 1, and it must fit in 32 bits together with the text and
    // its terminator.
    if (strings.size() + s.size() + 1 >= std::numeric_limits<uint32_t>::max())
        fail ("String dictionary full");

    auto handle = static_cast<uint32_t> (strings.size() + 1);
    strings.insert (strings.end(), s.begin(), s.end());
    strings.push_back (0);
    // pos is the lower bound for s, so inserting here keeps sortedHandles sorted. The appended
    // bytes are indexed already, which is why indexedBytes jumps to the end of the table.
    sortedHandles.insert (pos, handle);
    indexedBytes = strings.size();
    return { handle };
}

std::string_view SimpleStringDictionary::getStringForHandle (Handle h) const
{
    if (h.handle == 0)
        return {};

    size_t start = h.handle - 1;

    if (start >= strings.size())
        fail ("Unknown string");

    auto p = strings.data() + start;
    // A handle that points inside a string rather than at its start yields that string's tail.
    // Bounding memchr to the table keeps the search within the owned bytes.
    auto end = static_cast<const char*> (std::memchr (p, 0, strings.size() - start));

    if (end == nullptr)
        fail ("Unknown string");

    return { p, static_cast<size_t> (end - p) };
}

} // namespace kit::value
