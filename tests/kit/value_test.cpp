/*
 * Exercises the kit::value library through GoogleTest. Type describes a packed binary layout made
 * of primitives, vectors, arrays stored as runs of equal element types, and named objects. Value
 * holds data in that layout together with its own string dictionary, and ValueView reads or writes
 * data laid out elsewhere, such as plain local arrays. Strings live in the data as 32-bit handles
 * that a StringDictionary resolves, so several tests cover a missing, read-only or foreign
 * dictionary. Types also round-trip through a Value-shaped description via toValue and fromValue,
 * and errors arrive as kit::value::Error, checked by message substring.
 */
#include "kit/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kit::value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{
// Runs the statement and records a failure if it returns normally; a kit::value::Error is caught
// and its message must contain the given text. Any other exception type is not caught here, so it
// escapes to GoogleTest and fails the test as an unexpected exception.
#define EXPECT_VALUE_ERROR(statement, text)                                      \
    try { statement; ADD_FAILURE() << "no error from: " #statement; }           \
    catch (const kit::value::Error& e) { EXPECT_THAT (e.what(), HasSubstr (text)); }

// Builds an object type by adding each member in list order, so member indices and the packed data
// follow the order written at the call site.
Type objectType (std::string_view className, std::initializer_list<std::pair<const char*, Type>> members)
{
    auto t = Type::createObject (className);
    for (auto& [name, type] : members)
        t.addObjectMember (name, type);
    return t;
}

// Shared fixture type of four elements in three runs: two int32, one string, one float64 vector of
// size 2. Its packed size is 2×4 + 4 + 16 = 28 bytes, which several tests rely on.
Type mixedArrayType()
{
    auto t = Type::createEmptyArray();
    t.addArrayElements (Type::createInt32(), 2);
    t.addArrayElements (Type::createString(), 1);
    t.addArrayElements (Type::createVector (Type::createFloat64(), 2), 1);
    return t;
}

//==============================================================================
TEST (ValueType, DataSizesFollowThePackedLayout)
{
    // Each case carries a name so the failing row can be identified in the loop's message.
    struct Case { const char* name; Type type; size_t size; };

    // Sizes are plain sums with no padding or alignment: the object is int32 (4) + float64 (8) =
    // 12 bytes, bool and string each take a 4-byte word, and the nested case is 5 ×
    // (vector<int32,4> 16 + string 4) = 100.
    const Case cases[] = {
        { "void",          Type::createVoid(),                                     0 },
        { "int32",         Type::createInt32(),                                    4 },
        { "int64",         Type::createInt64(),                                    8 },
        { "float32",       Type::createFloat32(),                                  4 },
        { "float64",       Type::createFloat64(),                                  8 },
        { "bool",          Type::createBool(),                                     4 },
        { "string",        Type::createString(),                                   4 },
        { "vector",        Type::createVector (Type::createFloat32(), 2),          8 },
        { "bool vector",   Type::createVector (Type::createBool(), 3),            12 },
        { "empty array",   Type::createEmptyArray(),                               0 },
        { "int array",     Type::createArray (Type::createInt64(), 3),            24 },
        { "mixed array",   mixedArrayType(),                                      28 },
        { "object",        objectType ("X", { { "a", Type::createInt32() }, { "b", Type::createFloat64() } }), 12 },
        { "empty object",  Type::createObject ("E"),                               0 },
        { "nested",        Type::createArray (objectType ("", { { "v", Type::createVector (Type::createInt32(), 4) },
                                                                 { "s", Type::createString() } }), 5), 100 },
    };

    for (auto& c : cases)
        EXPECT_EQ (c.type.getValueDataSize(), c.size) << c.name;
}

TEST (ValueType, ElementAndMemberAccess)
{
    // Vectors answer the same element queries as uniform arrays; index 2 is one past the last
    // element and must throw.
    auto vec = Type::createVector (Type::createFloat32(), 2);
    EXPECT_TRUE (vec.isVector());
    EXPECT_EQ (vec.getNumElements(), 2u);
    EXPECT_TRUE (vec.getElementType().isFloat32());
    EXPECT_TRUE (vec.getArrayElementType (1).isFloat32());
    EXPECT_VALUE_ERROR (vec.getArrayElementType (2), "Index out of range");

    // getArrayElementType walks the runs: index 1 is still inside the int32 run, 2 is the string,
    // 3 the vector, and 4 is past the total of 4.
    auto mixed = mixedArrayType();
    EXPECT_FALSE (mixed.isUniformArray());
    EXPECT_EQ (mixed.getNumElements(), 4u);
    EXPECT_TRUE (mixed.getArrayElementType (1).isInt32());
    EXPECT_TRUE (mixed.getArrayElementType (2).isString());
    EXPECT_TRUE (mixed.getArrayElementType (3).isVector());
    EXPECT_VALUE_ERROR (mixed.getArrayElementType (4), "Index out of range");
    // A mixed array has no single element type, so getElementType throws, unlike for a vector or
    // uniform array.
    EXPECT_VALUE_ERROR (mixed.getElementType(), "no single element type");
    // usesStrings reports a string anywhere in the type, here in the middle run.
    EXPECT_TRUE (mixed.usesStrings());

    auto obj = objectType ("Tempo", { { "bpm", Type::createFloat32() }, { "name", Type::createString() } });
    // Class names match exactly and case-sensitively.
    EXPECT_TRUE (obj.isObjectWithClassName ("Tempo"));
    EXPECT_FALSE (obj.isObjectWithClassName ("tempo"));
    EXPECT_EQ (obj.getObjectClassName(), "Tempo");
    EXPECT_EQ (obj.getNumMembers(), 2u);
    EXPECT_EQ (obj.getObjectMember (1).name, "name");
    EXPECT_TRUE (obj.getObjectMember (1).type.isString());
    // A name lookup that fails returns -1 rather than throwing, while a bad index throws.
    EXPECT_EQ (obj.getObjectMemberIndex ("bpm"), 0);
    EXPECT_EQ (obj.getObjectMemberIndex ("nope"), -1);
    EXPECT_VALUE_ERROR (obj.getObjectMember (2), "Index out of range");

    // Queries that make no sense for a primitive return neutral values (zero elements, empty class
    // name) instead of throwing; only the mutators below throw on a mismatched kind.
    EXPECT_EQ (Type::createInt32().getNumElements(), 0u);
    EXPECT_EQ (Type::createInt32().getObjectClassName(), "");
    // Vector elements must be primitive numeric or bool types, so a string vector is rejected at
    // creation.
    EXPECT_VALUE_ERROR (Type::createVector (Type::createString(), 2), "Invalid vector element type");
    EXPECT_VALUE_ERROR (Type::createInt32().addArrayElements (Type::createInt32(), 1), "not an array");
    EXPECT_VALUE_ERROR (Type::createInt32().addObjectMember ("x", Type::createInt32()), "not an object");
}

TEST (ValueType, AdjacentEqualElementsShareARun)
{
    // An empty array counts as not uniform because it has no element type at all.
    auto t = Type::createEmptyArray();
    EXPECT_FALSE (t.isUniformArray());

    // Appending the same type as the last run extends that run: 2 + 1 int32 gives one run of 3,
    // which compares equal to an array built with count 3 in one step.
    t.addArrayElements (Type::createInt32(), 2);
    t.addArrayElements (Type::createInt32(), 1);
    EXPECT_TRUE (t.isUniformArray());
    EXPECT_EQ (t.getArrayRuns().size(), 1u);
    EXPECT_EQ (t, Type::createArray (Type::createInt32(), 3));

    // A different type opens a second run, and adding zero elements of any type must not create a
    // run, so the count stays at 2.
    t.addArrayElements (Type::createFloat32(), 1);
    t.addArrayElements (Type::createInt32(), 0);
    EXPECT_EQ (t.getArrayRuns().size(), 2u);
    // An array of zero elements is normalised to the same type as an empty array.
    EXPECT_EQ (Type::createArray (Type::createInt32(), 0), Type::createEmptyArray());
}

TEST (ValueType, CopiesAreIndependent)
{
    // Copying a type and then changing the copy must leave the source untouched, including its
    // cached size of 4 bytes and its string flag.
    auto a = objectType ("A", { { "x", Type::createInt32() } });
    auto b = a;
    b.addObjectMember ("y", Type::createString());

    EXPECT_EQ (a.getNumMembers(), 1u);
    EXPECT_EQ (a.getValueDataSize(), 4u);
    EXPECT_FALSE (a.usesStrings());
    EXPECT_EQ (b.getNumMembers(), 2u);
    EXPECT_NE (a, b);

    // After the move only the target holds the two members.
    auto moved = std::move (b);
    EXPECT_TRUE (b.isVoid());   // a moved-from type is usable, not half an object
    EXPECT_EQ (b.getNumMembers(), 0u);
    EXPECT_EQ (moved.getNumMembers(), 2u);
}

TEST (ValueType, Equality)
{
    // Each row is checked through both operators so that != is proved to be the exact negation of
    // ==.
    struct Case { const char* name; Type a, b; bool equal; };

    const Case cases[] = {
        { "same primitive",   Type::createInt32(), Type::createInt32(), true },
        { "int32 vs int64",   Type::createInt32(), Type::createInt64(), false },
        { "vector size",      Type::createVector (Type::createFloat32(), 2), Type::createVector (Type::createFloat32(), 3), false },
        { "vector element",   Type::createVector (Type::createFloat32(), 2), Type::createVector (Type::createInt32(), 2), false },
        { "array count",      Type::createArray (Type::createBool(), 2), Type::createArray (Type::createBool(), 3), false },
        { "vector vs array",  Type::createVector (Type::createBool(), 2), Type::createArray (Type::createBool(), 2), false },
        { "class name",       objectType ("A", {}), objectType ("B", {}), false },
        { "member name",      objectType ("A", { { "x", Type::createInt32() } }), objectType ("A", { { "y", Type::createInt32() } }), false },
        { "member type",      objectType ("A", { { "x", Type::createInt32() } }), objectType ("A", { { "x", Type::createFloat32() } }), false },
        { "deep equal",       objectType ("A", { { "x", mixedArrayType() } }), objectType ("A", { { "x", mixedArrayType() } }), true },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (c.a == c.b, c.equal) << c.name;
        EXPECT_EQ (c.a != c.b, ! c.equal) << c.name;
    }
}

TEST (ValueType, Descriptions)
{
    EXPECT_EQ (Type::createFloat32().getDescription(), "float32");
    EXPECT_EQ (Type::createVector (Type::createFloat32(), 2).getDescription(), "vector<float32, 2>");
    EXPECT_EQ (Type::createArray (Type::createInt32(), 3).getDescription(), "array<int32, 3>");
    // Mixed arrays describe each run in order, writing a count only when it is above one, as in
    // int32 x2.
    EXPECT_EQ (mixedArrayType().getDescription(), "array (int32 x2, string, vector<float64, 2>)");
    EXPECT_EQ (objectType ("Tempo", { { "bpm", Type::createFloat32() } }).getDescription(), "object Tempo { bpm: float32 }");
    // An empty class name is left out of the description, leaving just the braces.
    EXPECT_EQ (Type::createObject ("").getDescription(), "object {}");
}

//==============================================================================
TEST (ValueTypeDescription, ShapeOfTheDescriptionValue)
{
    // A primitive becomes an object with a single "type" member naming it.
    auto f = Type::createFloat32().toValue();
    EXPECT_TRUE (f.isObject());
    EXPECT_EQ (f.size(), 1u);
    EXPECT_EQ (f["type"].getString(), "float32");

    // Vectors and uniform arrays nest the element description under "element" and store their
    // count under "size".
    auto v = Type::createVector (Type::createFloat32(), 2).toValue();
    EXPECT_EQ (v["type"].getString(), "vector");
    EXPECT_EQ (v["element"]["type"].getString(), "float32");
    EXPECT_EQ (v["size"].get<int64_t>(), 2);

    // Objects put each member's description under "members", keyed by member name.
    auto o = objectType ("Tempo", { { "bpm", Type::createFloat32() } }).toValue();
    EXPECT_EQ (o["type"].getString(), "object");
    EXPECT_EQ (o["class"].getString(), "Tempo");
    EXPECT_EQ (o["members"]["bpm"]["type"].getString(), "float32");

    // Mixed arrays list one description per element under "types", so four elements give four
    // entries even though they form three runs.
    auto m = mixedArrayType().toValue();
    EXPECT_EQ (m["type"].getString(), "array");
    ASSERT_EQ (m["types"].size(), 4u);
    EXPECT_EQ (m["types"][2u]["type"].getString(), "string");

    // As with getDescription, an empty class name produces no "class" member.
    EXPECT_FALSE (Type::createObject ("").toValue().hasObjectMember ("class"));
}

TEST (ValueTypeDescription, RoundTrips)
{
    // Covers every kind, large counts (512), the vector-of-size-1 and empty edge cases, and
    // objects nested two deep with mixed arrays and strings inside.
    const Type types[] = {
        Type::createVoid(), Type::createInt32(), Type::createInt64(), Type::createFloat32(),
        Type::createFloat64(), Type::createBool(), Type::createString(),
        Type::createVector (Type::createFloat32(), 2), Type::createVector (Type::createBool(), 1),
        Type::createEmptyArray(), Type::createArray (Type::createFloat64(), 512),
        Type::createArray (Type::createVector (Type::createFloat32(), 2), 512),
        mixedArrayType(), Type::createObject (""),
        objectType ("Tempo", { { "bpm", Type::createFloat32() } }),
        objectType ("Outer", { { "inner", objectType ("Inner", { { "s", Type::createString() }, { "a", mixedArrayType() } }) },
                               { "n", Type::createInt64() } }),
    };

    for (auto& t : types)
    {
        // The description holds strings such as type and member names, so reading it back needs
        // its dictionary.
        auto description = t.toValue();
        EXPECT_EQ (Type::fromValue (description), t) << t.getDescription();
        // and through a copy of the description (own dictionary, new handles)
        EXPECT_EQ (Type::fromValue (Value (description.getView())), t) << t.getDescription();
    }
}

TEST (ValueTypeDescription, AcceptsHandWrittenForms)
{
    // Builds a description by hand the way a parser might, without going through toValue.
    auto vec = createObject ("");
    vec.addMember ("type", "vector");
    auto element = createObject ("");
    element.addMember ("type", "float32");
    vec.addMember ("element", element);
    // A size given as a double is accepted when it holds a whole number; the rejection test below
    // shows 1.5 is refused.
    vec.addMember ("size", 2.0);   // numbers from JSON may arrive as doubles
    EXPECT_EQ (Type::fromValue (vec), Type::createVector (Type::createFloat32(), 2));

    auto obj = createObject ("");
    obj.addMember ("type", "object");
    obj.addMember ("class", "Tempo");
    // A missing "members" entry means an object with no members, not an error.
    EXPECT_EQ (Type::fromValue (obj), Type::createObject ("Tempo"));   // no "members": none
}

TEST (ValueTypeDescription, RejectsInvalidDescriptions)
{
    // Builds a description with the given type name, then adds each name/value pair in order
    // through a fold expression.
    auto make = [] (std::string_view kind, auto&&... members)
    {
        auto v = createObject ("");
        v.addMember ("type", kind);
        (v.addMember (members.first, members.second), ...);
        return v;
    };
    auto f32 = make ("float32");
    auto str = make ("string");
    auto wrongTypes = make ("array");
    wrongTypes.addMember ("types", 3);

    // Rejected inputs, in order: not an object, no "type", an unknown type name, the right name in
    // the wrong case, a string vector, a negative size, a fractional size, a size given as a
    // string, a missing size, a size of 2^33, "types" that is not an array, a non-string class and
    // non-object members.
    const Value cases[] = {
        createInt32 (1),
        createObject (""),
        make ("float16"),
        make ("Float32"),
        make ("vector", std::pair ("element", str), std::pair ("size", 2)),
        make ("vector", std::pair ("element", f32), std::pair ("size", -1)),
        make ("vector", std::pair ("element", f32), std::pair ("size", 1.5)),
        make ("vector", std::pair ("element", f32), std::pair ("size", "2")),
        make ("vector", std::pair ("element", f32)),
        make ("array", std::pair ("element", f32), std::pair ("size", int64_t (1) << 33)),
        wrongTypes,
        make ("object", std::pair ("class", 3)),
        make ("object", std::pair ("members", 3)),
    };

    for (auto& c : cases)
        EXPECT_VALUE_ERROR (Type::fromValue (c), "Invalid type description");
}

TEST (ValueTypeDescription, DeepNestingIsRejectedNotRecursedForever)
{
    // Wraps a float32 description in 100 single-element array descriptions, giving 101 levels in
    // total.
    auto v = Type::createFloat32().toValue();

    for (int i = 0; i < 100; ++i)
    {
        auto outer = createObject ("");
        outer.addMember ("type", "array");
        outer.addMember ("element", v);
        outer.addMember ("size", 1);
        v = outer;
    }

    // fromValue must refuse this depth with an ordinary error, so some nesting limit below 101
    // levels exists; recursing without a limit could exhaust the stack on hostile input.
    EXPECT_VALUE_ERROR (Type::fromValue (v), "Invalid type description");
}

//==============================================================================
TEST (Value, FactoriesAndExactGetters)
{
    EXPECT_TRUE (createVoid().isVoid());
    EXPECT_EQ (createInt32 (-7).getInt32(), -7);
    EXPECT_EQ (createInt64 (int64_t (1) << 40).getInt64(), int64_t (1) << 40);
    EXPECT_EQ (createFloat32 (0.25f).getFloat32(), 0.25f);
    EXPECT_EQ (createFloat64 (1.5).getFloat64(), 1.5);
    EXPECT_TRUE (createBool (true).getBool());
    EXPECT_FALSE (createBool (false).getBool());
    EXPECT_EQ (createString ("hello").getString(), "hello");
    EXPECT_EQ (createString ("").getString(), "");
    // The empty string needs no dictionary entry, since it is stored as handle 0.
    EXPECT_TRUE (createString ("").getDictionary().empty());

    // The exact getters do not convert, even between int32 and int64 or float32 and float64, and
    // void fails them all.
    EXPECT_VALUE_ERROR (createInt32 (1).getInt64(), "not an int64");
    EXPECT_VALUE_ERROR (createFloat32 (1).getFloat64(), "not a float64");
    EXPECT_VALUE_ERROR (createInt32 (1).getBool(), "not a bool");
    EXPECT_VALUE_ERROR (createInt32 (1).getString(), "not a string");
    EXPECT_VALUE_ERROR (createVoid().getInt32(), "not an int32");

    const float f[] = { 1.0f, 2.0f };
    // Building from a float array gives a vector type, while the bool array below gives a uniform
    // array type.
    auto vec = createVector (f, 2);
    EXPECT_EQ (vec.getType(), Type::createVector (Type::createFloat32(), 2));
    EXPECT_EQ (vec[1u].getFloat32(), 2.0f);

    const bool b[] = { true, false, true };
    auto bools = createArray (b, 3);
    EXPECT_TRUE (bools.isUniformArray());
    EXPECT_TRUE (bools[2u].getBool());
    EXPECT_FALSE (bools[1u].getBool());

    // Constructing a Value from a type zero-fills its data, so a string reads as "" through handle
    // 0 and a float64 reads as 0.0.
    auto zeroed = Value (objectType ("Z", { { "s", Type::createString() }, { "d", Type::createFloat64() } }));
    EXPECT_EQ (zeroed["s"].getString(), "");
    EXPECT_EQ (zeroed["d"].getFloat64(), 0.0);
}

TEST (Value, NumericConversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // get<T> converts between numbers: floats truncate toward zero (2.9 → 2, -2.9 → -2), values
    // beyond the target range clamp to its limits, NaN becomes 0, and -1 clamps to 0 for an
    // unsigned target.
    EXPECT_EQ (createFloat64 (2.9).get<int32_t>(), 2);
    EXPECT_EQ (createFloat64 (-2.9).get<int32_t>(), -2);
    EXPECT_EQ (createFloat64 (1e20).get<int32_t>(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ (createFloat64 (-1e20).get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ (createFloat64 (nan).get<int32_t>(), 0);
    EXPECT_EQ (createFloat32 (3.5f).get<int64_t>(), 3);
    EXPECT_EQ (createInt64 (int64_t (1) << 40).get<int32_t>(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ (createInt32 (-1).get<uint32_t>(), 0u);
    EXPECT_EQ (createInt32 (-5).get<double>(), -5.0);
    EXPECT_EQ (createInt64 (3).get<float>(), 3.0f);
    EXPECT_EQ (createFloat64 (0.25).get<float>(), 0.25f);
    EXPECT_TRUE (createBool (true).get<bool>());
    EXPECT_EQ (createString ("x").get<std::string>(), "x");
    EXPECT_EQ (createString ("y").get<std::string_view>(), "y");

    // No conversion crosses the number, bool and string groups: a bool is not a number and "12" is
    // not parsed.
    EXPECT_THROW (createBool (true).get<int32_t>(), Error);
    EXPECT_THROW (createString ("12").get<int32_t>(), Error);
    EXPECT_THROW (createInt32 (1).get<bool>(), Error);
    EXPECT_THROW (createInt32 (1).get<std::string>(), Error);
    EXPECT_THROW (createVoid().get<float>(), Error);
}

TEST (Value, GetWithDefaultNeverThrows)
{
    // The default's type selects the conversion, so 2.5 read with an int default truncates to 2;
    // wherever get would throw, the default comes back instead.
    EXPECT_EQ (createFloat64 (2.5).getWithDefault (0), 2);
    EXPECT_EQ (createInt32 (4).getWithDefault (0.0f), 4.0f);
    EXPECT_EQ (createBool (true).getWithDefault (7), 7);
    EXPECT_EQ (createString ("s").getWithDefault (1.5), 1.5);
    EXPECT_EQ (createInt32 (1).getWithDefault (false), false);
    EXPECT_EQ (createBool (true).getWithDefault (false), true);
    // A string literal default is compared against a string view, so a non-string value yields
    // "none" and a string yields its own text.
    EXPECT_EQ (createInt32 (1).getWithDefault ("none"), "none");
    EXPECT_EQ (createString ("text").getWithDefault ("none"), "text");
    EXPECT_EQ (createVoid().getWithDefault (std::string ("d")), "d");

    // A string whose handle cannot be resolved gives the default.
    uint32_t handle = 5;
    // A view over a bare handle with no dictionary cannot resolve any non-zero handle.
    ValueView noDictionary (Type::createString(), &handle);
    EXPECT_EQ (noDictionary.getWithDefault ("d"), "d");
    EXPECT_VALUE_ERROR (noDictionary.getString(), "No string dictionary supplied");

    SimpleStringDictionary empty;
    // With an empty dictionary, handle 5 points past the end of the stored text, which is the
    // "Unknown string" case rather than the missing-dictionary case.
    ValueView unknown (Type::createString(), &handle, &empty);
    EXPECT_EQ (unknown.getWithDefault (std::string_view ("d")), "d");
    EXPECT_VALUE_ERROR (unknown.getString(), "Unknown string");
}

//==============================================================================
TEST (ValueObject, MembersInOrder)
{
    // Each C++ argument type picks the member's value type: int → int32, int64_t → int64, float →
    // float32, double → float64, and both string kinds → string.
    auto v = createObject ("Thing");
    v.addMember ("i", 1);
    v.addMember ("big", int64_t (5));
    v.addMember ("f", 0.5f);
    v.addMember ("d", 0.25);
    v.addMember ("b", true);
    v.addMember ("s", "text");
    v.addMember ("sv", std::string ("other"));
    v.addMember ("child", createObject ("Child"));

    EXPECT_TRUE (v.isObjectWithClassName ("Thing"));
    EXPECT_EQ (v.size(), 8u);
    EXPECT_TRUE (v["i"].isInt32());
    EXPECT_TRUE (v["big"].isInt64());
    EXPECT_TRUE (v["f"].isFloat32());
    EXPECT_TRUE (v["d"].isFloat64());
    EXPECT_TRUE (v["b"].isBool());
    EXPECT_EQ (v["s"].getString(), "text");
    EXPECT_EQ (v["sv"].getString(), "other");
    EXPECT_TRUE (v["child"].isObjectWithClassName ("Child"));
    // Looking up a missing name, or any name on a non-object, gives a void view rather than
    // throwing; positional indexing of a non-array below does throw.
    EXPECT_TRUE (v["missing"].isVoid());
    EXPECT_TRUE (createInt32 (1)["x"].isVoid());
    EXPECT_TRUE (v.hasObjectMember ("b"));
    EXPECT_FALSE (v.hasObjectMember ("B"));
    // Members keep insertion order, so "s" is the sixth member at index 5, and an integer index
    // also reaches object members by position.
    EXPECT_EQ (v.getObjectMemberAt (5).name, "s");
    EXPECT_EQ (v[0u].getInt32(), 1);
    EXPECT_VALUE_ERROR (v.getObjectMemberAt (8), "Index out of range");

    std::vector<std::string> names;
    // visitObjectMembers visits in the same insertion order.
    v.visitObjectMembers ([&] (std::string_view name, const ValueView&) { names.emplace_back (name); });
    EXPECT_THAT (names, ElementsAre ("i", "big", "f", "d", "b", "s", "sv", "child"));

    EXPECT_VALUE_ERROR (createInt32 (1).addMember ("x", 1), "not an object");
    EXPECT_VALUE_ERROR (createEmptyArray().setMember ("x", 1), "not an object");
}

TEST (ValueObject, SetMemberReplacesOrAppends)
{
    auto v = createObject ("O");
    v.addMember ("a", "first");
    v.addMember ("b", 2);
    v.addMember ("c", "third");

    // A new value of the same type overwrites the existing slot.
    v.setMember ("b", 20);                      // same type: in place
    EXPECT_EQ (v["b"].getInt32(), 20);

    // Strings of a new value get a fresh handle in the same slot, and the old text still does not
    // leak into the read.
    v.setMember ("a", "changed");               // same type, new string
    EXPECT_EQ (v["a"].getString(), "changed");

    // A change of member type changes the layout, so the object is rebuilt; the member keeps its
    // position and the other members and the class name survive.
    v.setMember ("b", "now a string");          // other type: rebuilt in order
    EXPECT_EQ (v.getObjectMemberAt (1).name, "b");
    EXPECT_EQ (v["b"].getString(), "now a string");
    EXPECT_EQ (v["a"].getString(), "changed");
    EXPECT_EQ (v["c"].getString(), "third");
    EXPECT_TRUE (v.isObjectWithClassName ("O"));

    // setMember on an absent name behaves like addMember and appends at the end.
    v.setMember ("d", 1.5);                     // absent: appended
    EXPECT_EQ (v.size(), 4u);
    EXPECT_EQ (v.getObjectMemberAt (3).name, "d");
}

TEST (ValueObject, MembersMayComeFromTheValueItself)
{
    // Growing the data must not leave the source view dangling.
    auto v = createObject ("");
    v.addMember ("s", "shared");
    v.addMember ("n", 3);

    // Each added member is read from the same object, whose storage may grow and move while the
    // add is running.
    for (int i = 0; i < 20; ++i)
        v.addMember ("copy" + std::to_string (i), v["s"]);

    // After this, "n" holds a string copied from another member, and "s" then takes that string in
    // turn.
    v.setMember ("n", v["copy3"]);
    v.setMember ("s", v["n"]);
    // Adding the whole object to itself copies its state from before the add, so the nested copy
    // has every earlier member.
    v.addMember ("self", v);

    EXPECT_EQ (v["copy19"].getString(), "shared");
    EXPECT_EQ (v["n"].getString(), "shared");
    EXPECT_EQ (v["self"]["copy0"].getString(), "shared");

    auto a = createEmptyArray();
    a.addArrayElement ("x");

    // The same self-reference rule holds for arrays: each append copies element 0 of the array
    // being grown.
    for (int i = 0; i < 20; ++i)
        a.addArrayElement (a[0u]);

    EXPECT_EQ (a.size(), 21u);
    EXPECT_EQ (a[20u].getString(), "x");
}

//==============================================================================
TEST (ValueArray, MixedElementsAndIteration)
{
    // createArray calls the generator once per index from 0 to 3; one string among int32s makes
    // the array non-uniform.
    auto a = createArray (4, [] (uint32_t i) -> Value
    {
        if (i == 2) return createString ("two");
        return createInt32 (static_cast<int32_t> (i));
    });

    EXPECT_TRUE (a.isArray());
    EXPECT_FALSE (a.isUniformArray());
    EXPECT_EQ (a.size(), 4u);
    EXPECT_EQ (a[3u].getInt32(), 3);
    EXPECT_EQ (a[2u].getString(), "two");
    // Index 4 is one past the end of the four elements.
    EXPECT_VALUE_ERROR (a[4u], "Index out of range");
    EXPECT_VALUE_ERROR (createInt32 (1)[0u], "not an array or object");

    std::vector<std::string> seen;
    // Range-based iteration yields each element in index order.
    for (auto e : a)
        seen.push_back (e.isString() ? std::string (e.getString()) : std::to_string (e.getInt32()));
    EXPECT_THAT (seen, ElementsAre ("0", "1", "two", "3"));

    EXPECT_VALUE_ERROR (createObject ("").addArrayElement (1), "not an array");
    // size() on a primitive is 0 rather than an error.
    EXPECT_EQ (createInt32 (1).size(), 0u);
}

//==============================================================================
TEST (ValueStrings, DictionaryHandlesAreOffsetsPlusOne)
{
    // Handles are the byte offset of a string in the raw data plus one, with 0 reserved for the
    // empty string: "ab" sits at offset 0 (handle 1), "c" at offset 3 (handle 4), "a" at offset 5
    // (handle 6), and each string is followed by a NUL.
    SimpleStringDictionary d;
    EXPECT_EQ (d.getHandleForString ("").handle, 0u);
    EXPECT_EQ (d.getHandleForString ("ab").handle, 1u);
    EXPECT_EQ (d.getHandleForString ("c").handle, 4u);
    EXPECT_EQ (d.getHandleForString ("ab").handle, 1u);   // each string once
    EXPECT_EQ (d.getHandleForString ("a").handle, 6u);
    EXPECT_EQ (d.getRawData(), std::string_view ("ab\0c\0a\0", 7));
    EXPECT_EQ (d.getStringForHandle ({ 4 }), "c");
    // Handle 2 is offset 1, inside "ab", so it reads the tail "b" up to the terminator.
    EXPECT_EQ (d.getStringForHandle ({ 2 }), "b");        // inside a string: its tail
    EXPECT_EQ (d.getStringForHandle ({ 0 }), "");
    // Handle 8 is offset 7, the end of the seven bytes, so there is no string there.
    EXPECT_VALUE_ERROR (d.getStringForHandle ({ 8 }), "Unknown string");

    // Strings end at a NUL byte, as they will when read back.
    EXPECT_EQ (d.getHandleForString (std::string_view ("c\0x", 3)).handle, 4u);

    SimpleStringDictionary loaded;
    // Loaded data is searched like added data: "a" is at offset 2 (handle 3) and a new "z" is
    // appended at offset 4 (handle 5).
    loaded.setRawData (std::string_view ("b\0a\0", 4));
    EXPECT_EQ (loaded.getHandleForString ("a").handle, 3u);
    EXPECT_EQ (loaded.getHandleForString ("z").handle, 5u);
    // Raw data must end with a NUL terminator or it is refused.
    EXPECT_VALUE_ERROR (loaded.setRawData ("no terminator"), "Malformed data");
}

TEST (ValueStrings, DeepCopyTakesStringsIntoItsOwnDictionary)
{
    SimpleStringDictionary external;
    auto t = objectType ("", { { "a", Type::createString() }, { "b", Type::createString() } });
    // An extra string is added first so that the handles for "alpha" and "beta" are non-zero and
    // differ from those in the copy.
    external.getHandleForString ("unused");
    uint32_t data[2] = { external.getHandleForString ("alpha").handle, external.getHandleForString ("beta").handle };
    ValueView view (t, data, &external);

    // A deep copy re-adds only the strings its data uses, so "unused" is left behind and the
    // copy's dictionary holds "alpha\0beta\0", 5 + 1 + 4 + 1 = 11 bytes.
    Value copy (view);
    EXPECT_EQ (copy["a"].getString(), "alpha");
    EXPECT_EQ (copy["b"].getString(), "beta");
    EXPECT_EQ (copy.getDictionary().getRawData(), std::string_view ("alpha\0beta\0", 11));
    // Equality compares string text, not handles, so the copy and the source view are equal.
    EXPECT_TRUE (copy == view);

    // The copy is independent of its source.
    data[0] = data[1];
    EXPECT_EQ (copy["a"].getString(), "alpha");

    ValueView without (t, data);
    // Copying a view whose data contains strings but has no dictionary throws, because the handles
    // cannot be resolved.
    EXPECT_VALUE_ERROR (Value { without }, "No string dictionary supplied");
}

TEST (ValueStrings, CopiesAndMovesKeepTheirStrings)
{
    auto v = createObject ("");
    v.addMember ("s", "kept");

    // A copied Value has its own dictionary, so changing a string in it does not affect the
    // source.
    Value copy = v;
    copy.setMember ("s", "changed");
    EXPECT_EQ (v["s"].getString(), "kept");
    EXPECT_EQ (copy["s"].getString(), "changed");

    Value moved = std::move (v);
    EXPECT_EQ (moved["s"].getString(), "kept");
    // A moved-from Value is left void with no data rather than half-valid.
    EXPECT_TRUE (v.isVoid());
    EXPECT_EQ (v.getRawDataSize(), 0u);
}

//==============================================================================
TEST (ValueView, InPlaceSetters)
{
    auto v = createObject ("");
    v.addMember ("f", 0.0f);
    v.addMember ("i", 0);
    v.addMember ("l", int64_t (0));
    v.addMember ("b", false);
    v.addMember ("s", "");

    // set converts the argument to the slot's existing type: 0.5 into float32, 2.9 truncated to 2
    // in int32, and int32 -3 widened to int64.
    v["f"].set (0.5);
    v["i"].set (2.9);
    v["l"].set (int32_t (-3));
    v["b"].set (true);
    v["s"].set ("abc");

    EXPECT_EQ (v["f"].getFloat32(), 0.5f);
    EXPECT_EQ (v["i"].getInt32(), 2);
    EXPECT_EQ (v["l"].getInt64(), -3);
    EXPECT_TRUE (v["b"].getBool());
    EXPECT_EQ (v["s"].getString(), "abc");

    v["i"].set (7u);
    EXPECT_EQ (v["i"].getInt32(), 7);
    // 2^63 is far above the int32 range, so the stored value clamps to the int32 maximum.
    v["i"].set (uint64_t (1) << 63);
    EXPECT_EQ (v["i"].getInt32(), std::numeric_limits<int32_t>::max());

    // set keeps the same group rules as get: a number cannot go into a bool, a bool into a number,
    // or a string into a number slot.
    EXPECT_VALUE_ERROR (v["b"].set (1), "not a number");
    EXPECT_VALUE_ERROR (v["i"].set (true), "not a bool");
    EXPECT_VALUE_ERROR (v["f"].set ("x"), "not a string");

    uint32_t handle = 0;
    SimpleStringDictionary d;
    // Passing the dictionary through a const pointer leaves the view unable to add strings, so
    // writing "x" fails.
    ValueView readOnly (Type::createString(), &handle, static_cast<const StringDictionary*> (&d));
    EXPECT_VALUE_ERROR (readOnly.set ("x"), "No string dictionary supplied");
    readOnly.set ("");   // the empty string needs no dictionary
    EXPECT_EQ (handle, 0u);
}

TEST (ValueView, DeepEquality)
{
    // Builds a class-named object holding an int32 1 and one string member whose name and text are
    // chosen by the caller.
    auto makeObject = [] (const char* cls, const char* name, const char* text)
    {
        auto v = createObject (cls);
        v.addMember ("n", 1);
        v.addMember (name, text);
        return v;
    };

    // The same texts under different handles are equal.
    SimpleStringDictionary other;
    other.getHandleForString ("something else");
    auto t = makeObject ("A", "s", "x").getType();
    // The raw struct mirrors the packed layout of that type: an int32 followed by a 4-byte string
    // handle from a different dictionary.
    struct { int32_t n; uint32_t s; } raw { 1, other.getHandleForString ("x").handle };
    ValueView otherHandles (t, &raw, &other);

    auto one = makeObject ("A", "s", "x");

    // Deep equality resolves each side's handles through its own dictionary and compares the text,
    // so different handles for "x" still match.
    EXPECT_TRUE (one == otherHandles);
    EXPECT_FALSE (makeObject ("A", "s", "y") == otherHandles);
    EXPECT_FALSE (makeObject ("B", "s", "x") == makeObject ("A", "s", "x"));
    EXPECT_FALSE (makeObject ("A", "t", "x") == makeObject ("A", "s", "x"));
    EXPECT_TRUE (makeObject ("A", "s", "x") == makeObject ("A", "s", "x"));
    // Values of different types are never equal, even with the same numeric value.
    EXPECT_FALSE (createInt32 (1) == createInt64 (1));
    EXPECT_FALSE (createInt32 (1) == createInt32 (2));
    EXPECT_TRUE (createVoid() == createVoid());
    // Floats compare by their stored bytes, so 0.0 and -0.0 differ because of the sign bit.
    EXPECT_FALSE (createFloat64 (0.0) == createFloat64 (-0.0));   // compared by their bytes

    // A bool is any non-zero word.
    uint32_t two = 2;
    // A word of 2 counts as true, so it equals a bool created from true.
    EXPECT_TRUE (createBool (true) == ValueView (Type::createBool(), &two));

    const float f1[] = { 1, 2 }, f2[] = { 1, 3 };
    EXPECT_FALSE (createVector (f1, 2) == createVector (f2, 2));
    EXPECT_TRUE (createVector (f1, 2) == createVector (f1, 2));
}

} // namespace
