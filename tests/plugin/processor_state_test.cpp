// The processor's state blob: what a new processor writes, when a blob given back
// is applied (once per new blob, on the message thread), the stored values and
// editor size it carries, a round trip between two processors, and blobs that
// are corrupt: checked within their bounds and refused without touching the
// current state, also under a deterministic fuzz.

#include "plugin/support/plugin_fixture.h"
#include "common/patch_test_access.h"

#include "kit/json.h"
#include "plugin/value_tree_stream_check.h"
#include "kit/value.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace plugin_test;
using trel::plugin::isWellFormedValueTreeStream;
using testing::ElementsAre;

//==============================================================================
std::vector<uint8_t> toBytes (const juce::MemoryBlock& block)
{
    // Copies the block's bytes into a vector so saved states can be compared with ==.
    auto* p = static_cast<const uint8_t*> (block.getData());
    return { p, p + block.getSize() };
}

// Serialises the tree the same way getStateInformation writes one, to build blobs by hand and to
// compare them with saved blocks.
std::vector<uint8_t> toBytes (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    auto* p = static_cast<const uint8_t*> (out.getData());
    return { p, p + out.getDataSize() };
}

juce::var binaryOf (const kit::value::Value& v)
{
    // A MemoryBlock var holding a kit value's serialised bytes is the binary form a stored "value"
    // property can take.
    auto bytes = v.serialise();
    return juce::var (juce::MemoryBlock (bytes.data(), bytes.size()));
}

/// "Trelvo" > "PARAMS" > one "PARAM" per (ID, V).
juce::ValueTree stateWithParams (const std::vector<std::pair<const char*, double>>& params, const char* rootType = "Trelvo")
{
    // rootType lets a test build a tree of some other type, which the processor is expected to
    // ignore.
    juce::ValueTree root (rootType), list ("PARAMS");

    for (auto& [id, v] : params)
    {
        juce::ValueTree p ("PARAM");
        p.setProperty ("ID", id, nullptr);
        p.setProperty ("V", v, nullptr);
        list.appendChild (p, nullptr);
    }

    root.appendChild (list, nullptr);
    return root;
}

struct ProcessorState : ProcessorTest
{
    // Every test starts with a fresh processor carrying the built-in patch, so no state leaks
    // between tests.
    std::unique_ptr<VeltanePlugin> processor = createProcessor();

    std::vector<uint8_t> getState()
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return toBytes (block);
    }

    void setState (const std::vector<uint8_t>& bytes)
    {
        // The size is passed as an int, as JUCE's setStateInformation takes it.
        processor->setStateInformation (bytes.data(), static_cast<int> (bytes.size()));
    }

    // Returns the patch parameter's last value in the patch's own units: drive reads 6.0 even
    // while the host shows it as 0.25.
    float valueOf (const char* id) const
    {
        for (auto* p : processor->hostParameters)
            if (p->getParameterID() == id)
                return p->patchParam->lastValue.load();

        // ADD_FAILURE records the failure without stopping the test, and 0 is returned so the
        // caller's comparison still runs.
        ADD_FAILURE() << "no parameter " << id;
        return 0;
    }

    std::vector<float> allValues() const
    {
        std::vector<float> values;

        // Values come out in hostParameters order, which is the same order as initialValues below.
        for (auto* p : processor->hostParameters)
            values.push_back (p->patchParam->lastValue.load());

        return values;
    }

    // Stored values are compared as serialised bytes in a sorted map, which gives a plain equality
    // check between snapshots and between two processors.
    std::map<std::string, std::vector<uint8_t>> storedValues() const
    {
        std::map<std::string, std::vector<uint8_t>> result;

        for (auto& [key, value] : trel::PatchTestAccess::storedValues (*processor->patch))
            result[key] = value.serialise();

        return result;
    }
};

// One value per host parameter, in this order: drive, outGain, wowRate, wowDepth, flutterRate,
// flutterDepth, noise, tone.
const std::vector<float> initialValues { 6.0f, 0.0f, 2.0f, 0.3f, 15.0f, 0.15f, 0.2f, 8000.0f };

