#include "patch/client_event_queue.h"

#include "kit/json.h"
#include "kit/message_loop.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using trel::Patch;
using Queue = trel::Patch::ClientEventQueue;
using kit::buffer::ChannelArrayBuffer;

//==============================================================================
// A view that keeps every message it receives as compact JSON.
struct RecordingView : trel::PatchView
{
    explicit RecordingView (Patch& p) : PatchView (p, trel::PatchManifest::View {}) {}
    ~RecordingView() override   { deactivate(); }

    void sendMessage (const kit::value::ValueView& message) override
    {
        if (onMessage)
            onMessage (message);   // may throw: the message is then not recorded

        messages.push_back (kit::json::toString (message));
    }

    std::vector<std::string> messages;
    std::function<void (const kit::value::ValueView&)> onMessage;
};

ChannelArrayBuffer<float> makeBuffer (std::vector<std::vector<float>> channels)
{
    const auto numFrames = channels.empty() ? 0u : static_cast<uint32_t> (channels[0].size());
    ChannelArrayBuffer<float> buffer (static_cast<uint32_t> (channels.size()), numFrames);

    for (uint32_t ch = 0; ch < channels.size(); ++ch)
        for (uint32_t f = 0; f < numFrames; ++f)
            buffer.getSample (ch, f) = channels[ch][f];

    return buffer;
}

std::string envelope (const std::string& type, const std::string& messageJSON)
{
    return "{\"type\": " + kit::json::getEscapedQuotedString (type) + ", \"message\": " + messageJSON + "}";
}

// Waits, without dispatching anything, until the dispatch thread has put a
// call on the main loop.
bool waitForPostedCall()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (! g_main_context_pending (nullptr))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::yield();
    }

    return true;
}

struct ClientEventQueueTest : ::testing::Test
{
    Patch patch;
    RecordingView viewA { patch }, viewB { patch };
    // Our own queue on the patch (the patch's own one is never prepared here),
    // so that tests can destroy it while the patch lives on.
    std::unique_ptr<Queue> queue = std::make_unique<Queue> (patch);

    ~ClientEventQueueTest() override
    {
        queue.reset();
        kit::messageloop::dispatchPending (1000);   // late drains must find nothing to do
    }

    // Wakes the dispatch and pumps the main loop until every queued record is handled.
    void deliver()
    {
        queue->triggerDispatch();
        ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return queue->getRecords().isEmpty(); },
                                                  std::chrono::seconds (20)));
    }

    void clearMessages()
    {
        viewA.messages.clear();
        viewB.messages.clear();
    }
};

