/*
 * Tests the binary form of kit::value Values and ValueViews. It checks the exact bytes written for
 * each kind of value, that reading those bytes gives back an equal value, and which inputs the
 * writer and reader refuse and with what error text. blobCases is the shared table of values and
 * their bytes, used by the round-trip, stream, prefix and mutation tests, so any change to the
 * format means updating those bytes. There are two writing forms: the whole-value form, and the
 * view form, which builds its string table through a dictionary. Either form can write to a vector
 * or to any object with a write(pointer, size) member.
 */
#include "kit/value.h"
#include "kit/value_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace kit::value;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace
{
// Fails if the statement returns normally; otherwise what() must equal text exactly. An exception
// of any other type escapes the macro and fails the test.
#define EXPECT_VALUE_ERROR(statement, text)                                      \
    try { statement; ADD_FAILURE() << "no error from: " #statement; }           \
    catch (const kit::value::Error& e) { EXPECT_STREQ (e.what(), text); }

// a is taken by value, so the left operand is copied and the right one is appended to the copy.
Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// Joins n copies of b back to back. For example, repeat({7, 1, 1}, 2) gives {7, 1, 1, 7, 1, 1}.
Bytes repeat (const Bytes& b, size_t n)
{
    Bytes r;
    for (size_t i = 0; i < n; ++i)
        r = r + b;
    return r;
}

Bytes text (std::string_view s)   { return Bytes (s.begin(), s.end()); }

Value read (const Bytes& b)       { return Value::deserialise (b.data(), b.size()); }

// Shows bytes as a comma-separated list of decimals, so a failed EXPECT_EQ prints a readable
// difference.
std::string show (const Bytes& b)
{
    std::string s;
    for (auto x : b)
        s += std::to_string (x) + ",";
    return s;
}

//==============================================================================
struct BlobCase
{
    const char* name;
    std::function<Value()> make;
    Bytes bytes;
    // Tells the prefix test where the value data ends. For "string ab" the table is the length
    // byte 3 followed by 'a', 'b' and a zero, so it is 4 bytes.
    size_t tableBytes = 0;   // trailing string-table bytes (length varint + strings)
};

Value boolArray (uint32_t n)
{
    std::vector<uint8_t> b (n, 0);
    // n zero bytes read as bools, giving an array of n false elements for the element-count varint
    // cases.
    return createArray (reinterpret_cast<const bool*> (b.data()), n);
}

std::vector<BlobCase> blobCases()
{
    // Layouts as the cases show: a tag byte, then data in little-endian order. For example, "int32
    // 7" is tag 1 followed by 7, 0, 0, 0. A vector has tag 6, a count, an element tag and then the
    // elements. An array has tag 7, then a count of runs, each run being an element count and a
    // type, then the data. A string is tag 9 with a 4-byte handle, followed by a table of its
    // length varint and zero-terminated strings. The 127 and 128 cases cross the varint boundary
    // for the element count and for the table length; that is why tableBytes is 128 (1 + 127) and
    // then 130 (2 + 128).
    return {
        { "void", [] { return createVoid(); }, { 0 } },
        { "int32 7", [] { return createInt32 (7); }, { 1, 7, 0, 0, 0 } },
        { "int64 -2", [] { return createInt64 (-2); }, { 2, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
        { "float32 0.25", [] { return createFloat32 (0.25f); }, { 3, 0, 0, 0x80, 0x3e } },
        { "float64 1.5", [] { return createFloat64 (1.5); }, { 4, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f } },
        { "bool true", [] { return createBool (true); }, { 5, 1, 0, 0, 0 } },
        { "string ab", [] { return createString ("ab"); }, { 9, 1, 0, 0, 0, 3, 97, 98, 0 }, 4 },
        { "empty string", [] { return createString (""); }, { 9, 0, 0, 0, 0 } },
        { "vector of two float32", [] { const float f[] = { 1, 2 }; return createVector (f, 2); },
          { 6, 2, 3, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40 } },
        { "empty array", [] { return createEmptyArray(); }, { 7, 0 } },
        { "uniform int32 array", [] { const int32_t i[] = { 1, 2, 3 }; return createArray (i, 3); },
          { 7, 1, 3, 1, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0 } },
        { "array of vectors", []
          {
              const float f[] = { 1, 2 };
              auto a = createEmptyArray();
              a.addArrayElement (createVector (f, 2));
              a.addArrayElement (createVector (f, 2));
              return a;
          },
          Bytes { 7, 1, 2, 6, 2, 3 } + repeat ({ 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40 }, 2) },
        { "mixed array", []
          {
              // Runs group consecutive equal types, giving {7, 3, 2, 1, 1, 9, 1, 3}: three runs of
              // two int32s, one string and one float32. Then come the data 1, 2, handle 1 and
              // 0.5f, and the table "x".
              auto a = createEmptyArray();
              a.addArrayElement (1);
              a.addArrayElement (2);
              a.addArrayElement ("x");
              a.addArrayElement (0.5f);
              return a;
          },
          { 7, 3, 2, 1, 1, 9, 1, 3, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x3f, 2, 'x', 0 }, 3 },
        { "object with class", []
          {
              // An object is tag 8, its member count, and its class name ended by a zero. Each
              // member is then its type followed by its zero-terminated name, and all member data
              // comes last.
              auto o = createObject ("Tempo");
              o.addMember ("bpm", 120.0f);
              return o;
          },
          Bytes { 8, 1 } + text ("Tempo") + Bytes { 0, 3 } + text ("bpm") + Bytes { 0, 0, 0, 0xf0, 0x42 } },
        { "empty object", [] { return createObject (""); }, { 8, 0, 0 } },
        { "object sharing strings", []
          {
              // The two "x" members share one table entry. A handle h names the string that starts
              // at table offset h − 1: "x" is at offset 0 with handle 1, and "yz" is at offset 2
              // with handle 3.
              auto o = createObject ("");
              o.addMember ("a", "x");
              o.addMember ("b", "x");
              o.addMember ("c", "yz");
              return o;
          },
          { 8, 3, 0, 9, 'a', 0, 9, 'b', 0, 9, 'c', 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5, 'x', 0, 'y', 'z', 0 }, 6 },
        { "nested", []
          {
              // The inner array's type is written inside the object's member list before the name
              // "inner". Its data, true and then -1, follows the names.
              const int32_t minusOne[] = { -1 };
              auto inner = createEmptyArray();
              inner.addArrayElement (true);
              inner.addArrayElement (createVector (minusOne, 1));
              auto o = createObject ("Outer");
              o.addMember ("inner", inner);
              return o;
          },
          Bytes { 8, 1 } + text ("Outer") + Bytes { 0, 7, 2, 1, 5, 1, 6, 1, 1 } + text ("inner")
              + Bytes { 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff } },
        { "127 elements", [] { return boolArray (127); }, Bytes { 7, 1, 127, 5 } + Bytes (127 * 4, 0) },
        { "128 elements", [] { return boolArray (128); }, Bytes { 7, 1, 0x80, 0x01, 5 } + Bytes (128 * 4, 0) },
        { "table of 127 bytes", [] { return createString (std::string (126, 'q')); },
          Bytes { 9, 1, 0, 0, 0, 127 } + Bytes (126, 'q') + Bytes { 0 }, 128 },
        { "table of 128 bytes", [] { return createString (std::string (127, 'q')); },
          Bytes { 9, 1, 0, 0, 0, 0x80, 0x01 } + Bytes (127, 'q') + Bytes { 0 }, 130 },
    };
}

TEST (ValueBinary, WholeValuesWriteAndReadTheseBytes)
{
    for (auto& c : blobCases())
    {
        auto value = c.make();
        EXPECT_EQ (show (value.serialise()), show (c.bytes)) << c.name;

        // Reading must give an equal value of the same type. Writing that value again must give
        // the identical bytes, so each case has one canonical encoding.
        auto back = read (c.bytes);
        EXPECT_TRUE (back == value) << c.name;
        EXPECT_EQ (back.getType(), value.getType()) << c.name;
        EXPECT_EQ (show (back.serialise()), show (c.bytes)) << c.name;
    }
}

TEST (ValueBinary, StreamFormMatchesTheVectorForm)
{
    // Satisfies the stream form, which only needs a write(pointer, size) member. Each write is
    // appended in order.
    struct Collector
    {
        Bytes out;
        void write (const void* p, size_t n)
        {
            auto b = static_cast<const uint8_t*> (p);
            out.insert (out.end(), b, b + n);
        }
    };

    for (auto& c : blobCases())
    {
        Collector whole, view;
        auto value = c.make();
        value.serialise (whole);
        value.getView().serialise (view);
        EXPECT_EQ (whole.out, c.bytes) << c.name;
        // The view form is compared with the view's own vector output, because its string table
        // can differ from the whole-value form.
        EXPECT_EQ (view.out, value.getView().serialise()) << c.name;
    }
}

TEST (ValueBinary, VarintEdges)
{
    struct Case { uint32_t value; Bytes bytes; };

    const Case cases[] = {
        { 0, { 0 } },
        { 127, { 0x7f } },
        { 128, { 0x80, 0x01 } },
        { 16383, { 0xff, 0x7f } },
        { 16384, { 0x80, 0x80, 0x01 } },
        { 0xffffffffu, { 0xff, 0xff, 0xff, 0xff, 0x0f } },
    };

    for (auto& c : cases)
    {
        uint8_t buffer[5];
        // Five bytes hold any 32-bit value at 7 bits per byte, low bits first, with the top bit
        // set when more bytes follow. For example, 128 gives 0x80, 0x01.
        auto n = kit::value::detail::encodeVarint (c.value, buffer);
        EXPECT_EQ (Bytes (buffer, buffer + n), c.bytes) << c.value;

        auto p = c.bytes.data();
        EXPECT_EQ (kit::value::detail::decodeVarint (p, c.bytes.data() + c.bytes.size()), c.value);
        // The decoder moves p past exactly the bytes it used.
        EXPECT_EQ (p, c.bytes.data() + c.bytes.size());
    }

    // The bad inputs are: nothing at all, a lone continuation byte, four continuations with no
    // final byte, a fifth byte that would set bits above 31, and a sixth byte.
    const Bytes bad[] = {
        {},
        { 0x80 },
        { 0xff, 0xff, 0xff, 0xff },
        { 0xff, 0xff, 0xff, 0xff, 0x10 },              // fifth byte 16: beyond 32 bits
        { 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 },        // six bytes
    };

    for (auto& b : bad)
    {
        auto p = b.data();
        EXPECT_VALUE_ERROR (kit::value::detail::decodeVarint (p, b.data() + b.size()), "Malformed data");
    }
}

//==============================================================================
TEST (ValueBinary, ViewsWriteATableOfTheStringsTheyUse)
{
    SimpleStringDictionary dictionary;
    // "unused" is in the dictionary but never referenced, so it must not reach the table. b is
    // registered before a, yet the table follows the order in which the data first refers to them.
    dictionary.getHandleForString ("unused");
    auto hb = dictionary.getHandleForString ("b").handle;
    auto ha = dictionary.getHandleForString ("a").handle;

    auto type = Type::createObject ("");
    for (auto name : { "x", "y", "z", "e" })
        type.addObjectMember (name, Type::createString());
    type.addObjectMember ("n", Type::createInt32());

    // The members x, y and z hold a, b and a, e holds handle 0, and n is 5. The expected output
    // rewrites these to handles 1, 3, 1 and 5 over the table "a", "b" and "", and a repeated
    // string reuses its entry.
    uint32_t data[] = { ha, hb, ha, 0, 5 };
    ValueView view (type, data, &dictionary);

    auto typeBytes = Bytes { 8, 5, 0, 9, 'x', 0, 9, 'y', 0, 9, 'z', 0, 9, 'e', 0, 1, 'n', 0 };
    // first reference order; the empty string takes one byte
    EXPECT_EQ (show (view.serialise()),
               show (typeBytes + Bytes { 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 5, 'a', 0, 'b', 0, 0 }));
    EXPECT_TRUE (read (view.serialise()) == view);
    // The handles are remapped only in the bytes written, never in the caller's buffer.
    EXPECT_EQ (data[0], ha);   // the view's own data is left alone

    // Without a dictionary the handles are written as they are, with no table.
    ValueView raw (type, data);
    EXPECT_EQ (show (raw.serialise()), show (typeBytes + Bytes { uint8_t (ha), 0, 0, 0, uint8_t (hb), 0, 0, 0, uint8_t (ha), 0, 0, 0,
                                                                 0, 0, 0, 0, 5, 0, 0, 0 }));

    // A type without strings writes no table, even with a dictionary.
    int32_t seven = 7;
    EXPECT_EQ (ValueView (Type::createInt32(), &seven, &dictionary).serialise(), (Bytes { 1, 7, 0, 0, 0 }));
}

TEST (ValueBinary, WholeValuesKeepEveryStringTheyHeld)
{
    auto v = createObject ("");
    v.addMember ("s", "old");
    // After set, the whole value still holds "old" in its own string storage, so its whole form
    // writes both strings.
    v["s"].set ("new");

    // The whole form writes all 8 bytes of stored strings, and the handle 5 points at offset 4,
    // which is "new". The view form writes only the referenced "new", with handle 1.
    EXPECT_EQ (show (v.serialise()), show (Bytes { 8, 1, 0, 9, 's', 0, 5, 0, 0, 0, 8, 'o', 'l', 'd', 0, 'n', 'e', 'w', 0 }));
    EXPECT_EQ (show (v.getView().serialise()), show (Bytes { 8, 1, 0, 9, 's', 0, 1, 0, 0, 0, 4, 'n', 'e', 'w', 0 }));
    EXPECT_TRUE (read (v.serialise()) == v);
}

TEST (ValueBinary, WriterErrors)
{
    auto stringArray = [] (int n)
    {
        // Makes n distinct strings "s0" to "s(n-1)", so every element needs its own table entry in
        // the view form.
        return createArray (static_cast<uint32_t> (n), [] (uint32_t i) { return "s" + std::to_string (i); });
    };

    EXPECT_NO_THROW (stringArray (128).getView().serialise());
    // The view form accepts 128 distinct strings and refuses 129 with this error.
    EXPECT_VALUE_ERROR (stringArray (129).getView().serialise(), "Out of local scratch space");
    EXPECT_TRUE (read (stringArray (129).serialise()) == stringArray (129));   // the whole form has no such limit

    std::vector<float> f (300, 1.0f);
    // A vector of 256 elements round-trips. 257 is refused in both forms, and also when the vector
    // is an array element or an object member.
    EXPECT_TRUE (read (createVector (f.data(), 256).serialise()) == createVector (f.data(), 256));
    EXPECT_VALUE_ERROR (createVector (f.data(), 257).serialise(), "Too many vector elements");
    EXPECT_VALUE_ERROR (createVector (f.data(), 257).getView().serialise(), "Too many vector elements");

    auto inArray = createEmptyArray();
    inArray.addArrayElement (createVector (f.data(), 257));
    EXPECT_VALUE_ERROR (inArray.serialise(), "Too many vector elements");

    auto inObject = createObject ("");
    inObject.addMember ("v", createVector (f.data(), 300));
    EXPECT_VALUE_ERROR (inObject.serialise(), "Too many vector elements");

    // A view of a non-void type with null data is refused before any writing happens.
    EXPECT_VALUE_ERROR (ValueView (Type::createInt32(), nullptr).serialise(), "Invalid data size");
}

// `levels` arrays or objects around a leaf, innermost first.
Value nested (int levels, Value leaf, bool asObjects)
{
    // Each pass wraps the current leaf in one more container, so the result has levels containers
    // above the leaf. A levels of 0 returns the leaf unchanged.
    for (int i = 0; i < levels; ++i)
    {
        auto outer = asObjects ? createObject ("") : createEmptyArray();

        if (asObjects)
            outer.addMember ("m", leaf);
        else
            outer.addArrayElement (leaf);

        leaf = std::move (outer);
    }

    return leaf;
}

// The writer refuses exactly what the reader would refuse, so nothing it
// writes is lost on the way back; a refusal writes nothing at all.
TEST (ValueBinary, WhatTheWriterAcceptsReadsBack)
{
    // For each case, either both writing forms succeed and read back equal, or checkSerialisable
    // and every writing form throw the same text.
    const auto limit = maxSerialisedNestingDepth;
    auto withName = [] (std::string name)
    {
        auto o = createObject ("");
        o.addMember (name, 1);
        return o;
    };

    struct Case { const char* name; std::function<Value()> make; const char* error; };

    const Case cases[] = {
        { "arrays at the depth limit", [&] { return nested (limit, createInt32 (9), false); }, nullptr },
        { "objects at the depth limit", [&] { return nested (limit, createString ("deep"), true); }, nullptr },
        { "an empty array one level deeper", [&] { return nested (limit, createEmptyArray(), false); }, nullptr },
        { "arrays beyond the depth limit", [&] { return nested (limit + 1, createInt32 (9), false); }, "Too deeply nested" },
        { "objects beyond the depth limit", [&] { return nested (limit + 1, createString ("deep"), true); }, "Too deeply nested" },
        { "objects in arrays beyond the depth limit", [&]
          {
              // limit/2 object levels inside limit + 1 − limit/2 array levels always add up to
              // limit + 1, whatever the parity of the limit. For example, with a limit of 5 that
              // is 2 + 4 = 6.
              auto v = nested (limit / 2, createBool (true), true);
              return nested (limit + 1 - limit / 2, v, false);
          }, "Too deeply nested" },
        { "a deep member beside shallow ones", [&]
          {
              auto o = createObject ("");
              o.addMember ("shallow", 1);
              // The shallow member does not hide the deep one. Wrapping limit array levels in this
              // object gives limit + 1 levels.
              o.addMember ("deep", nested (limit, createInt32 (1), false));
              return o;
          }, "Too deeply nested" },
        { "the largest array", [] { return Value (Type::createArray (Type::createVoid(), maxSerialisedArrayElements)); }, nullptr },
        { "an array beyond the element limit", []
          {
              return Value (Type::createArray (Type::createVoid(), maxSerialisedArrayElements + 1));
          }, "Too many array elements" },
        { "a mixed array beyond the element limit", []
          {
              // Each run stays within the element limit, but the runs together pass it by one.
              auto t = Type::createArray (Type::createVoid(), maxSerialisedArrayElements);
              t.addArrayElements (Type::createInt32(), 1);
              return Value (t);
          }, "Too many array elements" },
        { "a member name holding a zero byte", [&] { return withName (std::string ("a\0b", 3)); }, "Names cannot hold a zero byte" },
        { "a member name that is a zero byte", [&] { return withName (std::string (1, '\0')); }, "Names cannot hold a zero byte" },
        { "a class name holding a zero byte", [] { return createObject (std::string_view ("C\0", 2)); }, "Names cannot hold a zero byte" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto v = c.make();

        if (c.error == nullptr)
        {
            // checkSerialisable must agree with the writers. The view is also read back to confirm
            // that the view form loses nothing either.
            EXPECT_NO_THROW (v.getType().checkSerialisable());
            EXPECT_TRUE (read (v.serialise()) == v);
            EXPECT_TRUE (read (v.getView().serialise()) == v);
            continue;
        }

        EXPECT_VALUE_ERROR (v.getType().checkSerialisable(), c.error);
        EXPECT_VALUE_ERROR (v.serialise(), c.error);
        EXPECT_VALUE_ERROR (v.getView().serialise(), c.error);

        // Gathers every byte either stream writer produces. It stays empty only if the refusal
        // comes before the first write.
        struct Stream
        {
            Bytes written;
            void write (const void* p, size_t n) { written = written + Bytes (static_cast<const uint8_t*> (p), static_cast<const uint8_t*> (p) + n); }
        } stream;

        EXPECT_VALUE_ERROR (v.serialise (stream), c.error);
        EXPECT_VALUE_ERROR (v.getView().serialise (stream), c.error);
        EXPECT_TRUE (stream.written.empty());
    }
}

//==============================================================================
TEST (ValueBinary, MalformedInputIsRejected)
{
    struct Case { const char* name; Bytes bytes; };

    // Worked varints: 0x81 0x02 is 1 + 2·128 = 257. 0x81 0x80 0x40 is 1 + 64·16384 = 1048577, one
    // more than the 2^20 accepted below. Four nested runs of 2^20 elements ask for 2^80 elements,
    // which is beyond 64 bits. Each {7, 1, 1} is one array holding one run of one element. Each
    // {8, 1, 0} is an object with one member and an empty class name, and the member names come
    // after the types.
    const Case cases[] = {
        { "empty", {} },
        { "unknown tag", { 10 } },
        { "tag 255", { 255 } },
        { "vector of 257", { 6, 0x81, 0x02, 3 } },
        { "vector element tag 0", { 6, 1, 0, 0, 0, 0, 0 } },
        { "vector of vectors", { 6, 1, 6, 0, 0, 0, 0 } },
        { "vector of strings", { 6, 1, 9, 0, 0, 0, 0 } },
        { "array run beyond the limit", { 7, 1, 0x81, 0x80, 0x40, 0 } },
        { "array runs adding beyond the limit", { 7, 2, 0x80, 0x80, 0x40, 0, 1, 0 } },
        { "array run count beyond the input", { 7, 0xff, 0xff, 0xff, 0xff, 0x0f } },
        { "array data beyond the input", { 7, 1, 0x80, 0x80, 0x40, 2 } },
        { "nested arrays beyond 64 bits of data", Bytes { 7, 1, 0x80, 0x80, 0x40, 7, 1, 0x80, 0x80, 0x40, 7, 1, 0x80, 0x80, 0x40,
                                                          7, 1, 0x80, 0x80, 0x40, 2 } },
        { "object member count beyond the input", { 8, 0xff, 0xff, 0xff, 0xff, 0x0f, 0 } },
        { "class name without end", { 8, 0, 'a', 'b' } },
        { "member name without end", { 8, 1, 0, 1, 'x', 'y' } },
        { "six byte varint", { 7, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 } },
        { "fifth varint byte 16", { 7, 0xff, 0xff, 0xff, 0xff, 0x10 } },
        { "short data", { 1, 7, 0, 0 } },
        { "short float64", { 4, 0, 0, 0, 0, 0, 0, 0xf8 } },
        { "table longer than the input", { 9, 1, 0, 0, 0, 5, 'a', 0 } },
        { "table without a final zero", { 9, 1, 0, 0, 0, 2, 'a', 'b' } },
        { "table length varint cut", { 9, 1, 0, 0, 0, 0x80 } },
        { "65 nested arrays", repeat ({ 7, 1, 1 }, 65) + Bytes { 1, 0, 0, 0, 0 } },
        { "65 nested objects", repeat ({ 8, 1, 0 }, 65) + Bytes { 1 } + repeat ({ 'm', 0 }, 65) + Bytes { 0, 0, 0, 0 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case must fail with this exact text. Unknown string and crashes both count as
        // failures.
        EXPECT_VALUE_ERROR (read (c.bytes), "Malformed data");
    }
}

TEST (ValueBinary, LimitsThatAreStillAccepted)
{
    // The run count 0x80 0x80 0x40 is exactly 2^20, and voids need no data bytes.
    EXPECT_EQ (read (Bytes { 7, 1, 0x80, 0x80, 0x40, 0 }).size(), 1048576u);          // 2^20 voids
    EXPECT_EQ (read (Bytes { 6, 0x80, 0x02, 5 } + Bytes (1024, 0)).size(), 256u);    // 256-element vector

    // 64 nested single-element arrays around int32 9 are accepted, one level fewer than the
    // refused case. The loop walks down all 64 levels to reach the int32.
    auto arrays = read (repeat ({ 7, 1, 1 }, 64) + Bytes { 1, 9, 0, 0, 0 });
    ValueView v = arrays;
    for (int i = 0; i < 64; ++i)
        v = v[0u];
    EXPECT_EQ (v.getInt32(), 9);

    auto objects = read (repeat ({ 8, 1, 0 }, 64) + Bytes { 1 } + repeat ({ 'm', 0 }, 64) + Bytes { 3, 0, 0, 0 });
    // Only the innermost int32 carries data; the 64 object levels add no bytes of their own.
    EXPECT_EQ (objects.getRawDataSize(), 4u);

    // Bytes after the string table are ignored; a handle may start inside a string.
    EXPECT_EQ (read (Bytes { 9, 1, 0, 0, 0, 2, 'a', 0, 0xff, 0xff }).getString(), "a");
    // Handle 2 starts at offset 1, giving "b". Handle 3 starts at the final zero, giving an empty
    // string.
    EXPECT_EQ (read (Bytes { 9, 2, 0, 0, 0, 3, 'a', 'b', 0 }).getString(), "b");
    EXPECT_EQ (read (Bytes { 9, 3, 0, 0, 0, 3, 'a', 'b', 0 }).getString(), "");
    EXPECT_EQ (read (Bytes { 9, 0, 0, 0, 0, 0 }).getString(), "");                  // empty table
}

TEST (ValueBinary, HandlesBeyondTheTableAreUnknownStrings)
{
    // The cases are: a handle with no table at all, handle 4 against a 3-byte table, the largest
    // handle, and an array whose second string uses handle 9 against a 2-byte table.
    const Bytes cases[] = {
        { 9, 1, 0, 0, 0 },                         // no table at all
        { 9, 4, 0, 0, 0, 3, 'a', 'b', 0 },
        { 9, 0xff, 0xff, 0xff, 0xff, 2, 'a', 0 },
        { 7, 1, 2, 9, 1, 0, 0, 0, 9, 0, 0, 0, 2, 'a', 0 },
    };

    for (auto& c : cases)
        EXPECT_VALUE_ERROR (read (c), "Unknown string");
}

TEST (ValueBinary, EveryPrefixOfAValidBlobIsRejected)
{
    for (auto& c : blobCases())
    {
        // Every strict prefix must be refused, including the empty one. Only a cut made exactly
        // where the data ends reports a different error.
        auto dataEnd = c.bytes.size() - c.tableBytes;

        for (size_t length = 0; length < c.bytes.size(); ++length)
        {
            SCOPED_TRACE (std::string (c.name) + ", prefix of " + std::to_string (length));
            Bytes prefix (c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t> (length));

            // Cut exactly after the data, a blob with strings has lost its table.
            if (length == dataEnd && c.tableBytes != 0)
            {
                EXPECT_VALUE_ERROR (read (prefix), "Unknown string");
            }
            else
            {
                EXPECT_VALUE_ERROR (read (prefix), "Malformed data");
            }
        }
    }
}

//==============================================================================
// Reads a value as a consumer would, touching a bounded number of nodes.
void touch (const ValueView& v, int& budget)
{
    // budget is shared by reference across the whole recursion, so the total number of nodes
    // visited is bounded even when a blob claims huge arrays.
    if (--budget <= 0)
        return;

    (void) v.getWithDefault (0.0);
    (void) v.getWithDefault (false);
    (void) v.getWithDefault (std::string_view());
    (void) v.getType().getDescription();

    if (v.isObject())
        v.visitObjectMembers ([&] (std::string_view, const ValueView& m) { touch (m, budget); });
    else if (v.isArray() || v.isVector())
        for (uint32_t i = 0; i < v.size() && budget > 0; ++i)
            touch (v[i], budget);
}

TEST (ValueBinary, MutatedBlobsNeverCrashTheReader)
{
    std::vector<Bytes> seeds;
    // The seeds skip the long element-count and table cases, so that each mutation is more likely
    // to hit structural bytes.
    for (auto& c : blobCases())
        if (c.bytes.size() < 100)
            seeds.push_back (c.bytes);

    {
        auto big = createObject ("State");
        big.addMember ("name", "tape");
        big.addMember ("values", createArray (3, [] (uint32_t i) { return 0.5 * i; }));
        auto mixed = createEmptyArray();
        mixed.addArrayElement ("a");
        mixed.addArrayElement (createObject ("Empty"));
        mixed.addArrayElement (int64_t (5));
        big.addMember ("mixed", mixed);
        seeds.push_back (big.serialise());
    }

    // A fixed seed makes each failure repeat on the next run.
    std::mt19937 random (20240611);
    auto below = [&] (size_t n) { return static_cast<size_t> (random() % n); };
    // These are byte values that appear as tags in the cases above, or that sit at varint
    // boundaries.
    const uint8_t interesting[] = { 0, 1, 5, 6, 7, 8, 9, 10, 0x0f, 0x10, 0x40, 0x7f, 0x80, 0x81, 0xfe, 0xff };

    int accepted = 0;

    for (int iteration = 0; iteration < 6000; ++iteration)
    {
        auto blob = seeds[below (seeds.size())];
        auto mutations = 1 + below (4);

        for (size_t m = 0; m < mutations; ++m)
        {
            // The six mutations are: flip one bit, overwrite a byte, insert a byte, delete a byte,
            // truncate, and copy a slice of up to 8 bytes to another position.
            switch (below (6))
            {
                case 0: if (! blob.empty()) blob[below (blob.size())] ^= static_cast<uint8_t> (1u << below (8)); break;
                case 1: if (! blob.empty()) blob[below (blob.size())] = interesting[below (sizeof (interesting))]; break;
                case 2: blob.insert (blob.begin() + static_cast<ptrdiff_t> (below (blob.size() + 1)), interesting[below (sizeof (interesting))]); break;
                case 3: if (! blob.empty()) blob.erase (blob.begin() + static_cast<ptrdiff_t> (below (blob.size()))); break;
                case 4: blob.resize (below (blob.size() + 1)); break;
                default:
                    if (! blob.empty())
                    {
                        auto from = below (blob.size());
                        // The length is at least 1 and no more than the bytes left after from, so
                        // the slice stays inside the blob.
                        auto length = 1 + below (std::min<size_t> (8, blob.size() - from));
                        Bytes slice (blob.begin() + static_cast<ptrdiff_t> (from), blob.begin() + static_cast<ptrdiff_t> (from + length));
                        blob.insert (blob.begin() + static_cast<ptrdiff_t> (below (blob.size() + 1)), slice.begin(), slice.end());
                    }
                    break;
            }
        }

        Value value;

        try
        {
            value = read (blob);
        }
        catch (const Error& e)
        {
            // The reader may refuse input only with its two errors; any other exception escapes
            // and fails the test.
            EXPECT_TRUE (std::string_view (e.what()) == "Malformed data" || std::string_view (e.what()) == "Unknown string") << e.what();
            continue;
        }

        ++accepted;

        // Whatever was accepted is a sound value: it reads, copies and writes back.
        int budget = 2000;
        touch (value, budget);

        // An accepted value must write and read back equal, and building a Value from its view
        // must also give an equal value.
        auto again = read (value.serialise());
        ASSERT_TRUE (again == value) << show (blob);
        ASSERT_TRUE (Value (value.getView()) == value) << show (blob);

        // The view form can run out of scratch space for strings, as WriterErrors shows, so that
        // is the only error tolerated here.
        try
        {
            ASSERT_TRUE (read (value.getView().serialise()) == value) << show (blob);
        }
        catch (const Error& e)
        {
            EXPECT_STREQ (e.what(), "Out of local scratch space");
        }
    }

    // Requiring more than 100 accepted blobs out of 6000 shows that the checks after a successful
    // read are really exercised.
    EXPECT_GT (accepted, 100);   // the mutations also reach the paths behind the checks
}

} // namespace