//==============================================================================
TEST_F (ProcessorState, ANewProcessorSavesTheEightInitialValues)
{
    // If getStateInformation appended to this zeroed 1000-byte block instead of replacing it, the
    // byte comparison at the end would fail.
    juce::MemoryBlock block (1000, true);    // replaced, not appended to
    processor->getStateInformation (block);

    auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());
    ASSERT_TRUE (tree.hasType ("Trelvo"));
    // The root has no properties because the built-in view is not resizable, so no editor size is
    // written.
    EXPECT_EQ (tree.getNumProperties(), 0);
    ASSERT_EQ (tree.getNumChildren(), 1);

    auto params = tree.getChild (0);
    ASSERT_TRUE (params.hasType ("PARAMS"));
    ASSERT_EQ (params.getNumChildren(), 8);

    const char* ids[] = { "drive", "outGain", "wowRate", "wowDepth", "flutterRate", "flutterDepth", "noise", "tone" };

    for (int i = 0; i < 8; ++i)
    {
        auto p = params.getChild (i);
        SCOPED_TRACE (ids[i]);
        EXPECT_TRUE (p.hasType ("PARAM"));
        EXPECT_EQ (p.getNumProperties(), 2);
        EXPECT_EQ (p["ID"].toString(), ids[i]);
        ASSERT_TRUE (p["V"].isDouble());
        // V is stored as a double and compared exactly with each float initial value widened to
        // double.
        EXPECT_EQ (static_cast<double> (p["V"]), static_cast<double> (initialValues[static_cast<size_t> (i)]));
    }

    // Exactly what was written, nothing left of the earlier content.
    EXPECT_EQ (toBytes (block), toBytes (tree));
    // The blob also passes the structure check that setStateInformation runs before any blob is
    // applied.
    EXPECT_TRUE (isWellFormedValueTreeStream (block.getData(), block.getSize()));
}

TEST_F (ProcessorState, ABlobIsAppliedOnlyWhenTheMessageThreadDeliversIt)
{
    const auto before = getState();
    // Until the message loop runs, nothing changes: drive stays at 6.0 with host value 0.25, and a
    // new save still matches the old blob.
    setState (toBytes (stateWithParams ({ { "drive", 12.0 } })));

    EXPECT_EQ (valueOf ("drive"), 6.0f);
    EXPECT_EQ (processor->hostParameters[0]->getValue(), 0.25f);
    EXPECT_EQ (getState(), before);

    // Once the blob is delivered, drive holds 12.0 and the host sees it as 0.5.
    EXPECT_TRUE (runMessagesUntil ([&] { return valueOf ("drive") == 12.0f; }));
    EXPECT_EQ (processor->hostParameters[0]->getValue(), 0.5f);

    // Parameters the blob does not name start from their initial values.
    auto values = allValues();
    // Drive is reset in the copy so the other seven values can be compared against initialValues
    // in one step.
    values[0] = 6.0f;
    EXPECT_EQ (values, initialValues);
}

TEST_F (ProcessorState, ABlobGivenOnAHostThreadIsAppliedOnTheMessageThread)
{
    const auto blob = toBytes (stateWithParams ({ { "tone", 400.0 } }));
    RendererChangeCounter counter (*processor->patch);

    std::thread host ([&] { setState (blob); });
    host.join();

    // A blob given on a host thread is only handed over, so there is no install until the loop
    // runs and then exactly one.
    EXPECT_EQ (counter.getInstalls(), 0);
    EXPECT_TRUE (runMessagesUntil ([&] { return valueOf ("tone") == 400.0f; }));
    EXPECT_EQ (counter.getInstalls(), 1);
}

TEST_F (ProcessorState, OnlyANewBlobIsApplied)
{
    const auto a = toBytes (stateWithParams ({ { "drive", 12.0 } }));
    const auto b = toBytes (stateWithParams ({ { "drive", 18.0 } }));
    const std::vector<uint8_t> empty;

    struct Case { const char* sequence; int installs; };

    // A blob equal to the last one given is skipped. For "ABBA": A installs, B installs, the
    // second B is skipped and A installs again, for 3 in all. "EE" gives 1 because the second
    // empty blob equals the first.
    const Case cases[] =
    {
        { "AA",   1 },
        { "ABA",  3 },
        { "ABBA", 3 },
        { "EE",   1 },     // an empty blob is remembered like any other
        { "AEA",  3 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.sequence);
        // A new processor per case, so the memory of the last blob starts out empty.
        auto p = createProcessor();
        RendererChangeCounter counter (*p->patch);

        for (const char* s = c.sequence; *s != 0; ++s)
        {
            // 'A' and 'B' pick those blobs, and any other letter, here 'E', picks the empty blob.
            auto& blob = *s == 'A' ? a : *s == 'B' ? b : empty;
            p->setStateInformation (blob.data(), static_cast<int> (blob.size()));
            runPendingMessages();
        }

        EXPECT_EQ (counter.getInstalls(), c.installs);
    }
}

