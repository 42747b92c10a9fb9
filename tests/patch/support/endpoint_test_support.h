/*
 * Gives tests an engine whose endpoints come from a list of EndpointSpec and whose performers log
 * every input into a shared Recording, plus a view that logs every message and helpers that build
 * renderers for a Patch. A test usually makes a Recording, hands it to makeRecordingEngine,
 * installs the engine with installRenderer, then drives the patch and reads the Recording or a
 * RecordingView. The Recording is shared through a shared_ptr, so it outlives the engine and
 * renderer. Performers keep a reference to their engine, so the engine must outlive them.
 */
#pragma once

// Helpers for the tests of parameters, endpoint wiring and view data listeners:
// an engine whose program is any endpoint list and whose performer records what
// it is given, a view that keeps every message it receives, and renderer builds.

#include "common/stub_engine.h"
#include "engine/endpoint_details.h"
#include "engine/engine.h"
#include "engine/engine_interfaces.h"
#include "engine/processor/veltane_engine.h"
#include "kit/com.h"
#include "kit/json.h"
#include "kit/message_loop.h"
#include "kit/value.h"
#include "patch/client_event_queue.h"
#include "patch/patch.h"
#include "patch/patch_renderer.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace endpoint_test
{

using trel::EndpointHandle;
using trel::Result;

using stub_engine::float32Type;
using stub_engine::float64Type;
using stub_engine::int32Type;
using stub_engine::int64Type;
using stub_engine::boolType;
using stub_engine::stringType;
using stub_engine::monoFloat;
using stub_engine::stereoFloat;
using stub_engine::stereoDouble;
using stub_engine::midiType;
using stub_engine::EndpointSpec;
using stub_engine::endpointJSON;

inline std::string describeProgram (const std::vector<EndpointSpec>& endpoints)
{
    return stub_engine::describeProgram (endpoints, "Recording");
}

/// The details of one endpoint, as an engine would report them.
inline trel::EndpointDetails makeEndpoint (const EndpointSpec& spec)
{
    // The single spec is wrapped in a JSON array to reuse the list parser, and the first entry is
    // taken; spec.isInput tells the parser which direction to assume.
    auto list = trel::EndpointDetailsList::fromJSON (kit::json::parse ("[" + endpointJSON (spec) + "]"), spec.isInput);
    return list.endpoints.at (0);
}

//==============================================================================
/// What the recording performer was given.
struct Recording
{
    struct InputFrames
    {
        EndpointHandle handle = 0;
        uint32_t numChannels = 0;
        std::vector<float> frames;   // interleaved
    };

    struct Posted
    {
        EndpointHandle handle = 0;
        std::string what;            // "event" or "value"
        // For values this is the ramp frame count given to setInputValue; for events, the type
        // index given to addInputEvent.
        uint32_t number = 0;         // type index or ramp frames
        std::vector<uint8_t> data;
    };

    // Both lists only grow, in call order, so tests can check the sequence of calls as well as
    // their contents.
    std::vector<InputFrames> inputFrames;
    std::vector<Posted> posted;
};

/// An engine describing a fixed endpoint list: handle = position + 1, inputs
/// first. Its performers record inputs and fill output stream endpoint h,
/// channel c, frame f (of each piece) with h * 1000 + c * 100 + f.
class RecordingEngine final : public stub_engine::EngineStub<RecordingEngine>
{
public:
    RecordingEngine (std::string description, std::shared_ptr<Recording> r)
        : programDescription (std::move (description)), recording (std::move (r))
    {
        // The endpoint lists are parsed once here from the same description that getProgramDetails
        // later returns, so handles and reported details agree.
        auto details = kit::json::parse (programDescription);
        inputs = trel::EndpointDetailsList::fromJSON (details["inputs"], true);
        outputs = trel::EndpointDetailsList::fromJSON (details["outputs"], false);
    }

    static float outputSample (EndpointHandle h, uint32_t channel, uint32_t frame)
    {
        return stub_engine::outputSample (h, channel, frame);
    }

    class Performer final : public stub_engine::PerformerStub<Performer>
    {
    public:
        explicit Performer (const RecordingEngine& e) : engine (e) {}

        Result setInputFrames (EndpointHandle h, const void* frames, uint32_t n) override
        {
            auto* e = engine.find (h);
            // An unknown handle gives zero channels, so the call is still logged, with an empty
            // frame vector, and still returns ok.
            auto channels = e != nullptr ? trel::getNumFloatChannelsInStream (*e) : 0u;
            auto* f = static_cast<const float*> (frames);
            // Frames are interleaved, so n frames of c channels are n * c floats; for example, 4
            // stereo frames copy 8 floats.
            engine.recording->inputFrames.push_back ({ h, channels, std::vector<float> (f, f + n * channels) });
            return Result::ok;
        }

        Result setInputValue (EndpointHandle h, const void* data, uint32_t frames) override
        {
            record ("value", h, frames, data);
            return Result::ok;
        }

        Result addInputEvent (EndpointHandle h, uint32_t typeIndex, const void* data) override
        {
            record ("event", h, typeIndex, data);
            return Result::ok;
        }

        Result copyOutputFrames (EndpointHandle h, void* dest, uint32_t n) override
        {
            auto* e = engine.find (h);

            // Unlike the input methods, which log unknown handles, an unknown output handle
            // throws.
            if (e == nullptr)
                throw std::runtime_error ("unknown output handle");

            auto channels = trel::getNumFloatChannelsInStream (*e);
            // Only the first data type decides the sample width: float32 writes floats, and
            // anything else writes doubles into dest.
            bool isFloat = trel::isFloat32 (e->dataTypes.front());

            // dest is interleaved: frame f, channel c goes to index f * channels + c.
            for (uint32_t f = 0; f < n; ++f)
                for (uint32_t c = 0; c < channels; ++c)
                {
                    auto v = outputSample (h, c, f);

                    if (isFloat)
                        static_cast<float*> (dest)[f * channels + c] = v;
                    else
                        static_cast<double*> (dest)[f * channels + c] = v;
                }

            return Result::ok;
        }

    private:
        const RecordingEngine& engine;

        void record (const char* what, EndpointHandle h, uint32_t number, const void* data)
        {
            auto* e = engine.find (h);
            // Only the byte size of the endpoint's first data type is copied; an unknown handle or
            // an endpoint with no types logs no bytes.
            auto size = e != nullptr && ! e->dataTypes.empty() ? e->dataTypes.front().getValueDataSize() : 0;
            auto* bytes = static_cast<const uint8_t*> (data);
            engine.recording->posted.push_back ({ h, what, number, std::vector<uint8_t> (bytes, bytes + size) });
        }
    };

    // The program argument is ignored; the null return reports no load errors, and the endpoints
    // were fixed at construction.
    kit::com::String* load (trel::ProgramInterface*, void*, HandleExternalVariable, void*, HandleExternalFunction) override
    {
        loaded = true;
        return nullptr;
    }

    kit::com::String* getProgramDetails() override
    {
        // Before load, no details are reported, which is what an unloaded engine would do.
        return loaded ? kit::com::createRawString (programDescription) : nullptr;
    }

    EndpointHandle getEndpointHandle (const char* id) override
    {
        if (! loaded || id == nullptr)
            return 0;

        // Handles run from 1 to the total endpoint count, so a linear scan through find visits
        // each endpoint once; 0 means not loaded, a null id or no match.
        for (uint32_t h = 1; h <= inputs.size() + outputs.size(); ++h)
            if (find (h)->endpointID == id)
                return h;

        return 0;
    }

    kit::com::String* link (trel::CacheDatabaseInterface*) override   { linked = true; return nullptr; }
    trel::PerformerInterface* createPerformer() override             { return new Performer (*this); }

    // Inputs come first: with 2 inputs and 1 output, handle 3 maps to outputs[3 - 1 - 2], which is
    // outputs[0], while handles 0 and 4 give nullptr.
    const trel::EndpointDetails* find (EndpointHandle h) const
    {
        if (h >= 1 && h <= inputs.size())
            return &inputs[h - 1];

        if (h > inputs.size() && h <= inputs.size() + outputs.size())
            return &outputs[h - 1 - inputs.size()];

        return nullptr;
    }

    std::string programDescription;
    std::shared_ptr<Recording> recording;
    trel::EndpointDetailsList inputs, outputs;
};

// The endpoint order in the list sets the handles, inputs numbered before outputs as find expects.
inline trel::Engine makeRecordingEngine (const std::vector<EndpointSpec>& endpoints, std::shared_ptr<Recording> recording)
{
    return trel::Engine (kit::com::Ptr<trel::EngineInterface>::adopt (
                            new RecordingEngine (describeProgram (endpoints), std::move (recording))));
}

inline trel::Engine makeTapeEngine()
{
    return trel::GeneratedEngine<performer::Veltane>::create();
}

//==============================================================================
/// A view that keeps a copy of every message it is sent.
struct RecordingView : public trel::PatchView
{
    explicit RecordingView (trel::Patch& p) : trel::PatchView (p, trel::PatchManifest::View {}) {}
    // The view is deactivated in its own destructor, while messages is still alive.
    ~RecordingView() override   { deactivate(); }

    void sendMessage (const kit::value::ValueView& message) override   { messages.emplace_back (message); }

    /// The "message" parts of the messages of one type, in order.
    std::vector<kit::value::Value> messagesOfType (std::string_view type) const
    {
        // Messages whose "type" is missing or not a string are skipped; only the "message" member
        // of a match is copied, in arrival order.
        std::vector<kit::value::Value> result;

        for (auto& m : messages)
            if (m["type"].isString() && m["type"].getString() == type)
                result.emplace_back (m["message"]);

        return result;
    }

    std::vector<kit::value::Value> messages;
};

//==============================================================================
inline trel::Patch::PlaybackParams stereoPlayback (double rate = 44100, uint32_t block = 512)
{
    // One input and one output channel count of 2 each, with the given rate and block size.
    return { rate, block, 2, 2 };
}

/// A renderer built synchronously from an engine (not installed).
inline std::shared_ptr<trel::Patch::PatchRenderer> buildRenderer (trel::Patch& patch, trel::Engine engine,
                                                                   trel::Patch::PlaybackParams params = stereoPlayback(),
                                                                   bool shouldLink = true)
{
    auto renderer = std::make_shared<trel::Patch::PatchRenderer> (patch);
    trel::Patch::LoadParams load;
    // The manifest is built empty, without source compilation, so the given engine is used as it
    // is.
    load.manifest.compileFromSource = false;
    // The diagnostics callback hands back its third string unchanged, and the last callback does
    // nothing, so a build reports nothing of its own to the test.
    renderer->build (engine, load, params, true, shouldLink, {},
                     [] (trel::DiagnosticMessageList&, const std::string&, const std::string& s) { return s; },
                     [] {});
    return renderer;
}

/// Builds and installs a renderer (the patch takes the playback parameters first),
/// which also prepares the client event queue.
inline std::shared_ptr<trel::Patch::PatchRenderer> installRenderer (trel::Patch& patch, trel::Engine engine,
                                                                     trel::Patch::PlaybackParams params = stereoPlayback())
{
    // Setting the patch's params before building keeps them equal to those the renderer is built
    // with.
    patch.playbackParams = params;
    auto renderer = buildRenderer (patch, std::move (engine), params);
    patch.setNewRenderer (renderer);
    return renderer;
}

/// Runs the message loop until no record is left in the patch's client event queue.
inline bool drainClientEvents (trel::Patch& patch)
{
    // Dispatch is triggered first so the loop has queued records to drain; the result is
    // pumpUntil's, so a caller can assert that the queue emptied.
    patch.getClientEventQueue().triggerDispatch();
    return kit::messageloop::pumpUntil ([&] { return patch.getClientEventQueue().getRecords().isEmpty(); });
}

} // namespace endpoint_test
