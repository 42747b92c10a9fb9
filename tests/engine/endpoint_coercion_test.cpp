/*
 * Checks how EndpointTypeCoercionHelperList turns incoming values into the data types that an
 * endpoint declares. The fixture builds a list from hand-made endpoint details, using a resolver
 * that numbers the endpoints in order. Each test then calls coerceValueToMatchingType and checks
 * where the result's bytes live: in the caller's own value when the type already matches,
 * otherwise in the shared conversion area. A parameterised table pins down the scalar rules of
 * ScratchSpace::coerceToTargetType. Later tests cover lists, objects, the "_type" member, stream
 * scratch sizing, output views, handle remapping and a list built from a loaded engine.
 */
#include "engine/endpoint_coercion.h"
#include "engine/processor/veltane_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace trel;
using kit::value::Type;
using kit::value::Value;
using kit::value::ValueView;

namespace
{

// isInput defaults to true, so an output endpoint must pass false explicitly.
EndpointDetails makeEndpoint (std::string id, EndpointType kind, std::vector<Type> types, bool isInput = true)
{
    EndpointDetails d;
    d.endpointID = std::move (id);
    d.endpointType = kind;
    d.isInput = isInput;
    d.dataTypes = std::move (types);
    return d;
}

// initialise takes EndpointDetailsList rather than a bare vector, so the entries are wrapped here.
EndpointDetailsList makeList (std::vector<EndpointDetails> entries)
{
    EndpointDetailsList list;
    list.endpoints = std::move (entries);
    return list;
}

Type vectorOf (Type element, uint32_t size)    { return Type::createVector (element, size); }

// The class name "Tempo" matters: the "_type" tests supply that same name, so that the rebuilt
// object's class matches this type.
Type tempoType (Type bpmType)
{
    auto t = Type::createObject ("Tempo");
    t.addObjectMember ("bpm", bpmType);
    return t;
}

// A value of `type` read from raw bytes (a copy, so the bytes may go away).
Value readBack (const Type& type, const void* data)
{
    // The const_cast is needed only because ValueView takes a non-const pointer; the bytes are
    // copied into the Value, not written.
    return Value (ValueView (type, const_cast<void*> (data), nullptr));
}

// A list with the given inputs (handles 1, 2, ... in order) and outputs (handles
// following on).
struct CoercionFixture : public ::testing::Test
{
    // A fresh list for each TEST_F, filled in by build.
    EndpointTypeCoercionHelperList list;

    // Inputs are numbered before outputs, so inputs {a, b} with output {c} give a→1, b→2 and c→3.
    // The loop returns at the first hit, so an ID that appears twice always resolves to its first
    // position.
    void build (std::vector<EndpointDetails> inputs, std::vector<EndpointDetails> outputs = {})
    {
        auto inList = makeList (std::move (inputs));
        auto outList = makeList (std::move (outputs));
        std::vector<std::string> ids;

        for (auto& e : inList)   ids.push_back (e.endpointID);
        for (auto& e : outList)  ids.push_back (e.endpointID);

        // ids is captured by copy, so the resolver does not refer to a local vector that is gone
        // once build returns.
        list.initialise (inList, outList, [ids] (std::string_view id) -> EndpointHandle
        {
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id)
                    return static_cast<EndpointHandle> (i + 1);

            // 0 marks an unknown ID; real handles start at 1.
            return 0;
        });
    }

    // True when the result was rewritten into the list's shared buffer rather than passed through
    // from the caller's value.
    bool pointsIntoConversionArea (const EndpointTypeCoercionHelperList::CoercionResult& r) const
    {
        return r.data == list.conversionArea.data();
    }
};

} // namespace

//==============================================================================
TEST_F (CoercionFixture, ExactMatchUsesTheValuesOwnBytes)
{
    build ({ makeEndpoint ("gain", EndpointType::event, { Type::createFloat32() }) });

    auto v = kit::value::createFloat32 (0.5f);
    // An exact type match must hand back the value's own bytes, with no copy, and the index of the
    // first declared type.
    auto r = list.coerceValueToMatchingType (1, v.getView(), EndpointType::event);

    ASSERT_TRUE (r.ok);
    EXPECT_EQ (r.data, v.getRawData());
    EXPECT_EQ (r.dataSize, 4u);
    EXPECT_EQ (r.typeIndex, 0u);
}