//==============================================================================
TEST_F (ClientEventQueueTest, EachRecordKindBecomesItsViewMessage)
{
    const std::string longReply (256, 'r'), reply255 (255, 's');

    auto noteObject = kit::value::createObject ("Note");
    noteObject.addMember ("pitch", 60);
    noteObject.addMember ("name", "C4");

    struct Case
    {
        const char* name;
        std::function<bool (Queue&, uint16_t a, uint16_t b)> write;
        std::vector<std::string> toA, toB;
    };

    const auto lvBuffer = makeBuffer ({ { -0.5f, 0.5f }, { -0.25f, 0.75f } });
    const auto blockBuffer = makeBuffer ({ { 0.5f, -0.5f, 0.25f }, { 1.0f, 2.0f, 3.0f } });
    const auto monoBuffer = makeBuffer ({ { 0.125f, -1.0f } });
    const ChannelArrayBuffer<float> noChannels (0, 2);

    const std::string param = envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 0.5}");
    const std::string cpu = envelope ("cpu_info", "{\"level\": 0.25}");

    const std::vector<Case> cases =
    {
        { "parameterChange goes to every view",
          [] (Queue& q, uint16_t, uint16_t) { return q.postParameterChange ("drive", 0.5f); },
          { param }, { param } },

        { "a float32 value is written widened",
          [] (Queue& q, uint16_t, uint16_t) { return q.postParameterChange ("tone", 0.15f); },
          { envelope ("param_value", "{\"endpointID\": \"tone\", \"value\": 0.15000000596046448}") },
          { envelope ("param_value", "{\"endpointID\": \"tone\", \"value\": 0.15000000596046448}") } },

        { "parameterChange with an empty ID sends nothing",
          [] (Queue& q, uint16_t, uint16_t) { return q.postParameterChange ("", 1.0f); },
          {}, {} },

        { "audioLevels go to their view only, minima then maxima",
          [&] (Queue& q, uint16_t a, uint16_t) { return q.postAudioLevels (a, "levels_out", lvBuffer.getView()); },
          { envelope ("levels_out", "{\"min\": [-0.5, -0.25], \"max\": [0.5, 0.75]}") }, {} },

        { "audioLevels of no channels",
          [&] (Queue& q, uint16_t, uint16_t b) { return q.postAudioLevels (b, "lv", noChannels.getView()); },
          {}, { envelope ("lv", "{\"min\": [], \"max\": []}") } },

        { "audioBlock holds one array per channel",
          [&] (Queue& q, uint16_t, uint16_t b) { return q.postAudioBlock (b, "block", blockBuffer.getView()); },
          {}, { envelope ("block", "{\"data\": [[0.5, -0.5, 0.25], [1.0, 2.0, 3.0]]}") } },

        { "postAudioFullData names the view by its number",
          [&, this] (Queue& q, uint16_t, uint16_t) { return q.postAudioFullData (viewA, "full", monoBuffer.getView()); },
          { envelope ("full", "{\"data\": [[0.125, -1.0]]}") }, {} },

        { "endpointEvent carries a serialised number",
          [] (Queue& q, uint16_t a, uint16_t) { return q.postEndpointEvent (a, "event_gain_1", kit::value::createInt32 (42)); },
          { envelope ("event_gain_1", "42") }, {} },

        { "endpointEvent carries an object with strings",
          [&] (Queue& q, uint16_t, uint16_t b) { return q.postEndpointEvent (b, "ev", noteObject); },
          {}, { envelope ("ev", "{\"pitch\": 60, \"name\": \"C4\"}") } },

        { "the MIDI echo is a Message object",
          [] (Queue& q, uint16_t, uint16_t b) { return q.postMIDIEcho (b, "midi_in", 0x903C64); },
          {}, { envelope ("midi_in", "{\"message\": 9452644}") } },

        { "a reply type of 256 bytes travels intact",
          [&] (Queue& q, uint16_t a, uint16_t) { return q.postEndpointEvent (a, longReply, kit::value::createBool (true)); },
          { envelope (longReply, "true") }, {} },

        { "a reply type of 255 bytes travels intact",
          [&] (Queue& q, uint16_t a, uint16_t) { return q.postEndpointEvent (a, reply255, kit::value::createVoid()); },
          { envelope (reply255, "null") }, {} },

        { "cpuLevel goes to every view",
          [] (Queue& q, uint16_t, uint16_t) { return q.postCPULevel (0.25f); },
          { cpu }, { cpu } },

        { "the load monitor's report is a cpuLevel",
          [] (Queue& q, uint16_t, uint16_t) { q.cpuMonitor.onCPULevel (0.25f); return true; },
          { cpu }, { cpu } },
    };

    queue->prepare (48000);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearMessages();

        EXPECT_TRUE (c.write (*queue, viewA.viewNumber, viewB.viewNumber));
        deliver();

        EXPECT_EQ (viewA.messages, c.toA);
        EXPECT_EQ (viewB.messages, c.toB);
    }
}

TEST_F (ClientEventQueueTest, RecordsThatCannotBeCarriedAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<bool (Queue&, uint16_t)> write;
    };

    const ChannelArrayBuffer<float> channels256 (256, 1), frames65536 (1, 65536),
                                    stereo8192 (2, 8192), levels65536 (65536, 2), oneFrame (2, 1);

    const std::vector<Case> cases =
    {
        { "empty reply type (its length byte would read as 256)",
          [] (Queue& q, uint16_t v) { return q.postEndpointEvent (v, "", kit::value::createInt32 (1)); } },
        { "reply type of 257 bytes",
          [] (Queue& q, uint16_t v) { return q.postEndpointEvent (v, std::string (257, 'x'), kit::value::createInt32 (1)); } },
        { "audioBlock of 256 channels",
          [&] (Queue& q, uint16_t v) { return q.postAudioBlock (v, "b", channels256.getView()); } },
        { "audioBlock of 65536 frames",
          [&] (Queue& q, uint16_t v) { return q.postAudioBlock (v, "b", frames65536.getView()); } },
        { "audioBlock bigger than the ring (two channels of 8192 frames)",
          [&] (Queue& q, uint16_t v) { return q.postAudioBlock (v, "b", stereo8192.getView()); } },
        { "audioLevels of 65536 channels",
          [&] (Queue& q, uint16_t v) { return q.postAudioLevels (v, "l", levels65536.getView()); } },
        { "audioLevels without a maximum frame",
          [&] (Queue& q, uint16_t v) { return q.postAudioLevels (v, "l", oneFrame.getView()); } },
    };

    queue->prepare (48000);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearMessages();
        queue->recordsPending = false;

        EXPECT_FALSE (c.write (*queue, viewA.viewNumber));
        EXPECT_TRUE (queue->recordsPending.load()) << "a dropped record still asks for a dispatch";

        // The ring is untouched: the next record arrives alone.
        EXPECT_TRUE (queue->postParameterChange ("after", 1.0f));
        deliver();
        EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("param_value", "{\"endpointID\": \"after\", \"value\": 1.0}") });
    }
}

