// Views and the client message protocol: view sizes and numbers, the list of
// active views, every request type and what each view receives, the "status"
// message, malformed requests and a mutation fuzz of handleClientMessage.

#include "tests/patch/support/view_fixture.h"
#include "common/patch_test_access.h"

#include "kit/json.h"
#include "kit/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace
{

using namespace viewtest;
using trel::Patch;

// Builds the exact text of a "param_value" body with kit::json, endpointID first and then value.
// The expected lists compare message text, not parsed values, so the member order and the number
// formatting have to match what the views are sent.
std::string paramValueJSON (const std::string& id, float value)
{
    auto m = kit::value::createObject ({});
    m.addMember ("endpointID", std::string_view (id));
    // The value goes in as a float, the width parameters are reported at, so the written digits
    // come out the same as in the real messages.
    m.addMember ("value", value);
    return kit::json::toString (m);
}

//==============================================================================
TEST (PatchViews, SizesComeFromTheManifestEntryWithinFiftyToTenThousand)
{
    // One manifest view entry with the width, height and resizable flag a view built from it
    // should end up with.
    struct Case { const char* entry; uint32_t width, height; bool resizable; };

    // Width and height fall back to 600 and 400 separately. In the second case, 0 and 20000 both
    // leave the range, so the result is 600 by 400. The bounds 50 and 10000 are accepted, while 49
    // and 10001 are not. The text "300" is read as a number, and 300.7 is cut to 300. 4294967346
    // is 2^32 + 50, so it falls back to 600 rather than wrapping to 50.
    const Case cases[] =
    {
        { "{}",                                              600, 400, true },
        { R"({"width": 0, "height": 20000})",                600, 400, true },
        { R"({"width": 50, "height": 10000})",               50, 10000, true },
        { R"({"width": 49, "height": 10001})",               600, 400, true },
        { R"({"width": -100, "height": -1})",                600, 400, true },
        { R"({"width": 715, "height": 400, "resizable": false})", 715, 400, false },
        { R"({"width": "300", "height": 300.7})",            300, 300, true },
        { R"({"width": 4294967346, "height": 400})",         600, 400, true },
    };

    // One patch serves every case; each view lives only for its loop iteration, so the patch never
    // holds more than one of them.
    Patch patch;

    for (auto& c : cases)
    {
        RecordingView view (patch, viewEntry (c.entry));
        // Streaming the entry text names the failing case in the output.
        EXPECT_EQ (view.width, c.width) << c.entry;
        EXPECT_EQ (view.height, c.height) << c.entry;
        EXPECT_EQ (view.resizable, c.resizable) << c.entry;
    }

    // An empty entry, as script workers pass: 600 by 400, resizable.
    RecordingView worker (patch);
    EXPECT_EQ (worker.width, 600u);
    EXPECT_EQ (worker.height, 400u);
    EXPECT_TRUE (worker.resizable);
}

// Views are numbered from 1 in construction order and join the active list in that order. Joining,
// leaving and destruction keep the list in order.
TEST (PatchViews, NumbersAndTheActiveList)
{
    Patch patch;
    // Held by unique_ptr so a view can be destroyed in the middle of the test.
    auto first = std::make_unique<RecordingView> (patch);
    auto second = std::make_unique<RecordingView> (patch);

    EXPECT_EQ (first->viewNumber, 1);
    EXPECT_EQ (second->viewNumber, 2);
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch), (std::vector<trel::PatchView*> { first.get(), second.get() }));

    // Activating an active view does not add it twice.
    first->setActive (true);
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch).size(), 2u);

    // A view that has left receives nothing; leaving twice changes nothing.
    first->deactivate();
    // Deactivating a view that is already inactive must leave the list as it is.
    first->deactivate();
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch), (std::vector<trel::PatchView*> { second.get() }));
    // A broadcast reaches only listed views, and a direct send to a view that has left is dropped
    // too. The second view's record shows the int32 1 as the JSON text "1".
    patch.broadcastMessageToViews ("x", kit::value::createInt32 (1));
    patch.sendMessageToView (*first, "y", kit::value::createInt32 (2));
    EXPECT_TRUE (first->take().empty());
    EXPECT_EQ (second->take(), (ReceivedList { { "x", "1" } }));

    // It can join again (as the editor does after a patch change), at the end.
    first->setActive (true);
    // Joining again appends to the end, so the order becomes second, then first.
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch), (std::vector<trel::PatchView*> { second.get(), first.get() }));

    // A destroyed view has left the list.
    second.reset();
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch), (std::vector<trel::PatchView*> { first.get() }));

    // Numbers keep counting; after 65535 they wrap to 0.
    auto third = std::make_unique<RecordingView> (patch);
    // Numbers are never reused: after two views, one of them destroyed, the next is still 3.
    EXPECT_EQ (third->viewNumber, 3);
    // The counter is set through the test access so the next two views get 65535 and then 0, which
    // shows a 16-bit wrap.
    trel::PatchTestAccess::nextViewNumber (patch) = 65534;
    RecordingView last (patch), wrapped (patch);
    EXPECT_EQ (last.viewNumber, 65535);
    EXPECT_EQ (wrapped.viewNumber, 0);
}