TEST_F (CoercionFixture, ConvertedValuesLandInTheConversionArea)
{
    build ({ makeEndpoint ("gain", EndpointType::event, { Type::createFloat32() }) });

    // The float64 source is a temporary that dies at the end of this statement, so the result must
    // point into the list's storage. 0.25 is exact in float32, which makes the equality check
    // safe.
    auto r = list.coerceValueToMatchingType (1, kit::value::createFloat64 (0.25).getView(), EndpointType::event);

    ASSERT_TRUE (r.ok);
    EXPECT_TRUE (pointsIntoConversionArea (r));
    EXPECT_EQ (r.dataSize, 4u);
    float f;
    std::memcpy (&f, r.data, 4);
    EXPECT_EQ (f, 0.25f);
}

TEST_F (CoercionFixture, SeveralTypesPreferAnExactMatchThenTheFirstThatConverts)
{
    // Declared types in order: index 0 is float32 and index 1 is int32.
    build ({ makeEndpoint ("e", EndpointType::event, { Type::createFloat32(), Type::createInt32() }) });

    auto i = kit::value::createInt32 (7);
    // int32 matches index 1 exactly, and that wins over converting into index 0, even though index
    // 0 comes first.
    auto r1 = list.coerceValueToMatchingType (1, i.getView(), EndpointType::event);
    ASSERT_TRUE (r1.ok);
    EXPECT_EQ (r1.typeIndex, 1u);
    EXPECT_EQ (r1.data, i.getRawData());

    // float64 matches neither type exactly, so the first type that accepts a conversion (index 0,
    // float32) is chosen.
    auto r2 = list.coerceValueToMatchingType (1, kit::value::createFloat64 (1.5).getView(), EndpointType::event);
    ASSERT_TRUE (r2.ok);
    EXPECT_EQ (r2.typeIndex, 0u);
    EXPECT_EQ (readBack (Type::createFloat32(), r2.data), kit::value::createFloat32 (1.5f));
}

TEST_F (CoercionFixture, UnknownHandlesAndWrongKindsFail)
{
    // Handles: ev=1, val=2, none=3.
    build ({ makeEndpoint ("ev", EndpointType::event, { Type::createFloat32() }),
             makeEndpoint ("val", EndpointType::value, { Type::createFloat32() }),
             makeEndpoint ("none", EndpointType::event, {}) });

    auto v = kit::value::createFloat32 (1.0f);
    // 99 is unknown, handle 2 is a value endpoint asked for as an event, and handle 1 is an event
    // endpoint asked for as a value. All of these fail; only a matching kind succeeds.
    EXPECT_FALSE (list.coerceValueToMatchingType (99, v, EndpointType::event).ok);
    EXPECT_FALSE (list.coerceValueToMatchingType (2, v, EndpointType::event).ok);
    EXPECT_FALSE (list.coerceValueToMatchingType (1, v, EndpointType::value).ok);
    EXPECT_TRUE (list.coerceValueToMatchingType (2, v, EndpointType::value).ok);
    EXPECT_FALSE (list.coerceValueToMatchingType (3, v, EndpointType::event).ok);   // no data types
}

//==============================================================================
// Scalar conversions: every source kind into every numeric target kind.
struct ScalarCase
{
    const char* name;
    // Source value, converted in place into a fresh zeroed value of target.
    Value source;
    Type target;
    Value expected;   // void: the conversion must fail
};

class ScalarCoercion : public ::testing::TestWithParam<ScalarCase> {};

TEST_P (ScalarCoercion, ConvertsAsTheIntegerAndFloatRulesSay)
{
    auto& c = GetParam();
    // Value(c.target) allocates storage of the target type; its view is the destination that
    // coerceToTargetType writes through.
    Value target (c.target);
    auto view = target.getView();

    // A static call, so it needs no list and no conversion area.
    bool ok = EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (view, c.source.getView());

    if (c.expected.isVoid())
    {
        EXPECT_FALSE (ok);
        return;
    }

    ASSERT_TRUE (ok);
    EXPECT_EQ (target, c.expected) << c.name;
}