TEST_F (ClientEventQueueTest, NothingFitsBeforeTheFirstPrepare)
{
    const auto levels = makeBuffer ({ { 0.0f, 1.0f } });

    EXPECT_FALSE (queue->isPrepared());
    EXPECT_FALSE (queue->postParameterChange ("drive", 1.0f));
    EXPECT_FALSE (queue->recordsPending.load()) << "parameter writers trigger instead";
    EXPECT_FALSE (queue->postAudioLevels (viewA.viewNumber, "l", levels.getView()));
    EXPECT_FALSE (queue->postAudioBlock (viewA.viewNumber, "b", levels.getView()));
    EXPECT_FALSE (queue->postEndpointEvent (viewA.viewNumber, "e", kit::value::createInt32 (3)));
    EXPECT_FALSE (queue->postMIDIEcho (viewA.viewNumber, "m", 0x903C64));
    EXPECT_FALSE (queue->postCPULevel (0.5f));
    EXPECT_FALSE (queue->postRawRecord (std::vector<uint8_t> { 4, 0, 0, 0, 0 }));
    EXPECT_TRUE (queue->recordsPending.load());
    EXPECT_TRUE (queue->getRecords().isEmpty());

    queue->prepare (44100);
    EXPECT_DOUBLE_EQ (queue->cpuMonitor.secondsPerFrame, 1.0 / 44100);
    deliver();
    EXPECT_TRUE (viewA.messages.empty());
}

std::string paramValue (const std::string& id, const std::string& value)
{
    return envelope ("param_value", "{\"endpointID\": \"" + id + "\", \"value\": " + value + "}");
}

// What one drain sends for the records queued before it: values are state, so
// only each endpoint's newest value goes out, where its record stood; every
// other record goes out as written, in order.
TEST_F (ClientEventQueueTest, ADrainSendsOnlyTheNewestValueOfEachEndpoint)
{
    const auto levels = makeBuffer ({ { -1.0f, 1.0f } });

    struct Case
    {
        const char* name;
        std::function<void (Queue&, uint16_t view)> write;
        std::vector<std::string> expected;
    };

    const std::vector<Case> cases =
    {
        { "one endpoint, three values",
          [] (Queue& q, uint16_t) { q.postParameterChange ("drive", 1.0f); q.postParameterChange ("drive", 2.0f);
                                    q.postParameterChange ("drive", 3.0f); },
          { paramValue ("drive", "3.0") } },

        { "interleaved endpoints come in the order of their newest values",
          [] (Queue& q, uint16_t) { q.postParameterChange ("drive", 1.0f); q.postParameterChange ("tone", 2.0f);
                                    q.postParameterChange ("drive", 3.0f); q.postParameterChange ("noise", 4.0f);
                                    q.postParameterChange ("tone", 5.0f); },
          { paramValue ("drive", "3.0"), paramValue ("noise", "4.0"), paramValue ("tone", "5.0") } },

        { "the same newest value twice is sent once",
          [] (Queue& q, uint16_t) { q.postParameterChange ("drive", 1.0f); q.postParameterChange ("drive", 1.0f); },
          { paramValue ("drive", "1.0") } },

        { "IDs that share a prefix are different endpoints",
          [] (Queue& q, uint16_t) { q.postParameterChange ("wow", 1.0f); q.postParameterChange ("wowRate", 2.0f);
                                    q.postParameterChange ("wow", 3.0f); },
          { paramValue ("wowRate", "2.0"), paramValue ("wow", "3.0") } },

        { "other records are all kept, in order, around the values",
          [&] (Queue& q, uint16_t v)
          {
              q.postParameterChange ("drive", 1.0f);
              q.postAudioLevels (v, "lv", levels.getView());
              q.postEndpointEvent (v, "ev", kit::value::createInt32 (1));
              q.postParameterChange ("drive", 2.0f);
              q.postCPULevel (0.5f);
              q.postEndpointEvent (v, "ev", kit::value::createInt32 (1));
              q.postAudioLevels (v, "lv", levels.getView());
              q.postCPULevel (0.25f);
              q.postParameterChange ("tone", 3.0f);
          },
          { envelope ("lv", "{\"min\": [-1.0], \"max\": [1.0]}"), envelope ("ev", "1"),
            paramValue ("drive", "2.0"), envelope ("cpu_info", "{\"level\": 0.5}"), envelope ("ev", "1"),
            envelope ("lv", "{\"min\": [-1.0], \"max\": [1.0]}"), envelope ("cpu_info", "{\"level\": 0.25}"),
            paramValue ("tone", "3.0") } },

        { "an empty ID still sends nothing",
          [] (Queue& q, uint16_t) { q.postParameterChange ("", 1.0f); q.postParameterChange ("drive", 1.0f);
                                    q.postParameterChange ("", 2.0f); },
          { paramValue ("drive", "1.0") } },
    };

    queue->prepare (48000);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearMessages();

        // The drain runs only when this thread dispatches the main loop, so
        // the first one finds every record.
        c.write (*queue, viewA.viewNumber);
        deliver();

        EXPECT_EQ (viewA.messages, c.expected);
    }
}