TEST_F (ProcessorState, AnEmptyBlobResetsTheParametersAndKeepsStoredValues)
{
    processor->hostParameters[0]->setValue (0.5f);
    processor->patch->setStoredStateValue ("k", kit::value::createInt32 (7));

    // A null pointer with size 0 counts as an empty blob. Applying it resets every parameter, but
    // the stored values stay because the empty state names none.
    processor->setStateInformation (nullptr, 0);
    runPendingMessages();

    EXPECT_EQ (allValues(), initialValues);
    ASSERT_EQ (trel::PatchTestAccess::storedValues (*processor->patch).count ("k"), 1u);
    EXPECT_EQ (trel::PatchTestAccess::storedValues (*processor->patch)["k"].getInt32(), 7);

    // The same (empty) blob again is ignored.
    processor->hostParameters[0]->setValue (0.5f);
    const uint8_t byte = 0;
    // Size 0 and a negative size with a real pointer are both taken as the same empty blob and
    // skipped, so drive keeps the 12.0 set just before.
    processor->setStateInformation (&byte, 0);
    processor->setStateInformation (&byte, -5);
    runPendingMessages();
    EXPECT_EQ (valueOf ("drive"), 12.0f);
}

TEST_F (ProcessorState, ATreeOfAnotherTypeChangesNothing)
{
    RendererChangeCounter counter (*processor->patch);
    // The tree names drive, but its root type is "Other", so nothing is applied and no install
    // happens.
    setState (toBytes (stateWithParams ({ { "drive", 12.0 } }, "Other")));
    runPendingMessages();

    EXPECT_EQ (counter.getInstalls(), 0);
    EXPECT_EQ (valueOf ("drive"), 6.0f);
}

