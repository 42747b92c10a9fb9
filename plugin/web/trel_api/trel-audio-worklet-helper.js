// Runs a patch that has been compiled into a browser script class inside an audio
// worklet node, and gives the page a PatchConnection to it. Messages between the
// page and the worklet travel wrapped as { type: "patch", payload }.
//
// The generated code must define a class whose instances offer:
//   initialise (sessionID, sampleRate), getInputEndpoints(), getOutputEndpoints(),
//   handleClientMessage (message, sendToView) and
//   process (inputChannels, outputChannels, frames).

import { PatchConnection } from "./trel-patch-connection.js";

/** Script text of the worklet processor that runs one instance of the generated class. */
export function getAudioWorkletProcessorCode (generatedClassCode, generatedClassName, processorName)
{
    return `${generatedClassCode}

class ${processorName}_Processor extends AudioWorkletProcessor
{
    constructor (options)
    {
        super();
        this.patch = new ${generatedClassName}();
        this.patch.initialise (options.processorOptions.sessionID, sampleRate);
        this.port.onmessage = (e) => this.receive (e.data);
        this.port.postMessage ({ type: "initialised", payload: {
            inputs: this.patch.getInputEndpoints(),
            outputs: this.patch.getOutputEndpoints() } });
    }

    receive (msg)
    {
        if (msg?.type === "patch")
            this.patch.handleClientMessage (msg.payload,
                                            (type, message) => this.port.postMessage ({ type: "patch", payload: { type, message } }));
    }

    process (inputs, outputs)
    {
        const frames = outputs[0]?.[0]?.length ?? 128;
        this.patch.process (inputs[0] ?? [], outputs[0] ?? [], frames);
        return true;
    }
}

registerProcessor ("${processorName}", ${processorName}_Processor);
`;
}

function countChannels (endpoints)
{
    return (endpoints ?? []).filter ((e) => e.purpose === "audio in" || e.purpose === "audio out")
                            .reduce ((total, e) => total + (e.numAudioChannels ?? 1), 0);
}

export class AudioWorkletPatchConnection extends PatchConnection
{
    constructor (manifest)
    {
        super();
        this.manifest = manifest;
        this.storedState = {};
        this.cachedInputEndpoints = [];
        this.audioNode = undefined;
    }

    /** Registers the worklet processor, creates its node and waits until the patch
        in it reports that it is ready. */
    async initialise ({ audioContext, generatedClassCode, generatedClassName, processorName, sessionID, channelCounts })
    {
        const code = getAudioWorkletProcessorCode (generatedClassCode, generatedClassName, processorName);
        const address = URL.createObjectURL (new Blob ([code], { type: "text/javascript" }));

        try
        {
            await audioContext.audioWorklet.addModule (address);
        }
        finally
        {
            URL.revokeObjectURL (address);
        }

        this.audioContext = audioContext;

        const node = new AudioWorkletNode (audioContext, processorName, {
            numberOfInputs: channelCounts?.inputs > 0 ? 1 : 0,
            numberOfOutputs: 1,
            outputChannelCount: [Math.max (1, channelCounts?.outputs ?? 2)],
            processorOptions: { sessionID: sessionID ?? Math.floor (Math.random() * 1000000000) },
        });

        const ready = new Promise ((resolve) =>
        {
            node.port.onmessage = (e) =>
            {
                const msg = e.data;

                if (msg?.type === "initialised")
                {
                    this.cachedInputEndpoints = msg.payload?.inputs ?? [];
                    this.numInputChannels = countChannels (msg.payload?.inputs);
                    this.numOutputChannels = countChannels (msg.payload?.outputs);
                    resolve();
                }
                else if (msg?.type === "patch")
                {
                    this.deliverMessageFromServer (msg.payload);
                }
            };
        });

        await ready;
        this.audioNode = node;
        return node;
    }

    sendMessageToServer (message)
    {
        // The stored state lives in the page: the worklet has no store of its own.
        switch (message?.type)
        {
            case "req_state_value":
                return this.#sendStateValue (message.key);

            case "send_state_value":
                this.storedState[message.key] = message.value;
                return this.#sendStateValue (message.key);

            case "clear_all_state_values":
                for (const key of Object.keys (this.storedState))
                {
                    delete this.storedState[key];
                    this.#sendStateValue (key);
                }
                return;

            case "req_full_state":
                return this.deliverMessageFromServer ({ type: message.replyType, message: { values: { ...this.storedState } } });

            case "send_full_state":
                this.storedState = { ...(message.value?.values ?? {}) };
                return;

            default:
                this.audioNode?.port.postMessage ({ type: "patch", payload: message });
        }
    }

    #sendStateValue (key)
    {
        this.deliverMessageFromServer ({ type: "state_key_value", message: { key, value: this.storedState[key] } });
    }

    /** Feeds the default audio input into the node. */
    async connectDefaultAudioInputDevice()
    {
        try
        {
            const stream = await navigator.mediaDevices.getUserMedia ({
                audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });

            this.audioInputSource = this.audioContext.createMediaStreamSource (stream);
            this.audioInputSource.connect (this.audioNode);
        }
        catch (error)
        {
            console.warn ("Could not open audio input");
        }
    }

    /** Sends every MIDI input's messages to the patch's MIDI input endpoints. */
    async connectAllMIDIInputs()
    {
        const midiInputs = this.cachedInputEndpoints.filter ((e) => e.purpose === "midi in");

        if (midiInputs.length === 0 || ! navigator.requestMIDIAccess)
            return;

        const access = await navigator.requestMIDIAccess();

        const connectInput = (input) =>
        {
            input.onmidimessage = (e) =>
            {
                const [b0, b1, b2] = e.data;
                const packed = ((b0 ?? 0) << 16) | ((b1 ?? 0) << 8) | (b2 ?? 0);

                for (const endpoint of midiInputs)
                    this.sendMIDIInputEvent (endpoint.endpointID, packed);
            };
        };

        access.inputs.forEach (connectInput);
        access.onstatechange = (e) => { if (e.port.type === "input" && e.port.state === "connected") connectInput (e.port); };
    }
}