// A drain stops after a number of messages, or once its time is up, and posts
// another drain for the rest: nothing is lost, values written meanwhile are
// merged with the queued ones, and the views end on every newest value.
TEST_F (ClientEventQueueTest, ABoundedDrainLeavesTheRestToTheNextOne)
{
    struct Case { const char* name; Queue::DrainLimits limits; size_t firstDrain; };

    const Case cases[] = {
        { "three messages per drain", { 3, std::chrono::hours (1), std::chrono::microseconds (0) }, 3 },
        { "no time per drain: one message each", { 1000, std::chrono::microseconds (0), std::chrono::microseconds (0) }, 1 },
    };

    auto lv = [] (int i) { return envelope ("lv", "{\"min\": [" + std::to_string (i) + ".0], \"max\": [0.0]}"); };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        queue->prepare (48000);
        queue->drainLimits = c.limits;
        clearMessages();

        const char* ids[] = { "", "drive", "", "tone", "", "drive", "", "tone", "", "noise" };

        for (int i = 0; i < 5; ++i)
        {
            const auto levels = makeBuffer ({ { static_cast<float> (i), 0.0f } });
            ASSERT_TRUE (queue->postAudioLevels (viewA.viewNumber, "lv", levels.getView()));
            ASSERT_TRUE (queue->postParameterChange (ids[2 * i + 1], static_cast<float> (2 * i + 1)));
        }

        ASSERT_TRUE (waitForPostedCall());
        EXPECT_EQ (kit::messageloop::dispatchPending (1), 1u);
        EXPECT_EQ (viewA.messages.size(), c.firstDrain);
        EXPECT_FALSE (queue->getRecords().isEmpty());
        EXPECT_TRUE (g_main_context_pending (nullptr)) << "the rest needs a drain of its own";

        ASSERT_TRUE (queue->postParameterChange ("drive", 6.0f));
        deliver();
        kit::messageloop::dispatchPending (1000);

        EXPECT_EQ (viewA.messages, (std::vector<std::string> { lv (0), lv (1), lv (2), lv (3),
                                                               paramValue ("tone", "7.0"), lv (4),
                                                               paramValue ("noise", "9.0"), paramValue ("drive", "6.0") }));
    }

    queue->drainLimits = {};
}

// Many editors, one budget: the drains of every queue in the process share one
// call on the main loop, so one dispatch sends at most the round's worth of
// messages to all views together, not that much per view. Every view still
// gets all of its messages, in order.
TEST_F (ClientEventQueueTest, OneDrainRoundServesEveryQueueWithinOneBudget)
{
    constexpr uint32_t perRound = 4;
    constexpr int recordsPerQueue = 10;

    struct Editor
    {
        Patch patch;
        RecordingView view { patch };
        std::unique_ptr<Queue> queue = std::make_unique<Queue> (patch);
    };

    std::vector<std::unique_ptr<Editor>> editors;

    for (int i = 0; i < 3; ++i)
        editors.push_back (std::make_unique<Editor>());

    Queue::drainLimits = { perRound, std::chrono::hours (1), std::chrono::microseconds (0) };

    for (auto& e : editors)
    {
        e->queue->prepare (48000);

        for (int i = 0; i < recordsPerQueue; ++i)
        {
            const auto levels = makeBuffer ({ { static_cast<float> (i), 0.0f } });
            ASSERT_TRUE (e->queue->postAudioLevels (e->view.viewNumber, "lv", levels.getView()));
        }

        e->queue->triggerDispatch();
    }

    // Gives every dispatch thread time to ask for its drain before the first
    // dispatch; if one is later, the bound holds all the same.
    ASSERT_TRUE (waitForPostedCall());
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    auto delivered = [&]
    {
        size_t n = 0;

        for (auto& e : editors)
            n += e->view.messages.size();

        return n;
    };

    for (int dispatches = 0; delivered() < editors.size() * recordsPerQueue; ++dispatches)
    {
        ASSERT_LT (dispatches, 1000);
        const auto before = delivered();

        if (kit::messageloop::dispatchPending (1) == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        EXPECT_LE (delivered() - before, perRound);
    }

    for (auto& e : editors)
    {
        ASSERT_EQ (e->view.messages.size(), size_t (recordsPerQueue));

        for (int i = 0; i < recordsPerQueue; ++i)
            EXPECT_EQ (e->view.messages[size_t (i)], envelope ("lv", "{\"min\": [" + std::to_string (i) + ".0], \"max\": [0.0]}"));
    }

    Queue::drainLimits = {};
}

TEST_F (ClientEventQueueTest, PrepareDiscardsRecordsQueuedBeforeIt)
{
    queue->prepare (48000);
    queue->stopDispatch();

    // Written while no dispatch runs (a renderer being built): kept...
    EXPECT_TRUE (queue->postParameterChange ("drive", 1.0f));
    EXPECT_TRUE (queue->postCPULevel (0.5f));
    kit::messageloop::dispatchPending (100);
    EXPECT_FALSE (queue->getRecords().isEmpty());
    EXPECT_TRUE (viewA.messages.empty());

    // ...until the install prepares the queue again.
    queue->prepare (48000);
    EXPECT_TRUE (queue->getRecords().isEmpty());
    deliver();
    EXPECT_TRUE (viewA.messages.empty());

    EXPECT_TRUE (queue->postParameterChange ("drive", 2.0f));
    deliver();
    EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 2.0}") });
}