TEST_F (ProcessorState, StoredValueChildrenAreReadWhenWellFormed)
{
    // The array var holds its elements directly. The DynamicObject below is reference-counted and
    // is kept alive by objectVar.
    auto arrayVar = juce::var (juce::Array<juce::var> { juce::var (1), juce::var ("a") });

    auto* object = new juce::DynamicObject();
    object->setProperty ("n", 2);
    object->setProperty ("s", "x");
    juce::var objectVar (object);

    struct Case
    {
        const char* what;
        const char* type;
        juce::var key, value;
        std::string expectedKey;
        kit::value::Value expected;     // void: nothing stored
    };

    // A binary value is read back as the kit value it serialises. Plain vars are converted by
    // their type, with ints becoming int64 and doubles float64. An empty key, a key that is not a
    // string, a missing value, unreadable bytes or a child type other than VALUE store nothing.
    const Case cases[] =
    {
        { "serialised int32",        "VALUE", "k", binaryOf (kit::value::createInt32 (7)),       "k", kit::value::createInt32 (7) },
        { "serialised string",       "VALUE", "k", binaryOf (kit::value::createString ("ab")),   "k", kit::value::createString ("ab") },
        { "serialised float64",      "VALUE", "k", binaryOf (kit::value::createFloat64 (1.5)),   "k", kit::value::createFloat64 (1.5) },
        { "plain string",            "VALUE", "k", "hello",                                       "k", kit::value::createString ("hello") },
        { "plain int",               "VALUE", "k", 3,                                             "k", kit::value::createInt64 (3) },
        { "plain double",            "VALUE", "k", 2.5,                                           "k", kit::value::createFloat64 (2.5) },
        { "plain bool",              "VALUE", "k", true,                                          "k", kit::value::createBool (true) },
        { "array",                   "VALUE", "k", arrayVar,                                      "k", [] { auto a = kit::value::createEmptyArray();
                                                                                                             a.addArrayElement (kit::value::createInt64 (1));
                                                                                                             a.addArrayElement (kit::value::createString ("a"));
                                                                                                             return a; }() },
        { "object",                  "VALUE", "k", objectVar,                                     "k", kit::json::parse (R"({"n": 2, "s": "x"})") },
        { "unicode key",             "VALUE", juce::String::fromUTF8 ("ключ"), 1,                 "ключ", kit::value::createInt64 (1) },
        { "empty key",               "VALUE", "", 1,                                              "", {} },
        { "key not a string",        "VALUE", 5, 1,                                               "5", {} },
        { "no value",                "VALUE", "k", juce::var(),                                  "k", {} },
        { "unreadable binary",       "VALUE", "k", juce::var (juce::MemoryBlock ("\xff\x01", 2)), "k", {} },
        { "another child type",      "ITEM",  "k", 1,                                             "k", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        processor->patch->clearAllStoredStateValues();

        juce::ValueTree root ("Trelvo"), stored ("STATE"), child (c.type);

        // A void key or value is left out of the child entirely, which is how the "no value" case
        // builds a VALUE child that has only a key.
        if (! c.key.isVoid())
            child.setProperty ("key", c.key, nullptr);

        if (! c.value.isVoid())
            child.setProperty ("value", c.value, nullptr);

        stored.appendChild (child, nullptr);
        root.appendChild (stored, nullptr);
        // setNewState applies the tree directly on this thread, bypassing the blob check and the
        // message-thread hand-off.
        processor->setNewState (root);

        auto& values = trel::PatchTestAccess::storedValues (*processor->patch);

        if (c.expected.isVoid())
        {
            EXPECT_TRUE (values.empty());
        }
        else
        {
            ASSERT_EQ (values.count (c.expectedKey), 1u);
            EXPECT_EQ (values[c.expectedKey].getType(), c.expected.getType());
            EXPECT_EQ (values[c.expectedKey], c.expected);
        }
    }
}

TEST_F (ProcessorState, StoredValuesTheTreeDoesNotNameAreKept)
{
    processor->patch->setStoredStateValue ("keep", kit::value::createInt32 (1));
    processor->patch->setStoredStateValue ("gone", kit::value::createInt32 (2));
    processor->patch->setStoredStateValue ("bad", kit::value::createInt32 (3));

    // The tree has two STATE children, and only the first one is read, so the 99 given for "keep"
    // in the second never applies.
    juce::ValueTree root ("Trelvo"), stored ("STATE"), ignored ("STATE");

    auto addValue = [] (juce::ValueTree& parent, const char* key, juce::var value)
    {
        juce::ValueTree v ("VALUE");
        v.setProperty ("key", key, nullptr);
        v.setProperty ("value", value, nullptr);
        parent.appendChild (v, nullptr);
    };

    addValue (stored, "gone", binaryOf (kit::value::createVoid()));                  // a void value removes the key
    addValue (stored, "bad", juce::var (juce::MemoryBlock ("\x63", 1)));              // skipped
    addValue (stored, "new", binaryOf (kit::value::createInt32 (4)));
    addValue (ignored, "keep", binaryOf (kit::value::createInt32 (99)));             // only the first "STATE" counts
    root.appendChild (stored, nullptr);
    root.appendChild (ignored, nullptr);

    processor->setNewState (root);

    auto& values = trel::PatchTestAccess::storedValues (*processor->patch);
    // Keys the tree does not name stay, and the void value removes "gone". The unreadable "bad"
    // entry is skipped so its old 3 remains, and "new" is added, which leaves three keys.
    EXPECT_EQ (values.size(), 3u);
    EXPECT_EQ (values["keep"].getInt32(), 1);
    EXPECT_EQ (values["bad"].getInt32(), 3);
    EXPECT_EQ (values["new"].getInt32(), 4);
    EXPECT_EQ (values.count ("gone"), 0u);
}

TEST_F (ProcessorState, ARoundTripBetweenTwoProcessorsRestoresEverything)
{
    // Host values of 0.5, 0.75 and 1.0 on parameters 0, 3 and 7 differ from the initial values, so
    // the round trip has to carry them.
    processor->hostParameters[0]->setValue (0.5f);
    processor->hostParameters[3]->setValue (0.75f);
    processor->hostParameters[7]->setValue (1.0f);

    const float vector[] = { 0.5f, -1.0f };
    auto object = kit::value::createObject ("Settings");
    object.addMember ("name", kit::value::createString ("tape"));
    object.addMember ("on", kit::value::createBool (true));

    processor->patch->setStoredStateValue ("int", kit::value::createInt32 (7));
    processor->patch->setStoredStateValue ("text", kit::value::createString ("ab"));
    processor->patch->setStoredStateValue ("vector", kit::value::createVector (vector, 2));
    processor->patch->setStoredStateValue ("object", object);
    processor->patch->setStoredStateValue ("", kit::value::createFloat64 (1.5));

    const auto blob = getState();
    // The saved blob must pass the same structure check it will face in the other processor.
    ASSERT_TRUE (isWellFormedValueTreeStream (blob.data(), blob.size()));

    auto other = createProcessor();
    other->setStateInformation (blob.data(), static_cast<int> (blob.size()));
    // Runs the loop so the other processor applies the blob before any comparison.
    runPendingMessages();

    for (size_t i = 0; i < processor->hostParameters.size(); ++i)
        EXPECT_EQ (other->hostParameters[i]->patchParam->lastValue.load(),
                   processor->hostParameters[i]->patchParam->lastValue.load()) << i;

    std::map<std::string, std::vector<uint8_t>> otherValues;

    for (auto& [key, value] : trel::PatchTestAccess::storedValues (*other->patch))
        otherValues[key] = value.serialise();

    // The empty key is saved but, like every key without text, not read back.
    auto expected = storedValues();
    // The empty key is written into the blob but not read back, matching the "empty key" case in
    // the stored-value test.
    expected.erase ("");
    EXPECT_EQ (otherValues, expected);
}

TEST_F (ProcessorState, TheEditorSizeTravelsOnlyForResizableViews)
{
    processor->savedViewWidth = 400;
    processor->savedViewHeight = 300;

    // The built-in view is not resizable: no size is saved...
    const auto fixedBlob = getState();
    auto tree = juce::ValueTree::readFromData (fixedBlob.data(), fixedBlob.size());
    EXPECT_FALSE (tree.hasProperty ("viewWidth"));
    EXPECT_FALSE (tree.hasProperty ("viewHeight"));

    // ...until the view in use says it is.
    auto& views = processor->patch->getRenderer()->manifest.views;
    ASSERT_FALSE (views.empty());
    // The manifest entry of the view in use is edited in place, so the next save treats that view
    // as resizable.
    views.front().entry.setMember ("resizable", kit::value::createBool (true));
    ASSERT_TRUE (views.front().isResizable());

    const auto blob = getState();
    tree = juce::ValueTree::readFromData (blob.data(), blob.size());
    // Both sizes are written as plain int properties on the root of the tree.
    EXPECT_EQ (tree["viewWidth"], juce::var (400));
    EXPECT_EQ (tree["viewHeight"], juce::var (300));

    // Applying it restores both; a property of another type leaves its value.
    processor->savedViewWidth = 0;
    processor->savedViewHeight = 0;
    // A string "300" is not taken as a size, so the height keeps the 0 just set while the width
    // becomes 400.
    tree.setProperty ("viewHeight", "300", nullptr);
    processor->setNewState (tree);
    EXPECT_EQ (processor->savedViewWidth.load(), 400);
    EXPECT_EQ (processor->savedViewHeight.load(), 0);

    // The load brought the built-in, non-resizable view back: any state now clears the size.
    processor->setNewState (juce::ValueTree ("Trelvo"));
    // This state carries no size properties, and the view is no longer resizable, so both sizes
    // end at 0 instead of keeping 400.
    EXPECT_EQ (processor->savedViewWidth.load(), 0);
    EXPECT_EQ (processor->savedViewHeight.load(), 0);
}

TEST_F (ProcessorState, VarsConvertToValues)
{
    using Base = VeltanePlugin::Base;

    // Void and undefined vars both become void values. Ints become int64 even when small, and
    // doubles become float64.
    EXPECT_TRUE (Base::convertVarToValue (juce::var()).isVoid());
    EXPECT_TRUE (Base::convertVarToValue (juce::var::undefined()).isVoid());
    EXPECT_EQ (Base::convertVarToValue (juce::var ("abc")).getString(), "abc");
    EXPECT_EQ (Base::convertVarToValue (juce::var (false)).getBool(), false);
    EXPECT_EQ (Base::convertVarToValue (juce::var (-3)).getInt64(), -3);
    EXPECT_EQ (Base::convertVarToValue (juce::var (static_cast<juce::int64> (1) << 40)).getInt64(), int64_t (1) << 40);
    EXPECT_EQ (Base::convertVarToValue (juce::var (0.25)).getFloat64(), 0.25);
    EXPECT_TRUE (Base::convertVarToValue (juce::var (juce::Array<juce::var>())).isArray());
    // A MemoryBlock var is read as a serialised kit value and must come back with the same type,
    // float32 here.
    EXPECT_EQ (Base::convertVarToValue (binaryOf (kit::value::createFloat32 (2.0f))), kit::value::createFloat32 (2.0f));
    // Bytes that do not deserialise throw kit::value::Error. Stored-value entries of that kind are
    // skipped, as the "unreadable binary" and "bad" cases show.
    EXPECT_THROW (Base::convertVarToValue (juce::var (juce::MemoryBlock ("\x06\x81\x02", 3))), kit::value::Error);
}

//==============================================================================
// Corrupt blobs: each is refused before JUCE reads it, and nothing changes.

/// Bytes of JUCE's stream pieces, for hand-made blobs.
struct Bytes
{
    std::vector<uint8_t> b;

    // Writes a NUL-terminated string, so str("") yields a single zero byte, which the empty-name
    // cases rely on.
    Bytes& str (const char* s)              { while (*s) b.push_back (static_cast<uint8_t> (*s++)); b.push_back (0); return *this; }
    Bytes& raw (std::initializer_list<int> v) { for (int x : v) b.push_back (static_cast<uint8_t> (x)); return *this; }
    // A count is a length byte followed by that many little-endian bytes. 0 gives {0}, 200 gives
    // {1, 200}, 300 gives {2, 0x2c, 0x01}, and 0x7fffffff gives {4, 0xff, 0xff, 0xff, 0x7f}.
    Bytes& count (uint32_t n)
    {
        if (n == 0)                 return raw ({ 0 });
        if (n < 0x100)              return raw ({ 1, int (n) });
        if (n < 0x10000)            return raw ({ 2, int (n & 0xff), int (n >> 8) });
        return raw ({ 4, int (n & 0xff), int ((n >> 8) & 0xff), int ((n >> 16) & 0xff), int (n >> 24) });
    }
    Bytes& append (const std::vector<uint8_t>& more) { b.insert (b.end(), more.begin(), more.end()); return *this; }
};

// Writes depth nodes of type "N", each with no properties and one child, then a final node with no
// children, so the stream holds depth + 1 nested nodes.
std::vector<uint8_t> nested (int depth)
{
    Bytes bytes;

    for (int i = 0; i < depth; ++i)
        bytes.str ("N").count (0).count (1);

    bytes.str ("N").count (0).count (0);
    return bytes.b;
}

TEST_F (ProcessorState, CorruptBlobsAreRefusedWithoutAnyChange)
{
    const auto good = toBytes (stateWithParams ({ { "drive", 12.0 } }));
    // Dropping the last byte of a good blob leaves a tree that ends before its last node is
    // complete.
    auto truncated = good;
    truncated.pop_back();

    struct Case { const char* what; std::vector<uint8_t> blob; };

    // Each blob breaks one rule of the stream. Some give counts larger than the data holds. Others
    // give a count of the wrong width or past int range, vars whose sizes disagree with their
    // contents, empty names or types, or nesting past the limit.
    const Case cases[] =
    {
        { "truncated",                     truncated },
        { "one zero byte",                 Bytes().raw ({ 0 }).b },
        { "empty root type",               Bytes().raw ({ 0, 0, 0 }).b },
        { "type without terminator",       Bytes().raw ({ 'T', 'r', 'e' }).b },
        { "huge child count",              Bytes().str ("Trelvo").count (0).count (0x7fffffff).b },
        { "huge property count",           Bytes().str ("Trelvo").count (0x7fffffff).b },
        { "negative child count",          Bytes().str ("Trelvo").count (0).raw ({ 0x81, 5 }).b },
        { "count of five bytes",           Bytes().str ("Trelvo").count (0).raw ({ 5, 1, 0, 0, 0, 0 }).b },
        { "count above int range",         Bytes().str ("Trelvo").count (0).raw ({ 4, 0, 0, 0, 0x80 }).b },
        { "binary var of 2 GB",            Bytes().str ("Trelvo").count (1).str ("value").count (0x7fffffff).raw ({ 8 }).count (0).b },
        { "array var of 2G elements",      Bytes().str ("Trelvo").count (1).str ("value").count (6).raw ({ 7, 4, 0xff, 0xff, 0xff, 0x7f }).count (0).b },
        { "array with bytes left over",    Bytes().str ("Trelvo").count (1).str ("value").count (5).raw ({ 7, 1, 1, 0, 0 }).count (0).b },
        { "array longer than its size",    Bytes().str ("Trelvo").count (1).str ("value").count (3).raw ({ 7, 1, 2, 5, 1, 1, 0, 0, 0 }).count (0).b },
        { "int var of the wrong size",     Bytes().str ("Trelvo").count (1).str ("V").count (9).raw ({ 1, 0, 0, 0, 0, 0, 0, 0, 0 }).count (0).b },
        { "unknown var type",              Bytes().str ("Trelvo").count (1).str ("V").count (2).raw ({ 42, 0 }).count (0).b },
        { "empty property name",           Bytes().str ("Trelvo").count (1).str ("").count (1).raw ({ 2 }).count (0).b },
        { "empty child type",              Bytes().str ("Trelvo").count (0).count (1).str ("").count (0).count (0).b },
        { "nested too deeply",             nested (trel::plugin::maxValueTreeStreamDepth + 1) },
        { "child count beyond the data",   Bytes().str ("Trelvo").count (0).count (3).str ("PARAMS").count (0).count (0).b },
    };

    // The state is moved away from a fresh processor's, so a blob applied by mistake would show up
    // as a difference.
    processor->hostParameters[0]->setValue (0.75f);
    processor->patch->setStoredStateValue ("k", kit::value::createInt32 (1));
    const auto values = allValues();
    const auto stored = storedValues();
    RendererChangeCounter counter (*processor->patch);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case must first fail the structure check on its own, and then leave the renderer,
        // the parameters and the stored values untouched.
        EXPECT_FALSE (isWellFormedValueTreeStream (c.blob.data(), c.blob.size()));

        setState (c.blob);
        runPendingMessages();

        EXPECT_EQ (counter.getInstalls(), 0);
        EXPECT_EQ (allValues(), values);
        EXPECT_EQ (storedValues(), stored);
    }
}