TEST (PatchViews, AViewThatLeavesWhileHandlingABroadcastIsNotCalledAfterwards)
{
    Patch patch;
    auto first = std::make_unique<RecordingView> (patch);
    auto second = std::make_unique<RecordingView> (patch);

    // The first view closes the second one while it handles the message.
    first->onMessage = [&] (const Received&) { second.reset(); };
    // The first view's handler destroys the second during the broadcast. The loop must notice that
    // the second has left and not call it.
    patch.broadcastMessageToViews ("t", kit::value::createInt32 (1));

    EXPECT_EQ (first->take().size(), 1u);
    EXPECT_EQ (second, nullptr);
    // Only the first view remains listed after the destroyed one removed itself.
    EXPECT_EQ (trel::PatchTestAccess::viewList (patch).size(), 1u);
}

TEST (PatchViews, WithoutARendererOnlyTheRequestsThatNeedNoneDoAnything)
{
    Patch patch;
    int notDelivered = 0;
    // Counts each time the patch reports a value it could not deliver.
    patch.onValueNotDelivered = [&] { ++notDelivered; };
    // A second view checks that nothing leaks to a view that did not ask.
    RecordingView view (patch), other (patch);

    // Every request that needs a loaded program must return quietly when there is none: no
    // exception, and no message to either view.
    for (auto request : { R"({"type": "req_status"})",
                          R"({"type": "req_reset"})",
                          R"({"type": "req_param_value", "id": "drive"})",
                          R"({"type": "send_gesture_start", "id": "drive"})",
                          R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": "lv"})",
                          R"({"type": "remove_endpoint_listener", "endpoint": "audioOut", "replyType": "lv"})",
                          R"({"type": "unload"})",
                          R"({"type": "load_patch", "file": ""})" })
        EXPECT_NO_THROW (patch.handleClientMessage (view, kit::json::parse (request))) << request;

    EXPECT_TRUE (view.take().empty());
    EXPECT_TRUE (other.take().empty());

    // "send_value" reports the value as not delivered, once.
    patch.handleClientMessage (view, kit::json::parse (R"({"type": "send_value", "id": "drive", "value": 1})"));
    // Exactly one report for one send_value, even with no renderer to refuse it.
    EXPECT_EQ (notDelivered, 1);

    // The stored state works without a renderer.
    patch.handleClientMessage (view, kit::json::parse (R"({"type": "send_state_value", "key": "k", "value": 1})"));
    patch.handleClientMessage (view, kit::json::parse (R"({"type": "req_full_state", "replyType": "full"})"));
    // The state store is kept apart from the renderer. "parameters" is empty because no program is
    // loaded, and "values" holds the key just stored.
    EXPECT_EQ (view.take(), (ReceivedList { { "state_key_value", json (R"({"key": "k", "value": 1})") },
                                            { "full", json (R"({"parameters": [], "values": {"k": 1}})") } }));
    // The other view hears the state_key_value announcement but not the full-state reply, which
    // goes to the asking view alone.
    EXPECT_EQ (other.take().size(), 1u);

    patch.handleClientMessage (view, kit::json::parse (R"({"type": "set_cpu_info_rate", "framesPerCallback": 1024})"));
    // The rate is stored in the client event queue's CPU monitor even with no renderer. It is read
    // through an atomic load.
    EXPECT_EQ (patch.getClientEventQueue().cpuMonitor.framesPerCallback.load(), 1024u);
}

//==============================================================================
using ClientProtocol = VeltanePatchTest;

