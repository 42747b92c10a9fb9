// The binary form of values: type, packed data, optional string table.
//
// Type: one tag byte (0 void, 1 int32, 2 int64, 3 float32, 4 float64, 5 bool,
// 6 vector, 7 array, 8 object, 9 string) and, for the compound kinds:
//   vector: element count (varint), element tag (1..5)
//   array:  run count (varint), then per run: repeat count (varint), element type
//   object: member count (varint), class name + 0, then per member: type, name + 0
// Varints are 7-bit groups, least significant first, at most 5 bytes.
// String table: length (varint) then the strings, each followed by a 0 byte;
// handle h names the string starting at byte h - 1.
//
// Saved states come back from hosts, so the reader treats its input as
// hostile: every count is checked against the bytes that are left before
// anything is allocated, nesting is bounded, and names and table strings must
// be terminated inside the input.
#include "kit/value.h"
#include "kit/value_internal.h"
#include "kit/bytes.h"

#include <array>

namespace kit::value
{

using detail::fail;

namespace
{
[[noreturn]] void malformed()                 { fail ("Malformed data"); }

constexpr size_t maxLocalStrings = 128;

// The walk behind Type::checkSerialisable: it stops at the first part beyond
// the limits, so its recursion is bounded by the depth limit too.
void checkWritable (const Type& t, int depth)
{
    if (depth > maxSerialisedNestingDepth)
        fail ("Too deeply nested");

    switch (t.getMainType())
    {
        case Type::MainType::vector:
            if (t.getNumElements() > maxSerialisedVectorElements)
                fail ("Too many vector elements");
            return;

        case Type::MainType::array:
            if (t.getNumElements() > maxSerialisedArrayElements)
                fail ("Too many array elements");

            for (auto& run : t.getArrayRuns())
                checkWritable (run.elementType, depth + 1);
            return;

        case Type::MainType::object:
            if (t.getObjectClassName().find ('\0') != std::string_view::npos)
                fail ("Names cannot hold a zero byte");

            for (auto& m : t.getObjectMembers())
            {
                if (m.name.find ('\0') != std::string::npos)
                    fail ("Names cannot hold a zero byte");

                checkWritable (m.type, depth + 1);
            }
            return;

        default:
            return;
    }
}

//==============================================================================
struct Writer
{
    detail::OutputSink& sink;

    void bytes (const void* p, size_t n)
    {
        if (n != 0)
            sink.write (p, n);
    }

    void byte (uint8_t b)   { sink.write (&b, 1); }

    void varint (uint64_t v)
    {
        if (v > std::numeric_limits<uint32_t>::max())
            fail ("Invalid data size");

        uint8_t buffer[5];
        bytes (buffer, detail::encodeVarint (static_cast<uint32_t> (v), buffer));
    }

    // Type names were checked to hold no zero byte; the strings of a view's
    // table end at their first one, as the reader will see them.
    void name (std::string_view s)
    {
        auto n = s.find ('\0');
        if (n != std::string_view::npos)
            s = s.substr (0, n);

        bytes (s.data(), s.size());
        byte (0);
    }

    void type (const Type& t)
    {
        using MT = Type::MainType;

        switch (t.getMainType())
        {
            case MT::void_:
            case MT::int32:
            case MT::int64:
            case MT::float32:
            case MT::float64:
            case MT::boolean:
            case MT::string:
                byte (static_cast<uint8_t> (t.getMainType()));
                return;

            case MT::vector:
            {
                auto elementTag = static_cast<uint8_t> (t.getVectorElementMainType());

                if (elementTag < 1 || elementTag > 5)
                    fail ("Invalid type");

                byte (6);
                varint (t.getNumElements());
                byte (elementTag);
                return;
            }

            case MT::array:
            {
                auto& runs = t.getArrayRuns();
                byte (7);
                varint (runs.size());

                for (auto& run : runs)
                {
                    varint (run.count);
                    type (run.elementType);
                }

                return;
            }

            case MT::object:
            {
                auto& members = t.getObjectMembers();
                byte (8);
                varint (members.size());
                name (t.getObjectClassName());

                for (auto& m : members)
                {
                    type (m.type);
                    name (m.name);
                }

                return;
            }
        }

        fail ("Invalid type");
    }
};

//==============================================================================
// The strings a view's data refers to, in order of first reference, each once.
struct LocalStringTable
{
    std::array<std::string_view, maxLocalStrings> strings;
    std::array<uint32_t, maxLocalStrings> handles;
    size_t count = 0;
    size_t totalSize = 0;