TEST_F (ClientEventQueueTest, WithoutAViewTheDispatchWaitsForTheFirstOne)
{
    // The patch's own queue: views that become active start its dispatch.
    auto& own = patch.getClientEventQueue();
    viewA.deactivate();
    viewB.deactivate();
    own.prepare (48000);

    EXPECT_TRUE (own.postParameterChange ("drive", 1.0f));
    kit::messageloop::dispatchPending (100);
    EXPECT_FALSE (own.getRecords().isEmpty()) << "a dispatch ran with nobody to send to";

    // The first view starts it; what was written before is for nobody.
    viewA.setActive (true);
    EXPECT_TRUE (own.getRecords().isEmpty());
    EXPECT_TRUE (own.postParameterChange ("drive", 2.0f));
    ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return ! viewA.messages.empty(); }, std::chrono::seconds (20)));
    EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 2.0}") });

    // A view that comes and goes again changes nothing for a running dispatch.
    viewB.setActive (true);
    EXPECT_TRUE (own.postParameterChange ("drive", 3.0f));
    ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return viewB.messages.size() == 1; }, std::chrono::seconds (20)));
    EXPECT_EQ (viewA.messages.size(), 2u);

    own.stopDispatch();
}

TEST_F (ClientEventQueueTest, RecordsWithoutTriggerWaitForTheEndOfABlock)
{
    queue->prepare (48000);

    // Event routing writes an echo but does not wake the dispatch.
    EXPECT_TRUE (queue->postEndpointEvent (viewA.viewNumber, "echo", kit::value::createInt32 (7)));
    EXPECT_TRUE (queue->recordsPending.load());
    kit::messageloop::dispatchPending (100);
    EXPECT_TRUE (viewA.messages.empty());

    // The end of the next block does.
    queue->triggerDispatchIfRecordsPending();
    EXPECT_FALSE (queue->recordsPending.load());
    ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return ! viewA.messages.empty(); }, std::chrono::seconds (20)));
    EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("echo", "7") });
}

//==============================================================================
TEST_F (ClientEventQueueTest, BadRecordsAreSkippedAndTheDrainGoesOn)
{
    const auto a = viewA.viewNumber;
    const uint8_t lo = static_cast<uint8_t> (a & 0xff), hi = static_cast<uint8_t> (a >> 8);

    struct Case
    {
        const char* name;
        std::vector<uint8_t> payload;
    };

    const std::vector<Case> cases =
    {
        { "unknown kind 7",                           { 7, 1, 2, 3 } },
        { "unknown kind 255",                         { 255 } },
        { "parameterChange without its value",        { 0, 0, 0 } },
        { "audioLevels without its counts",           { 1, lo, hi } },
        { "audioLevels claiming more channels",       { 1, lo, hi, 0xff, 0xff, 0, 0, 0, 0 } },
        { "audioBlock claiming more samples",         { 2, lo, hi, 255, 0xff, 0xff, 1, 2 } },
        { "endpointEvent with a short reply type",    { 3, lo, hi, 10, 'x' } },
        { "endpointEvent with a malformed value",     { 3, lo, hi, 1, 'x', 0xff, 0xff, 0xff } },
        { "endpointEvent with no value at all",       { 3, lo, hi, 1, 'x' } },
        { "cpuLevel without its level",               { 4, 0 } },
    };

    queue->prepare (48000);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearMessages();

        // Neither writer triggers, so one drain must handle both records.
        EXPECT_TRUE (queue->postRawRecord (c.payload));
        EXPECT_TRUE (queue->postCPULevel (0.5f));
        deliver();

        EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("cpu_info", "{\"level\": 0.5}") });
    }
}