// Named here only to keep the table rows short.
static const double quietNaN = std::numeric_limits<double>::quiet_NaN();
static const double infinity = std::numeric_limits<double>::infinity();

// Text is read from its leading number, with leading blanks and a sign allowed, so "12abc" gives
// 12, "abc" gives 0 and " -42x" gives -42. Out-of-range numbers saturate: "99999999999" gives
// INT32_MAX and 1e20 gives INT32_MAX. Floats truncate toward zero (-2.9 gives -2). NaN gives 0,
// and 1e300 becomes float32 infinity. Non-zero numbers become true. An object gives 0, while a
// void source or a string target fails.
INSTANTIATE_TEST_SUITE_P (Table, ScalarCoercion, ::testing::Values (
    ScalarCase { "digits then letters", kit::value::createString ("12abc"), Type::createInt32(), kit::value::createInt32 (12) },
    ScalarCase { "letters only",        kit::value::createString ("abc"),   Type::createInt32(), kit::value::createInt32 (0) },
    ScalarCase { "blank and sign",      kit::value::createString (" -42x"), Type::createInt32(), kit::value::createInt32 (-42) },
    ScalarCase { "plus sign",           kit::value::createString ("+7"),    Type::createInt64(), kit::value::createInt64 (7) },
    ScalarCase { "huge text int32",     kit::value::createString ("99999999999"), Type::createInt32(), kit::value::createInt32 (std::numeric_limits<int32_t>::max()) },
    ScalarCase { "huge negative text",  kit::value::createString ("-99999999999999999999"), Type::createInt64(), kit::value::createInt64 (std::numeric_limits<int64_t>::min()) },
    ScalarCase { "int64 min text",      kit::value::createString ("-9223372036854775808"), Type::createInt64(), kit::value::createInt64 (std::numeric_limits<int64_t>::min()) },
    ScalarCase { "float text",          kit::value::createString ("1.5e3abc"), Type::createFloat64(), kit::value::createFloat64 (1500.0) },
    ScalarCase { "float text to f32",   kit::value::createString ("0.25"),  Type::createFloat32(), kit::value::createFloat32 (0.25f) },
    ScalarCase { "no float in text",    kit::value::createString ("x1"),    Type::createFloat32(), kit::value::createFloat32 (0.0f) },
    ScalarCase { "bool true to float",  kit::value::createBool (true),      Type::createFloat32(), kit::value::createFloat32 (1.0f) },
    ScalarCase { "bool false to int",   kit::value::createBool (false),     Type::createInt32(), kit::value::createInt32 (0) },
    ScalarCase { "float truncates",     kit::value::createFloat64 (-2.9),   Type::createInt32(), kit::value::createInt32 (-2) },
    ScalarCase { "NaN to int32",        kit::value::createFloat64 (quietNaN),    Type::createInt32(), kit::value::createInt32 (0) },
    ScalarCase { "NaN to int64",        kit::value::createFloat32 (std::numeric_limits<float>::quiet_NaN()), Type::createInt64(), kit::value::createInt64 (0) },
    ScalarCase { "too big for int32",   kit::value::createFloat64 (1e20),   Type::createInt32(), kit::value::createInt32 (std::numeric_limits<int32_t>::max()) },
    ScalarCase { "too small for int32", kit::value::createFloat64 (-1e20),  Type::createInt32(), kit::value::createInt32 (std::numeric_limits<int32_t>::min()) },
    ScalarCase { "infinity to int64",   kit::value::createFloat64 (infinity),    Type::createInt64(), kit::value::createInt64 (std::numeric_limits<int64_t>::max()) },
    ScalarCase { "too big for float32", kit::value::createFloat64 (1e300),  Type::createFloat32(), kit::value::createFloat32 (std::numeric_limits<float>::infinity()) },
    ScalarCase { "int64 to float64",    kit::value::createInt64 (1ll << 40), Type::createFloat64(), kit::value::createFloat64 (double (1ll << 40)) },
    ScalarCase { "number to bool",      kit::value::createInt32 (5),        Type::createBool(), kit::value::createBool (true) },
    ScalarCase { "zero to bool",        kit::value::createFloat32 (0.0f),   Type::createBool(), kit::value::createBool (false) },
    ScalarCase { "object to int",       kit::value::createObject ("X"),     Type::createInt32(), kit::value::createInt32 (0) },
    ScalarCase { "void source fails",   Value(),                            Type::createInt32(), Value() },
    ScalarCase { "number to string",    kit::value::createInt32 (3),        Type::createString(), Value() }
), [] (const auto& info)
{
    // gtest parameter names may hold only letters, digits and underscores, so "digits then
    // letters" becomes "digits_then_letters".
    std::string n = info.param.name;
    // The cast to unsigned char keeps isalnum defined for characters with the high bit set.
    for (auto& c : n) if (! std::isalnum (static_cast<unsigned char> (c))) c = '_';
    return n;
});

