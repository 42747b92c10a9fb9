/*
 * ValueView reads and writes values packed at a byte pointer, interpreting the bytes by its Type
 * and resolving strings, which are stored as 32-bit handles, through a StringDictionary. All
 * primitive reads and writes go through unaligned loads and stores, so the data needs no
 * particular alignment. Indexing and member lookup build sub-views with withType, which add a byte
 * offset to the pointer and carry both dictionary pointers along. Setters convert numbers to the
 * view's own kind, saturating where the target is narrower. Equality first compares types, then
 * compares data recursively, and compares strings by their content rather than by their handles.
 */
#include "kit/value_view.h"
#include "kit/value_internal.h"
#include "kit/bytes.h"

#include <cstring>

namespace kit::value
{

using detail::fail;
using detail::primitiveSize;
using detail::primitiveType;
using detail::upToNul;
using detail::wrongKind;
using bytes::readUnaligned;
using bytes::writeUnaligned;

//==============================================================================
ValueView::ValueView (const Type& t, void* d, StringDictionary* dict)
    : type (t), data (static_cast<uint8_t*> (d)), dictionary (dict), writableDictionary (dict) {}

// Only the read-only pointer is set, and writableDictionary stays null, so setting a non-empty
// string through this view fails while getString still resolves handles.
ValueView::ValueView (const Type& t, void* d, const StringDictionary* dict)
    : type (t), data (static_cast<uint8_t*> (d)), dictionary (dict) {}

// With no dictionary, only strings whose handle is 0 can be read or set.
ValueView::ValueView (const Type& t, void* d, std::nullptr_t)
    : type (t), data (static_cast<uint8_t*> (d)) {}

ValueView::ValueView (const Type& t, void* d)
    : type (t), data (static_cast<uint8_t*> (d)) {}

int32_t ValueView::getInt32() const
{
    if (! isInt32()) wrongKind ("an int32");
    return readUnaligned<int32_t> (data);
}

int64_t ValueView::getInt64() const
{
    if (! isInt64()) wrongKind ("an int64");
    return readUnaligned<int64_t> (data);
}

float ValueView::getFloat32() const
{
    if (! isFloat32()) wrongKind ("a float32");
    return readUnaligned<float> (data);
}

double ValueView::getFloat64() const
{
    if (! isFloat64()) wrongKind ("a float64");
    return readUnaligned<double> (data);
}

bool ValueView::getBool() const
{
    if (! isBool()) wrongKind ("a bool");
    // A bool occupies a 32-bit word, and any nonzero word reads as true.
    return readUnaligned<uint32_t> (data) != 0;
}

StringDictionary::Handle ValueView::getStringHandle() const
{
    if (! isString()) wrongKind ("a string");
    return { readUnaligned<uint32_t> (data) };
}

std::string_view ValueView::getString() const
{
    auto handle = getStringHandle();

    // Handle 0 is the empty string, so it needs no dictionary.
    if (handle.handle == 0)
        return {};

    if (dictionary == nullptr)
        fail ("No string dictionary supplied");

    return dictionary->getStringForHandle (handle);
}

double ValueView::readAsDouble() const
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:    return readUnaligned<int32_t> (data);
        // Above 2^53 the conversion rounds to the nearest double.
        case Type::MainType::int64:    return static_cast<double> (readUnaligned<int64_t> (data));
        case Type::MainType::float32:  return readUnaligned<float> (data);
        case Type::MainType::float64:  return readUnaligned<double> (data);
        default:                       wrongKind ("a number");
    }
}

int64_t ValueView::readAsInt64() const
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:    return readUnaligned<int32_t> (data);
        case Type::MainType::int64:    return readUnaligned<int64_t> (data);
        // Floats truncate and saturate, so 1e30f gives the int64 maximum and NaN gives 0.
        case Type::MainType::float32:  return detail::saturatingFromDouble<int64_t> (readUnaligned<float> (data));
        case Type::MainType::float64:  return detail::saturatingFromDouble<int64_t> (readUnaligned<double> (data));
        default:                       wrongKind ("a number");
    }
}

std::string ValueView::getWithDefault (const char* defaultValue) const
{
    if (isString())
    {
        try { return std::string (getString()); }
        catch (const Error&) {}
    }

    // A string the dictionary cannot resolve falls back to the default, because getString's Error
    // is caught above; a null default gives an empty string.
    return defaultValue != nullptr ? std::string (defaultValue) : std::string();
}