TEST_F (ClientEventQueueTest, AViewThatThrowsCostsOnlyItsOwnRecord)
{
    queue->prepare (48000);

    int calls = 0;
    viewB.onMessage = [&calls] (const kit::value::ValueView&)
    {
        if (++calls == 1)
            throw std::runtime_error ("view failed");
    };

    auto level = [] (const char* v)   { return envelope ("cpu_info", std::string ("{\"level\": ") + v + "}"); };

    // These writers do not trigger: the single drain below must carry on past
    // the failure.
    EXPECT_TRUE (queue->postCPULevel (1.0f));
    EXPECT_TRUE (queue->postCPULevel (2.0f));
    EXPECT_TRUE (queue->postCPULevel (3.0f));
    deliver();

    EXPECT_EQ (viewA.messages, (std::vector<std::string> { level ("1.0"), level ("2.0"), level ("3.0") }));
    EXPECT_EQ (viewB.messages, (std::vector<std::string> { level ("2.0"), level ("3.0") }));

    // Not replayed by later drains.
    EXPECT_TRUE (queue->postCPULevel (4.0f));
    deliver();
    EXPECT_EQ (viewA.messages.size(), 4u);
    EXPECT_EQ (viewB.messages.size(), 3u);
    EXPECT_EQ (calls, 4);
}

TEST_F (ClientEventQueueTest, RecordsForAViewThatLeftAreSkipped)
{
    queue->prepare (48000);
    const auto levels = makeBuffer ({ { 0.0f, 1.0f } });

    auto viewC = std::make_unique<RecordingView> (patch);
    const auto c = viewC->viewNumber;
    EXPECT_TRUE (queue->postAudioLevels (c, "l", levels.getView()));
    EXPECT_TRUE (queue->postAudioBlock (c, "b", levels.getView()));
    EXPECT_TRUE (queue->postEndpointEvent (c, "e", kit::value::createInt32 (1)));
    viewC.reset();

    EXPECT_TRUE (queue->postAudioLevels (viewA.viewNumber, "l", levels.getView()));
    deliver();

    EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("l", "{\"min\": [0.0], \"max\": [1.0]}") });
    EXPECT_TRUE (viewB.messages.empty());
}

//==============================================================================
// Records placed at every position near the ring's end: a record that fits
// before the end, one that ends exactly at it, and ones that go to offset 0
// (behind a wrap marker, or without one when fewer than 4 bytes are left).
TEST_F (ClientEventQueueTest, RecordsAtEveryTailPositionArriveIntact)
{
    constexpr uint32_t C = Queue::capacity;
    constexpr uint32_t paramOverhead = 4 + 5;   // length word, kind, value

    auto fillTo = [this] (uint32_t position)
    {
        // Skipped records of kind 7 move the write position; the drain frees them.
        uint32_t w = 0;

        while (w < position)
        {
            auto total = std::min<uint32_t> (position - w, 16384);

            if (position - w - total != 0 && position - w - total < 5)
                total -= 5;

            std::vector<uint8_t> filler (total - 4, 0);
            filler[0] = 7;
            ASSERT_TRUE (queue->postRawRecord (filler));
            w += total;
        }

        deliver();
        ASSERT_EQ (queue->getRecords().getReadPosition(), position);
    };

    for (uint32_t tail = 1; tail <= 40; ++tail)
    {
        std::vector<uint32_t> totals { paramOverhead + 1, 60 };

        for (auto t : { tail - 1, tail, tail + 1 })
            if (t > paramOverhead && t <= tail + 1)
                totals.push_back (t);

        for (auto total : totals)
        {
            SCOPED_TRACE ("tail " + std::to_string (tail) + ", record of " + std::to_string (total) + " bytes");

            queue->prepare (48000);
            clearMessages();
            fillTo (C - tail);

            const std::string id (total - paramOverhead, static_cast<char> ('a' + tail % 26));
            ASSERT_TRUE (queue->postParameterChange (id, static_cast<float> (tail)));

            const auto w = queue->getRecords().getWritePosition();

            if (total < tail)        EXPECT_EQ (w, C - tail + total);
            else if (total == tail)  EXPECT_EQ (w, 0u);
            else                     EXPECT_EQ (w, total);

            ASSERT_TRUE (queue->postParameterChange ("next", 0.5f));
            deliver();

            EXPECT_EQ (viewA.messages, (std::vector<std::string> {
                envelope ("param_value", "{\"endpointID\": \"" + id + "\", \"value\": " + kit::json::doubleToString (tail) + "}"),
                envelope ("param_value", "{\"endpointID\": \"next\", \"value\": 0.5}") }));
        }
    }
}

