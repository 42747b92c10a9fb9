#pragma once

// Patch::PatchRenderer: one built, playable instance of a patch. A renderer is
// never turned into another one: every load makes a fresh renderer, fills it
// with build() on the thread that runs the build, and hands it to
// Patch::setNewRenderer, which replaces the installed one whole.
//
// Member functions live in several files, by topic:
//   patch_renderer.cpp       constructor, destructor, build, loadProgram,
//                            startOutputEventThread
//   renderer_endpoints.cpp   scanEndpointList, connectPerformerEndpoints
//   endpoint_listeners.cpp   createAudioDataListener (and the listener types)
//   event_routing.cpp        sendEventOrValueToPatch, resetToInitialState,
//                            sendOutputEventMessages, startInfiniteLoopCheck
//
// The listener types are defined at namespace level in
// patch/endpoint_listeners.h and named here by the aliases below:
//   RendererEndpointListeners (with EventMonitor nested inside),
//   RendererDataListener, RendererAudioLevelMonitor.

#include "engine/audio_midi_performer.h"
#include "engine/diagnostics.h"
#include "engine/endpoint_details.h"
#include "engine/engine.h"
#include "engine/timeline.h"
#include "kit/message_loop.h"
#include "kit/threading.h"
#include "kit/value.h"
#include "patch/endpoint_listeners.h"
#include "patch/patch.h"
#include "patch/patch_manifest.h"
#include "patch/patch_parameter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel
{

//==============================================================================
/// A host-supplied source for a stream endpoint. Nothing in this program makes one.
class Patch::CustomAudioSource
{
public:
    virtual ~CustomAudioSource() = default;

    virtual void prepare (double sampleRate) = 0;
    virtual void process (const kit::buffer::InterleavedView<float>&) = 0;
    virtual void process (const kit::buffer::InterleavedView<double>&) = 0;
};

//==============================================================================
class Patch::PatchRenderer : public std::enable_shared_from_this<Patch::PatchRenderer>
{
public:
    using EndpointListeners = RendererEndpointListeners;
    using DataListener      = RendererDataListener;
    using AudioLevelMonitor = RendererAudioLevelMonitor;

    /// Given the diagnostics, a file's full path and its contents, returns the text to compile.
    using SourceTransformFunction = std::function<std::string (DiagnosticMessageList&, const std::string& fullPath,
                                                               const std::string& contents)>;
    using CancelCheckFunction = std::function<void()>;

    /// The callback held by outputEventRelay: frame, endpoint ID, value.
    using OutputEventRelay = kit::threading::ThreadSafeFunctor<void (uint64_t, std::string_view,
                                                                     const kit::value::ValueView&)>;

    /// An empty renderer: every field empty, zero or false, a default manifest, the
    /// relay bound to the patch, no thread or timer running. Make it with std::make_shared.
    explicit PatchRenderer (Patch&);

    /// Drops the worker, stops the stall watchdog and empties the relay (so relays
    /// already posted do nothing) before the fields go in reverse order.
    ~PatchRenderer();

    PatchRenderer (const PatchRenderer&) = delete;
    PatchRenderer& operator= (const PatchRenderer&) = delete;

    //==============================================================================
    /// Fills the renderer; called once, by Build::build, on the thread that runs the
    /// build. Problems are recorded in `diagnostics` (a JSON parse error or a runtime
    /// error from any step ends the build with one error). Only exceptions from
    /// cancelCheck and failures of the runtime itself (an empty cancelCheck or
    /// sourceTransform) leave it.
    void build (Engine& engine,
                LoadParams& loadParams,
                PlaybackParams playbackParams,
                bool resolveExternals,
                bool shouldLink,
                const kit::com::Ptr<CacheDatabaseInterface>& cacheDatabase,
                const SourceTransformFunction& sourceTransform,
                const CancelCheckFunction& cancelCheck);

    /// The first half of build: sources, build settings, load, program details and
    /// endpoint lists. False when the build must end.
    bool loadProgram (Engine& engine, PlaybackParams playbackParams, bool resolveExternals,
                      const SourceTransformFunction& sourceTransform, const CancelCheckFunction& cancelCheck);

    /// Starts outputEventThread (run only when triggered) with sendOutputEventMessages.
    void startOutputEventThread();

    //==============================================================================
    // Endpoint scan and performer connection (renderer_endpoints.cpp).
    void scanEndpointList (const Engine&);
    void connectPerformerEndpoints (const PlaybackParams&, AudioMIDIPerformer::Builder&);

    // Endpoint data listeners (endpoint_listeners.cpp).
    std::shared_ptr<DataListener> createAudioDataListener (const EndpointID&);

    // Event and value routing and output events (event_routing.cpp).
    bool sendEventOrValueToPatch (ClientEventQueue&, const EndpointID&, const kit::value::ValueView&,
                                  int32_t rampFrames, uint32_t timeoutMs);
    void resetToInitialState();
    void sendOutputEventMessages();
    void startInfiniteLoopCheck (std::function<void()> onStall);

    //==============================================================================
    // Fields, in declaration order (the destructor relies on it).
    Patch& patch;
    PatchManifest manifest;
    DiagnosticMessageList diagnostics;
    std::string buildLog;
    PlaybackParams playbackParams;
    kit::value::Value programDetails;
    std::vector<std::shared_ptr<PatchParameter>> parameterList;
    EndpointDetailsList inputEndpoints, outputEndpoints;
    double sampleRate = 0;
    double latency = 0;
    uint32_t totalInputChannels = 0, totalOutputChannels = 0;
    bool hasMIDIInput = false, hasMIDIOutput = false, hasTimelineEndpoints = false;
    std::unique_ptr<PatchWorker> patchWorker;
    EndpointListeners endpointListeners;
    std::unique_ptr<AudioMIDIPerformer> performer;
    std::unordered_map<EndpointID, std::shared_ptr<PatchParameter>> parametersByID;
    OutputEventRelay outputEventRelay;
    kit::threading::TaskThread outputEventThread;
    kit::messageloop::Timer stallCheckTimer;
    TimelineEventGenerator timelineEvents;
    std::string timeSignatureEndpointID, tempoEndpointID, transportStateEndpointID, positionEndpointID;
    std::mutex processLock;

    /// The patch's custom audio sources as they were when the build was made on the
    /// message thread. A build thread must not read Patch::customAudioSources, which
    /// the message thread may change meanwhile: createAudioDataListener reads this copy.
    std::unordered_map<EndpointID, std::shared_ptr<CustomAudioSource>> customAudioSources;
};

} // namespace trel