TEST (ScratchSpaceCoercion, AVoidTargetAcceptsAnythingButVoid)
{
    // A void view with no data pointer: a successful coercion must not write anything through it.
    ValueView target (Type::createVoid(), nullptr, nullptr);
    // Any non-void source is accepted, even though there is nowhere to store it.
    EXPECT_TRUE (EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (target, kit::value::createInt32 (1)));
    EXPECT_TRUE (EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (target, Value()));   // equal types
}

TEST (ScratchSpaceCoercion, AStringWithoutADictionaryRaisesTheKitError)
{
    // A string value is stored as a handle that only a dictionary can resolve. With a null
    // dictionary the failure must come out as kit::value::Error rather than as a false return.
    uint32_t handle = 1;
    ValueView source (Type::createString(), &handle, nullptr);
    Value target (Type::createInt32());
    auto view = target.getView();

    EXPECT_THROW (EndpointTypeCoercionHelperList::ScratchSpace::coerceToTargetType (view, source), kit::value::Error);
}

//==============================================================================
TEST_F (CoercionFixture, ListsConvertElementWiseAndZeroTheRest)
{
    // Handles: v1=1, v2=2, v3=3.
    build ({ makeEndpoint ("v1", EndpointType::event, { vectorOf (Type::createFloat32(), 1) }),
             makeEndpoint ("v2", EndpointType::event, { vectorOf (Type::createFloat32(), 2) }),
             makeEndpoint ("v3", EndpointType::event, { vectorOf (Type::createInt32(), 3) }) });

    // A scalar fills a one-element vector: int32 3 becomes {3.0f}.
    auto r1 = list.coerceValueToMatchingType (1, kit::value::createInt32 (3), EndpointType::event);
    ASSERT_TRUE (r1.ok);
    float one[] = { 3.0f };
    EXPECT_EQ (readBack (vectorOf (Type::createFloat32(), 1), r1.data), kit::value::createVector (one, 1));

    int32_t three[] = { 1, 2, 3 };
    // A longer array is cut to the target's size: {1, 2, 3} becomes {1.0f, 2.0f}.
    auto r2 = list.coerceValueToMatchingType (2, kit::value::createArray (three, 3), EndpointType::event);
    ASSERT_TRUE (r2.ok);
    float firstTwo[] = { 1.0f, 2.0f };
    EXPECT_EQ (readBack (vectorOf (Type::createFloat32(), 2), r2.data), kit::value::createVector (firstTwo, 2));

    // Make the area dirty first, so that zero-filling is really checked.
    double dirty[] = { 9.0, 9.0, 9.0 };
    ASSERT_TRUE (list.coerceValueToMatchingType (3, kit::value::createVector (dirty, 3), EndpointType::event).ok);
    double single[] = { 5.5 };
    // The remaining elements are zeroed instead of keeping the 9s left by the previous call, so
    // {5.5} becomes {5, 0, 0}.
    auto r3 = list.coerceValueToMatchingType (3, kit::value::createArray (single, 1), EndpointType::event);
    ASSERT_TRUE (r3.ok);
    int32_t expected[] = { 5, 0, 0 };
    EXPECT_EQ (readBack (vectorOf (Type::createInt32(), 3), r3.data), kit::value::createVector (expected, 3));
}

