// The base of a client for a patch server reached over some transport of the
// subclass's choosing. A subclass supplies sendMessageToServer(); every message
// from the server is handed to handleMessageFromServer().

import { PatchConnection } from "./trel-patch-connection.js";
import { EventListenerList } from "./trel-event-listener-list.js";

const statusCheckIntervalMs = 2000;
const serverSilenceLimitMs = 10000;
const framesPerCPUReport = 15000;

function randomReplyNumber()
{
    return Math.floor (Math.random() * 100000000);
}

export class ServerSession extends EventListenerList
{
    constructor (sessionID)
    {
        super();
        this.sessionID = sessionID;
        this.status = { connected: false, loaded: false };
        this.lastServerMessageTime = 0;
        this.activePatchConnections = new Set();
        this.files = new Map();
        this.cpuListeners = [];
        this.statusCheckTimer = setInterval (() => this.checkServerStatus(), statusCheckIntervalMs);
    }

    dispose()
    {
        clearInterval (this.statusCheckTimer);
        this.statusCheckTimer = undefined;
        this.activePatchConnections.clear();
    }

    // Supplied by a subclass: hands one message object to the server.
    sendMessageToServer (message)
    {
        throw new Error ("ServerSession.sendMessageToServer() must be supplied by a subclass");
    }

    //==============================================================================
    addStatusListener (listener)        { this.addEventListener ("session_status", listener); }
    removeStatusListener (listener)     { this.removeEventListener ("session_status", listener); }
    requestSessionStatus()              { this.sendMessageToServer ({ type: "req_session_status" }); }

    /** A connection whose messages travel through this session. */
    createPatchConnection()
    {
        const session = this;

        class SessionPatchConnection extends PatchConnection
        {
            constructor()
            {
                super();
                this.manifest = session.status?.manifest;
                session.activePatchConnections.add (this);
            }

            dispose()                       { session.activePatchConnections.delete (this); }
            sendMessageToServer (message)   { session.sendMessageToServer ({ type: "send_patch_message", payload: message }); }
            getResourceAddress (path)       { return session.getResourceAddress?.(path) ?? path; }
        }

        return new SessionPatchConnection();
    }

    //==============================================================================
    loadPatch (file)                    { this.sendMessageToServer ({ type: "load_patch", file }); }

    requestAvailablePatchList (callbackFunction)
    {
        this.#sendWithReply ({ type: "req_patchlist" }, callbackFunction);
    }

    setAudioInputSource (endpointID, shouldMute, fileDataToPlay)
    {
        this.sendMessageToServer ({ type: "set_custom_audio_input", endpoint: endpointID,
                                    mute: !! shouldMute, data: fileDataToPlay ?? null });
    }

    setAudioPlaybackActive (shouldBeActive)
    {
        this.sendMessageToServer ({ type: "set_audio_playback_active", active: shouldBeActive });
    }

    requestAudioDeviceProperties (callbackFunction)
    {
        this.#sendWithReply ({ type: "req_audio_device_props" }, callbackFunction);
    }

    setAudioDeviceProperties (newProperties)
    {
        this.sendMessageToServer ({ type: "set_audio_device_props", properties: newProperties });
    }

    requestCodeGeneration (codeType, extraOptions, callbackFunction)
    {
        this.#sendWithReply ({ type: "req_codegen", codeType, options: extraOptions }, callbackFunction);
    }

    requestAvailableCodeGenTargets (callbackFunction)
    {
        this.#sendWithReply ({ type: "req_codegen_targets" }, callbackFunction);
    }

    /** Makes a file readable by the server: it asks for pieces of it by "req_file_read". */
    registerFile (filename, contentProvider)
    {
        this.files.set (filename, contentProvider);
        this.sendMessageToServer ({ type: "register_file", filename, size: contentProvider.size });
    }

    removeFile (filename)
    {
        this.files.delete (filename);
        this.sendMessageToServer ({ type: "remove_file", filename });
    }

    addCPUListener (listener)
    {
        this.addEventListener ("cpu_info", listener);
        this.#updateCPUReportRate();
    }

    removeCPUListener (listener)
    {
        this.removeEventListener ("cpu_info", listener);
        this.#updateCPUReportRate();
    }

    //==============================================================================
    /** Called with every message object that the server sends. */
    handleMessageFromServer (msg)
    {
        this.lastServerMessageTime = Date.now();

        if (msg == null || typeof msg !== "object")
            return;

        const { type, message } = msg;

        switch (type)
        {
            case "ping":
                this.sendMessageToServer ({ type: "ping" });
                return;

            case "session_status":
                this.#setStatus (message);
                return;

            case "patch_message":
                for (const connection of this.activePatchConnections)
                    connection.deliverMessageFromServer (message);
                return;

            case "req_file_read":
                this.#handleFileReadRequest (message);
                return;

            default:
                this.dispatchEvent (type, message);
        }
    }

    checkServerStatus()
    {
        if (Date.now() - this.lastServerMessageTime > serverSilenceLimitMs)
            this.#setStatus ({ connected: false, loaded: false, status: "Cannot connect to the Trelvo server" });
        else
            this.requestSessionStatus();
    }

    //==============================================================================
    #setStatus (newStatus)
    {
        this.status = newStatus ?? { connected: false, loaded: false };
        this.dispatchEvent ("session_status", this.status);
    }

    #sendWithReply (message, callbackFunction)
    {
        const replyType = "reply_" + message.type + "_" + randomReplyNumber();
        this.addSingleUseListener (replyType, callbackFunction);
        this.sendMessageToServer ({ ...message, replyType });
    }

    #updateCPUReportRate()
    {
        const framesPerCallback = this.getNumListenersForType ("cpu_info") > 0 ? framesPerCPUReport : 0;
        this.sendMessageToServer ({ type: "set_cpu_info_rate", framesPerCallback });
    }

    async #handleFileReadRequest (request)
    {
        const provider = this.files.get (request?.file);

        if (! provider?.slice)
            return;

        try
        {
            const start = request.offset ?? 0;
            const end = start + (request.size ?? provider.size);
            const buffer = await provider.slice (start, end).arrayBuffer();
            const bytes = new Uint8Array (buffer);
            let binary = "";

            for (let i = 0; i < bytes.length; i += 0x8000)
                binary += String.fromCharCode (...bytes.subarray (i, i + 0x8000));

            this.sendMessageToServer ({ type: "file_content", file: request.file, start, data: btoa (binary) });
        }
        catch (error)
        {
            this.removeFile (request.file);
        }
    }
}
