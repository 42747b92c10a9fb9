// Event and value routing: values sent by views (parameters, plain event and
// value inputs, refusals), their echo to listening views, the reset to
// initial values, output events through the relay, and the stall watchdog.

#include "tests/patch/support/scripted_engine.h"
#include "tests/patch/support/view_fixture.h"

#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace
{

using namespace viewtest;
using trel::Patch;

/// A program with parameters of both kinds of range, plain event and value
/// inputs that are not parameters, and output events.
std::string routingProgram()
{
    return R"({"mainProcessor": "Routing",
      "inputs": [
        {"endpointID": "audioIn", "endpointType": "stream",
         "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2}},
        {"endpointID": "gain", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Gain", "min": 0, "max": 10, "init": 1}},
        {"endpointID": "power", "endpointType": "event", "dataType": {"type": "float32"},
         "annotation": {"name": "Power", "text": "Off|On"}},
        {"endpointID": "trigger", "endpointType": "event", "dataType": {"type": "float32"}},
        {"endpointID": "level", "endpointType": "value", "dataType": {"type": "float32"}}
      ],
      "outputs": [
        {"endpointID": "audioOut", "endpointType": "stream",
         "dataType": {"type": "vector", "element": {"type": "float32"}, "size": 2}},
        {"endpointID": "noteOut", "endpointType": "event",
         "dataType": {"type": "object", "class": "Note",
                      "members": {"pitch": {"type": "float32"}, "velocity": {"type": "float32"}}}},
        {"endpointID": "pairOut", "endpointType": "event",
         "dataType": {"type": "object", "members": {"a": {"type": "int32"}, "b": {"type": "float32"}}}}
      ]})";
}

class EventRouting : public PatchWithViewsTest
{
protected:
    void SetUp() override
    {
        script->programDescription = routingProgram();
        patch->engineFactory = scripted::factoryFor (script);
        patch->playbackParams = { 44100, 128, 2, 2 };
        patch->onValueNotDelivered = [this] { ++notDelivered; };
        patch->onOutputEvent = [this] (uint64_t frame, std::string_view id, const kit::value::ValueView& v)
        {
            outputEvents.push_back (std::to_string (frame) + " " + std::string (id) + " " + kit::json::toString (v));
        };

        ASSERT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Routing"), true));
        settle();
    }

    void send (std::string_view requestJSON, trel::PatchView& from)
    {
        EXPECT_NO_THROW (patch->handleClientMessage (from, kit::json::parse (requestJSON))) << requestJSON;
    }

    float valueOf (const std::string& id)    { return patch->getRenderer()->parametersByID.at (id)->getValue(); }

    /// Writes one output event record as the performer's block processing would.
    void queueOutputEvent (const std::string& endpointID, uint64_t frame, const void* data, uint32_t size)
    {
        auto& performer = *patch->getRenderer()->performer;
        trel::EndpointHandle handle = 0;

        for (auto& e : performer.outputEventEndpoints)
            if (e.endpointID == endpointID)
                handle = e.handle;

        ASSERT_NE (handle, 0u) << endpointID;

        std::vector<uint8_t> record (16 + size);
        const uint32_t typeIndex = 0;
        std::memcpy (record.data(), &handle, 4);
        std::memcpy (record.data() + 4, &typeIndex, 4);
        std::memcpy (record.data() + 8, &frame, 8);
        std::memcpy (record.data() + 16, data, size);
        ASSERT_TRUE (performer.outputEventQueue.push (record.data(), static_cast<uint32_t> (record.size())));
    }

    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    std::vector<std::string> outputEvents;
};

//==============================================================================
TEST_F (EventRouting, ValuesFromViewsBecomeParameterChangesOrPosts)
{
    struct Case
    {
        const char* id;
        const char* valueJSON;      // nullptr: void
        bool delivered;
        const char* parameter;      // checked afterwards (nullptr: none)
        float expected;
    };

    const Case cases[] =
    {
        { "power", R"("On")",     true, "power", 1 },
        { "power", R"("Off")",    true, "power", 0 },
        { "power", R"(" oN ")",   true, "power", 1 },
        { "power", nullptr,       true, "power", 0 },      // void: its init
        { "power", "0.7",         true, "power", 1 },      // snapped to the nearer option
        { "gain",  R"("7")",      true, "gain", 7 },
        { "gain",  R"("2.5 dB")", true, "gain", 2.5f },
        { "gain",  R"("loud")",   true, "gain", 1 },       // no number in it: init
        { "gain",  "100",         true, "gain", 10 },
        { "gain",  "false",       true, "gain", 0 },
        { "gain",  "[3]",         true, "gain", 1 },       // not a number: init
        { "trigger", "0.5",       true, nullptr, 0 },
        { "trigger", "3",         true, nullptr, 0 },      // an int64 converts to the float32 event
        { "trigger", nullptr,     false, nullptr, 0 },     // nothing to post
        { "level", "0.25",        true, nullptr, 0 },
        { "nothing", "1",         false, nullptr, 0 },
        { "audioIn", "1",         false, nullptr, 0 },
        { "audioOut", "1",        false, nullptr, 0 },
        { "noteOut", "1",         false, nullptr, 0 },
        { "",        "1",         false, nullptr, 0 },
    };

    auto& queue = patch->getClientEventQueue();

    for (auto& c : cases)
    {
        auto value = c.valueJSON != nullptr ? kit::json::parseValue (c.valueJSON) : kit::value::Value();
        SCOPED_TRACE (std::string (c.id) + " <- " + kit::json::toString (value));

        EXPECT_EQ (patch->getRenderer()->sendEventOrValueToPatch (queue, c.id, value, -1, 0), c.delivered);

        if (c.parameter != nullptr)
            EXPECT_EQ (valueOf (c.parameter), c.expected);
    }
}

TEST_F (EventRouting, ADeliveredEventIsEchoedToEachListeningViewUnderItsReplyType)
{
    send (R"({"type": "add_endpoint_listener", "endpoint": "trigger", "replyType": "trig_a"})", *a);
    send (R"({"type": "add_endpoint_listener", "endpoint": "trigger", "replyType": "trig_b"})", *b);
    send (R"({"type": "add_endpoint_listener", "endpoint": "gain", "replyType": "gain_b"})", *b);
    ASSERT_EQ (patch->getRenderer()->endpointListeners.eventMonitors.size(), 3u);

    send (R"({"type": "send_value", "id": "trigger", "value": 0.5})", *a);

    // The echo waits for the end of the next audio block.
    EXPECT_TRUE (patch->getClientEventQueue().recordsPending.load());
    deliverPending (*patch);
    EXPECT_EQ (a->take(), (ReceivedList { { "trig_a", "0.5" } }));
    EXPECT_EQ (b->take(), (ReceivedList { { "trig_b", "0.5" } }));

    // A parameter reaches the views as "param_value" only, never as an echo.
    send (R"({"type": "send_value", "id": "gain", "value": 4})", *a);
    deliverPending (*patch);
    EXPECT_EQ (b->take(), (ReceivedList { { "param_value", json (R"({"endpointID": "gain", "value": 4.0})") } }));
    EXPECT_EQ (a->take().size(), 1u);

    // A refused value is not echoed.
    send (R"({"type": "send_value", "id": "trigger"})", *a);
    deliverPending (*patch);
    EXPECT_TRUE (a->take().empty());
    EXPECT_TRUE (b->take().empty());
    EXPECT_EQ (notDelivered, 1);

    // A view that has left gets nothing more; the other still does, also under
    // the longest reply type an event record can carry.
    b.reset();
    const std::string longest (Patch::ClientEventQueue::maxEventReplyTypeLength, 'r');
    send (R"({"type": "add_endpoint_listener", "endpoint": "trigger", "replyType": ")" + longest + R"("})", *a);
    send (R"({"type": "send_value", "id": "trigger", "value": 2})", *a);
    deliverPending (*patch);
    EXPECT_EQ (a->take(), (ReceivedList { { "trig_a", "2" }, { longest, "2" } }));
}

TEST_F (EventRouting, ResetPutsAFreshPerformerInPlaceAndSendsEveryInitialValue)
{
    send (R"({"type": "send_value", "id": "gain", "value": 4})", *a);
    send (R"({"type": "send_value", "id": "power", "value": "On"})", *a);
    settle();

    auto oldPerformer = patch->getRenderer()->performer->performer.performer.get();
    send (R"({"type": "req_reset"})", *b);
    deliverPending (*patch);

    EXPECT_NE (patch->getRenderer()->performer->performer.performer.get(), oldPerformer);
    EXPECT_EQ (script->performersAlive.load(), 1);   // the old one is gone
    EXPECT_EQ (valueOf ("gain"), 1.0f);
    EXPECT_EQ (valueOf ("power"), 0.0f);

    const ReceivedList expected { { "param_value", json (R"({"endpointID": "gain", "value": 1.0})") },
                                  { "param_value", json (R"({"endpointID": "power", "value": 0.0})") } };
    EXPECT_EQ (a->take(), expected);
    EXPECT_EQ (b->take(), expected);
}

TEST_F (EventRouting, AResetThatCannotMakeAPerformerChangesNothing)
{
    send (R"({"type": "send_value", "id": "gain", "value": 4})", *a);
    settle();

    script->throwInCreatePerformer = "out of performers";
    auto oldPerformer = patch->getRenderer()->performer->performer.performer.get();
    EXPECT_NO_THROW (patch->getRenderer()->resetToInitialState());
    send (R"({"type": "req_reset"})", *a);

    deliverPending (*patch);
    EXPECT_EQ (patch->getRenderer()->performer->performer.performer.get(), oldPerformer);
    EXPECT_EQ (valueOf ("gain"), 4.0f);
    EXPECT_TRUE (a->take().empty());
}

TEST_F (EventRouting, OutputEventsReachTheCallbackAndTheListeningViews)
{
    send (R"({"type": "add_endpoint_listener", "endpoint": "noteOut", "replyType": "note"})", *a);
    send (R"({"type": "add_endpoint_listener", "endpoint": "pairOut", "replyType": "pair"})", *a);
    send (R"({"type": "add_endpoint_listener", "endpoint": "noteOut", "replyType": "note_b"})", *b);

    const float note[] = { 60.0f, 0.5f };
    queueOutputEvent ("noteOut", 100, note, sizeof (note));

    uint8_t pair[8];
    const int32_t first = -3;
    const float second = 1.5f;
    std::memcpy (pair, &first, 4);
    std::memcpy (pair + 4, &second, 4);
    queueOutputEvent ("pairOut", 228, pair, sizeof (pair));

    patch->getRenderer()->sendOutputEventMessages();
    EXPECT_TRUE (patch->getRenderer()->performer->outputEventQueue.isEmpty());
    EXPECT_TRUE (kit::messageloop::pumpUntil ([&] { return outputEvents.size() == 2; }));
    kit::messageloop::dispatchPending (100);

    // An object with a class name gains "_type" after its members; one without does not.
    EXPECT_EQ (outputEvents, (std::vector<std::string> {
        R"(100 noteOut {"pitch": 60.0, "velocity": 0.5, "_type": "Note"})",
        R"(228 pairOut {"a": -3, "b": 1.5})" }));
    EXPECT_EQ (a->take(), (ReceivedList { { "note", R"({"pitch": 60.0, "velocity": 0.5, "_type": "Note"})" },
                                          { "pair", R"({"a": -3, "b": 1.5})" } }));
    EXPECT_EQ (b->take(), (ReceivedList { { "note_b", R"({"pitch": 60.0, "velocity": 0.5, "_type": "Note"})" } }));

    // The same road from the renderer's output-event thread, as a block that
    // queued events wakes it.
    ASSERT_TRUE (patch->getRenderer()->outputEventThread.isRunning());
    const float next[] = { 62.0f, 0.25f };
    queueOutputEvent ("noteOut", 356, next, sizeof (next));
    patch->getRenderer()->performer->onOutputEventsReady();
    EXPECT_TRUE (kit::messageloop::pumpUntil ([&] { return outputEvents.size() == 3; }));
    EXPECT_EQ (outputEvents.back(), R"(356 noteOut {"pitch": 62.0, "velocity": 0.25, "_type": "Note"})");
    EXPECT_EQ (b->take(), (ReceivedList { { "note_b", R"({"pitch": 62.0, "velocity": 0.25, "_type": "Note"})" } }));
}

TEST_F (EventRouting, EventsStillQueuedWhenTheirRendererGoesAreDropped)
{
    send (R"({"type": "add_endpoint_listener", "endpoint": "noteOut", "replyType": "note"})", *a);

    const float note[] = { 61.0f, 1.0f };
    queueOutputEvent ("noteOut", 7, note, sizeof (note));
    patch->getRenderer()->sendOutputEventMessages();

    // Posted but not yet run when the renderer is replaced: its relay is emptied.
    ASSERT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Routing"), true));
    kit::messageloop::dispatchPending (1000);
    EXPECT_TRUE (outputEvents.empty());

    for (auto& r : a->take())
        EXPECT_NE (r.type, "note");
}

TEST_F (EventRouting, TheRelayUsesTheCurrentRenderersMonitors)
{
    // The relay is bound to the patch; an event from any renderer reaches the
    // views that listen on the installed one. Void values reach only the callback.
    send (R"({"type": "add_endpoint_listener", "endpoint": "noteOut", "replyType": "note"})", *b);
    patch->relayOutputEvent (5, "noteOut", kit::value::createInt32 (9));
    patch->relayOutputEvent (6, "noteOut", kit::value::Value());
    patch->relayOutputEvent (7, "elsewhere", kit::value::createInt32 (1));

    EXPECT_EQ (outputEvents, (std::vector<std::string> { "5 noteOut 9", "6 noteOut null", "7 elsewhere 1" }));
    EXPECT_EQ (b->take(), (ReceivedList { { "note", "9" } }));
    EXPECT_TRUE (a->take().empty());

    // A view that drops its own subscription while it handles the message.
    send (R"({"type": "add_endpoint_listener", "endpoint": "noteOut", "replyType": "note2"})", *b);
    b->onMessage = [&] (const Received&)
    {
        send (R"({"type": "remove_endpoint_listener", "endpoint": "noteOut", "replyType": "note2"})", *b);
        send (R"({"type": "remove_endpoint_listener", "endpoint": "noteOut", "replyType": "note"})", *b);
    };
    patch->relayOutputEvent (8, "noteOut", kit::value::createInt32 (10));
    EXPECT_EQ (b->take(), (ReceivedList { { "note", "10" }, { "note2", "10" } }));
    EXPECT_TRUE (patch->getRenderer()->endpointListeners.eventMonitors.empty());
}

//==============================================================================
TEST (StallWatchdog, CallsBackWhileTheSameBlockStaysUnfinished)
{
    auto script = std::make_shared<scripted::Script>();
    Patch patch;
    int stalls = 0;
    patch.engineFactory = scripted::factoryFor (script);
    patch.playbackParams = { 44100, 128, 2, 2 };
    patch.onStall = [&] { ++stalls; };
    ASSERT_TRUE (patch.loadPatch (scripted::makeLoadParams ("Stall"), true));

    auto& performer = *patch.getRenderer()->performer;
    auto& watchdog = performer.watchdog;

    // Inside a block (odd counter): the first tick only notes the counter.
    performer.processingCounter = 7;
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return watchdog.lastCounterValue == 7; }));
    EXPECT_EQ (stalls, 0);

    // More than a second on the same block: every tick calls back, without
    // resetting the time first seen.
    const auto firstSeen = std::chrono::steady_clock::now() - std::chrono::milliseconds (1100);
    watchdog.timeFirstSeen = firstSeen;
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return stalls >= 2; }));
    EXPECT_EQ (watchdog.timeFirstSeen, firstSeen);

    // A finished block (even counter) never counts, however long ago the
    // counter was first seen: two ticks pass without a call.
    performer.processingCounter = 8;
    watchdog.lastCounterValue = 8;
    watchdog.timeFirstSeen = firstSeen;
    const int stallsBefore = stalls;
    EXPECT_FALSE (kit::messageloop::pumpUntil ([&] { return stalls > stallsBefore; }, std::chrono::milliseconds (700)));

    // A new block restarts the clock.
    performer.processingCounter = 9;
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return watchdog.lastCounterValue == 9; }));
    EXPECT_EQ (stalls, stallsBefore);
    EXPECT_GT (watchdog.timeFirstSeen, firstSeen);

    // Unloading stops the watchdog with its renderer.
    patch.unload();
    kit::messageloop::dispatchPending (100);
}

TEST (StallWatchdog, IsNotStartedWithoutACallbackOrAPerformer)
{
    auto script = std::make_shared<scripted::Script>();
    Patch patch;
    patch.engineFactory = scripted::factoryFor (script);
    patch.playbackParams = { 44100, 128, 2, 2 };
    ASSERT_TRUE (patch.loadPatch (scripted::makeLoadParams ("Stall"), true));
    EXPECT_FALSE (patch.getRenderer()->stallCheckTimer.isActive());

    patch.getRenderer()->startInfiniteLoopCheck ([] {});
    EXPECT_TRUE (patch.getRenderer()->stallCheckTimer.isActive());

    // A renderer without a performer wrapper has nothing to watch.
    auto bare = std::make_shared<Patch::PatchRenderer> (patch);
    bare->startInfiniteLoopCheck ([] {});
    EXPECT_FALSE (bare->stallCheckTimer.isActive());
}

} // namespace