// Each case reloads, sends its requests from view a one at a time with a drain after each, then
// compares both views' messages and the not-delivered count.
TEST_F (ClientProtocol, EachRequestGivesTheseMessagesToTheAskingViewAndToTheOther)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> requests;   // sent by view a, in order
        ReceivedList toA, toB;
        // How many times onValueNotDelivered is expected to fire during the case.
        int notDelivered = 0;
    };

    // Expected param_value message for "drive" at the given value.
    const auto drive = [] (float v) { return Received { "param_value", paramValueJSON ("drive", v) }; };

    // A full state document sets every parameter, listed or not.
    ReceivedList noiseAtOne;

    // Built in veltaneParameterIDs order with noise at 1 and every other parameter at its init
    // value. That is what the second send_full_state in the table is expected to announce, since
    // unlisted parameters go back to their defaults.
    for (auto& id : veltaneParameterIDs)
        noiseAtOne.push_back ({ "param_value", paramValueJSON (id, id == "noise" ? 1.0f : parameter (id)->properties.init) });

    // From these expectations, drive snaps into 0 to 24, so "100 dB" gives 24 and -1e300 gives 0,
    // and its init is 6, so a void value gives 6 and sending 6 again changes nothing. Tone reads
    // 8000. A replyType that is empty or not a string gets no reply. The array given to
    // send_full_state produces nothing, so only the object's messages appear.
    const Case cases[] =
    {
        { "send_value sets a parameter and every view hears it",
          { R"({"type": "send_value", "id": "drive", "value": 12})" },
          { drive (12) }, { drive (12) } },
        { "a numeric text is read as a number and snapped into range",
          { R"({"type": "send_value", "id": "drive", "value": "7"})",
            R"({"type": "send_value", "id": "drive", "value": "100 dB"})" },
          { drive (7), drive (24) }, { drive (7), drive (24) } },
        { "void puts the parameter back to its initial value",
          { R"({"type": "send_value", "id": "drive", "value": 12})",
            R"({"type": "send_value", "id": "drive"})" },
          { drive (12), drive (6) }, { drive (12), drive (6) } },
        { "booleans and huge numbers convert",
          { R"({"type": "send_value", "id": "drive", "value": true})",
            R"({"type": "send_value", "id": "drive", "value": -1e300})" },
          { drive (1), drive (0) }, { drive (1), drive (0) } },
        { "the same value again is no change",
          { R"({"type": "send_value", "id": "drive", "value": 6})" }, {}, {} },
        { "unknown endpoint or a stream: not delivered",
          { R"({"type": "send_value", "id": "nothing", "value": 1})",
            R"({"type": "send_value", "id": "audioIn", "value": 1})",
            R"({"type": "send_value", "value": 1})" },
          {}, {}, 3 },
        { "req_param_value answers every view",
          { R"({"type": "req_param_value", "id": "tone"})" },
          { { "param_value", paramValueJSON ("tone", 8000) } }, { { "param_value", paramValueJSON ("tone", 8000) } } },
        { "req_param_value for an unknown id or without a string id is ignored",
          { R"({"type": "req_param_value", "id": "nothing"})",
            R"({"type": "req_param_value", "id": 5})",
            R"({"type": "req_param_value"})",
            R"({"type": "req_param_value", "id": ""})" },
          {}, {} },
        { "req_full_state goes to the asking view only",
          { R"({"type": "req_full_state", "replyType": "full"})",
            R"({"type": "req_full_state", "replyType": ""})",
            R"({"type": "req_full_state", "replyType": 7})" },
          { { "full", json (R"({"parameters": [], "values": {}})") } }, {} },
        { "state values are announced to every view",
          { R"({"type": "send_state_value", "key": "k", "value": 5})",
            R"({"type": "req_state_value", "key": "k"})",
            R"({"type": "req_state_value", "key": "absent"})",
            R"({"type": "req_state_value", "key": ""})" },
          { { "state_key_value", json (R"({"key": "k", "value": 5})") },
            { "state_key_value", json (R"({"key": "k", "value": 5})") },
            { "state_key_value", json (R"({"key": "absent", "value": null})") } },
          { { "state_key_value", json (R"({"key": "k", "value": 5})") },
            { "state_key_value", json (R"({"key": "k", "value": 5})") },
            { "state_key_value", json (R"({"key": "absent", "value": null})") } } },
        { "send_full_state needs an object",
          { R"({"type": "send_full_state", "value": [1]})",
            R"({"type": "send_full_state", "value": {"parameters": [{"name": "noise", "value": 1}]}})" },
          noiseAtOne, noiseAtOne },
        { "listener requests, gestures and the cpu rate send nothing",
          { R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": "lv"})",
            R"({"type": "remove_endpoint_listener", "endpoint": "audioOut", "replyType": "lv"})",
            R"({"type": "send_gesture_start", "id": "drive"})",
            R"({"type": "send_gesture_end", "id": "drive"})",
            R"({"type": "set_cpu_info_rate", "framesPerCallback": 0})" },
          {}, {} },
        { "requests that do not fit are ignored",
          { R"([{"type": "req_status"}])",
            R"({"type": 3})",
            R"({"kind": "req_status"})",
            R"({"type": "REQ_STATUS"})",
            R"({"type": "req_status "})",
            R"({"type": ""})",
            R"({"type": null})",
            R"({"type": {"type": "req_status"}})",
            R"({"type": "send_gesture_start"})",
            R"({"type": "send_gesture_end", "id": ["drive"]})" },
          {}, {} },
    };

    for (auto& c : cases)
    {
        // Names the case in any failure message reported inside this iteration.
        SCOPED_TRACE (c.name);
        // A fresh renderer puts every parameter back at its init value before the case runs.
        reload();

        // Each request's messages are out before the next one: a drain sends
        // only the newest value of a parameter that changed twice.
        for (auto& r : c.requests)
        {
            // send() goes from view a here; b only listens in this test.
            send (r);
            deliverPending (*patch);
        }

        // take() hands over everything the view received since the last call, so each case sees
        // only its own messages.
        EXPECT_EQ (a->take(), c.toA);
        EXPECT_EQ (b->take(), c.toB);
        EXPECT_EQ (notDelivered, c.notDelivered);

        // The next case starts from a fresh patch: the store survives renderers.
        patch->clearAllStoredStateValues();
        // The counter is shared across cases, so it is cleared along with the store.
        notDelivered = 0;
    }
}

// A flood of parameter values while nothing dispatches the main loop (a render
// faster than real time, a busy message thread) overflows the client event
// queue. Once the views catch up they hold every parameter's final value, and
// they were not sent each value on the way.
TEST_F (ClientProtocol, ViewsEndOnTheFinalValuesAfterTheQueueOverflows)
{
    // 5000 rounds of eight values is 40000 writes in all.
    constexpr int rounds = 5000;   // eight values a round: far more records than the ring holds
    int written = 0;

    for (int i = 0; i < rounds; ++i)
    {
        for (auto& id : veltaneParameterIDs)
        {
            auto p = parameter (id);
            const auto& props = p->properties;
            // Gives a proportion in 0 to 1 that differs by round and by id length. For i = 1 and
            // "drive", 7919 + 5 * 131 = 8574, and 8574 % 1000 = 574, giving about 0.575.
            // Consecutive rounds almost always change the value.
            const float proportion = static_cast<float> ((i * 7919 + id.size() * 131) % 1000) / 999.0f;
            // Counts only the writes that setValue reports as taken.
            written += p->setValue (props.min + proportion * (props.max - props.min), false, -1, 0) ? 1 : 0;
        }

        // Every eighth round plays 32 frames, so the processor's side drains while the client
        // queue toward the views still overflows.
        if (i % 8 == 7)
            processBlock (32);   // keeps the processor's value queue from filling up
    }

    // More than seven of each round's eight writes were taken, so the queue really was flooded.
    EXPECT_GT (written, rounds * 7);
    // A single drain after the flood, with nothing dispatched during it.
    deliverPending (*patch);

    for (auto* view : { a.get(), b.get() })
    {
        // Keeps the latest param_value text per endpoint and counts how many arrived.
        std::map<std::string, std::string> last;
        size_t numValues = 0;

        for (auto& m : view->take())
        {
            if (m.type == "param_value")
            {
                auto body = kit::json::parseValue (m.json);
                last[std::string (body["endpointID"].getString())] = m.json;
                ++numValues;
            }
        }

        for (auto& id : veltaneParameterIDs)
            EXPECT_EQ (last[id], paramValueJSON (id, valueOf (id))) << id;

        // The newest value of each from the first drain, then each current one
        // again once the drain has caught up with the lost records.
        EXPECT_LE (numValues, 2 * veltaneParameterIDs.size());
    }
}