TEST_F (ProcessorState, TheStructureCheckAcceptsWhatJUCEWrites)
{
    juce::ValueTree root ("Trelvo");
    root.setProperty ("int", 1, nullptr);
    root.setProperty ("int64", static_cast<juce::int64> (1) << 40, nullptr);
    root.setProperty ("double", 0.5, nullptr);
    root.setProperty ("true", true, nullptr);
    root.setProperty ("false", false, nullptr);
    root.setProperty ("string", "text", nullptr);
    root.setProperty ("emptyString", "", nullptr);
    root.setProperty ("binary", juce::var (juce::MemoryBlock ("\x00\x01\x02", 3)), nullptr);
    root.setProperty ("emptyBinary", juce::var (juce::MemoryBlock()), nullptr);
    root.setProperty ("undefined", juce::var::undefined(), nullptr);
    root.setProperty ("array", juce::var (juce::Array<juce::var> { 1, "a", juce::var (juce::Array<juce::var> { 2.0 }) }), nullptr);
    root.appendChild (stateWithParams ({ { "drive", 1.0 } }), nullptr);

    const auto bytes = toBytes (root);
    // The tree holds properties of every var kind JUCE writes, including empty strings, empty
    // binaries, undefined and nested arrays, and the check must accept all of them.
    EXPECT_TRUE (isWellFormedValueTreeStream (bytes.data(), bytes.size()));

    // Bytes after the tree are left alone, as JUCE's reader leaves them.
    auto withTail = bytes;
    // A single byte after a complete tree must not make the check refuse it.
    withTail.push_back (0xff);
    EXPECT_TRUE (isWellFormedValueTreeStream (withTail.data(), withTail.size()));

    const auto deepest = nested (trel::plugin::maxValueTreeStreamDepth);
    // nested(max) holds max + 1 nodes and is accepted, while nested(max + 1) is refused above, so
    // the limit lies exactly between them.
    EXPECT_TRUE (isWellFormedValueTreeStream (deepest.data(), deepest.size()));

    // A null buffer and a zero-length buffer are both refused.
    EXPECT_FALSE (isWellFormedValueTreeStream (nullptr, 0));
    EXPECT_FALSE (isWellFormedValueTreeStream (bytes.data(), 0));

    // Every proper prefix is refused.
    for (size_t n = 1; n < bytes.size(); ++n)
        EXPECT_FALSE (isWellFormedValueTreeStream (bytes.data(), n)) << n;
}

