#pragma once

// What views watch on a running program: the audio of stream endpoints (as
// level meters or as whole blocks of samples) and the values of event
// endpoints.
//
// Every stream endpoint a renderer connects gets one data listener, which the
// performer's copy functions call on the audio thread with each block of that
// stream's frames. The listener feeds its level monitors (one per view
// subscription), which write audioLevels / audioBlock records into the patch's
// client event queue. Event endpoints only keep a list of event monitors; the
// routing code sends each event to the views listed there.
//
// Threads: the monitor lists change only on the message thread, under the
// renderer's processLock, which the audio callback holds while it processes.
// Everything that may allocate (making a monitor, growing a list, freeing
// removed monitors) happens outside that lock; the locked section only moves
// pointers, so the audio thread never waits behind an allocation.
//
// These classes are named inside Patch::PatchRenderer as EndpointListeners,
// DataListener and AudioLevelMonitor (and EndpointListeners::EventMonitor).
// Patch::CustomAudioSource, which a data listener may hold, is defined in
// patch/patch_renderer.h.

#include "engine/audio_midi_performer.h"
#include "engine/endpoint_details.h"
#include "kit/audio_block.h"
#include "patch/patch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel
{

//==============================================================================
/// An event endpoint whose single data type is an object with "Message" in its
/// class name and exactly one member, of type int32 (a packed short MIDI message).
bool isMIDIEventEndpoint (const EndpointDetails&);

//==============================================================================
/// One view's subscription to a stream endpoint.
struct RendererAudioLevelMonitor
{
    static constexpr uint32_t defaultGranularity = 500;
    static constexpr uint32_t minGranularity = 64;
    static constexpr uint32_t maxGranularity = 8192;

    /// The granularity a request gets: itself from 64 to 8192, else 500.
    static uint32_t chooseGranularity (uint32_t requested) noexcept;

    /// The most frames an audioBlock record of this many channels and this
    /// reply type may carry and still be sure to fit into an emptied client
    /// event queue (half its ring, wherever its positions stand). 0 when not
    /// even one frame fits, or the channel count cannot be carried.
    static uint32_t getMaxFullDataFrames (uint32_t numChannels, size_t replyTypeLength) noexcept;

    /// Makes a monitor (allocates its buffer). For full data the granularity is
    /// cut to getMaxFullDataFrames. Returns null for a subscription whose
    /// records could never be delivered.
    static std::unique_ptr<RendererAudioLevelMonitor> create (PatchView&, EndpointID, std::string replyType,
                                                              uint32_t requestedGranularity, bool fullAudioData,
                                                              uint32_t numChannels);

    RendererAudioLevelMonitor (PatchView&, EndpointID, std::string replyType, bool fullAudioData,
                               uint32_t granularity, uint32_t numChannels);

    /// Audio thread: gathers a block's frames and writes a record at the end of
    /// every granularity period. Allocates nothing.
    void process (Patch::ClientEventQueue&, const kit::buffer::InterleavedView<const float>&) noexcept;
    void process (Patch::ClientEventQueue&, const kit::buffer::InterleavedView<const double>&) noexcept;

    PatchView* view = nullptr;
    EndpointID endpointID;
    std::string replyType;
    bool fullAudioData = false;
    uint32_t granularity = defaultGranularity;
    /// channels = the endpoint's audio channels; frames = granularity for full
    /// data, 2 for levels (frame 0: running minimum, frame 1: running maximum).
    kit::buffer::ChannelArrayBuffer<float> buffer;
    uint32_t framesCollected = 0;
    /// The view's number when it subscribed (the audio thread never reads the view).
    uint16_t viewNumber = 0;

private:
    template <typename Sample>
    void processFrames (Patch::ClientEventQueue&, const kit::buffer::InterleavedView<const Sample>&) noexcept;
};

//==============================================================================
/// One view's subscription to an event endpoint.
struct RendererEventMonitor
{
    PatchView* view = nullptr;
    EndpointID endpointID;
    std::string replyType;
    bool isMIDI = false;
};

//==============================================================================
/// The listener the performer's copy functions call with each block of one
/// stream endpoint's frames (audio thread).
class RendererDataListener : public AudioMIDIPerformer::AudioDataListener
{
public:
    RendererDataListener (Patch::ClientEventQueue&, std::shared_ptr<Patch::CustomAudioSource>);
    ~RendererDataListener() override;

    void process (const kit::buffer::InterleavedView<float>&) override;
    void process (const kit::buffer::InterleavedView<double>&) override;

    Patch::ClientEventQueue& queue;
    std::shared_ptr<Patch::CustomAudioSource> customSource;
    std::vector<std::unique_ptr<RendererAudioLevelMonitor>> levelMonitors;
};

//==============================================================================
/// A renderer's data listeners (per stream endpoint) and the views' event monitors.
struct RendererEndpointListeners
{
    using EventMonitor = RendererEventMonitor;

    std::unordered_map<EndpointID, std::shared_ptr<RendererDataListener>> dataListeners;
    std::vector<std::unique_ptr<EventMonitor>> eventMonitors;

    /// Message thread. A subscription of a view to an endpoint: a level monitor
    /// when the endpoint has a data listener, an event monitor for an event
    /// endpoint, nothing otherwise (also when endpoint is null).
    void startEndpointData (const EndpointDetails* endpoint, PatchView&, std::string replyType,
                            uint32_t granularity, bool fullAudioData, std::mutex& processLock);

    /// Message thread. Removes every level and event monitor of the endpoint
    /// whose view and reply type match.
    void stopEndpointData (const PatchView&, std::string_view endpointID, std::string_view replyType,
                           std::mutex& processLock);

    /// Message thread. Removes every monitor of the view.
    void removeView (const PatchView&, std::mutex& processLock);

    /// Message thread. Appends under the lock without allocating inside it.
    static void addLevelMonitor (RendererDataListener&, std::unique_ptr<RendererAudioLevelMonitor>, std::mutex& processLock);
    void addEventMonitor (std::unique_ptr<EventMonitor>, std::mutex& processLock);
};

} // namespace trel