TEST_F (ClientProtocol, StatusDescribesTheInstalledRenderer)
{
    // The host text set here is expected back in the "host" member.
    patch->hostDescription = "Standalone";
    send (R"({"type": "req_status"})");

    auto received = a->take();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].type, "status");
    // Status is broadcast: b gets a copy although only a asked.
    EXPECT_EQ (b->take().size(), 1u);

    // The body of a's latest message, held as a value for member-by-member checks.
    auto& status = a->lastMessage;
    ASSERT_TRUE (status.isObject());
    // Exactly five members, checked below by position, so any reordering fails.
    ASSERT_EQ (status.size(), 5u);

    const char* names[] = { "warning", "manifest", "details", "sampleRate", "host" };

    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ (status.getObjectMemberAt (i).name, names[i]);

    EXPECT_EQ (status["warning"].getString(), "");
    EXPECT_EQ (status["manifest"], patch->getRenderer()->manifest.document.getView());
    EXPECT_EQ (status["manifest"]["name"].getString(), "Veltane");
    EXPECT_EQ (status["details"], patch->getRenderer()->programDetails.getView());
    // The program details list nine inputs for this patch.
    EXPECT_EQ (status["details"]["inputs"].size(), 9u);
    EXPECT_TRUE (status["sampleRate"].isFloat64());
    // The rate is written as a float64, which is why the text below reads 44100.0 and not 44100.
    EXPECT_EQ (status["sampleRate"].getFloat64(), 44100.0);
    EXPECT_EQ (status["host"].getString(), "Standalone");

    // Its JSON text starts as the page expects.
    EXPECT_EQ (received[0].json.rfind (R"({"warning": "", "manifest": {"TrelvoVersion": 1, )", 0), 0u) << received[0].json;
    // The end of the text pins the rate's format and puts "host" last.
    EXPECT_NE (received[0].json.find (R"("sampleRate": 44100.0, "host": "Standalone"})"), std::string::npos);
}

TEST_F (ClientProtocol, StatusOfARendererWithErrorsLeadsWithTheErrorText)
{
    // The tape processor refuses this rate: the renderer is installed but cannot play.
    patch->playbackParams.sampleRate = 200000;
    // Load fails yet leaves the renderer installed, so status can describe it.
    EXPECT_FALSE (patch->loadPatch (makeVeltaneLoadParams(), true));
    ASSERT_NE (patch->getRenderer(), nullptr);

    auto received = a->take();
    ASSERT_FALSE (received.empty());
    EXPECT_EQ (received.back().type, "status");
    // With errors, "error" takes the first position that "warning" holds otherwise.
    EXPECT_EQ (a->lastMessage.getObjectMemberAt (0).name, "error");
    // The error text is the renderer's diagnostics as a string, which names the out-of-range
    // frequency.
    EXPECT_EQ (a->lastMessage["error"].getString(), patch->getRenderer()->diagnostics.toString());
    EXPECT_NE (a->lastMessage["error"].getString().find ("frequency out of range"), std::string::npos);
    // The reported rate is the one asked for, not the default.
    EXPECT_EQ (a->lastMessage["sampleRate"].getFloat64(), 200000.0);

    // Requests that need a performer are refused without an exception.
    send (R"({"type": "req_reset"})");
    send (R"({"type": "send_value", "id": "drive", "value": 3})");
    send (R"({"type": "send_value", "id": "audioIn", "value": 3})");
    // req_reset reports nothing. The audioIn value always counts as not delivered, since it is a
    // stream, and the drive value counts only when no performer was created. The total is 1 with a
    // performer and 2 without.
    EXPECT_EQ (notDelivered, 1 + (patch->getRenderer()->performer == nullptr ? 1 : 0));
}

TEST_F (ClientProtocol, GesturesReachTheParameterCallbacks)
{
    std::vector<std::string> calls;
    // Callbacks are set on wowRate only, so gestures on other parameters call nothing.
    parameter ("wowRate")->onGestureBegin = [&] { calls.push_back ("begin"); };
    parameter ("wowRate")->onGestureEnd = [&] { calls.push_back ("end"); };

    send (R"({"type": "send_gesture_start", "id": "wowRate"})");
    send (R"({"type": "send_value", "id": "wowRate", "value": 3})");
    send (R"({"type": "send_gesture_end", "id": "wowRate"})");
    send (R"({"type": "send_gesture_start", "id": "drive"})");     // no callback set
    // A numeric id is ignored, with no callback and no exception.
    send (R"({"type": "send_gesture_start", "id": 1})");

    // One begin and one end, in order; the value sent between them is still applied.
    EXPECT_EQ (calls, (std::vector<std::string> { "begin", "end" }));
    EXPECT_EQ (valueOf ("wowRate"), 3.0f);
}