uint32_t ValueView::size() const noexcept
{
    if (isObject())
        return type.getNumMembers();

    return type.getNumElements();
}

ValueView ValueView::withType (const Type& t, size_t offset) const
{
    ValueView v;
    v.type = t;
    // Null data stays null rather than becoming a pointer built from a null base; both dictionary
    // pointers are copied, so the sub-view keeps the parent's right to write strings.
    v.data = data != nullptr ? data + offset : nullptr;
    v.dictionary = dictionary;
    v.writableDictionary = writableDictionary;
    return v;
}

ValueView ValueView::operator[] (uint32_t index) const
{
    if (isVector())
    {
        if (index >= type.getNumElements())
            fail ("Index out of range");

        auto elementType = type.getVectorElementMainType();
        // Vector elements are packed back to back, so an element's offset is its index times the
        // element kind's size.
        return withType (primitiveType (elementType), index * primitiveSize (elementType));
    }

    if (isArray())
    {
        // Walks the runs, subtracting each run's count from the index. For runs {3 × int32 of size
        // 4, 2 × float64 of size 8}, index 4 skips the first run (index becomes 1, offset 12) and
        // returns offset 12 + 8 = 20.
        size_t offset = 0;

        for (auto& run : type.getArrayRuns())
        {
            if (index < run.count)
                return withType (run.elementType, offset + index * run.elementSize);

            index -= run.count;
            offset += run.count * run.elementSize;
        }

        fail ("Index out of range");
    }

    if (isObject())
        return getObjectMemberAt (index).value;

    fail ("Value is not an array or object");
}

ValueView ValueView::operator[] (std::string_view memberName) const
{
    auto index = type.getObjectMemberIndex (memberName);

    // A missing member, or a view that is not an object, gives a default view: void with null
    // data.
    if (index < 0)
        return {};

    // getObjectMemberIndex returns the first match, so when names are duplicated only the first
    // member is reachable by name.
    auto& m = type.getObjectMembers()[static_cast<size_t> (index)];
    return withType (m.type, m.offset);
}

bool ValueView::hasObjectMember (std::string_view memberName) const noexcept
{
    return type.getObjectMemberIndex (memberName) >= 0;
}

ValueView::MemberNameAndValue ValueView::getObjectMemberAt (uint32_t index) const
{
    if (! isObject())
        wrongKind ("an object");

    auto& members = type.getObjectMembers();

    if (index >= members.size())
        fail ("Index out of range");

    auto& m = members[index];
    return { m.name, withType (m.type, m.offset) };
}

namespace
{
template <typename Source>
void setNumber (const Type& type, uint8_t* data, Source v)
{
    switch (type.getMainType())
    {
        case Type::MainType::int32:
            // Narrowing from int64 clamps, so setting 5000000000 on an int32 view stores the int32
            // maximum.
            if constexpr (std::is_floating_point_v<Source>) writeUnaligned (data, detail::saturatingFromDouble<int32_t> (v));
            else                                            writeUnaligned (data, detail::saturatingFromInt64<int32_t> (v));
            return;
        case Type::MainType::int64:
            if constexpr (std::is_floating_point_v<Source>) writeUnaligned (data, detail::saturatingFromDouble<int64_t> (v));
            else                                            writeUnaligned (data, static_cast<int64_t> (v));
            return;
        case Type::MainType::float32:  writeUnaligned (data, static_cast<float> (v)); return;
        case Type::MainType::float64:  writeUnaligned (data, static_cast<double> (v)); return;
        default:                       wrongKind ("a number");
    }
}
} // namespace

// int32 is widened to int64 and float to double, so each source kind takes one of the two template
// paths.
void ValueView::set (int32_t v)   { setNumber (type, data, static_cast<int64_t> (v)); }
void ValueView::set (int64_t v)   { setNumber (type, data, v); }
void ValueView::set (float v)     { setNumber (type, data, static_cast<double> (v)); }
void ValueView::set (double v)    { setNumber (type, data, v); }

void ValueView::set (bool v)
{
    if (! isBool()) wrongKind ("a bool");
    // Stores the canonical 1 or 0 whatever bool representation came in.
    writeUnaligned<uint32_t> (data, v ? 1u : 0u);
}