    uint32_t add (std::string_view s)
    {
        for (size_t i = 0; i < count; ++i)
            if (strings[i] == s)
                return handles[i];

        if (count == maxLocalStrings)
            fail ("Out of local scratch space");

        if (totalSize + s.size() + 1 > std::numeric_limits<uint32_t>::max())
            fail ("Out of local scratch space");

        strings[count] = s;
        handles[count] = static_cast<uint32_t> (totalSize + 1);
        totalSize += s.size() + 1;
        return handles[count++];
    }
};

std::string_view resolve (const StringDictionary& dictionary, uint32_t handle)
{
    return handle == 0 ? std::string_view() : dictionary.getStringForHandle ({ handle });
}

void writeRemappedData (Writer& w, const Type& t, const uint8_t* data,
                        const StringDictionary& dictionary, LocalStringTable& table)
{
    if (! t.usesStrings())
    {
        w.bytes (data, t.getValueDataSize());
        return;
    }

    if (t.isString())
    {
        uint8_t handle[4];
        bytes::writeUnaligned<uint32_t> (handle, table.add (resolve (dictionary, bytes::readUnaligned<uint32_t> (data))));
        w.bytes (handle, 4);
        return;
    }

    if (t.isArray())
    {
        for (auto& run : t.getArrayRuns())
        {
            if (run.elementType.usesStrings())
                for (uint32_t i = 0; i < run.count; ++i)
                    writeRemappedData (w, run.elementType, data + i * run.elementSize, dictionary, table);
            else
                w.bytes (data, run.count * run.elementSize);

            data += run.count * run.elementSize;
        }

        return;
    }

    // Members are laid out one after the other, in order.
    for (auto& m : t.getObjectMembers())
        writeRemappedData (w, m.type, data + m.offset, dictionary, table);
}

//==============================================================================
struct Reader
{
    const uint8_t* p;
    const uint8_t* end;

    size_t remaining() const noexcept   { return static_cast<size_t> (end - p); }

    uint8_t byte()
    {
        if (p == end)
            malformed();

        return *p++;
    }

    uint32_t varint()   { return detail::decodeVarint (p, end); }

    std::string_view name()
    {
        auto start = p;
        auto terminator = static_cast<const uint8_t*> (std::memchr (p, 0, remaining()));

        if (terminator == nullptr)
            malformed();

        p = terminator + 1;
        return { reinterpret_cast<const char*> (start), static_cast<size_t> (terminator - start) };
    }

    // The data follows the type, so no part of the type may need more data
    // bytes than are left at this point: this bounds every size by the input.
    void checkFits (const Type& t) const
    {
        if (t.getValueDataSize() > remaining())
            malformed();
    }

