/*
 * Implements the owning Value: construction, deep copies of views, appending object members and
 * array elements, and the create* factories. Appending always goes through appendData, which
 * copies a view's packed bytes onto the end of data and then has importStrings re-intern each
 * string handle into this value's own dictionary. addMember and addArrayElement append the data
 * first and extend the type second, trimming the data back if the type refuses, so data size and
 * type always agree. setMember overwrites in place when the shape is unchanged and otherwise
 * rebuilds the whole object.
 */
#include "kit/value.h"
#include "kit/value_internal.h"
#include "kit/bytes.h"

#include <cstring>

namespace kit::value
{

using detail::fail;
using detail::wrongKind;
using bytes::readUnaligned;
using bytes::writeUnaligned;

//==============================================================================
Value::Value (const Type& t) : type (t), data (t.getValueDataSize(), 0) {}

// The type is copied first and data starts empty, so appendData fills it and maps the view's
// strings into this value's own dictionary.
Value::Value (const ValueView& v) : type (v.getType())
{
    appendData (v);
}

Value::Value (Value&&) noexcept = default;
Value& Value::operator= (Value&&) noexcept = default;

ValueView Value::getView() const
{
    // The view points straight into data, so growing or moving this value leaves earlier views
    // dangling.
    return ValueView (type, const_cast<uint8_t*> (data.data()), const_cast<SimpleStringDictionary*> (&dictionary));
}

void Value::importStrings (const Type& t, uint8_t* dest, const ValueView& source)
{
    auto sourceDictionary = source.getDictionary();

    detail::forEachStringSlot (t, dest, [&] (uint8_t* slot)
    {
        auto handle = readUnaligned<uint32_t> (slot);

        // Handle 0 is the empty string, so it needs no lookup and works even when the source has
        // no dictionary.
        if (handle == 0)
            return;

        if (sourceDictionary == nullptr)
            fail ("No string dictionary supplied");

        // Copy the text first: adding to our own table may move its storage.
        std::string text (sourceDictionary->getStringForHandle ({ handle }));
        writeUnaligned<uint32_t> (slot, dictionary.getHandleForString (text).handle);
    });
}

void Value::appendData (const ValueView& v)
{
    auto size = v.getType().getValueDataSize();
    auto oldSize = data.size();
    auto src = static_cast<const uint8_t*> (v.getRawData());

    if (size == 0)
        return;

    // A view without a data pointer counts as all-zero data: numbers 0, bools false, strings
    // empty.
    if (src == nullptr)
    {
        data.resize (oldSize + size, 0);
        return;
    }

    // A view into this value's own data would be invalidated by growing it.
    if (src >= data.data() && src < data.data() + data.size())
    {
        std::vector<uint8_t> copy (src, src + size);
        data.insert (data.end(), copy.begin(), copy.end());
    }
    else
    {
        data.insert (data.end(), src, src + size);
    }

    // When the source already uses our dictionary, its handles are valid as they are; if importing
    // throws, the appended bytes are dropped so the value is left unchanged.
    if (v.getType().usesStrings() && v.getDictionary() != &dictionary)
    {
        try
        {
            importStrings (v.getType(), data.data() + oldSize, v);
        }
        catch (...)
        {
            data.resize (oldSize);
            throw;
        }
    }
}

void Value::addMember (std::string_view name, const ValueView& v)
{
    if (! isObject())
        wrongKind ("an object");

    auto memberType = v.getType();
    auto oldSize = data.size();
    appendData (v);

    // Data is appended before the type grows; if the type rejects the member (it throws), the data
    // is trimmed back so its size still matches the type.
    try
    {
        type.addObjectMember (name, memberType);
    }
    catch (...)
    {
        data.resize (oldSize);
        throw;
    }
}

void Value::setMember (std::string_view name, const ValueView& v)
{
    if (! isObject())
        wrongKind ("an object");

    auto index = type.getObjectMemberIndex (name);

    if (index < 0)
        return addMember (name, v);

    auto& member = type.getObjectMembers()[static_cast<size_t> (index)];

    // An identical type means the same size and offset, so no other member moves.
    if (member.type == v.getType())
    {
        // Same shape: overwrite in place (through a copy, since v may view this value).
        Value replacement (v);
        auto offset = member.offset;
        auto size = member.type.getValueDataSize();

        if (size != 0)
            std::memcpy (data.data() + offset, replacement.data.data(), size);

        // The copied handles belong to the replacement's dictionary and must be re-mapped into
        // ours.
        if (member.type.usesStrings())
            importStrings (member.type, data.data() + offset, replacement.getView());

        return;
    }

    // A different type changes the member's size and shifts every later offset. For example, in
    // {a: int32, b: string} setting a to an int64 moves b from offset 4 to 8, so the object is
    // rebuilt member by member.
    auto rebuilt = kit::value::createObject (getObjectClassName());
    auto n = type.getNumMembers();

    for (uint32_t i = 0; i < n; ++i)
    {
        auto m = getObjectMemberAt (i);
        // The views in m still point into this value, which stays untouched until the final move.
        rebuilt.addMember (m.name, static_cast<int> (i) == index ? v : m.value);
    }

    *this = std::move (rebuilt);
}

void Value::addArrayElement (const ValueView& v)
{
    if (! isArray())
        wrongKind ("an array");

    auto elementType = v.getType();
    auto oldSize = data.size();
    appendData (v);

    try
    {
        type.addArrayElements (elementType, 1);
    }
    catch (...)
    {
        data.resize (oldSize);
        throw;
    }
}

//==============================================================================
Value createVoid()                      { return {}; }
Value createInt32 (int32_t v)           { Value r (Type::createInt32());   writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createInt64 (int64_t v)           { Value r (Type::createInt64());   writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createFloat32 (float v)           { Value r (Type::createFloat32()); writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
Value createFloat64 (double v)          { Value r (Type::createFloat64()); writeUnaligned (static_cast<uint8_t*> (r.getRawData()), v); return r; }
// Bools are packed as 4 bytes holding 0 or 1.
Value createBool (bool v)               { Value r (Type::createBool());    writeUnaligned<uint32_t> (static_cast<uint8_t*> (r.getRawData()), v ? 1u : 0u); return r; }
Value createObject (std::string_view n) { return Value (Type::createObject (n)); }
Value createEmptyArray()                { return Value (Type::createEmptyArray()); }

Value createString (std::string_view s)
{
    Value r (Type::createString());
    // Setting through the view stores the text in r's own dictionary and writes its handle.
    r.getView().set (s);
    return r;
}

namespace
{
template <typename T>
Value makeList (bool asVector, const Type& elementType, const T* source, uint32_t n)
{
    Value r (asVector ? Type::createVector (elementType, n) : Type::createArray (elementType, n));
    auto dest = static_cast<uint8_t*> (r.getRawData());

    // Elements are packed with no padding: three doubles sit at offsets 0, 8 and 16, and bools
    // take 4 bytes each.
    for (uint32_t i = 0; i < n; ++i)
    {
        if constexpr (std::is_same_v<T, bool>)
            writeUnaligned<uint32_t> (dest + 4 * i, source[i] ? 1u : 0u);
        else
            writeUnaligned (dest + sizeof (T) * i, source[i]);
    }

    return r;
}
} // namespace

Value createVector (const float* d, uint32_t n)    { return makeList (true, Type::createFloat32(), d, n); }
Value createVector (const double* d, uint32_t n)   { return makeList (true, Type::createFloat64(), d, n); }
Value createVector (const int32_t* d, uint32_t n)  { return makeList (true, Type::createInt32(), d, n); }
Value createVector (const int64_t* d, uint32_t n)  { return makeList (true, Type::createInt64(), d, n); }
Value createVector (const bool* d, uint32_t n)     { return makeList (true, Type::createBool(), d, n); }
Value createArray (const float* d, uint32_t n)     { return makeList (false, Type::createFloat32(), d, n); }
Value createArray (const double* d, uint32_t n)    { return makeList (false, Type::createFloat64(), d, n); }
Value createArray (const int32_t* d, uint32_t n)   { return makeList (false, Type::createInt32(), d, n); }
Value createArray (const int64_t* d, uint32_t n)   { return makeList (false, Type::createInt64(), d, n); }
Value createArray (const bool* d, uint32_t n)      { return makeList (false, Type::createBool(), d, n); }

} // namespace kit::value
