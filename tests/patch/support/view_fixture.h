#pragma once

// Views that record what a patch sends them, and a patch loaded with the real
// tape engine from a manifest held in memory, for the client protocol, stored
// state and event routing tests.

#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/value.h"
#include "patch/client_event_queue.h"
#include "patch/patch.h"
#include "patch/patch_manifest.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viewtest
{

/// One message as a view received it: its type and its "message" member as compact JSON.
struct Received
{
    std::string type, json;

    bool operator== (const Received&) const = default;

    friend std::ostream& operator<< (std::ostream& s, const Received& r)
    {
        return s << "{" << r.type << ", " << r.json << "}";
    }
};

using ReceivedList = std::vector<Received>;

class RecordingView : public trel::PatchView
{
public:
    explicit RecordingView (trel::Patch& p, const trel::PatchManifest::View& v = {}) : PatchView (p, v) {}

    ~RecordingView() override
    {
        deactivate();
    }

    void sendMessage (const kit::value::ValueView& envelope) override
    {
        // Every message is an envelope of exactly "type" and "message", in that order.
        EXPECT_TRUE (envelope.isObject());
        EXPECT_EQ (envelope.size(), 2u);
        EXPECT_EQ (envelope.getObjectMemberAt (0).name, "type");
        EXPECT_EQ (envelope.getObjectMemberAt (1).name, "message");

        received.push_back ({ std::string (envelope["type"].getString()), kit::json::toString (envelope["message"]) });
        lastMessage = kit::value::Value (envelope["message"]);

        if (onMessage)
            onMessage (received.back());
    }

    ReceivedList take()
    {
        auto result = std::move (received);
        received.clear();
        return result;
    }

    ReceivedList received;
    kit::value::Value lastMessage;
    std::function<void (const Received&)> onMessage;
};

/// A compact JSON text through the kit's reader and writer, so that expected
/// texts in tests can be written loosely.
inline std::string json (std::string_view text)
{
    return kit::json::toString (kit::json::parseValue (text));
}

/// A view entry as the manifest gives it.
inline trel::PatchManifest::View viewEntry (std::string_view jsonText)
{
    trel::PatchManifest::View v;
    v.entry = kit::json::parse (jsonText);
    return v;
}

//==============================================================================
inline constexpr std::string_view veltaneManifestJSON = R"({
    "TrelvoVersion": 1,
    "ID": "com.test.veltane",
    "version": "1.0",
    "name": "Veltane",
    "view": { "src": "view.js", "width": 715, "height": 400, "resizable": false }
})";

inline constexpr std::array<trel::PatchManifest::EmbeddedFile, 2> veltaneFiles
{{
    { "veltane.trelvopatch", veltaneManifestJSON },
    { "view.js", "export default function createPatchView() {}" }
}};

/// The tape processor's patch, read from a manifest held in memory.
inline trel::Patch::LoadParams makeVeltaneLoadParams()
{
    trel::Patch::LoadParams params;
    params.manifest.createEmbeddedFileFunctions (veltaneFiles);
    params.manifest.manifestLocation = "veltane.trelvopatch";
    params.manifest.reload();
    params.manifest.compileFromSource = false;
    return params;
}

inline const std::vector<std::string> veltaneParameterIDs
{
    "drive", "outGain", "wowRate", "wowDepth", "flutterRate", "flutterDepth", "noise", "tone"
};

//==============================================================================
/// Waits (dispatching the main loop) until every record of the patch's client
/// event queue has been drained to the views, then runs whatever else is posted.
inline void deliverPending (trel::Patch& patch)
{
    // Without a playable renderer the dispatch is stopped and records stay
    // queued until the next install empties the queue.
    if (patch.canPlay())
    {
        // What an audio block's end would do for the records that wait for it.
        patch.getClientEventQueue().triggerDispatchIfRecordsPending();
        EXPECT_TRUE (kit::messageloop::pumpUntil ([&] { return patch.getClientEventQueue().getRecords().isEmpty(); }));
    }

    kit::messageloop::dispatchPending (1000);
}

/// A patch with two recording views (a asks, b only listens) that counts the
/// values it could not deliver; the deriving fixture chooses its engine and loads it.
class PatchWithViewsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        a.reset();
        b.reset();
        patch.reset();
        kit::messageloop::dispatchPending (1000);
    }

    /// Delivers everything pending and forgets what the views got so far.
    void settle()
    {
        deliverPending (*patch);
        a->take();
        b->take();
    }

    std::unique_ptr<trel::Patch> patch = std::make_unique<trel::Patch>();
    std::unique_ptr<RecordingView> a = std::make_unique<RecordingView> (*patch);
    std::unique_ptr<RecordingView> b = std::make_unique<RecordingView> (*patch);
    int notDelivered = 0;
};

/// The patch with the tape engine at 44100 Hz, 128 frames, stereo in and out,
/// loaded synchronously.
class VeltanePatchTest : public PatchWithViewsTest
{
protected:
    void SetUp() override
    {
        patch->engineFactory = trel::createVeltaneEngine;
        patch->playbackParams = { 44100, 128, 2, 2 };
        patch->onValueNotDelivered = [this] { ++notDelivered; };
        ASSERT_TRUE (patch->loadPatch (makeVeltaneLoadParams(), true));
        ASSERT_TRUE (patch->canPlay());
        settle();
    }

    /// Loads the patch again: a fresh renderer with every parameter at its initial value.
    void reload()
    {
        ASSERT_TRUE (patch->loadPatch (makeVeltaneLoadParams(), true));
        settle();
    }

    /// Runs one stereo block through the renderer as the audio callback does
    /// (under its lock); this also applies every queued event and value.
    void processBlock (uint32_t numFrames = 128, float input = 0.25f)
    {
        auto r = patch->getRenderer();
        ASSERT_TRUE (r != nullptr && r->performer != nullptr);

        std::vector<float> in0 (numFrames, input), in1 (numFrames, -input), out0 (numFrames), out1 (numFrames);
        const float* ins[] = { in0.data(), in1.data() };
        float* outs[] = { out0.data(), out1.data() };

        std::lock_guard<std::mutex> lock (r->processLock);
        EXPECT_TRUE (r->performer->processWithTimeStampedMIDI (
            kit::buffer::ChannelArrayView<const float> (ins, 0, 2, numFrames),
            kit::buffer::ChannelArrayView<float> (outs, 0, 2, numFrames), nullptr, nullptr, 0, {}));
    }

    void send (std::string_view requestJSON, trel::PatchView* from = nullptr)
    {
        auto request = kit::json::parseValue (requestJSON);
        EXPECT_NO_THROW (patch->handleClientMessage (from != nullptr ? *from : *a, request)) << requestJSON;
    }

    std::shared_ptr<trel::PatchParameter> parameter (const std::string& id) const
    {
        auto& byID = patch->getRenderer()->parametersByID;
        auto found = byID.find (id);
        return found != byID.end() ? found->second : nullptr;
    }

    float valueOf (const std::string& id) const    { return parameter (id)->getValue(); }
};

} // namespace viewtest