TEST_F (ClientProtocol, ResetSendsEveryInitialValueAgain)
{
    send (R"({"type": "send_value", "id": "drive", "value": 12})");
    send (R"({"type": "send_value", "id": "tone", "value": 500})");
    // Lets the two new values settle before the reset.
    settle();

    // The raw address of the current performer, kept so the reset can be shown to replace it.
    auto oldPerformer = patch->getRenderer()->performer->performer.performer.get();
    send (R"({"type": "req_reset"})");
    deliverPending (*patch);

    // The reset builds a new performer rather than clearing the old one.
    EXPECT_NE (patch->getRenderer()->performer->performer.performer.get(), oldPerformer);
    EXPECT_TRUE (patch->getRenderer()->performer->performer);

    ReceivedList expected;

    // Each parameter is back at its init value, and both views get one param_value per parameter
    // in id order.
    for (auto& id : veltaneParameterIDs)
    {
        EXPECT_EQ (valueOf (id), parameter (id)->properties.init) << id;
        expected.push_back ({ "param_value", paramValueJSON (id, parameter (id)->properties.init) });
    }

    EXPECT_EQ (a->take(), expected);
    EXPECT_EQ (b->take(), expected);
}

TEST_F (ClientProtocol, LoadPatchWithAnEmptyFileUnloads)
{
    // An empty file name unloads the current patch.
    send (R"({"type": "load_patch", "file": ""})");
    EXPECT_EQ (patch->getRenderer(), nullptr);

    // A file that is not there unloads too (with an error status), asynchronously or not.
    ASSERT_TRUE (patch->loadPatch (makeVeltaneLoadParams(), true));
    // The loaded patch is gone after this request returns, whatever path the load takes.
    send (R"({"type": "load_patch", "file": "/nonexistent/folder/missing.trelvopatch"})");
    EXPECT_EQ (patch->getRenderer(), nullptr);

    ASSERT_TRUE (patch->loadPatch (makeVeltaneLoadParams(), true));
    // unload removes the renderer just loaded.
    send (R"({"type": "unload"})");
    EXPECT_EQ (patch->getRenderer(), nullptr);
}

TEST_F (ClientProtocol, EndpointListenersFollowTheRequestsAndLeaveWithTheView)
{
    // References into the renderer, which stays loaded for the whole test.
    auto& listeners = patch->getRenderer()->endpointListeners;
    auto& levels = listeners.dataListeners.at ("audioOut")->levelMonitors;

    // View a asks for levels of the output every 64 frames, with fullAudioData left unset.
    send (R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": "lv", "granularity": 64})");
    // Text values convert: "256" becomes granularity 256, and "1" turns fullAudioData on.
    send (R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": "lv", "granularity": "256", "fullAudioData": "1"})");
    // Sent from b, so the event monitor records b as its view.
    send (R"({"type": "add_endpoint_listener", "endpoint": "drive", "replyType": "ev"})", b.get());
    ASSERT_EQ (levels.size(), 2u);
    EXPECT_EQ (levels[0]->granularity, 64u);
    EXPECT_FALSE (levels[0]->fullAudioData);
    EXPECT_EQ (levels[1]->granularity, 256u);
    EXPECT_TRUE (levels[1]->fullAudioData);
    ASSERT_EQ (listeners.eventMonitors.size(), 1u);
    EXPECT_EQ (listeners.eventMonitors[0]->view, b.get());

    // Reply types the views could never get back are refused: empty, or longer
    // than an event record can carry.
    const std::string tooLong (trel::Patch::ClientEventQueue::maxEventReplyTypeLength + 1, 'r');
    const std::string longest (trel::Patch::ClientEventQueue::maxEventReplyTypeLength, 'r');
    // An empty replyType, a missing one and an overlong one each add no monitor.
    send (R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": ""})");
    send (R"({"type": "add_endpoint_listener", "endpoint": "audioOut"})");
    send (R"({"type": "add_endpoint_listener", "endpoint": "drive", "replyType": ")" + tooLong + R"("})");
    EXPECT_EQ (levels.size(), 2u);
    EXPECT_EQ (listeners.eventMonitors.size(), 1u);
    // The longest allowed reply type adds a second event monitor, for view a.
    send (R"({"type": "add_endpoint_listener", "endpoint": "drive", "replyType": ")" + longest + R"("})");
    EXPECT_EQ (listeners.eventMonitors.size(), 2u);

    // Both subscriptions with the reply type go at once.
    send (R"({"type": "remove_endpoint_listener", "endpoint": "audioOut", "replyType": "lv"})");
    EXPECT_TRUE (levels.empty());

    // A view that is destroyed takes its monitors with it.
    b.reset();
    EXPECT_EQ (listeners.eventMonitors.size(), 1u);
    EXPECT_EQ (listeners.eventMonitors[0]->view, a.get());
}

