/*
 * Keeps the views' subscriptions to a renderer's endpoints and turns watched audio into client
 * event queue records. Patch's entry points find the current renderer and the endpoint, then hand
 * off to RendererEndpointListeners, which builds a level monitor for a stream endpoint that has a
 * data listener, or an event monitor for an event endpoint. On the audio thread each data listener
 * passes every block to its monitors, which gather running minima and maxima or whole sample
 * blocks and post a record at the end of each granularity period. Monitor lists change under
 * processLock, with all allocation and freeing done outside it, and subscriptions are sized so
 * their records fit in half the queue's ring.
 */
#include "patch/endpoint_listeners.h"

#include "patch/client_event_queue.h"
#include "patch/patch_renderer.h"

#include <algorithm>

namespace trel
{

namespace
{

/// Appends to a list that the audio thread reads under `lock`. The lock is held
/// only while pointers move: when the list has no spare capacity, the larger
/// storage is allocated before locking and the old one freed after unlocking.
template <typename T>
void appendUnderLock (std::vector<std::unique_ptr<T>>& list, std::unique_ptr<T> item, std::mutex& lock)
{
    // Only the message thread changes the list, so it may look at it unlocked.
    if (list.size() < list.capacity())
    {
        // The capacity check above means push_back only stores a pointer here, so the audio thread
        // waits for no allocation.
        std::lock_guard<std::mutex> guard (lock);
        list.push_back (std::move (item));   // within capacity: no allocation
        return;
    }

    std::vector<std::unique_ptr<T>> replacement;
    // Grows the storage before locking, to twice the size plus two (0 becomes 2, 3 becomes 8), so
    // that at least one more append fits without reallocating.
    replacement.reserve (list.size() * 2 + 2);

    {
        std::lock_guard<std::mutex> guard (lock);

        // Moving unique_ptrs into reserved storage allocates nothing, so the locked section only
        // moves pointers.
        for (auto& existing : list)
            replacement.push_back (std::move (existing));

        replacement.push_back (std::move (item));
        // After the swap, `list` owns the new storage and `replacement` owns the old buffer of
        // null pointers, which is freed when it goes out of scope after the guard.
        list.swap (replacement);
    }

    // `replacement` now holds the old storage (all moved-from); it goes here, unlocked.
}

/// Removes the items that match from a list that the audio thread reads under
/// `lock`; the removed items are destroyed after the lock is released.
template <typename T, typename Predicate>
void removeUnderLock (std::vector<std::unique_ptr<T>>& list, Predicate&& matches, std::mutex& lock)
{
    // Counted before locking so `removed` can reserve the exact size outside the lock; the
    // predicate runs again under the lock, so it must give the same answer both times.
    auto numMatching = static_cast<size_t> (std::count_if (list.begin(), list.end(),
                                                           [&] (const auto& item) { return matches (*item); }));
    if (numMatching == 0)
        return;

    std::vector<std::unique_ptr<T>> removed;
    removed.reserve (numMatching);

    {
        std::lock_guard<std::mutex> guard (lock);
        size_t kept = 0;

        // Compacts the list in place and keeps the order of the kept items; each match moves into
        // `removed`, which destroys the monitors only after the guard is released.
        for (auto& item : list)
        {
            if (matches (*item))
                removed.push_back (std::move (item));
            else
                list[kept++] = std::move (item);
        }

        // Only null pointers from the moves remain past `kept`, so erasing them frees nothing
        // inside the lock.
        list.erase (list.begin() + static_cast<std::ptrdiff_t> (kept), list.end());
    }
}

// 32768 bytes: the largest record that create() allows, since the header promises it will fit an
// emptied ring wherever its positions stand.
constexpr uint32_t halfQueue = Patch::ClientEventQueue::capacity / 2;

// Record sizes, each with the ring's 4-byte length word.
constexpr uint64_t audioLevelsRecordSize (uint64_t channels, uint64_t replyTypeLength)
{
    // Length word 4, then kind 1 + view 2 + channel count 2 = 5, then one f32 min and one f32 max
    // per channel, then the reply type; 2 channels with a 10-byte reply type gives 4+5+16+10 = 35.
    return 4 + 5 + 8 * channels + replyTypeLength;
}

constexpr uint64_t audioBlockHeaderSize (uint64_t replyTypeLength)
{
    // Length word 4, then kind 1 + view 2 + channel count 1 + frame count 2 = 6, then the reply
    // type; the samples come on top of this.
    return 4 + 6 + replyTypeLength;
}

} // namespace

//==============================================================================
bool isMIDIEventEndpoint (const EndpointDetails& endpoint)
{
    if (! endpoint.isEvent() || endpoint.dataTypes.size() != 1)
        return false;

    auto& type = endpoint.dataTypes.front();

    // Checks the shape of the data type only: a one-member int32 object with "Message" anywhere in
    // its class name.
    return type.isObject()
            && type.getObjectClassName().find ("Message") != std::string_view::npos
            && type.getNumMembers() == 1
            && type.getObjectMember (0).type.isInt32();
}

//==============================================================================
uint32_t RendererAudioLevelMonitor::chooseGranularity (uint32_t requested) noexcept
{
    // An out-of-range request falls back to the default rather than to the nearest limit: 32 gives
    // 500, and 1024 stays 1024.
    return (requested >= minGranularity && requested <= maxGranularity) ? requested : defaultGranularity;
}

uint32_t RendererAudioLevelMonitor::getMaxFullDataFrames (uint32_t numChannels, size_t replyTypeLength) noexcept
{
    // The audioBlock record stores its channel count in one byte.
    if (numChannels > Patch::ClientEventQueue::maxBlockChannels)
        return 0;

    const auto header = audioBlockHeaderSize (replyTypeLength);

    if (header > halfQueue)
        return 0;

    // With no channels a record is its header alone, so any frame count fits and the largest
    // granularity is allowed.
    if (numChannels == 0)
        return maxGranularity;

    // Each frame costs 4 bytes per channel; for 2 channels and a 10-byte reply type the header is
    // 20, and (32768 - 20) / 8 gives 4093 frames, capped by the 16-bit frame field.
    const auto frames = (halfQueue - header) / (4ull * numChannels);
    return static_cast<uint32_t> (std::min<uint64_t> (frames, Patch::ClientEventQueue::maxBlockFrames));
}

std::unique_ptr<RendererAudioLevelMonitor> RendererAudioLevelMonitor::create (PatchView& view, EndpointID endpointID,
                                                                              std::string replyType,
                                                                              uint32_t requestedGranularity,
                                                                              bool fullAudioData, uint32_t numChannels)
{
    auto granularity = chooseGranularity (requestedGranularity);

    // A record that can never fit into the client event queue would be dropped
    // every time: cut full-data blocks to what fits, and refuse what cannot fit at all.
    if (fullAudioData)
    {
        auto maxFrames = getMaxFullDataFrames (numChannels, replyType.size());

        if (maxFrames == 0)
            return {};

        // A larger request is cut down: 8192 frames for 2 channels and a 10-byte reply type
        // becomes 4093.
        granularity = std::min (granularity, maxFrames);
    }
    else if (numChannels > Patch::ClientEventQueue::maxLevelChannels
              || audioLevelsRecordSize (numChannels, replyType.size()) > halfQueue)
    {
        // Level records have a 16-bit channel field and a size that grows with the channel count,
        // so such a subscription is refused.
        return {};
    }

    return std::make_unique<RendererAudioLevelMonitor> (view, std::move (endpointID), std::move (replyType),
                                                        fullAudioData, granularity, numChannels);
}

RendererAudioLevelMonitor::RendererAudioLevelMonitor (PatchView& v, EndpointID id, std::string reply, bool full,
                                                      uint32_t framesPerRecord, uint32_t numChannels)
    : view (&v), endpointID (std::move (id)), replyType (std::move (reply)), fullAudioData (full),
      // A period of 0 frames would never complete a full-data block.
      granularity (std::max (1u, framesPerRecord)),
      buffer (numChannels, full ? granularity : 2),
      viewNumber (v.viewNumber)
{
}

template <typename Sample>
void RendererAudioLevelMonitor::processFrames (Patch::ClientEventQueue& queue,
                                               const kit::buffer::InterleavedView<const Sample>& frames) noexcept
{
    const auto numFrames = frames.numFrames;
    // Channels beyond the monitor's buffer are ignored; a block with fewer channels leaves the
    // other buffer channels holding their earlier contents.
    const auto numChannels = std::min (frames.numChannels, buffer.getNumChannels());

    if (! fullAudioData)
    {
        for (uint32_t f = 0; f < numFrames; ++f)
        {
            for (uint32_t c = 0; c < numChannels; ++c)
            {
                const auto s = static_cast<float> (frames.getSample (c, f));
                auto& minimum = buffer.getSample (c, 0);
                auto& maximum = buffer.getSample (c, 1);

                // The first frame of each period resets the running values, so one period's
                // extremes never mix with the previous period's.
                if (framesCollected == 0)
                {
                    minimum = s;
                    maximum = s;
                }
                else
                {
                    minimum = std::min (minimum, s);
                    maximum = std::max (maximum, s);
                }
            }

            // framesCollected carries over between blocks: with granularity 500 and 128-frame
            // blocks, the fourth block posts after its 116th frame and its last 12 frames start
            // the next period.
            if (++framesCollected >= granularity)
            {
                framesCollected = 0;
                // The post's result is ignored: a dropped record is lost, and collection goes on
                // with the next period.
                queue.postAudioLevels (viewNumber, replyType, buffer.getView());
            }
        }

        return;
    }

    // Full data: frames left over when a block completes start the next block.
    for (uint32_t start = 0; start < numFrames;)
    {
        // Copies no more than the space left in the period: with granularity 300, 250 collected
        // and a 128-frame block, 50 frames finish this record and 78 start the next.
        const auto count = std::min (numFrames - start, granularity - framesCollected);

        for (uint32_t c = 0; c < numChannels; ++c)
        {
            auto* dest = buffer.getChannel (c) + framesCollected;

            for (uint32_t i = 0; i < count; ++i)
                dest[i] = static_cast<float> (frames.getSample (c, start + i));
        }

        framesCollected += count;
        start += count;

        if (framesCollected >= granularity)
        {
            framesCollected = 0;
            queue.postAudioBlock (viewNumber, replyType, buffer.getView());
        }
    }
}

void RendererAudioLevelMonitor::process (Patch::ClientEventQueue& queue,
                                         const kit::buffer::InterleavedView<const float>& frames) noexcept
{
    processFrames (queue, frames);
}

void RendererAudioLevelMonitor::process (Patch::ClientEventQueue& queue,
                                         const kit::buffer::InterleavedView<const double>& frames) noexcept
{
    processFrames (queue, frames);
}

//==============================================================================
RendererDataListener::RendererDataListener (Patch::ClientEventQueue& q, std::shared_ptr<Patch::CustomAudioSource> source)
    : queue (q), customSource (std::move (source))
{
}

RendererDataListener::~RendererDataListener() = default;

void RendererDataListener::process (const kit::buffer::InterleavedView<float>& frames)
{
    // The custom source gets the writable frames before the level monitors read the same memory.
    if (customSource != nullptr)
        customSource->process (frames);

    // A read-only view over the same samples; nothing is copied.
    const kit::buffer::InterleavedView<const float> view { frames.data, frames.stride, frames.numChannels, frames.numFrames };

    for (auto& monitor : levelMonitors)
        monitor->process (queue, view);
}

void RendererDataListener::process (const kit::buffer::InterleavedView<double>& frames)
{
    if (customSource != nullptr)
        customSource->process (frames);

    const kit::buffer::InterleavedView<const double> view { frames.data, frames.stride, frames.numChannels, frames.numFrames };

    for (auto& monitor : levelMonitors)
        monitor->process (queue, view);
}

//==============================================================================
void RendererEndpointListeners::startEndpointData (const EndpointDetails* endpoint, PatchView& view,
                                                   std::string replyType, uint32_t granularity,
                                                   bool fullAudioData, std::mutex& processLock)
{
    if (endpoint == nullptr)
        return;

    // A stream endpoint with a listener never gets an event monitor; a null result from create
    // drops the subscription without notice.
    if (auto listener = dataListeners.find (endpoint->endpointID); listener != dataListeners.end() && listener->second)
    {
        if (auto monitor = RendererAudioLevelMonitor::create (view, endpoint->endpointID, std::move (replyType), granularity,
                                                              fullAudioData, endpoint->getNumAudioChannels()))
            addLevelMonitor (*listener->second, std::move (monitor), processLock);

        return;
    }

    if (endpoint->isEvent())
    {
        auto monitor = std::make_unique<EventMonitor>();
        monitor->view = &view;
        monitor->endpointID = endpoint->endpointID;
        monitor->replyType = std::move (replyType);
        // The MIDI check runs once, at subscription, so the routing code does not have to inspect
        // the endpoint type for each event.
        monitor->isMIDI = isMIDIEventEndpoint (*endpoint);
        addEventMonitor (std::move (monitor), processLock);
    }
}

void RendererEndpointListeners::stopEndpointData (const PatchView& view, std::string_view endpointID,
                                                  std::string_view replyType, std::mutex& processLock)
{
    if (auto listener = dataListeners.find (EndpointID (endpointID)); listener != dataListeners.end() && listener->second)
    {
        removeUnderLock (listener->second->levelMonitors, [&] (const RendererAudioLevelMonitor& m)
        {
            return m.view == &view && m.replyType == replyType && m.endpointID == endpointID;
        }, processLock);
    }

    // Event monitors are searched whatever kind the endpoint is, so one call clears a subscription
    // of either kind.
    removeUnderLock (eventMonitors, [&] (const EventMonitor& m)
    {
        return m.view == &view && m.replyType == replyType && m.endpointID == endpointID;
    }, processLock);
}

void RendererEndpointListeners::removeView (const PatchView& view, std::mutex& processLock)
{
    for (auto& [id, listener] : dataListeners)
        if (listener != nullptr)
            removeUnderLock (listener->levelMonitors, [&] (const RendererAudioLevelMonitor& m) { return m.view == &view; }, processLock);

    removeUnderLock (eventMonitors, [&] (const EventMonitor& m) { return m.view == &view; }, processLock);
}

void RendererEndpointListeners::addLevelMonitor (RendererDataListener& listener, std::unique_ptr<RendererAudioLevelMonitor> monitor,
                                                 std::mutex& processLock)
{
    appendUnderLock (listener.levelMonitors, std::move (monitor), processLock);
}

void RendererEndpointListeners::addEventMonitor (std::unique_ptr<EventMonitor> monitor, std::mutex& processLock)
{
    appendUnderLock (eventMonitors, std::move (monitor), processLock);
}

//==============================================================================
std::shared_ptr<Patch::PatchRenderer::DataListener> Patch::PatchRenderer::createAudioDataListener (const EndpointID& endpointID)
{
    std::shared_ptr<CustomAudioSource> source;

    if (auto found = customAudioSources.find (endpointID); found != customAudioSources.end())
        source = found->second;

    // The custom source is prepared with the renderer's sample rate each time a listener is made
    // for its endpoint.
    if (source != nullptr)
        source->prepare (sampleRate);

    auto listener = std::make_shared<DataListener> (*patch.clientEventQueue, std::move (source));
    // Replaces any earlier listener for this endpoint in the map, along with the level monitors
    // that listener held.
    endpointListeners.dataListeners[endpointID] = listener;
    return listener;
}

//==============================================================================
void Patch::startEndpointData (PatchView& view, const EndpointID& endpointID, std::string replyType,
                               uint32_t granularity, bool fullAudioData)
{
    // renderer is read once, and the whole call works with that value.
    auto current = renderer;

    if (current == nullptr)
        return;

    auto* endpoint = current->inputEndpoints.findEndpoint (endpointID);

    // Input endpoints are searched first, so an ID present in both lists resolves to the input.
    if (endpoint == nullptr)
        endpoint = current->outputEndpoints.findEndpoint (endpointID);

    // A null endpoint is passed along; RendererEndpointListeners::startEndpointData then does
    // nothing.
    current->endpointListeners.startEndpointData (endpoint, view, std::move (replyType), granularity,
                                                  fullAudioData, current->processLock);
}

void Patch::stopEndpointData (PatchView& view, const EndpointID& endpointID, const std::string& replyType)
{
    if (auto current = renderer)
        current->endpointListeners.stopEndpointData (view, endpointID, replyType, current->processLock);
}

void Patch::removeViewFromRenderer (PatchView& view)
{
    if (auto current = renderer)
        current->endpointListeners.removeView (view, current->processLock);
}

} // namespace trel
