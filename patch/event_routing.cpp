// Values travelling between a renderer's performer and the patch's views:
// values and events sent by views, the reset to initial values, output events
// from the performer, and the watchdog that notices a stuck audio thread.

#include "patch/client_event_queue.h"
#include "patch/client_values.h"
#include "patch/patch.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trel
{

//==============================================================================
bool Patch::PatchRenderer::sendEventOrValueToPatch (ClientEventQueue& queue, const EndpointID& endpointID,
                                                    const kit::value::ValueView& value,
                                                    int32_t rampFrames, uint32_t timeoutMs)
{
    if (performer == nullptr)
        return false;

    if (! endpointID.empty())
    {
        if (auto found = parametersByID.find (endpointID); found != parametersByID.end() && found->second != nullptr)
        {
            // Keeps the parameter alive even if a callback drops the renderer's list.
            auto param = found->second;
            const auto& properties = param->properties;
            std::optional<float> newValue;

            if (value.isString())
            {
                auto text = client_values::readString (value);

                // A string the message cannot resolve names no value at all.
                if (! text)
                    return false;

                newValue = properties.getStringAsValue (*text);
            }

            if (! newValue)
            {
                auto number = client_values::readNumber (value);
                // Held within the float range: a huge number means "as far as it goes".
                newValue = number ? static_cast<float> (std::clamp (*number, -double (std::numeric_limits<float>::max()),
                                                                              double (std::numeric_limits<float>::max())))
                                  : properties.init;
            }

            // The parameter tells the views itself ("param_value").
            return param->setValue (*newValue, false, rampFrames, timeoutMs);
        }
    }

    if (rampFrames < 0)
        rampFrames = 0;

    auto handleFound = performer->inputEndpointHandles.find (endpointID);

    if (handleFound == performer->inputEndpointHandles.end())
        return false;

    const auto handle = handleFound->second;
    auto* input = performer->coercionList.findInput (handle);

    try
    {
        const bool posted = (input != nullptr && input->endpointType == EndpointType::event)
                              ? performer->postEvent (handle, value, timeoutMs)
                              : performer->postValue (handle, value, static_cast<uint32_t> (rampFrames), timeoutMs);

        if (! posted)
            return false;
    }
    catch (const kit::value::Error&)
    {
        // A value the conversion cannot read (e.g. a string without its dictionary).
        return false;
    }

    // Echo the delivered value to the views that watch this endpoint. The
    // monitors are only changed on this (the message) thread, so no lock.
    std::vector<uint8_t> serialised;
    bool serialisedOK = false, triedToSerialise = false;

    for (auto& monitor : endpointListeners.eventMonitors)
    {
        if (monitor == nullptr || monitor->view == nullptr || monitor->endpointID != endpointID)
            continue;

        if (! triedToSerialise)
        {
            triedToSerialise = true;

            try
            {
                serialised = value.serialise();
                serialisedOK = true;
            }
            catch (const kit::value::Error&) {}
        }

        if (serialisedOK)
            queue.postEndpointEvent (monitor->view->viewNumber, monitor->replyType,
                                     std::span<const uint8_t> (serialised));
    }

    // The records go out when the next audio block ends and wakes the queue.
    queue.recordsPending.store (true, std::memory_order_release);
    return true;
}

//==============================================================================
void Patch::PatchRenderer::resetToInitialState()
{
    if (performer == nullptr)
        return;

    Performer newPerformer;

    if (performer->engine && performer->engine.isLinked())
    {
        try
        {
            newPerformer = performer->engine.createPerformer();
        }
        catch (const std::exception&)
        {
            // The engine refuses to make a performer (e.g. its sample rate is out
            // of range): there is nothing to reset to, so everything stays as it is.
            return;
        }
    }

    {
        // The audio thread cannot be inside the old performer while it is swapped.
        std::lock_guard<std::mutex> lock (processLock);
        std::swap (performer->performer, newPerformer);
    }

    // Every parameter goes to the new performer and to every view again, also
    // those already at their initial value.
    auto parameters = parameterList;

    for (auto& param : parameters)
        if (param != nullptr)
            param->setValue (param->properties.init, true, -1, 0);

    // newPerformer (now the old one) is released only here, after the new one
    // has received its values.
}

//==============================================================================
void Patch::PatchRenderer::sendOutputEventMessages()
{
    if (performer == nullptr)
        return;

    performer->drainOutputEvents ([this] (uint64_t frame, std::string_view endpointID, const kit::value::ValueView& value)
    {
        try
        {
            // The view points into the queue: copy everything before it is reused.
            std::string id (endpointID);
            kit::value::Value copy (value);

            if (copy.isObject())
            {
                auto className = std::string (copy.getObjectClassName());

                if (! className.empty())
                    copy.setMember ("_type", std::string_view (className));
            }

            kit::messageloop::postCall (outputEventRelay, frame, std::move (id), std::move (copy));
        }
        catch (const std::exception& e)
        {
            // This runs on the output-event thread, which nothing could catch on.
            std::fprintf (stderr, "Error reading output event of \"%.*s\": %s\n",
                          static_cast<int> (endpointID.size()), endpointID.data(), e.what());
        }
    });
}

void Patch::relayOutputEvent (uint64_t frame, std::string_view endpointID, const kit::value::ValueView& value)
{
    if (onOutputEvent)
        onOutputEvent (frame, endpointID, value);

    // The current renderer's monitors, which may belong to a newer renderer
    // than the one that produced the event.
    auto r = renderer;

    if (r == nullptr || value.isVoid())
        return;

    // Collected first: a view handling the message may change the monitor list.
    std::vector<std::pair<PatchView*, std::string>> targets;

    for (auto& monitor : r->endpointListeners.eventMonitors)
        if (monitor != nullptr && monitor->view != nullptr && monitor->endpointID == endpointID)
            targets.emplace_back (monitor->view, monitor->replyType);

    // sendMessageToView skips a view that has left meanwhile.
    for (auto& [view, replyType] : targets)
        sendMessageToView (*view, replyType, value);
}

//==============================================================================
void Patch::PatchRenderer::startInfiniteLoopCheck (std::function<void()> onStall)
{
    if (performer == nullptr || ! onStall)
        return;

    // The timer belongs to this renderer and is stopped before it goes, so the
    // tick may use `this`.
    stallCheckTimer = kit::messageloop::Timer (300, [this, onStall = std::move (onStall)]
    {
        if (performer == nullptr)
            return true;

        const auto counter = performer->processingCounter.load (std::memory_order_acquire);

        // Even: the audio thread is not inside a block.
        if ((counter & 1u) == 0)
            return true;

        auto& watchdog = performer->watchdog;
        const auto now = std::chrono::steady_clock::now();

        if (counter != watchdog.lastCounterValue)
        {
            watchdog.lastCounterValue = counter;
            watchdog.timeFirstSeen = now;
        }
        else if (now - watchdog.timeFirstSeen > std::chrono::seconds (1))
        {
            // Not reset: onStall repeats on every tick while the block stays stuck.
            onStall();
        }

        return true;
    });
}

} // namespace trel