TEST_F (ClientProtocol, LevelsOfTheOutputReachTheListeningViewOnly)
{
    // Only a subscribes to the output, every 64 frames.
    send (R"({"type": "add_endpoint_listener", "endpoint": "audioOut", "replyType": "levels", "granularity": 64})");

    // One block of 128 frames: two periods of 64.
    processBlock (128);

    // Level records reach the views only when the pending messages are delivered.
    deliverPending (*patch);
    auto received = a->take();
    // 128 frames at a granularity of 64 gives 128 / 64 = 2 messages.
    ASSERT_EQ (received.size(), 2u);
    EXPECT_EQ (received[0].type, "levels");
    // Each levels body starts with "min"; min and max hold two entries each.
    EXPECT_EQ (a->lastMessage.getObjectMemberAt (0).name, "min");
    EXPECT_EQ (a->lastMessage["min"].size(), 2u);
    EXPECT_EQ (a->lastMessage["max"].size(), 2u);
    // b asked for nothing and gets nothing.
    EXPECT_TRUE (b->take().empty());
}

TEST_F (ClientProtocol, AFullQueueNeitherHoldsTheMessageThreadNorRefusesAParameterValue)
{
    // Nothing processes blocks here, so the performer's queue fills and stays full.
    auto handle = parameter ("noise")->endpointHandle;
    int posted = 0;

    // Posts at frame 0 until postEvent refuses, which fills the performer's queue.
    while (patch->getRenderer()->performer->postEvent (handle, kit::value::createFloat32 (0.5f), 0))
        ++posted;

    // More than 100 events fit before the queue refuses.
    ASSERT_GT (posted, 100);

    // An hour's timeout: a parameter's value waits outside the full queue
    // rather than for room in it, so this returns at once, and the value is
    // the parameter's.
    send (R"({"type": "send_value", "id": "noise", "value": 0.9, "timeout": 3600000})");
    // Even with the queue full, the value is not reported as undelivered.
    EXPECT_EQ (notDelivered, 0);
    // The parameter holds the new value at once, before any block is played.
    EXPECT_FLOAT_EQ (parameter ("noise")->getValue(), 0.9f);
}

TEST_F (ClientProtocol, TextsAndNumbersAreWrittenAsTheKitWritesThem)
{
    // Built as a value rather than parsed, so the strings and float widths are exactly as written
    // here.
    auto request = kit::value::createObject ({});
    request.addMember ("type", "send_state_value");
    request.addMember ("key", "k");
    // Quotes, a newline, a tab, a control byte and non-ASCII bytes. The expected text shows the
    // escaping the writer produces for each.
    request.addMember ("value", "say \"hi\"\nfor 5\xe2\x82\xac / 2\t\x01");
    patch->handleClientMessage (*a, request);

    // The same request object is reused; setMember replaces the key and the value in place.
    request.setMember ("key", "f");
    request.setMember ("value", kit::value::createFloat32 (0.5f));
    patch->handleClientMessage (*a, request);

    // 0.15f is not exact in binary, so widened to double it is written as 0.15000000596046448,
    // while 0.5 is exact.
    request.setMember ("value", kit::value::createFloat32 (0.15f));
    patch->handleClientMessage (*a, request);

    // A NaN is written as the string "NaN", since JSON has no number for it.
    request.setMember ("value", kit::value::createFloat64 (std::numeric_limits<double>::quiet_NaN()));
    patch->handleClientMessage (*a, request);

    // Negative infinity likewise becomes the string "-Infinity".
    request.setMember ("value", kit::value::createFloat64 (-std::numeric_limits<double>::infinity()));
    patch->handleClientMessage (*a, request);

    // Each send_state_value is announced to a, in order, with the value text as shown.
    EXPECT_EQ (a->take(), (ReceivedList {
        { "state_key_value", R"({"key": "k", "value": "say \"hi\"\nfor 5\u20ac / 2\t\u0001"})" },
        { "state_key_value", R"({"key": "f", "value": 0.5})" },
        { "state_key_value", R"({"key": "f", "value": 0.15000000596046448})" },
        { "state_key_value", R"({"key": "f", "value": "NaN"})" },
        { "state_key_value", R"({"key": "f", "value": "-Infinity"})" } }));
}

//==============================================================================
// A dictionary that cannot resolve anything: every non-empty string in a
// message using it is unreadable.
struct BrokenDictionary : kit::value::StringDictionary
{
    // Hands out handle 1 for any string, which no lookup can resolve.
    Handle getHandleForString (std::string_view) override   { return { 1 }; }
    // Every lookup throws, so every non-empty string in a view using this dictionary is
    // unreadable.
    std::string_view getStringForHandle (Handle) const override { throw kit::value::Error ("Unknown string"); }
};