void ValueView::set (std::string_view s)
{
    if (! isString()) wrongKind ("a string");

    // A string that is empty up to its first zero byte is stored as handle 0, without any
    // dictionary.
    if (upToNul (s).empty())
    {
        writeUnaligned<uint32_t> (data, 0);
        return;
    }

    if (writableDictionary == nullptr)
        fail ("No string dictionary supplied");

    writeUnaligned<uint32_t> (data, writableDictionary->getHandleForString (s).handle);
}

//==============================================================================
namespace
{
// These are the kinds whose equality is plain byte equality. Bools are left out because any
// nonzero word counts as true, and strings because equal text can have different handles.
bool isPlainBytes (const Type& t) noexcept
{
    if (t.isVector())
        return t.getVectorElementMainType() != Type::MainType::boolean;

    return t.isInt() || t.isFloat() || t.isVoid();
}

bool stringsEqual (uint32_t ha, const StringDictionary* da, uint32_t hb, const StringDictionary* db)
{
    // Both handles 0, or the same handle in the same dictionary, are equal without a lookup.
    if (ha == hb && (ha == 0 || da == db))
        return true;

    // A string that cannot be resolved equals nothing but its own handle.
    auto lookUp = [] (uint32_t h, const StringDictionary* d, std::string_view& result)
    {
        if (h == 0)
            return true;

        if (d == nullptr)
            return false;

        try { result = d->getStringForHandle ({ h }); return true; }
        catch (const Error&) { return false; }
    };

    std::string_view sa, sb;
    // Contents decide: handle 5 meaning "abc" in one dictionary equals handle 9 meaning "abc" in
    // another.
    return lookUp (ha, da, sa) && lookUp (hb, db, sb) && sa == sb;
}

bool dataEqual (const Type& t, const uint8_t* a, const StringDictionary* da, const uint8_t* b, const StringDictionary* db)
{
    // Nothing to compare; this also keeps huge arrays of empty elements cheap.
    if (t.getValueDataSize() == 0)
        return true;

    if (isPlainBytes (t))
    {
        auto size = t.getValueDataSize();
        return size == 0 || std::memcmp (a, b, size) == 0;
    }

    switch (t.getMainType())
    {
        case Type::MainType::boolean:
            // Compared by truth, so stored words 1 and 2 are equal.
            return (readUnaligned<uint32_t> (a) != 0) == (readUnaligned<uint32_t> (b) != 0);

        case Type::MainType::string:
            return stringsEqual (readUnaligned<uint32_t> (a), da, readUnaligned<uint32_t> (b), db);

        case Type::MainType::vector:   // of bools
            for (uint32_t i = 0; i < t.getNumElements(); ++i)
                if ((readUnaligned<uint32_t> (a + 4 * i) != 0) != (readUnaligned<uint32_t> (b + 4 * i) != 0))
                    return false;
            return true;

        case Type::MainType::array:
            for (auto& run : t.getArrayRuns())
            {
                // A run of plain elements is compared with a single memcmp over count ×
                // elementSize bytes; other runs are compared element by element.
                if (isPlainBytes (run.elementType))
                {
                    auto size = run.count * run.elementSize;
                    if (size != 0 && std::memcmp (a, b, size) != 0)
                        return false;
                }
                else
                {
                    for (uint32_t i = 0; i < run.count; ++i)
                        if (! dataEqual (run.elementType, a + i * run.elementSize, da, b + i * run.elementSize, db))
                            return false;
                }

                // Both pointers move past the whole run, so the next run starts at its packed
                // offset.
                a += run.count * run.elementSize;
                b += run.count * run.elementSize;
            }
            return true;

        case Type::MainType::object:
            // Each member is compared at its own offset, and only through its own type.
            for (auto& m : t.getObjectMembers())
                if (! dataEqual (m.type, a + m.offset, da, b + m.offset, db))
                    return false;
            return true;

        default:
            return true;
    }
}
} // namespace

bool ValueView::operator== (const ValueView& other) const
{
    // Differing types make the values unequal before any data is read.
    if (type != other.type)
        return false;

    // When one side has no data, the values are equal only if both pointers are null; zero-size
    // types skip this check, so void views compare equal whatever their pointers.
    if (type.getValueDataSize() != 0 && (data == nullptr || other.data == nullptr))
        return data == other.data;

    return dataEqual (type, data, dictionary, other.data, other.dictionary);
}
} // namespace kit::value
