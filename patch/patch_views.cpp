/*
 * Connects patch views to the patch on the message thread. A PatchView adds itself to the patch's
 * view list when made and removes itself when destroyed. Every message the patch sends to views is
 * wrapped in an envelope object with "type" and "message" members. Status and parameter messages
 * read the installed renderer through a local shared pointer copy. handleClientMessage reads a
 * request object's "type" and hands it to load, reset, value, gesture, stored-state,
 * endpoint-listener or CPU-rate handling, and reports any std::exception to stderr instead of
 * letting it leave.
 */
#include "patch/patch.h"

#include "patch/client_event_queue.h"
#include "patch/client_values.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace trel
{

namespace
{
    // Limits for setSizeFrom: a width or height outside 50..10000 falls back to 600 by 400.
    constexpr uint32_t minViewSize = 50, maxViewSize = 10000;

    kit::value::Value makeEnvelope (std::string_view type, const kit::value::ValueView& message)
    {
        auto envelope = kit::value::createObject ({});
        envelope.addMember ("type", type);
        envelope.addMember ("message", message);
        return envelope;
    }
}

//==============================================================================
PatchView::PatchView (Patch& p, const PatchManifest::View& view) : patch (p)
{
    setSizeFrom (view);
    // fetch_add returns the counter's old value, so adding one gives the first view number 1.
    viewNumber = static_cast<uint16_t> (patch.nextViewNumber.fetch_add (1) + 1);
    setActive (true);
}

void PatchView::setSizeFrom (const PatchManifest::View& view)
{
    // Compared as unsigned, so a negative size also falls back to the default.
    auto w = static_cast<uint32_t> (view.getWidth());
    auto h = static_cast<uint32_t> (view.getHeight());
    // For example, a width of -1 casts to 4294967295, which is above 10000, and a width of 40 is
    // below 50, so both become 600.
    width  = (w >= minViewSize && w <= maxViewSize) ? w : 600;
    height = (h >= minViewSize && h <= maxViewSize) ? h : 400;
    resizable = view.isResizable();
}

PatchView::~PatchView()
{
    // Removing the view here keeps the patch's list from holding a pointer to a destroyed view.
    deactivate();
}

void PatchView::setActive (bool shouldBeActive)
{
    if (! shouldBeActive)
        return;

    auto& views = patch.viewList;

    // The membership check keeps a view from being listed twice. Dispatch for views is started
    // only when the view is actually added.
    if (std::find (views.begin(), views.end(), this) == views.end())
    {
        views.push_back (this);
        patch.clientEventQueue->startDispatchForViews();
    }
}

void PatchView::deactivate()
{
    auto& views = patch.viewList;

    // Only a listed view is passed on; removeActiveView checks membership again itself.
    if (std::find (views.begin(), views.end(), this) != views.end())
        patch.removeActiveView (*this);
}

//==============================================================================
void Patch::removeActiveView (PatchView& view)
{
    // viewList is read and changed without a lock, so every change must happen on the message
    // thread.
    assert (isMessageThread());

    auto found = std::find (viewList.begin(), viewList.end(), &view);

    if (found == viewList.end())
        return;

    viewList.erase (found);
    // The view leaves the list before removeViewFromRenderer runs.
    removeViewFromRenderer (view);
}

//==============================================================================
void Patch::broadcastMessageToViews (std::string_view type, const kit::value::ValueView& message) const
{
    // With no views, no envelope is built at all.
    if (viewList.empty())
        return;

    auto envelope = makeEnvelope (type, message);

    // A view may leave while it handles a message, so walk a copy.
    auto views = viewList;

    // Each view is checked against the live list, so a view removed by an earlier view's handler
    // gets nothing.
    for (auto* v : views)
        if (std::find (viewList.begin(), viewList.end(), v) != viewList.end())
            v->sendMessage (envelope);
}

void Patch::sendMessageToView (PatchView& view, std::string_view type, const kit::value::ValueView& message) const
{
    if (std::find (viewList.begin(), viewList.end(), &view) == viewList.end())
        return;

    view.sendMessage (makeEnvelope (type, message));
}

void Patch::sendPatchStatusChangeToViews() const
{
    // The local copy keeps the renderer alive for the whole call, even if another renderer is
    // installed meanwhile.
    auto r = renderer;

    if (r == nullptr)
        return;

    auto status = kit::value::createObject ({});
    // The diagnostics text goes under "error" when there are errors and under "warning" otherwise,
    // so exactly one of the two keys is present.
    status.addMember (r->diagnostics.hasErrors() ? "error" : "warning", r->diagnostics.toString());
    status.addMember ("manifest", r->manifest.document);
    status.addMember ("details", r->programDetails);
    status.addMember ("sampleRate", r->sampleRate);
    status.addMember ("host", std::string_view (hostDescription));
    broadcastMessageToViews ("status", status);
}

void Patch::sendParameterChangeToViews (const EndpointID& endpointID, float value) const
{
    // An empty ID is never broadcast.
    if (endpointID.empty())
        return;

    auto message = kit::value::createObject ({});
    message.addMember ("endpointID", std::string_view (endpointID));
    message.addMember ("value", value);
    broadcastMessageToViews ("param_value", message);
}

void Patch::sendCurrentParameterValueToViews (const EndpointID& endpointID) const
{
    auto r = renderer;

    if (r == nullptr || endpointID.empty())
        return;

    // An unknown ID or a null parameter entry sends nothing.
    if (auto found = r->parametersByID.find (endpointID); found != r->parametersByID.end() && found->second != nullptr)
        sendParameterChangeToViews (endpointID, found->second->getValue());
}

//==============================================================================
namespace
{
    // A view may wait this long at most for room in the performer's queue: the
    // wait blocks the message thread, so a request must not be able to stall it.
    constexpr uint32_t maxSendValueTimeoutMs = 1000;

    std::shared_ptr<PatchParameter> findParameter (const std::shared_ptr<Patch::PatchRenderer>& r, const EndpointID& id)
    {
        if (r == nullptr || id.empty())
            return {};

        auto found = r->parametersByID.find (id);
        return found != r->parametersByID.end() ? found->second : nullptr;
    }

    // The members that must be strings: a request whose member is absent, of
    // another kind or unreadable is not acted on.
    std::optional<std::string> readRequiredString (const kit::value::ValueView& message, std::string_view member)
    {
        // The string view is copied into a std::string, so the result does not depend on the
        // message's storage.
        if (auto text = client_values::readString (message[member]))
            return std::string (*text);

        return {};
    }
}

void Patch::handleClientMessage (PatchView& view, const kit::value::ValueView& message)
{
    assert (isMessageThread());

    using namespace client_values;

    if (! message.isObject())
        return;

    auto typeText = readString (message["type"]);

    if (! typeText)
        return;

    // Copied: handling the request may end the life of whatever the view holds.
    const std::string type (*typeText);

    // Every branch runs inside the try, so one bad request cannot throw out of the message
    // handler.
    try
    {
        if (type == "unload")
        {
            unload();
        }
        else if (type == "req_reset")
        {
            if (auto r = renderer)
                r->resetToInitialState();
        }
        else if (type == "req_status")
        {
            sendPatchStatusChangeToViews();
        }
        else if (type == "load_patch")
        {
            // An empty or absent file name unloads the patch instead of loading.
            auto file = readText (message, "file");

            if (file.empty())
                unload();
            else
                loadPatchFromFile (file, false);
        }
        else if (type == "send_value")
        {
            auto id = readText (message, "id");
            auto rampFrames = readInteger<int32_t> (message["rampFrames"], -1);
            // If rampFrames is absent it becomes -1, and if timeout is absent it becomes 0. The
            // timeout is clamped to 0..1000, so 5000 becomes 1000 and -3 becomes 0.
            auto timeout = std::clamp (readInteger<int32_t> (message["timeout"], 0), 0, int32_t (maxSendValueTimeoutMs));

            bool delivered = false;

            if (auto r = renderer)
                delivered = r->sendEventOrValueToPatch (*clientEventQueue, id, message["value"],
                                                        rampFrames, static_cast<uint32_t> (timeout));

            // The callback runs both when there is no renderer and when the send reports that the
            // value was not delivered.
            if (! delivered && onValueNotDelivered)
                onValueNotDelivered();
        }
        else if (type == "send_gesture_start" || type == "send_gesture_end")
        {
            auto id = readRequiredString (message, "id");

            if (! id)
                return;

            if (auto param = findParameter (renderer, *id))
            {
                // The request type picks which callback runs, and an empty callback is skipped.
                auto& callback = (type == "send_gesture_start") ? param->onGestureBegin : param->onGestureEnd;

                if (callback)
                    callback();
            }
        }
        else if (type == "req_param_value")
        {
            if (auto id = readRequiredString (message, "id"))
                sendCurrentParameterValueToViews (*id);
        }
        else if (type == "req_state_value")
        {
            sendStoredStateValueToViews (readText (message, "key"));
        }
        else if (type == "send_state_value")
        {
            setStoredStateValue (readText (message, "key"), message["value"]);
        }
        else if (type == "clear_all_state_values")
        {
            clearAllStoredStateValues();
        }
        else if (type == "send_full_state")
        {
            auto state = message["value"];

            // Any value that is not an object is ignored, so partial or malformed state never
            // reaches setFullStoredState.
            if (state.isObject())
                setFullStoredState (state);
        }
        else if (type == "req_full_state")
        {
            auto replyType = readText (message, "replyType");

            // The reply goes only to the view that asked, and only when it named a reply type.
            if (! replyType.empty())
                sendMessageToView (view, replyType, getFullStoredState());
        }
        else if (type == "add_endpoint_listener")
        {
            auto endpoint = readText (message, "endpoint");
            auto replyType = readText (message, "replyType");
            // An absent granularity gives 0, and an absent fullAudioData gives false.
            auto granularity = readInteger<uint32_t> (message["granularity"], 0);
            auto fullAudioData = readFlag (message["fullAudioData"], false);

            // The reply type names the messages the view will get back, and an
            // event record carries it with a one-byte length: an empty one or
            // one longer than the record can hold could never arrive intact.
            if (replyType.empty() || replyType.size() > ClientEventQueue::maxEventReplyTypeLength)
                return;

            // Listener requests are dropped while no renderer is installed.
            if (renderer != nullptr)
                startEndpointData (view, endpoint, std::move (replyType), granularity, fullAudioData);
        }
        else if (type == "remove_endpoint_listener")
        {
            auto endpoint = readText (message, "endpoint");
            auto replyType = readText (message, "replyType");

            // Removal, like adding, needs an installed renderer.
            if (renderer != nullptr)
                stopEndpointData (view, endpoint, replyType);
        }
        else if (type == "set_cpu_info_rate")
        {
            // The rate is stored with release ordering so that a reader on another thread loading
            // with acquire sees it. An absent value stores 0.
            clientEventQueue->cpuMonitor.framesPerCallback.store (readInteger<uint32_t> (message["framesPerCallback"], 0),
                                                                  std::memory_order_release);
        }
    }
    catch (const std::exception& e)
    {
        // type was copied before the try, so it is still valid here even if the request ended the
        // life of the message.
        std::fprintf (stderr, "Error handling client message \"%s\": %s\n", type.c_str(), e.what());
    }
}

} // namespace trel
