// Internal to kit/value*.cpp: the shared description of array and object
// types, small helpers the value files share, and walks over the string slots
// of packed data.
#pragma once

#include "kit/value.h"

namespace kit::value::detail
{

struct ComplexType
{
    // arrays
    std::vector<Type::ArrayRun> runs;
    uint32_t numElements = 0;
    // objects
    std::string className;
    std::vector<Type::ObjectMember> members;

    size_t dataSize = 0;
    bool usesStrings = false;
};

[[noreturn]] inline void fail (const char* message)
{
    throw Error (message);
}

[[noreturn]] inline void wrongKind (const char* wanted)
{
    throw Error (std::string ("Value is not ") + wanted);
}

/// The type of a primitive main type; void for the others.
inline Type primitiveType (Type::MainType t)
{
    switch (t)
    {
        case Type::MainType::int32:    return Type::createInt32();
        case Type::MainType::int64:    return Type::createInt64();
        case Type::MainType::float32:  return Type::createFloat32();
        case Type::MainType::float64:  return Type::createFloat64();
        case Type::MainType::boolean:  return Type::createBool();
        case Type::MainType::string:   return Type::createString();
        default:                       return Type::createVoid();
    }
}

// Strings are stored NUL-terminated in their tables, so they end at the first NUL.
inline std::string_view upToNul (std::string_view s) noexcept
{
    auto n = s.find ('\0');
    return n == std::string_view::npos ? s : s.substr (0, n);
}

inline size_t primitiveSize (Type::MainType t) noexcept
{
    switch (t)
    {
        case Type::MainType::int32:
        case Type::MainType::float32:
        case Type::MainType::boolean:
        case Type::MainType::string:   return 4;
        case Type::MainType::int64:
        case Type::MainType::float64:  return 8;
        default:                       return 0;
    }
}

/// Writes v as a varint (7-bit groups, least significant first, the top bit
/// set on every byte but the last); returns the byte count (1 to 5).
inline size_t encodeVarint (uint32_t v, uint8_t (&out)[5]) noexcept
{
    size_t n = 0;

    while (v >= 0x80)
    {
        out[n++] = static_cast<uint8_t> (v | 0x80);
        v >>= 7;
    }

    out[n++] = static_cast<uint8_t> (v);
    return n;
}

/// Reads a varint at p, advancing p. At most 5 bytes, the fifth below 16;
/// anything else, or running into end, throws Error "Malformed data".
inline uint32_t decodeVarint (const uint8_t*& p, const uint8_t* end)
{
    uint32_t v = 0;

    for (int i = 0; i < 5; ++i)
    {
        if (p == end)
            throw Error ("Malformed data");

        auto b = *p++;

        if (i == 4)
        {
            if (b >= 16)
                throw Error ("Malformed data");

            return v | (static_cast<uint32_t> (b) << 28);
        }

        v |= static_cast<uint32_t> (b & 0x7f) << (7 * i);

        if ((b & 0x80) == 0)
            return v;
    }

    return v; // not reached
}

/// Calls fn (pointer to the 4 handle bytes) for every string slot of data of
/// type t, in data order. Parts of the type without strings are skipped
/// whole, so the cost is bounded by the number of string slots and runs.
template <typename Fn>
void forEachStringSlot (const Type& t, uint8_t* data, Fn&& fn)
{
    if (! t.usesStrings())
        return;

    if (t.isString())
    {
        fn (data);
        return;
    }

    if (t.isArray())
    {
        for (auto& run : t.getArrayRuns())
        {
            if (run.elementType.usesStrings())
                for (uint32_t i = 0; i < run.count; ++i)
                    forEachStringSlot (run.elementType, data + i * run.elementSize, fn);

            data += run.count * run.elementSize;
        }
        return;
    }

    if (t.isObject())
    {
        for (auto& m : t.getObjectMembers())
            if (m.type.usesStrings())
                forEachStringSlot (m.type, data + m.offset, fn);
    }
}

} // namespace kit::value::detail