TEST_F (CoercionFixture, ListTargetsRefuseScalarsAndObjects)
{
    build ({ makeEndpoint ("v2", EndpointType::event, { vectorOf (Type::createFloat32(), 2) }) });

    // A scalar is refused by a two-element vector, unlike the one-element case above.
    EXPECT_FALSE (list.coerceValueToMatchingType (1, kit::value::createInt32 (3), EndpointType::event).ok);

    auto obj = kit::value::createObject ("Thing");
    obj.addMember ("x", 1.0f);
    EXPECT_FALSE (list.coerceValueToMatchingType (1, obj, EndpointType::event).ok);
}

TEST_F (CoercionFixture, ObjectsConvertMemberByMemberByName)
{
    auto target = Type::createObject ("Pos");
    target.addObjectMember ("x", Type::createFloat32());
    target.addObjectMember ("y", Type::createInt32());
    build ({ makeEndpoint ("pos", EndpointType::event, { target }) });

    // The class name, the member order and the extra member all differ from Pos. Members are
    // paired by name and the extras are ignored, so x (int 2) becomes 2.0f and y (4.75) truncates
    // to 4.
    auto source = kit::value::createObject ("Other");
    source.addMember ("extra", true);
    source.addMember ("y", 4.75);
    source.addMember ("x", 2);

    auto r = list.coerceValueToMatchingType (1, source, EndpointType::event);
    ASSERT_TRUE (r.ok);
    auto back = readBack (target, r.data);
    EXPECT_EQ (back["x"].getFloat32(), 2.0f);
    EXPECT_EQ (back["y"].getInt32(), 4);

    // Missing member y makes the conversion fail; a scalar cannot become an object either.
    auto missing = kit::value::createObject ("");
    missing.addMember ("x", 1.0f);
    EXPECT_FALSE (list.coerceValueToMatchingType (1, missing, EndpointType::event).ok);
    EXPECT_FALSE (list.coerceValueToMatchingType (1, kit::value::createFloat32 (1.0f), EndpointType::event).ok);
}

//==============================================================================
TEST_F (CoercionFixture, TypeMemberNamesTheClassOfAnUnnamedObject)
{
    build ({ makeEndpoint ("tempo", EndpointType::event, { tempoType (Type::createFloat32()) }) });

    // An unnamed object whose "_type" is the string "Tempo" is treated as class Tempo.
    auto v = kit::value::createObject ("");
    v.addMember ("_type", "Tempo");
    v.addMember ("bpm", 120.0);

    auto r = list.coerceValueToMatchingType (1, v, EndpointType::event);
    ASSERT_TRUE (r.ok);
    // Four bytes means only bpm as float32 is produced; "_type" is not part of the result.
    EXPECT_EQ (r.dataSize, 4u);
    EXPECT_EQ (readBack (tempoType (Type::createFloat32()), r.data)["bpm"].getFloat32(), 120.0f);

    // Without "_type" the class names differ, and the member-wise rule still applies.
    auto plain = kit::value::createObject ("");
    plain.addMember ("bpm", 90.0);
    auto r2 = list.coerceValueToMatchingType (1, plain, EndpointType::event);
    ASSERT_TRUE (r2.ok);
    EXPECT_EQ (readBack (tempoType (Type::createFloat32()), r2.data)["bpm"].getFloat32(), 90.0f);
}

