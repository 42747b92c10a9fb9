#pragma once

// trel::Patch: the host-facing object of the patch runtime. One per effect
// instance; it owns the installed renderer and everything that outlives one
// renderer (callbacks, last load, playback parameters, views, stored state, the
// client event queue and the build thread).
//
// The nested classes are declared here and defined in their own headers:
//   Patch::PatchRenderer        patch/patch_renderer.h
//   Patch::ClientEventQueue     patch/client_event_queue.h
//   Patch::Build, BuildThread   patch/build_thread.h
//   Patch::CustomAudioSource    patch/patch_renderer.h
//   Patch::WorkerContext, PatchWorker, SourceTransformer   patch/patch_worker.h
// Member functions are implemented by topic: lifecycle in patch.cpp, views and
// the client protocol in patch_views.cpp, stored state in stored_state.cpp,
// endpoint data in endpoint_listeners.cpp.

#include "engine/diagnostics.h"
#include "engine/engine.h"
#include "kit/audio_block.h"
#include "kit/com.h"
#include "kit/text.h"
#include "kit/value.h"
#include "patch/patch_manifest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trel
{

using EndpointID = std::string;

class PatchView;
class PatchParameter;
class PatchFileChangeChecker;

struct PatchFileChangeType
{
    bool sourcesModified = false;
    bool viewFilesModified = false;
    bool manifestModified = false;
};

class Patch
{
public:
    class PatchRenderer;
    class ClientEventQueue;
    class Build;
    class BuildThread;
    class CustomAudioSource;
    class WorkerContext;
    class PatchWorker;
    class SourceTransformer;
    class HostBlock;

    struct PlaybackParams
    {
        double sampleRate = 0;
        uint32_t blockSize = 0;
        uint32_t numInputChannels = 0;
        uint32_t numOutputChannels = 0;

        bool operator== (const PlaybackParams&) const = default;
    };

    struct LoadParams
    {
        PatchManifest manifest;
        std::unordered_map<EndpointID, float> parameterValues;
    };

    struct Status
    {
        std::string statusText;
        DiagnosticMessageList messages;
    };

    /// What a host saves of the patch, taken in one piece.
    struct SavedState
    {
        /// The stored key/value state, in the store's iteration order.
        std::vector<std::pair<std::string, kit::value::Value>> storedValues;
        /// The current renderer's parameters in its order, with their last values.
        std::vector<std::pair<EndpointID, float>> parameterValues;
        /// Whether every view of the current manifest (the renderer's, else the
        /// last load's) may be resized; true when it has none.
        bool allViewsResizable = true;
    };

    Patch();
    ~Patch();

    Patch (const Patch&) = delete;
    Patch& operator= (const Patch&) = delete;

    //==============================================================================
    // Lifecycle and status (patch.cpp)
    bool loadPatch (const LoadParams&, bool synchronous);
    void rebuild (bool synchronous);
    void unload();
    bool loadPatchFromFile (const std::string& manifestPath, bool synchronous);
    std::string getManifestFile() const;
    void setStatus (std::string text);
    void setErrorStatus (const std::string& message, const std::string& file,
                         kit::text::LineAndColumn position, bool unused);
    void setNewRenderer (std::shared_ptr<PatchRenderer>);
    bool canPlay() const;

    //==============================================================================
    // Views and the client protocol (patch_views.cpp)
    void handleClientMessage (PatchView&, const kit::value::ValueView& message);
    void removeActiveView (PatchView&);
    void broadcastMessageToViews (std::string_view type, const kit::value::ValueView& message) const;
    void sendMessageToView (PatchView&, std::string_view type, const kit::value::ValueView& message) const;
    void sendPatchStatusChangeToViews() const;
    void sendParameterChangeToViews (const EndpointID&, float value) const;
    void sendCurrentParameterValueToViews (const EndpointID&) const;
    // Drops the view's endpoint monitors from the installed renderer (endpoint_listeners.cpp).
    void removeViewFromRenderer (PatchView&);

    //==============================================================================
    // Stored state (stored_state.cpp)
    void setStoredStateValue (const std::string& key, const kit::value::ValueView& value);
    void sendStoredStateValueToViews (const std::string& key) const;
    kit::value::Value getFullStoredState() const;

    /// Any thread: a copy of what a host saves, consistent with itself even while
    /// the message thread installs a renderer or changes the stored state.
    SavedState getSavedState() const;
    void setFullStoredState (const kit::value::ValueView& state);
    void clearAllStoredStateValues();

    //==============================================================================
    // The audio block (host_block.cpp)

    /// Audio thread, under the host's callback lock, which every install takes
    /// before it changes the renderer. Plays one host block in place with its
    /// MIDI (patch/host_block.h). Returns false, having touched nothing, when the
    /// patch cannot play or the block has fewer channels than the renderer was
    /// built for, and when the block failed; the caller then outputs silence.
    /// Allocates nothing unless a block brings more MIDI than ever before.
    bool playHostBlock (HostBlock&) noexcept;

    //==============================================================================
    // Output events (event_routing.cpp): what a renderer's outputEventRelay runs
    // on the message thread for each event its performer produced: the
    // onOutputEvent callback, then the views that listen to that endpoint on
    // the current renderer.
    void relayOutputEvent (uint64_t frame, std::string_view endpointID, const kit::value::ValueView& value);

    //==============================================================================
    // Endpoint data for views (endpoint_listeners.cpp)
    void startEndpointData (PatchView&, const EndpointID&, std::string replyType,
                            uint32_t granularity, bool fullAudioData);
    void stopEndpointData (PatchView&, const EndpointID&, const std::string& replyType);

    //==============================================================================
    // File watching (patch_file_change_checker.cpp): replaces the change
    // checker with one over the last load's manifest, when watchFiles is set
    // and that manifest is compiled from files that have modification times.
    void startCheckingForChanges();

    //==============================================================================
    // Callbacks into the host layer, set before the first load.
    std::function<Engine()> engineFactory;
    std::function<void (uint64_t frame, std::string_view endpointID, const kit::value::ValueView&)> onOutputEvent;
    std::function<void()> onPlaybackStop;
    std::function<void()> onPlaybackStart;
    std::function<void()> onRendererChanged;
    std::function<void (const Status&)> onStatus;
    kit::com::Ptr<CacheDatabaseInterface> cacheDatabase;
    std::function<std::unique_ptr<WorkerContext> (const std::string& workerType)> workerContextFactory;
    std::function<void (PatchFileChangeType)> onFilesChanged;
    std::function<void()> onValueNotDelivered;
    std::function<void()> onStall;
    /// After every real change of the stored key/value state (message thread).
    std::function<void()> onStoredStateChanged;

    //==============================================================================
    // Host settings, written by the host layer on the message thread.
    bool watchFiles = false;
    std::string hostDescription;
    /// What the next build is made for; all zero until the host layer sets it.
    PlaybackParams playbackParams;

    //==============================================================================
    // What the host layer reads.

    /// The installed renderer, or null. Any thread but the audio thread (which
    /// plays through playHostBlock): the reference is taken under the patch's lock.
    std::shared_ptr<PatchRenderer> getRenderer() const;

    /// The parameters of the last load. Message thread.
    const LoadParams& getLastLoad() const noexcept                  { return lastLoad; }

    /// The manifest that views and scripts see: the installed renderer's, or
    /// the last load's when there is no renderer. Message thread, which is the
    /// one that keeps the renderer alive meanwhile.
    const PatchManifest& getCurrentManifest() const noexcept;

    /// The queue from any thread to the views; lives as long as the patch.
    ClientEventQueue& getClientEventQueue() const noexcept          { return *clientEventQueue; }

    /// The incoming MIDI of one audio block (audio thread only), empty between
    /// blocks; reserved for 1024 bytes and 256 messages, grown only by a block
    /// that brings more.
    struct BlockScratch
    {
        BlockScratch();
        void clear() noexcept;

        std::vector<uint8_t> midiBytes;
        std::vector<uint32_t> midiMessages;         // offset << 2 | length, into midiBytes
        std::vector<int> midiFrames;
        std::vector<kit::midi::Message> midiViews;  // made once every byte is in place
    };

private:
    friend class PatchView;
    // The tests' way to the runtime's own fields; defined only below tests/.
    friend struct PatchTestAccess;

    // Views and their numbers (message thread only).
    std::vector<PatchView*> viewList;
    std::atomic<uint16_t> nextViewNumber { 0 };

    // Stored state: the last load and the stored key/value state (changed on the
    // message thread under savedStateLock, which host saves take).
    LoadParams lastLoad;
    std::unordered_map<std::string, kit::value::Value> storedValues;

    // The installed renderer (changed under savedStateLock, after onPlaybackStop)
    // and what builds and watches it.
    std::shared_ptr<PatchRenderer> renderer;
    std::unordered_map<EndpointID, std::shared_ptr<CustomAudioSource>> customAudioSources;
    std::unique_ptr<PatchFileChangeChecker> fileChangeChecker;
    std::unique_ptr<BuildThread> buildThread;

    // Counts the changes of the renderer reference that installs and unloads
    // start (message thread only). An install whose callbacks start another
    // install or an unload sees the count move and stops there: the nested
    // change has already finished with processing suspended or resumed for its
    // own renderer, so the outer one must not touch the renderer again.
    uint64_t rendererChanges = 0;

    // Audio: the queue to the views and the block's MIDI scratch.
    std::unique_ptr<ClientEventQueue> clientEventQueue;
    BlockScratch blockScratch;

    // The thread that made the patch, which is the message thread: installs,
    // loads, unloads, the view list and the view requests belong to it.
    const std::thread::id messageThread = std::this_thread::get_id();
    bool isMessageThread() const   { return std::this_thread::get_id() == messageThread; }

    // Held by the message thread while it changes what getSavedState reads (the
    // renderer reference, the stored values, the last load) and by getSavedState.
    mutable std::mutex savedStateLock;

    // Takes the renderer out under the lock and destroys it outside.
    void releaseRenderer();
};

//==============================================================================
// The base of every client of a patch (editor page, script worker).
class PatchView
{
public:
    PatchView (Patch&, const PatchManifest::View&);
    virtual ~PatchView();

    virtual void sendMessage (const kit::value::ValueView&) = 0;

    void setActive (bool);
    /// Size and resizable flag from a view entry; a width or height outside
    /// 50..10000 becomes 600 or 400.
    void setSizeFrom (const PatchManifest::View&);
    // A derived view calls this first thing in its own destructor, so that no
    // message reaches it while it is half destroyed.
    void deactivate();

    uint32_t width = 600, height = 400;
    bool resizable = true;
    Patch& patch;
    uint16_t viewNumber = 0;
};

} // namespace trel