//==============================================================================
TEST_F (ClientEventQueueTest, StoppingWithADrainPostedDeliversNothing)
{
    queue->prepare (48000);
    EXPECT_TRUE (queue->postParameterChange ("drive", 1.0f));
    ASSERT_TRUE (waitForPostedCall());

    queue->stopDispatch();
    EXPECT_EQ (kit::messageloop::dispatchPending (100), 0u);   // the posted drain was taken back
    EXPECT_TRUE (viewA.messages.empty());
    EXPECT_FALSE (queue->getRecords().isEmpty());

    // A new prepare drops the record and dispatches again, although the old
    // drain never reached the queue.
    queue->prepare (48000);
    EXPECT_TRUE (queue->postParameterChange ("drive", 2.0f));
    deliver();
    EXPECT_EQ (viewA.messages, std::vector<std::string> { envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 2.0}") });
}

TEST_F (ClientEventQueueTest, DestroyingWithADrainPostedDeliversNothing)
{
    queue->prepare (48000);
    EXPECT_TRUE (queue->postParameterChange ("drive", 1.0f));
    ASSERT_TRUE (waitForPostedCall());

    queue.reset();
    EXPECT_EQ (kit::messageloop::dispatchPending (100), 0u);   // nothing left on the loop
    EXPECT_TRUE (viewA.messages.empty());
}

TEST_F (ClientEventQueueTest, TriggersDoNotPileUpDrains)
{
    // Every drain that runs after the first one has something to show: while
    // the first delivers its message, the view leaves one levels record behind
    // (a writer that does not wake the dispatch, and past the drain's snapshot),
    // which only a further drain can deliver.
    const auto levels = makeBuffer ({ { 0.0f, 1.0f } });
    const auto viewNumber = viewA.viewNumber;
    bool leftRecordBehind = false;

    viewA.onMessage = [&] (const kit::value::ValueView&)
    {
        if (! std::exchange (leftRecordBehind, true))
        {
            ASSERT_TRUE (queue->postAudioLevels (viewNumber, "lv", levels.getView()));
        }
    };

    queue->prepare (48000);
    EXPECT_TRUE (queue->postParameterChange ("drive", 1.0f));
    ASSERT_TRUE (waitForPostedCall());

    // Spaced out, each trigger gives the dispatch thread a run of its own; while
    // the drain already posted waits on the main loop, none of them posts again.
    for (int i = 0; i < 50; ++i)
    {
        queue->triggerDispatch();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // On a loaded machine the dispatch thread may come to the last triggers
    // late; a run after the drain below has started may post again, rightly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

    while (! queue->isDispatchIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    ASSERT_TRUE (queue->isDispatchIdle());

    ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return ! viewA.messages.empty(); }, std::chrono::seconds (20)));
    kit::messageloop::dispatchPending (1000);

    EXPECT_TRUE (leftRecordBehind);
    EXPECT_EQ (viewA.messages.size(), 1u) << "a second drain was waiting on the main loop";
    EXPECT_FALSE (queue->getRecords().isEmpty());

    // Once that drain has started, the next trigger posts again.
    EXPECT_TRUE (queue->postParameterChange ("drive", 2.0f));
    ASSERT_TRUE (kit::messageloop::pumpUntil ([this] { return viewA.messages.size() == 3; }, std::chrono::seconds (20)));
    EXPECT_EQ (viewA.messages, (std::vector<std::string> {
        envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 1.0}"),
        envelope ("lv", "{\"min\": [0.0], \"max\": [1.0]}"),
        envelope ("param_value", "{\"endpointID\": \"drive\", \"value\": 2.0}") }));
}