TEST_F (CoercionFixture, ARebuiltObjectThatMatchesExactlyIsCopiedBeforeItGoesAway)
{
    // The rebuilt object has exactly the endpoint's type, so its own bytes would be
    // the answer; they live in a temporary that is gone when the call returns.
    build ({ makeEndpoint ("tempo", EndpointType::event, { tempoType (Type::createFloat64()) }) });

    // After the rewrite the object's type is Tempo{bpm: float64}, equal to the endpoint type, so
    // an exact match is found on a temporary.
    auto v = kit::value::createObject ("");
    v.addMember ("_type", "Tempo");
    v.addMember ("bpm", 133.5);

    auto r = list.coerceValueToMatchingType (1, v, EndpointType::event);
    ASSERT_TRUE (r.ok);
    EXPECT_TRUE (pointsIntoConversionArea (r));
    // Eight bytes: the single float64 member.
    EXPECT_EQ (r.dataSize, 8u);
    EXPECT_EQ (readBack (tempoType (Type::createFloat64()), r.data)["bpm"].getFloat64(), 133.5);
}

TEST_F (CoercionFixture, TypeMemberIsOnlyReadFromUnnamedObjectsAndOnlyWhenItIsAString)
{
    // Handles: tempo=1, raw=2. "raw" declares an unnamed object that itself has an int32 "_type"
    // member.
    auto withType = Type::createObject ("");
    withType.addObjectMember ("_type", Type::createInt32());
    withType.addObjectMember ("bpm", Type::createFloat32());
    build ({ makeEndpoint ("tempo", EndpointType::event, { tempoType (Type::createFloat32()) }),
             makeEndpoint ("raw", EndpointType::event, { withType }) });

    // A non-string "_type" leaves the object as it is (and it still converts member-wise).
    auto v = kit::value::createObject ("");
    // With an int32 "_type" and a float32 bpm, this value's type equals raw's declared type
    // exactly, so its bytes pass through untouched.
    v.addMember ("_type", 5);
    v.addMember ("bpm", 60.0f);
    auto r = list.coerceValueToMatchingType (2, v, EndpointType::event);
    ASSERT_TRUE (r.ok);
    EXPECT_EQ (r.data, v.getRawData());

    // A named object is not rewritten: "_type" stays an ordinary (ignored) member.
    auto named = kit::value::createObject ("Whatever");
    named.addMember ("_type", "Nope");
    named.addMember ("bpm", 61.0);
    // bpm 61.0 (float64) converts to float32 by name, as with any other class mismatch.
    auto r2 = list.coerceValueToMatchingType (1, named, EndpointType::event);
    ASSERT_TRUE (r2.ok);
    EXPECT_EQ (readBack (tempoType (Type::createFloat32()), r2.data)["bpm"].getFloat32(), 61.0f);
}

//==============================================================================
TEST_F (CoercionFixture, StreamsUseViewsOf512FramesAndTheAreaFitsTheLargest)
{
    // One stereo float32 frame is 8 bytes.
    auto stereo = vectorOf (Type::createFloat32(), 2);
    build ({ makeEndpoint ("in", EndpointType::stream, { stereo }),
             makeEndpoint ("ev", EndpointType::event, { Type::createFloat64() }) },
           { makeEndpoint ("out", EndpointType::stream, { vectorOf (Type::createFloat64(), 2) }, false) });

    ASSERT_EQ (list.inputs.size(), 2u);
    // A stream's scratch holds 512 frames: 512 × 8 = 4096 bytes.
    EXPECT_EQ (list.inputs[0].scratch[0].type, Type::createArray (stereo, 512));
    EXPECT_EQ (list.inputs[0].scratch[0].dataSize, 512u * 8u);
    // Non-stream endpoints keep their declared type unchanged.
    EXPECT_EQ (list.inputs[1].scratch[0].type, Type::createFloat64());
    // Sized by the largest scratch, including outputs: the float64 stereo output needs 512 × 16 =
    // 8192 bytes, which is more than the input's 4096.
    EXPECT_EQ (list.conversionArea.size(), 512u * 16u);

    // Every scratch view starts at the same address, so each coercion overwrites the bytes of the
    // previous converted result.
    for (auto& input : list.inputs)
        for (auto& s : input.scratch)
            EXPECT_EQ (s.view.getRawData(), list.conversionArea.data());

    EXPECT_EQ (list.outputs[0].views[0].getRawData(), list.conversionArea.data());
}