    Type type (int depth)
    {
        if (depth > maxSerialisedNestingDepth)
            malformed();

        switch (byte())
        {
            case 0:  return Type::createVoid();
            case 1:  return Type::createInt32();
            case 2:  return Type::createInt64();
            case 3:  return Type::createFloat32();
            case 4:  return Type::createFloat64();
            case 5:  return Type::createBool();
            case 9:  return Type::createString();

            case 6:
            {
                auto count = varint();

                if (count > maxSerialisedVectorElements)
                    malformed();

                Type element;

                switch (byte())
                {
                    case 1:  element = Type::createInt32(); break;
                    case 2:  element = Type::createInt64(); break;
                    case 3:  element = Type::createFloat32(); break;
                    case 4:  element = Type::createFloat64(); break;
                    case 5:  element = Type::createBool(); break;
                    default: malformed();
                }

                auto t = Type::createVector (element, count);
                checkFits (t);
                return t;
            }

            case 7:
            {
                auto numRuns = varint();

                // each run needs at least a count byte and a tag byte
                if (numRuns > remaining() / 2)
                    malformed();

                auto t = Type::createEmptyArray();
                uint64_t total = 0;

                for (uint32_t i = 0; i < numRuns; ++i)
                {
                    auto count = varint();
                    total += count;

                    if (total > maxSerialisedArrayElements)
                        malformed();

                    auto element = type (depth + 1);

                    if (count != 0)
                    {
                        size_t runSize;

                        if (__builtin_mul_overflow (element.getValueDataSize(), static_cast<size_t> (count), &runSize)
                             || runSize > remaining())
                            malformed();

                        t.addArrayElements (element, count);
                        checkFits (t);
                    }
                }

                return t;
            }

            case 8:
            {
                auto numMembers = varint();

                // the class name's 0 byte, and per member a tag and a 0 byte
                if (numMembers > remaining() / 2)
                    malformed();

                auto t = Type::createObject (name());

                for (uint32_t i = 0; i < numMembers; ++i)
                {
                    auto memberType = type (depth + 1);
                    auto memberName = name();
                    t.addObjectMember (memberName, memberType);
                    checkFits (t);
                }

                return t;
            }

            default:
                malformed();
        }
    }
};

} // namespace

//==============================================================================
void Type::checkSerialisable() const
{
    checkWritable (*this, 0);
}

void ValueView::serialiseTo (detail::OutputSink& sink) const
{
    type.checkSerialisable();

    Writer w { sink };
    auto size = type.getValueDataSize();

    if (size != 0 && data == nullptr)
        fail ("Invalid data size");

    if (! (type.usesStrings() && dictionary != nullptr))
    {
        w.type (type);
        w.bytes (data, size);
        return;
    }

    if (! type.isVoid() && size == 0)
        fail ("Invalid data size");

    // Build the table first, so that a failure writes nothing.
    LocalStringTable table;
    detail::forEachStringSlot (type, data, [&] (uint8_t* slot)
    {
        table.add (resolve (*dictionary, bytes::readUnaligned<uint32_t> (slot)));
    });

    w.type (type);
    writeRemappedData (w, type, data, *dictionary, table);
    w.varint (table.totalSize);

    for (size_t i = 0; i < table.count; ++i)
        w.name (table.strings[i]);
}

std::vector<uint8_t> ValueView::serialise() const
{
    std::vector<uint8_t> out;
    detail::VectorSink sink (out);
    serialiseTo (sink);
    return out;
}

void Value::serialiseTo (detail::OutputSink& sink) const
{
    type.checkSerialisable();

    Writer w { sink };
    w.type (type);
    w.bytes (data.data(), data.size());

    if (! dictionary.empty())
    {
        auto table = dictionary.getRawData();
        w.varint (table.size());
        w.bytes (table.data(), table.size());
    }
}

std::vector<uint8_t> Value::serialise() const
{
    std::vector<uint8_t> out;
    detail::VectorSink sink (out);
    serialiseTo (sink);
    return out;
}

Value Value::deserialise (const void* input, size_t size)
{
    if (input == nullptr && size != 0)
        malformed();

    auto start = static_cast<const uint8_t*> (input);
    Reader r { start, start + size };

    Value v;
    v.type = r.type (0);

    auto dataSize = v.type.getValueDataSize();

    if (dataSize > r.remaining())
        malformed();

    v.data.assign (r.p, r.p + dataSize);
    r.p += dataSize;

    if (r.remaining() != 0)
    {
        auto tableSize = r.varint();

        if (tableSize > r.remaining())
            malformed();

        v.dictionary.setRawData ({ reinterpret_cast<const char*> (r.p), tableSize });
        // anything after the table is ignored
    }

    // Every handle must name a string inside the table (which ends with a 0
    // byte, so each string it starts is terminated).
    auto tableSize = v.dictionary.getRawData().size();

    detail::forEachStringSlot (v.type, v.data.data(), [tableSize] (uint8_t* slot)
    {
        auto handle = bytes::readUnaligned<uint32_t> (slot);

        if (handle != 0 && handle - 1 >= tableSize)
            fail ("Unknown string");
    });

    return v;
}

} // namespace kit::value
