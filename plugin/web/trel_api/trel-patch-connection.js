// The page side of the patch's client protocol: requests go out as message objects
// through sendMessageToServer(), which a subclass supplies, and every message the
// patch sends comes back in through deliverMessageFromServer() and is dispatched to
// the listeners registered for its type.

import { EventListenerList } from "./trel-event-listener-list.js";
import * as midi from "./trel-midi-helpers.js";
import PianoKeyboard from "./trel-piano-keyboard.js";
import * as ParameterControls from "./trel-parameter-controls.js";
import GenericPatchView from "./trel-generic-patch-view.js";

function randomReplyNumber()
{
    return Math.floor (Math.random() * 100000000);
}

export class PatchConnection extends EventListenerList
{
    constructor()
    {
        super();

        this.manifest = undefined;
        this.utilities = { midi, PianoKeyboard, ParameterControls, GenericPatchView };

        // The reply types of this connection's endpoint subscriptions, per listener
        // function and endpoint, newest last. Kept here rather than on the function,
        // so one function can listen to the same endpoint twice, or through two
        // connections, and each removal cancels exactly one subscription.
        this.endpointReplyTypes = new Map();
    }

    //==============================================================================
    // Supplied by a subclass: hands one message object to the patch.
    sendMessageToServer (message)
    {
        throw new Error ("PatchConnection.sendMessageToServer() must be supplied by a subclass");
    }

    /** The address under which the page can load a file of the patch. */
    getResourceAddress (path)
    {
        return path;
    }

    //==============================================================================
    requestStatusUpdate()                       { this.#send ({ type: "req_status" }); }
    resetToInitialState()                       { this.#send ({ type: "req_reset" }); }

    sendEventOrValue (endpointID, value, rampFrames, timeoutMillisecs)
    {
        this.#send ({ type: "send_value", id: endpointID, value, rampFrames, timeout: timeoutMillisecs });
    }

    sendMIDIInputEvent (endpointID, shortMIDICode)
    {
        this.sendEventOrValue (endpointID, { message: shortMIDICode });
    }

    sendParameterGestureStart (endpointID)      { this.#send ({ type: "send_gesture_start", id: endpointID }); }
    sendParameterGestureEnd (endpointID)        { this.#send ({ type: "send_gesture_end", id: endpointID }); }

    requestStoredStateValue (key)               { this.#send ({ type: "req_state_value", key }); }
    sendStoredStateValue (key, newValue)        { this.#send ({ type: "send_state_value", key, value: newValue }); }
    clearAllStoredStateValues()                 { this.#send ({ type: "clear_all_state_values" }); }
    sendFullStoredState (fullState)             { this.#send ({ type: "send_full_state", value: fullState }); }

    /** Asks for the whole stored state; the callback gets it once. */
    requestFullStoredState (callback)
    {
        const replyType = "fullstate_response_" + randomReplyNumber();
        this.addSingleUseListener (replyType, callback);
        this.#send ({ type: "req_full_state", replyType });
    }

    //==============================================================================
    addEndpointListener (endpointID, listener, granularity, sendFullAudioData)
    {
        const replyType = "event_" + endpointID + "_" + randomReplyNumber();

        let perEndpoint = this.endpointReplyTypes.get (listener);

        if (! perEndpoint)
        {
            perEndpoint = new Map();
            this.endpointReplyTypes.set (listener, perEndpoint);
        }

        const replyTypes = perEndpoint.get (endpointID) ?? [];
        replyTypes.push (replyType);
        perEndpoint.set (endpointID, replyTypes);

        this.addEventListener (replyType, listener);
        this.#send ({ type: "add_endpoint_listener", endpoint: endpointID, replyType,
                      granularity, fullAudioData: sendFullAudioData });
    }

    /** Cancels the newest subscription of this listener to the endpoint. */
    removeEndpointListener (endpointID, listener)
    {
        const perEndpoint = this.endpointReplyTypes.get (listener);
        const replyTypes = perEndpoint?.get (endpointID);

        if (! replyTypes || replyTypes.length === 0)
            return;

        const replyType = replyTypes.pop();

        if (replyTypes.length === 0)
        {
            perEndpoint.delete (endpointID);

            if (perEndpoint.size === 0)
                this.endpointReplyTypes.delete (listener);
        }

        this.#send ({ type: "remove_endpoint_listener", endpoint: endpointID, replyType });
        this.removeEventListener (replyType, listener);
    }

    requestParameterValue (endpointID)          { this.#send ({ type: "req_param_value", id: endpointID }); }

    //==============================================================================
    addStatusListener (listener)                { this.addEventListener ("status", listener); }
    removeStatusListener (listener)             { this.removeEventListener ("status", listener); }

    addStoredStateValueListener (listener)      { this.addEventListener ("state_key_value", listener); }
    removeStoredStateValueListener (listener)   { this.removeEventListener ("state_key_value", listener); }

    /** The listener gets the bare value of every change of the parameter. */
    addParameterListener (endpointID, listener)    { this.addEventListener ("param_value_" + endpointID, listener); }
    removeParameterListener (endpointID, listener) { this.removeEventListener ("param_value_" + endpointID, listener); }

    /** The listener gets { endpointID, value } for every parameter change. */
    addAllParameterListener (listener)          { this.addEventListener ("param_value", listener); }
    removeAllParameterListener (listener)       { this.removeEventListener ("param_value", listener); }

    async getTrelvoVersion()
    {
        const module = await import ("/trel_api/trel-version.js");
        return module.getTrelvoVersion();
    }

    //==============================================================================
    /** Called with every message { type, message } that the patch sends. */
    deliverMessageFromServer (msg)
    {
        if (msg == null || typeof msg !== "object")
            return;

        if (msg.type === "status")
            this.manifest = msg.message?.manifest;
        else if (msg.type === "param_value" && msg.message != null)
            this.dispatchEvent ("param_value_" + msg.message.endpointID, msg.message.value);

        this.dispatchEvent (msg.type, msg.message);
    }

    //==============================================================================
    // Members whose value is undefined are left out, as JSON would leave them out.
    #send (message)
    {
        for (const key of Object.keys (message))
            if (message[key] === undefined)
                delete message[key];

        this.sendMessageToServer (message);
    }
}