//==============================================================================
// Writers on several threads at once, the audio-rate one with its end-of-block
// trigger, while this thread pumps the main loop: every levels and load record
// is either delivered, in its writer's order, or reported dropped to its
// writer; parameter values arrive in their writer's order (older ones may be
// passed over for newer ones) and each writer's last value that went into the
// ring is the last one its view hears.
TEST_F (ClientEventQueueTest, ConcurrentWritersKeepOrderAndAccountForEveryRecord)
{
    constexpr int numParamWriters = 4, recordsPerWriter = 3000, blocks = 3000;

    queue->prepare (48000);

    struct Tally
    {
        std::atomic<int> dropped { 0 };
        int delivered = 0;
        float last = -1;
        bool inOrder = true;

        void deliveredValue (float v)
        {
            inOrder = inOrder && v > last;
            last = v;
            ++delivered;
        }
    };

    Tally params[numParamWriters], levels, cpu;
    std::atomic<int> lastWritten[numParamWriters];

    for (auto& l : lastWritten)
        l = -1;

    viewA.onMessage = [&] (const kit::value::ValueView& m)
    {
        const auto type = m["type"].getString();
        const auto body = m["message"];

        if (type == "param_value")
            params[body["endpointID"].getString()[1] - '0'].deliveredValue (body["value"].getFloat32());
        else if (type == "lv")
            levels.deliveredValue (body["min"][0].getFloat32());
        else if (type == "cpu_info")
            cpu.deliveredValue (body["level"].getFloat32());
    };

    std::atomic<int> running { numParamWriters + 1 };
    std::vector<std::thread> writers;

    for (int w = 0; w < numParamWriters; ++w)
        writers.emplace_back ([&, w]
        {
            const std::string id = "w" + std::to_string (w);

            for (int i = 0; i < recordsPerWriter; ++i)
            {
                if (queue->postParameterChange (id, static_cast<float> (i)))
                    lastWritten[w] = i;
                else
                    ++params[w].dropped;
            }

            --running;
        });

    const auto viewNumber = viewA.viewNumber;

    writers.emplace_back ([&]
    {
        ChannelArrayBuffer<float> minMax (2, 2);

        for (int i = 0; i < blocks; ++i)
        {
            minMax.getSample (0, 0) = static_cast<float> (i);

            if (! queue->postAudioLevels (viewNumber, "lv", minMax.getView()))
                ++levels.dropped;

            if (! queue->postCPULevel (static_cast<float> (i)))
                ++cpu.dropped;

            queue->triggerDispatchIfRecordsPending();
        }

        --running;
    });

    while (running.load() > 0)
        kit::messageloop::dispatchPending (100);

    for (auto& t : writers)
        t.join();

    auto allAccounted = [&]
    {
        for (int w = 0; w < numParamWriters; ++w)
            if (params[w].last != static_cast<float> (lastWritten[w].load()))
                return false;

        return levels.delivered + levels.dropped == blocks && cpu.delivered + cpu.dropped == blocks;
    };

    queue->triggerDispatch();
    EXPECT_TRUE (kit::messageloop::pumpUntil (allAccounted, std::chrono::seconds (60)));

    int delivered = 0;

    for (int w = 0; w < numParamWriters; ++w)
    {
        SCOPED_TRACE ("parameter writer " + std::to_string (w));
        EXPECT_TRUE (params[w].inOrder);
        EXPECT_LE (params[w].delivered + params[w].dropped, recordsPerWriter);
        EXPECT_EQ (params[w].last, static_cast<float> (lastWritten[w].load()));
        delivered += params[w].delivered;
    }


    EXPECT_TRUE (levels.inOrder);
    EXPECT_TRUE (cpu.inOrder);
    EXPECT_EQ (levels.delivered + levels.dropped, blocks);
    EXPECT_EQ (cpu.delivered + cpu.dropped, blocks);
    EXPECT_GT (delivered + levels.delivered + cpu.delivered, 0);   // the ring starts empty: the first record fits
}

} // namespace

namespace
{

// A build or host thread may set parameters while the message thread installs
// a renderer: prepare() empties the ring under the writers' feet. Records are
// lost then, but the ring stays sound and each writer's order holds.
TEST_F (ClientEventQueueTest, PrepareWhileParametersAreWritten)
{
    constexpr int numWriters = 2, recordsPerWriter = 20000, prepares = 50;

    queue->prepare (48000);

    float last[numWriters] = { -1, -1 };
    bool inOrder = true;
    int delivered = 0;

    viewA.onMessage = [&] (const kit::value::ValueView& m)
    {
        const auto body = m["message"];
        const int w = body["endpointID"].getString()[1] - '0';
        const auto v = body["value"].getFloat32();
        inOrder = inOrder && v > last[w];
        last[w] = v;
        ++delivered;
    };

    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;

    for (int w = 0; w < numWriters; ++w)
        writers.emplace_back ([&, w]
        {
            const std::string id = "w" + std::to_string (w);

            for (int i = 0; i < recordsPerWriter && ! stop.load(); ++i)
                queue->postParameterChange (id, static_cast<float> (i));
        });

    for (int i = 0; i < prepares; ++i)
    {
        kit::messageloop::dispatchPending (10);
        queue->prepare (48000 + i);
    }

    stop = true;

    for (auto& t : writers)
        t.join();

    deliver();
    EXPECT_TRUE (inOrder);
    EXPECT_LE (delivered, numWriters * recordsPerWriter);
}

} // namespace