TEST_F (ClientProtocol, MessagesWhoseStringsCannotBeReadAreIgnored)
{
    // Each request is replayed through two views over the same raw data whose strings cannot be
    // read.
    for (auto text : { R"({"type": "req_status"})",
                       R"({"type": "send_value", "id": "drive", "value": "7"})",
                       R"({"type": "req_param_value", "id": "drive"})" })
    {
        auto message = kit::json::parse (text);

        // No dictionary at all, then one that throws.
        kit::value::ValueView noDictionary (message.getType(), message.getRawData(), nullptr);
        EXPECT_NO_THROW (patch->handleClientMessage (*a, noDictionary)) << text;

        BrokenDictionary broken;
        kit::value::ValueView brokenView (message.getType(), message.getRawData(), &broken);
        EXPECT_NO_THROW (patch->handleClientMessage (*a, brokenView)) << text;
    }

    // A readable type whose other strings are not: a value made with a
    // dictionary that knows only the type's text.
    struct OnlyType : kit::value::SimpleStringDictionary
    {
        // Lets through only the four request-type texts below, so the type reads and everything
        // else throws.
        std::string_view getStringForHandle (Handle h) const override
        {
            auto s = SimpleStringDictionary::getStringForHandle (h);

            if (s != "send_value" && s != "req_param_value" && s != "send_state_value" && s != "send_full_state")
                throw kit::value::Error ("Unknown string");

            return s;
        }
    };

    // Failures of a request are logged to stderr, which is captured here so the log can be
    // checked.
    testing::internal::CaptureStderr();

    for (auto text : { R"({"type": "send_value", "id": "drive", "value": "7"})",
                       R"({"type": "send_value", "id": "", "value": "7"})",
                       R"({"type": "req_param_value", "id": "drive"})",
                       R"({"type": "send_state_value", "key": "k", "value": "text"})",
                       R"({"type": "send_full_state", "value": {"parameters": [{"name": "drive", "value": 1}], "values": {"k": "v"}}})" })
    {
        auto message = kit::json::parse (text);
        OnlyType dictionary;
        // Copies the parsed message's dictionary contents, so each handle resolves to the same
        // text as before.
        dictionary.setRawData (message.getDictionary().getRawData());
        kit::value::ValueView view (message.getType(), message.getRawData(), &dictionary);
        EXPECT_NO_THROW (patch->handleClientMessage (*a, view)) << text;
    }

    // A value that cannot be read deep inside a request is reported like any
    // other failure of a request, not dropped without a word.
    const auto errors = testing::internal::GetCapturedStderr();
    // The log names the request type and the read error for the state request and the full-state
    // request.
    EXPECT_NE (errors.find ("Error handling client message \"send_state_value\": Unknown string"), std::string::npos) << errors;
    EXPECT_NE (errors.find ("Error handling client message \"send_full_state\": Unknown string"), std::string::npos) << errors;

    // Nothing reached the store or the drive; only the parameter reset of the
    // full state document (whose entry could not be read) went out.
    deliverPending (*patch);
    // Nothing reached the store, since each key or value read failed before being stored.
    EXPECT_TRUE (trel::PatchTestAccess::storedValues (*patch).empty());
    // Drive is still at 6, its init value.
    EXPECT_EQ (valueOf ("drive"), 6.0f);

    // The only messages are the param_value resets from the full-state request.
    for (auto& r : a->take())
        EXPECT_EQ (r.type, "param_value");
}

// A dictionary that refuses a pseudo-random half of its handles.
struct FlakyDictionary : kit::value::SimpleStringDictionary
{
    // The salt changes which handles fail from one instance to the next.
    explicit FlakyDictionary (uint32_t s) : salt (s) {}

    std::string_view getStringForHandle (Handle h) const override
    {
        // Reads the string first, so its suffix decides whether it may fail.
        auto s = SimpleStringDictionary::getStringForHandle (h);

        // Request types stay readable, or the requests would just be ignored.
        if (! s.ends_with ("_value") && ! s.ends_with ("_state") && (((h.handle * 2654435761u) ^ salt) & 0x100))
            throw kit::value::Error ("Unknown string");

        // A string whose handle passed the salted bit test is returned unchanged.
        return s;
    }

    // XORed into the scrambled handle before bit 8 is tested, so each instance fails a different
    // set of handles.
    uint32_t salt;
};