// Mutations of a real blob, from a fixed seed. A mutated blob that fails the
// structure check must leave the processor exactly as it was; one that passes is
// applied like any other. Either way nothing may crash, hang or read outside the
// blob (run under the address sanitizer).
TEST_F (ProcessorState, MutatedBlobsNeverCrashAndRefusedOnesChangeNothing)
{
    processor->hostParameters[0]->setValue (0.5f);
    processor->patch->setStoredStateValue ("text", kit::value::createString ("ab"));
    processor->patch->setStoredStateValue ("number", kit::value::createFloat64 (1.5));
    const float vector[] = { 1.0f, 2.0f, 3.0f };
    processor->patch->setStoredStateValue ("vector", kit::value::createVector (vector, 3));

    const auto base = getState();
    // A fixed seed makes the 600 mutated blobs the same on every run, so a failing iteration
    // number can be reproduced.
    std::mt19937 random (20240611);
    int refused = 0, accepted = 0;

    for (int iteration = 0; iteration < 600; ++iteration)
    {
        auto blob = base;
        // Between one and four mutations are applied to each blob.
        const int numMutations = 1 + static_cast<int> (random() % 4);

        for (int m = 0; m < numMutations && ! blob.empty(); ++m)
        {
            const auto at = random() % blob.size();

            // There are six kinds of mutation: set a random byte, flip one bit, write 0xff or
            // 0x7f, delete a byte, insert a random byte, or cut the blob at the position.
            switch (random() % 6)
            {
                case 0:  blob[at] = static_cast<uint8_t> (random()); break;
                case 1:  blob[at] ^= static_cast<uint8_t> (1u << (random() % 8)); break;
                case 2:  blob[at] = (random() % 2) ? 0xff : 0x7f; break;
                case 3:  blob.erase (blob.begin() + static_cast<long> (at)); break;
                case 4:  blob.insert (blob.begin() + static_cast<long> (at), static_cast<uint8_t> (random())); break;
                default: blob.resize (at); break;
            }
        }

        // Cutting at position 0 can leave the blob empty, which would reset the parameters like
        // any empty state and fail the check, so it is skipped.
        if (blob.empty())
            continue;

        // Snapshots are taken before each apply, because an accepted blob may change the state
        // that later iterations compare against.
        const auto values = allValues();
        const auto stored = storedValues();
        RendererChangeCounter counter (*processor->patch);

        setState (blob);
        runPendingMessages();

        // The check runs after the apply; a blob it accepts has been applied like any other and is
        // not compared.
        if (isWellFormedValueTreeStream (blob.data(), blob.size()))
        {
            ++accepted;
            continue;
        }

        ++refused;
        ASSERT_EQ (counter.getInstalls(), 0) << "iteration " << iteration;
        ASSERT_EQ (allValues(), values) << "iteration " << iteration;
        ASSERT_EQ (storedValues(), stored) << "iteration " << iteration;
    }

    // The fuzz must exercise both sides.
    EXPECT_GT (refused, 100);
    // Both thresholds make sure the mutations are neither so mild that nearly all blobs pass nor
    // so harsh that none do.
    EXPECT_GT (accepted, 10);
}

} // namespace
