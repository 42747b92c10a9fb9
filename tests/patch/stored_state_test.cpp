// The patch's stored state: what counts as a change, how changes are
// announced, the full stored state document and its application.

#include "tests/patch/support/view_fixture.h"
#include "common/patch_test_access.h"

#include "kit/json.h"
#include "kit/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

namespace
{

using namespace viewtest;
using kit::value::Value;

// Builds the message a view should receive for a stored key: type "state_key_value" with a JSON
// body holding the escaped key and the value text. The value text is pasted in as it stands, so it
// must already be valid JSON, such as "5", "null" or "\"a\"".
Received stateKeyValue (std::string_view key, std::string_view valueJSON)
{
    return { "state_key_value", json (R"({"key": )" + kit::json::getEscapedQuotedString (key)
                                        + R"(, "value": )" + std::string (valueJSON) + "}") };
}

//==============================================================================
TEST (StoredState, ChangesAreAnnouncedOnlyWhenTheValueReallyChanges)
{
    // A sequence of values stored under one key, and the announcements each gives.
    struct Step { Value value; std::vector<std::string> announced; };

    // A NaN never equals itself under ==, so a second identical NaN staying silent shows that
    // stored values are compared by their packed bytes and not as numbers.
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    // Builds an object with the given class name and one member. The class-name steps below show
    // that a different class counts as a change even when the announced JSON is the same.
    auto object = [] (std::string_view cls, std::string_view member, Value v)
    {
        auto o = kit::value::createObject (cls);
        o.addMember (member, v);
        return o;
    };

    struct Case { const char* name; std::vector<Step> steps; };

    // Each step stores one value under "k" and lists what the view must receive afterwards; an
    // empty list means no announcement. Storing a void value over a stored key announces "null",
    // while a void value for a key never stored announces nothing.
    const Case cases[] =
    {
        { "numbers", { { kit::value::createInt32 (5), { "5" } },
                       { kit::value::createInt32 (5), {} },
                       { kit::value::createInt32 (6), { "6" } },
                       { Value(), { "null" } },
                       { Value(), {} } } },
        { "a different type with the same number is a change",
          { { kit::value::createInt32 (5), { "5" } },
            { kit::value::createInt64 (5), { "5" } },
            { kit::value::createFloat64 (5), { "5.0" } },
            { kit::value::createFloat32 (5), { "5.0" } } } },
        { "packed bytes decide: -0 differs from 0, a NaN equals itself",
          { { kit::value::createFloat64 (0.0), { "0.0" } },
            { kit::value::createFloat64 (-0.0), { "-0.0" } },
            { kit::value::createFloat64 (nan), { "\"NaN\"" } },
            { kit::value::createFloat64 (nan), {} } } },
        { "strings compare by their text, not by their handles",
          { { kit::value::createString ("a"), { "\"a\"" } },
            { kit::value::createString ("b"), { "\"b\"" } },
            { kit::value::createString ("b"), {} },
            { kit::value::createString (""), { "\"\"" } },
            { kit::value::createString (""), {} } } },
        { "strings inside objects, and class names",
          { { object ("", "s", kit::value::createString ("x")), { R"({"s": "x"})" } },
            { object ("", "s", kit::value::createString ("y")), { R"({"s": "y"})" } },
            { object ("", "s", kit::value::createString ("y")), {} },
            { object ("C", "s", kit::value::createString ("y")), { R"({"s": "y"})" } },
            { object ("C", "t", kit::value::createString ("y")), { R"({"t": "y"})" } } } },
        { "arrays of mixed strings",
          { { kit::json::parseValue (R"(["a", 1, "b"])"), { R"(["a", 1, "b"])" } },
            { kit::json::parseValue (R"(["a", 1, "c"])"), { R"(["a", 1, "c"])" } },
            { kit::json::parseValue (R"(["a", 1, "c"])"), {} } } },
        { "a void value for a key never stored", { { Value(), {} } } },
    };

    for (auto& c : cases)
    {
        // The trace names the failing case, and the streamed value below names the failing step.
        SCOPED_TRACE (c.name);
        // A fresh patch and view for each case, so an earlier case's stored "k" cannot turn a
        // first store into a non-change.
        trel::Patch patch;
        RecordingView view (patch);

        for (auto& step : c.steps)
        {
            patch.setStoredStateValue ("k", step.value);

            ReceivedList expected;

            for (auto& v : step.announced)
                expected.push_back (stateKeyValue ("k", v));

            // take() drains what the view has received, so each step is checked only against its
            // own announcements.
            EXPECT_EQ (view.take(), expected) << kit::json::toString (step.value);
        }
    }
}

// An empty key is kept and shows up in the full state document, but neither storing it, an
// explicit send nor clearing it reaches a view.
TEST (StoredState, TheEmptyKeyIsStoredButNeverAnnounced)
{
    trel::Patch patch;
    RecordingView view (patch);

    patch.setStoredStateValue ("", kit::value::createInt32 (1));
    patch.sendStoredStateValueToViews ("");
    EXPECT_TRUE (view.take().empty());
    ASSERT_EQ (trel::PatchTestAccess::storedValues (patch).count (""), 1u);
    // The parameters list is empty here, and the empty key appears under "values" with its stored
    // number.
    EXPECT_EQ (kit::json::toString (patch.getFullStoredState()), R"({"parameters": [], "values": {"": 1}})");

    // Clearing removes the empty key as well, still without an announcement.
    patch.clearAllStoredStateValues();
    EXPECT_TRUE (trel::PatchTestAccess::storedValues (patch).empty());
    EXPECT_TRUE (view.take().empty());
}

TEST (StoredState, ClearingAnnouncesEachRemovalAfterItHappened)
{
    trel::Patch patch;
    RecordingView view (patch);

    for (auto key : { "a", "b", "c" })
        patch.setStoredStateValue (key, kit::value::createString (key));

    // Drops the three announcements made by the stores, so only the clearing's messages are
    // counted.
    view.take();

    // Each announcement finds its key already gone.
    std::vector<size_t> sizesSeen;
    // The hook runs as each message arrives and records how many keys are still stored at that
    // moment. The sizes 2, 1, 0 mean each key was erased before its removal was announced.
    view.onMessage = [&] (const Received&) { sizesSeen.push_back (trel::PatchTestAccess::storedValues (patch).size()); };
    patch.clearAllStoredStateValues();

    auto received = view.take();
    ASSERT_EQ (received.size(), 3u);
    EXPECT_EQ (sizesSeen, (std::vector<size_t> { 2, 1, 0 }));

    std::set<std::string> keys;

    // The order of removals is not fixed, so keys are gathered into a set. Every removal carries a
    // void value, which serialises as null.
    for (auto& r : received)
    {
        auto message = kit::json::parse (r.json);
        EXPECT_EQ (r.type, "state_key_value");
        EXPECT_TRUE (message["value"].isVoid());
        keys.insert (std::string (message["key"].getString()));
    }

    EXPECT_EQ (keys, (std::set<std::string> { "a", "b", "c" }));
    EXPECT_TRUE (trel::PatchTestAccess::storedValues (patch).empty());
}

// A stored value goes into the host's state in the kit's binary form: one
// that form cannot hold is refused when a view stores it, so a save never
// writes what a restore would drop.
TEST (StoredState, ValuesTheSavedStateCannotHoldAreRefusedWhenStored)
{
    // Wraps the leaf in the given number of array levels; for example, levels 2 with leaf "7"
    // gives "[[7]]".
    auto nestedArrays = [] (int levels, std::string_view leaf)
    {
        return std::string (static_cast<size_t> (levels), '[') + std::string (leaf) + std::string (static_cast<size_t> (levels), ']');
    };

    // atLimit nests exactly as deep as the binary form allows, and overLimit goes one level
    // deeper.
    const auto limit = kit::value::maxSerialisedNestingDepth;
    const auto atLimit = nestedArrays (limit, "7");
    const auto overLimit = nestedArrays (limit + 1, "7");

    trel::Patch patch;
    RecordingView view (patch);

    // Sends the value the way a view would, as a "send_state_value" client message, so the refusal
    // is tested on the path that client input takes.
    auto storeThroughView = [&] (std::string_view key, const std::string& valueJSON)
    {
        auto request = kit::json::parse (R"({"type": "send_state_value", "key": )" + kit::json::getEscapedQuotedString (key)
                                         + R"(, "value": )" + valueJSON + "}");
        patch.handleClientMessage (view, request);
    };

    // At the limit: kept, announced, and read back whole from its saved bytes.
    storeThroughView ("deep", atLimit);
    EXPECT_EQ (view.take(), (ReceivedList { stateKeyValue ("deep", atLimit) }));
    ASSERT_EQ (trel::PatchTestAccess::storedValues (patch).count ("deep"), 1u);
    auto& kept = trel::PatchTestAccess::storedValues (patch).at ("deep");
    auto bytes = kept.serialise();
    // The kept value must come back equal after being serialised and deserialised.
    EXPECT_TRUE (Value::deserialise (bytes.data(), bytes.size()) == kept);

    // Beyond it: refused, unannounced, and the key keeps what it held.
    storeThroughView ("deep", overLimit);
    // "other" was never stored, so its refusal must leave the key absent rather than storing void.
    storeThroughView ("other", overLimit);
    // A member name containing a NUL character is refused in the same way as the over-deep array.
    storeThroughView ("named", R"({"a\u0000b": 1})");
    EXPECT_TRUE (view.take().empty());
    // The refused store left "deep" holding its earlier, at-limit value.
    EXPECT_EQ (kit::json::toString (trel::PatchTestAccess::storedValues (patch).at ("deep")), json (atLimit));
    EXPECT_EQ (trel::PatchTestAccess::storedValues (patch).count ("other"), 0u);
    EXPECT_EQ (trel::PatchTestAccess::storedValues (patch).count ("named"), 0u);

    // A full state document stores what fits and refuses the rest the same way.
    patch.setFullStoredState (kit::json::parse (R"({"values": {"deep": )" + overLimit + R"(, "fits": 1}})"));
    // Only "fits" is announced. "deep" keeps its old value instead of being replaced or removed,
    // even though the document does list it.
    EXPECT_EQ (view.take(), (ReceivedList { stateKeyValue ("fits", "1") }));
    EXPECT_EQ (kit::json::toString (trel::PatchTestAccess::storedValues (patch).at ("deep")), json (atLimit));

    // Whatever the store holds can be saved and read back.
    for (auto& [key, value] : trel::PatchTestAccess::storedValues (patch))
    {
        // A final check over every key the store holds: each must survive a save and restore
        // unchanged.
        SCOPED_TRACE (key);
        auto saved = value.serialise();
        EXPECT_TRUE (Value::deserialise (saved.data(), saved.size()) == value);
    }
}

//==============================================================================
using FullStoredState = VeltanePatchTest;

// A parameter is listed only while it differs from its initial value, and values are reported as
// floats. Setting "drive" to 6 removes it from the list, which shows that 6 is its initial value.
TEST_F (FullStoredState, ListsTheParametersAwayFromTheirInitialValuesAndEveryStoredValue)
{
    EXPECT_EQ (kit::json::toString (patch->getFullStoredState()), json (R"({"parameters": [], "values": {}})"));

    send (R"({"type": "send_value", "id": "drive", "value": 12})");
    EXPECT_EQ (kit::json::toString (patch->getFullStoredState()),
               json (R"({"parameters": [{"name": "drive", "value": 12.0}], "values": {}})"));

    send (R"({"type": "send_value", "id": "tone", "value": 500})");
    send (R"({"type": "send_state_value", "key": "theme", "value": {"dark": true, "name": "night"}})");
    EXPECT_EQ (kit::json::toString (patch->getFullStoredState()),
               json (R"({"parameters": [{"name": "drive", "value": 12.0}, {"name": "tone", "value": 500.0}],
                         "values": {"theme": {"dark": true, "name": "night"}}})"));

    // Back at its initial value, a parameter leaves the list.
    send (R"({"type": "send_value", "id": "drive", "value": 6})");
    // Only "tone" remains in the list.
    EXPECT_EQ (patch->getFullStoredState()["parameters"].size(), 1u);

    // Without a renderer only the stored values remain.
    patch->unload();
    // After unloading, the parameters list is empty but the stored values are still there.
    EXPECT_EQ (kit::json::toString (patch->getFullStoredState()),
               json (R"({"parameters": [], "values": {"theme": {"dark": true, "name": "night"}}})"));
}

TEST_F (FullStoredState, RoundTripRestoresParametersAndReplacesTheStore)
{
    send (R"({"type": "send_value", "id": "drive", "value": 12})");
    send (R"({"type": "send_value", "id": "wowDepth", "value": 0.75})");
    send (R"({"type": "send_state_value", "key": "k1", "value": "one"})");
    send (R"({"type": "send_state_value", "key": "k2", "value": [1, 2]})");
    auto saved = patch->getFullStoredState();

    // Everything changes, then the saved document comes back through a view.
    send (R"({"type": "send_value", "id": "drive", "value": 1})");
    send (R"({"type": "send_value", "id": "noise", "value": 0.9})");
    send (R"({"type": "send_state_value", "key": "k1", "value": "uno"})");
    send (R"({"type": "send_state_value", "key": "k3", "value": 3})");
    settle();

    // The request is built as a Value so the saved document is embedded as it is, without going
    // through JSON text.
    auto request = kit::value::createObject ({});
    request.addMember ("type", "send_full_state");
    request.addMember ("value", saved);
    // The document is applied through view b; the announcements are checked on view a.
    patch->handleClientMessage (*b, request);

    // The same document again (the store's member order is the hash map's).
    auto restored = patch->getFullStoredState();
    EXPECT_EQ (restored["parameters"], saved["parameters"]);
    EXPECT_EQ (restored["values"].size(), 2u);
    EXPECT_EQ (restored["values"]["k1"], saved["values"]["k1"]);
    EXPECT_EQ (restored["values"]["k2"], saved["values"]["k2"]);
    EXPECT_EQ (valueOf ("drive"), 12.0f);
    EXPECT_EQ (valueOf ("wowDepth"), 0.75f);
    // "noise" is not in the saved document, so applying it resets "noise" to its initial value
    // rather than leaving 0.9.
    EXPECT_EQ (valueOf ("noise"), parameter ("noise")->properties.init);

    // Every parameter was sent again; only the store's real changes were announced.
    deliverPending (*patch);
    auto received = a->take();
    ReceivedList stateMessages;
    size_t paramMessages = 0;

    for (auto& r : received)
    {
        if (r.type == "param_value")
            ++paramMessages;
        else
            stateMessages.push_back (r);
    }

    // Each parameter is sent once, changed or not.
    EXPECT_EQ (paramMessages, veltaneParameterIDs.size());
    // k1 went from "uno" back to "one" and is announced, k2 is unchanged and stays silent, and k3
    // is not in the document, so its removal is announced as null. The changes come first, then
    // the removals.
    EXPECT_EQ (stateMessages, (ReceivedList { stateKeyValue ("k1", R"("one")"), stateKeyValue ("k3", "null") }));
}

// Applying a document resets every parameter it does not validly set to its initial value and
// replaces the whole store. Here "drive" starts at 6 and is limited to 24.
TEST_F (FullStoredState, DocumentsResetWhatTheyDoNotList)
{
    struct Case
    {
        const char* name;
        const char* document;
        float drive;                     // expected afterwards
        // Sorted before comparing, since the store's iteration order is not fixed.
        std::vector<std::string> keys;   // stored afterwards
    };

    const Case cases[] =
    {
        { "an empty document resets everything", "{}", 6, {} },
        { "parameters only", R"({"parameters": [{"name": "drive", "value": 3}]})", 3, {} },
        { "a later entry for the same name wins",
          R"({"parameters": [{"name": "drive", "value": 3}, {"name": "drive", "value": 4.5}], "values": {"x": 1}})", 4.5f, { "x" } },
        { "a boolean value does not count", R"({"parameters": [{"name": "drive", "value": true}], "values": {"x": 1}})", 6, { "x" } },
        { "a text value does not count", R"({"parameters": [{"name": "drive", "value": "12"}]})", 6, {} },
        { "a nameless or non-object entry does not count",
          R"({"parameters": [{"value": 3}, {"name": "", "value": 3}, {"name": 5, "value": 3}, 7, [1]]})", 6, {} },
        { "parameters that are not an array", R"({"parameters": {"drive": 3}, "values": {"x": 1, "y": null}})", 6, { "x" } },
        { "values that are not an object empty the store", R"({"values": [1, 2]})", 6, {} },
        { "out-of-range values are limited", R"({"parameters": [{"name": "drive", "value": 1e300}]})", 24, {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts from the same state: two parameters away from their initial values and
        // one stored key.
        send (R"({"type": "send_value", "id": "drive", "value": 12})");
        send (R"({"type": "send_value", "id": "noise", "value": 0.9})");
        send (R"({"type": "send_state_value", "key": "old", "value": 1})");

        patch->setFullStoredState (kit::json::parse (c.document));

        EXPECT_EQ (valueOf ("drive"), c.drive);
        // "noise" is listed in no case's document, so it must be back at its initial value every
        // time.
        EXPECT_EQ (valueOf ("noise"), parameter ("noise")->properties.init);

        std::vector<std::string> keys;

        for (auto& entry : trel::PatchTestAccess::storedValues (*patch))
            keys.push_back (entry.first);

        std::sort (keys.begin(), keys.end());
        EXPECT_EQ (keys, c.keys);

        // Clears the store so one case's keys cannot carry into the next.
        patch->clearAllStoredStateValues();
        settle();
    }

    // Something that is not an object changes nothing.
    send (R"({"type": "send_value", "id": "drive", "value": 12})");
    // A document that is not an object is ignored altogether, with no reset, so drive stays at 12.
    patch->setFullStoredState (kit::value::createInt32 (1));
    EXPECT_EQ (valueOf ("drive"), 12.0f);
}

TEST_F (FullStoredState, RemovedKeysAreAnnouncedAsVoid)
{
    // Only the change and the removal are checked below.
    send (R"({"type": "send_state_value", "key": "keep", "value": 1})");
    send (R"({"type": "send_state_value", "key": "drop", "value": 2})");
    settle();

    // "keep" is unchanged, "new" is added and "drop" is missing from the document.
    patch->setFullStoredState (kit::json::parse (R"({"values": {"keep": 1, "new": "n"}})"));
    deliverPending (*patch);

    ReceivedList stateMessages;

    for (auto& r : b->take())
        if (r.type == "state_key_value")
            stateMessages.push_back (r);

    // The unchanged "keep" is not announced. The addition comes first, then the removal of "drop"
    // as null.
    EXPECT_EQ (stateMessages, (ReceivedList { stateKeyValue ("new", R"("n")"), stateKeyValue ("drop", "null") }));
}

} // namespace
