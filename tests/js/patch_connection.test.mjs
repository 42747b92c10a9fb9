import { test } from "node:test";
import assert from "node:assert/strict";
import { PatchConnection } from "../../plugin/web/trel_api/trel-patch-connection.js";

class RecordingConnection extends PatchConnection
{
    constructor()               { super(); this.sent = []; }
    sendMessageToServer (msg)   { this.sent.push (JSON.parse (JSON.stringify (msg))); this.raw = msg; }
}

test ("requests send the protocol's messages, leaving out undefined members", () =>
{
    const c = new RecordingConnection();
    const table = [
        [() => c.requestStatusUpdate(),              { type: "req_status" }],
        [() => c.resetToInitialState(),              { type: "req_reset" }],
        [() => c.sendEventOrValue ("drive", 12),     { type: "send_value", id: "drive", value: 12 }],
        [() => c.sendEventOrValue ("drive", 1, 100, 5), { type: "send_value", id: "drive", value: 1, rampFrames: 100, timeout: 5 }],
        [() => c.sendMIDIInputEvent ("midiIn", 0x903c64), { type: "send_value", id: "midiIn", value: { message: 0x903c64 } }],
        [() => c.sendParameterGestureStart ("tone"), { type: "send_gesture_start", id: "tone" }],
        [() => c.sendParameterGestureEnd ("tone"),   { type: "send_gesture_end", id: "tone" }],
        [() => c.requestStoredStateValue ("k"),      { type: "req_state_value", key: "k" }],
        [() => c.sendStoredStateValue ("k", [1, 2]), { type: "send_state_value", key: "k", value: [1, 2] }],
        [() => c.clearAllStoredStateValues(),        { type: "clear_all_state_values" }],
        [() => c.sendFullStoredState ({ values: {} }), { type: "send_full_state", value: { values: {} } }],
        [() => c.requestParameterValue ("noise"),    { type: "req_param_value", id: "noise" }],
    ];

    for (const [call, expected] of table)
    {
        call();
        assert.deepEqual (c.sent.pop(), expected);
        assert.deepEqual (Object.keys (c.raw), Object.keys (expected), "no undefined members in " + expected.type);
    }
});

test ("a param_value reaches the endpoint's listeners with the bare value and the general ones with the object", () =>
{
    const c = new RecordingConnection();
    const drive = [], all = [], tone = [];
    c.addParameterListener ("drive", (v) => drive.push (v));
    c.addParameterListener ("tone", (v) => tone.push (v));
    c.addAllParameterListener ((m) => all.push (m));

    c.deliverMessageFromServer ({ type: "param_value", message: { endpointID: "drive", value: 12 } });

    assert.deepEqual (drive, [12]);
    assert.deepEqual (tone, []);
    assert.deepEqual (all, [{ endpointID: "drive", value: 12 }]);
});

test ("a status replaces the manifest and reaches status listeners", () =>
{
    const c = new RecordingConnection();
    c.manifest = { name: "old" };
    const statuses = [];
    c.addStatusListener ((s) => statuses.push (s));

    const status = { warning: "", manifest: { name: "Veltane" }, details: {}, sampleRate: 44100, host: "Test" };
    c.deliverMessageFromServer ({ type: "status", message: status });

    assert.equal (c.manifest.name, "Veltane");
    assert.deepEqual (statuses, [status]);
});

test ("a full-state request's callback is called once", () =>
{
    const c = new RecordingConnection();
    const states = [];
    c.requestFullStoredState ((s) => states.push (s));

    const request = c.sent.pop();
    assert.equal (request.type, "req_full_state");
    assert.match (request.replyType, /^fullstate_response_\d{1,8}$/);

    c.deliverMessageFromServer ({ type: request.replyType, message: { values: { a: 1 } } });
    c.deliverMessageFromServer ({ type: request.replyType, message: { values: { a: 2 } } });

    assert.deepEqual (states, [{ values: { a: 1 } }]);
    assert.equal (c.getNumListenersForType (request.replyType), 0);
});

test ("endpoint listeners subscribe under their own reply type and unsubscribe with it", () =>
{
    const c = new RecordingConnection();
    const events = [];
    const listener = (e) => events.push (e);

    c.addEndpointListener ("audioOut", listener, 512, true);
    const add = c.sent.pop();
    assert.equal (add.type, "add_endpoint_listener");
    assert.equal (add.endpoint, "audioOut");
    assert.equal (add.granularity, 512);
    assert.equal (add.fullAudioData, true);
    assert.match (add.replyType, /^event_audioOut_\d{1,8}$/);

    c.deliverMessageFromServer ({ type: add.replyType, message: { min: [0], max: [1] } });
    assert.equal (events.length, 1);

    c.removeEndpointListener ("audioOut", listener);
    assert.deepEqual (c.sent.pop(), { type: "remove_endpoint_listener", endpoint: "audioOut", replyType: add.replyType });

    c.deliverMessageFromServer ({ type: add.replyType, message: {} });
    assert.equal (events.length, 1);

    // A second removal has nothing left to cancel.
    c.removeEndpointListener ("audioOut", listener);
    assert.equal (c.sent.length, 0);
});

test ("one listener function in two subscriptions keeps both reply types apart", () =>
{
    const a = new RecordingConnection();
    const b = new RecordingConnection();
    const listener = () => {};

    // Reply numbers are random: make sure this run compares three different ones.
    const random = Math.random;
    let counter = 0;
    Math.random = () => (++counter) / 10;

    // Twice to the same endpoint on one connection...
    a.addEndpointListener ("out", listener);
    a.addEndpointListener ("out", listener);
    const [first, second] = a.sent.splice (0).map ((m) => m.replyType);

    // ...and once more through another connection.
    b.addEndpointListener ("out", listener);
    const third = b.sent.pop().replyType;
    Math.random = random;
    assert.equal (new Set ([first, second, third]).size, 3);

    a.removeEndpointListener ("out", listener);
    a.removeEndpointListener ("out", listener);
    b.removeEndpointListener ("out", listener);

    assert.deepEqual (a.sent.map ((m) => m.replyType).sort(), [first, second].sort());
    assert.deepEqual (b.sent.map ((m) => m.replyType), [third]);
    assert.equal (a.getNumListenersForType (first) + a.getNumListenersForType (second), 0);
    assert.equal (b.getNumListenersForType (third), 0);
});

test ("every message type is dispatched under its own name", () =>
{
    const c = new RecordingConnection();
    const got = [];
    c.addStoredStateValueListener ((m) => got.push (["state", m]));
    c.addEventListener ("cpu_info", (m) => got.push (["cpu", m]));

    c.deliverMessageFromServer ({ type: "state_key_value", message: { key: "k", value: 1 } });
    c.deliverMessageFromServer ({ type: "cpu_info", message: { level: 0.25 } });
    c.deliverMessageFromServer ({ type: "unknown", message: 1 });
    c.deliverMessageFromServer (null);

    assert.deepEqual (got, [["state", { key: "k", value: 1 }], ["cpu", { level: 0.25 }]]);
});