TEST_F (CoercionFixture, OutputViewsArePointedAtRecordData)
{
    // Only an output here, so "notes" gets handle 1.
    auto noteType = Type::createObject ("Note");
    noteType.addObjectMember ("pitch", Type::createInt32());
    build ({}, { makeEndpoint ("notes", EndpointType::event, { Type::createFloat32(), noteType }, false) });

    int32_t pitch = 60;
    // Type index 1 is noteType; the returned view reads its member directly from &pitch.
    auto* view = list.getOutputView (1, 1, &pitch);
    ASSERT_NE (view, nullptr);
    EXPECT_EQ ((*view)["pitch"].getInt32(), 60);

    // Type index 2 is past the two declared types, and handle 7 is unknown; both give null instead
    // of a view.
    EXPECT_EQ (list.getOutputView (1, 2, &pitch), nullptr);
    EXPECT_EQ (list.getOutputView (7, 0, &pitch), nullptr);
}

TEST_F (CoercionFixture, MappingFollowsTheFirstEntryWithTheIDAndRemapsHandles)
{
    // Initial handles: a(in)=1, b=2, a(out)=3, c=4.
    build ({ makeEndpoint ("a", EndpointType::event, { Type::createFloat32() }),
             makeEndpoint ("b", EndpointType::value, { Type::createFloat32() }) },
           { makeEndpoint ("a", EndpointType::event, { Type::createInt32() }, false),
             makeEndpoint ("c", EndpointType::event, { Type::createInt32() }, false) });

    // "a" exists as input and output: the input gets the handle.
    list.addMapping ("a", 50);
    // Inputs are searched before outputs, so the input "a" is the one mapped.
    ASSERT_NE (list.findInput (50), nullptr);
    EXPECT_EQ (list.findInput (50)->endpointID, "a");
    EXPECT_EQ (list.findOutput (50), nullptr);

    list.addMapping ("c", 51);
    ASSERT_NE (list.findOutput (51), nullptr);

    // The same handle given to another ID now finds b instead of a.
    list.addMapping ("b", 50);   // moved to the new entry
    EXPECT_EQ (list.findInput (50)->endpointID, "b");

    // An ID with no endpoint is ignored, so the handle finds nothing.
    list.addMapping ("zzz", 52);
    EXPECT_EQ (list.findInput (52), nullptr);
    EXPECT_EQ (list.findOutput (52), nullptr);
}

TEST (CoercionListFromEngine, AnEngineThatIsNotLoadedGivesNoEndpoints)
{
    // Without load the engine reports no endpoints, and initialise leaves both vectors empty.
    auto engine = createVeltaneEngine();
    EndpointTypeCoercionHelperList list;
    list.initialise (engine);
    EXPECT_TRUE (list.inputs.empty());
    EXPECT_TRUE (list.outputs.empty());
}

TEST (CoercionListFromEngine, TheTapeProgramMapsItsParametersByHandle)
{
    auto engine = createVeltaneEngine();
    DiagnosticMessageList messages;
    // Loaded with empty arguments; the counts and handles below are those the engine itself
    // assigns, not the fixture's position-based numbering.
    ASSERT_TRUE (engine.load (messages, {}, {}, {}));

    EndpointTypeCoercionHelperList list;
    list.initialise (engine);

    ASSERT_EQ (list.inputs.size(), 9u);
    ASSERT_EQ (list.outputs.size(), 1u);
    ASSERT_NE (list.findInput (2), nullptr);
    EXPECT_EQ (list.findInput (2)->endpointID, "drive");
    EXPECT_EQ (list.findInput (1)->endpointType, EndpointType::stream);
    EXPECT_EQ (list.findOutput (10)->endpointID, "audioOut");

    // Handle 9 is an event input whose first convertible type is float32, so int32 4000 arrives as
    // 4000.0f.
    auto r = list.coerceValueToMatchingType (9, kit::value::createInt32 (4000), EndpointType::event);
    ASSERT_TRUE (r.ok);
    EXPECT_EQ (readBack (Type::createFloat32(), r.data), kit::value::createFloat32 (4000.0f));
}