//==============================================================================
// Requests built from random pieces and byte-mutated JSON texts: none may
// throw or crash, whatever the patch's state.
TEST_F (ClientProtocol, FuzzedRequestsNeverThrow)
{
    // Fixed seed, so a failing iteration can be reproduced.
    std::mt19937 random (20261214);
    // Picks an element with random() modulo the list size.
    auto pick = [&] (const auto& list) -> const auto& { return list[random() % std::size (list)]; };

    // Includes a bogus type and an empty one, so unknown types are exercised too.
    const std::string_view types[] =
    {
        "unload", "req_reset", "req_status", "load_patch", "send_value", "send_gesture_start", "send_gesture_end",
        "req_param_value", "req_state_value", "send_state_value", "clear_all_state_values", "send_full_state",
        "req_full_state", "add_endpoint_listener", "remove_endpoint_listener", "set_cpu_info_rate", "bogus", ""
    };

    // Member names the handlers read, plus "type", so nested objects can hold one too.
    const std::string_view members[] =
    {
        "id", "value", "key", "file", "rampFrames", "timeout", "replyType", "endpoint", "granularity",
        "fullAudioData", "framesPerCallback", "parameters", "values", "name", "type"
    };

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();

    // A recursive lambda, passed itself as self. Below depth 3 the range is 0 to 11, so arrays and
    // objects can appear. Once depth passes 2 the modulo is 9, so only the leaf cases 0 to 8 come
    // up and nesting stops.
    auto randomValue = [&] (auto& self, int depth) -> kit::value::Value
    {
        switch (random() % (depth > 2 ? 9 : 12))
        {
            // A void value.
            case 0:  return {};
            case 1:  return kit::value::createInt32 (static_cast<int32_t> (random()));
            // Shifting by up to 39 bits gives integers well beyond 32 bits.
            case 2:  return kit::value::createInt64 (static_cast<int64_t> (random()) << (random() % 40));
            // Special doubles: NaN, both infinities, a huge value and negative zero, along with
            // ordinary ones.
            case 3:  return kit::value::createFloat64 (pick (std::array<double, 7> { nan, inf, -inf, 1e300, -0.0, 0.5, 8000.0 }));
            case 4:  return kit::value::createFloat32 (static_cast<float> (random() % 30000) / 7.0f);
            case 5:  return kit::value::createBool (random() % 2);
            case 6:  return kit::value::createString (pick (types));
            case 7:  return kit::value::createString (pick (std::array<std::string_view, 9> {
                         "drive", "tone", "audioIn", "audioOut", "Off", "7", "-1e40", "", "\xe2\x82\xac" }));
            // A three-element float vector, a type the JSON parser itself would not produce.
            case 8:  return kit::value::createVector (std::array<float, 3> { 1, 2, 3 }.data(), 3);
            case 9:
            {
                auto array = kit::value::createEmptyArray();
                for (auto n = random() % 4; n > 0; --n)
                    array.addArrayElement (self (self, depth + 1));
                return array;
            }
            default:
            {
                // One object in four gets the class name "Cls".
                auto object = kit::value::createObject (random() % 4 == 0 ? "Cls" : "");
                for (auto n = random() % 4; n > 0; --n)
                    object.addMember (pick (members), self (self, depth + 1));
                return object;
            }
        }
    };

    // Valid requests that the text mutations start from.
    const std::string_view seeds[] =
    {
        R"({"type": "send_value", "id": "drive", "value": 12, "rampFrames": 10, "timeout": 5})",
        R"({"type": "send_full_state", "value": {"parameters": [{"name": "drive", "value": 12.0}], "values": {"k": [1, {"a": "b"}]}}})",
        R"({"type": "add_endpoint_listener", "endpoint": "audioIn", "replyType": "lv", "granularity": 64, "fullAudioData": true})",
        R"({"type": "req_full_state", "replyType": "full"})",
        R"({"type": "send_state_value", "key": "k\u20ac", "value": "v"})",
    };

    // Counts mutated texts that still parse, so the check at the end can show the text half was
    // not all thrown away.
    int parsedTexts = 0;

    for (int i = 0; i < 4000; ++i)
    {
        // Reloads every 50 iterations once an unload or failed load has left no renderer, so both
        // states get exercised.
        if (patch->getRenderer() == nullptr && i % 50 == 0)
            patch->loadPatch (makeVeltaneLoadParams(), true);

        // Either view may send, so listeners and replies are spread over both.
        auto& from = (random() % 2 == 0) ? *a : *b;

        // Even iterations build requests as values; odd ones mutate JSON text.
        if (i % 2 == 0)
        {
            auto request = kit::value::createObject ({});

            // One request in eight has no type member at all.
            if (random() % 8 != 0)
                request.addMember ("type", pick (types));

            for (auto n = random() % 5; n > 0; --n)
                request.addMember (pick (members), randomValue (randomValue, 0));

            // Never a real file: the protocol is what is under test, not the disk.
            if (request["type"].isString() && request["type"].getString() == "load_patch")
                request.setMember ("file", random() % 2 ? "" : "/nonexistent/x.trelvopatch");

            // Half the requests go in directly; the rest go through a view with a weak dictionary.
            if (random() % 2 != 0)
            {
                ASSERT_NO_THROW (patch->handleClientMessage (from, request)) << kit::json::toString (request);
            }
            else
            {
                // The same request seen through a dictionary that cannot resolve
                // some of its strings (or through none at all).
                FlakyDictionary flaky (random());
                flaky.setRawData (request.getDictionary().getRawData());
                // One view in four has no dictionary at all.
                kit::value::ValueView view (request.getType(), request.getRawData(),
                                            random() % 4 == 0 ? nullptr : &flaky);
                ASSERT_NO_THROW (patch->handleClientMessage (from, view)) << kit::json::toString (request);
            }
        }
        else
        {
            std::string text (pick (seeds));

            // Applies one to three byte edits.
            for (auto n = 1 + random() % 3; n > 0; --n)
            {
                auto pos = random() % text.size();

                switch (random() % 3)
                {
                    // Replaces a byte with a random ASCII one.
                    case 0:  text[pos] = static_cast<char> (random() % 128); break;
                    // Erases one to four characters, or fewer at the end of the text.
                    case 1:  text.erase (pos, 1 + random() % 4); break;
                    // Inserts one of ten JSON-like characters.
                    default: text.insert (pos, 1, "{}[]\",:0a-"[random() % 10]); break;
                }

                // Keeps the text non-empty so the next random() % text.size() never divides by
                // zero.
                if (text.empty())
                    text = "{}";
            }

            kit::value::Value request;

            try
            {
                request = kit::json::parseValue (text);
                ++parsedTexts;
            }
            catch (const kit::json::ParseError&)
            {
                // Only odd iterations take this branch, and the periodic block below runs only on
                // multiples of 100, which are even, so skipping it loses nothing.
                continue;
            }

            ASSERT_NO_THROW (patch->handleClientMessage (from, request)) << text;
        }

        // Every hundred iterations, a block is played when possible and both views' messages are
        // cleared.
        if (i % 100 == 0)
        {
            // Keeps the performer's queue from filling (nothing else plays it here).
            if (patch->canPlay())
                processBlock (64);

            // Delivery itself must not throw on anything the requests queued.
            deliverPending (*patch);
            a->take();
            b->take();
        }
    }

    // At least 100 of the 2000 mutated texts must still parse.
    EXPECT_GT (parsedTexts, 100);
    // A final drain of whatever the last iterations queued.
    deliverPending (*patch);
}

} // namespace
