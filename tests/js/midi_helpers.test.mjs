import { test } from "node:test";
import assert from "node:assert/strict";
import * as midi from "../../plugin/web/trel_api/trel-midi-helpers.js";

const pack = (b0, b1 = 0, b2 = 0) => b0 * 65536 + b1 * 256 + b2;

test ("bytes and channels of a packed message", () =>
{
    const m = pack (0x93, 60, 100);
    assert.equal (midi.getByte0 (m), 0x93);
    assert.equal (midi.getByte1 (m), 60);
    assert.equal (midi.getByte2 (m), 100);
    assert.equal (midi.getChannel0to15 (m), 3);
    assert.equal (midi.getChannel1to16 (m), 4);
});

test ("message sizes by status byte", () =>
{
    const table = [
        [0x80, 3], [0x9f, 3], [0xa0, 3], [0xb5, 3], [0xc0, 2], [0xdf, 2], [0xe0, 3],
        [0xf0, 1], [0xf1, 2], [0xf2, 3], [0xf3, 2], [0xf4, 1], [0xf8, 1], [0xff, 1],
        [0x00, 0], [0x7f, 0],
    ];

    for (const [status, size] of table)
        assert.equal (midi.getMessageSize (pack (status, 1, 2)), size, status.toString (16));
});

test ("each kind is recognised by its own test and no other", () =>
{
    const kinds = ["isNoteOn", "isNoteOff", "isProgramChange", "isPitchWheel", "isAftertouch",
                   "isChannelPressure", "isController", "isAllNotesOff", "isAllSoundOff", "isQuarterFrame",
                   "isClock", "isStart", "isContinue", "isStop", "isActiveSense", "isMetaEvent",
                   "isSongPositionPointer"];

    const table = [
        [pack (0x91, 60, 100), ["isNoteOn"]],
        [pack (0x91, 60, 0),   ["isNoteOff"]],
        [pack (0x81, 60, 64),  ["isNoteOff"]],
        [pack (0xc2, 5),       ["isProgramChange"]],
        [pack (0xe0, 0, 64),   ["isPitchWheel"]],
        [pack (0xa0, 60, 10),  ["isAftertouch"]],
        [pack (0xd0, 30),      ["isChannelPressure"]],
        [pack (0xb0, 7, 100),  ["isController"]],
        [pack (0xb0, 123, 0),  ["isController", "isAllNotesOff"]],
        [pack (0xb0, 120, 0),  ["isController", "isAllSoundOff"]],
        [pack (0xf1, 0x35),    ["isQuarterFrame"]],
        [pack (0xf8),          ["isClock"]],
        [pack (0xfa),          ["isStart"]],
        [pack (0xfb),          ["isContinue"]],
        [pack (0xfc),          ["isStop"]],
        [pack (0xfe),          ["isActiveSense"]],
        [pack (0xff, 0x51),    ["isMetaEvent"]],
        [pack (0xf2, 1, 2),    ["isSongPositionPointer"]],
    ];

    for (const [message, expected] of table)
        for (const kind of kinds)
            assert.equal (midi[kind] (message), expected.includes (kind), kind + " of " + message.toString (16));
});

test ("value getters", () =>
{
    assert.equal (midi.getPitchWheelValue (pack (0xe0, 0x7f, 0x7f)), 16383);
    assert.equal (midi.getPitchWheelValue (pack (0xe0, 0, 64)), 8192);
    assert.equal (midi.getNoteNumber (pack (0x90, 61, 5)), 61);
    assert.equal (midi.getVelocity (pack (0x90, 61, 5)), 5);
    assert.equal (midi.getControllerNumber (pack (0xb0, 7, 100)), 7);
    assert.equal (midi.getControllerValue (pack (0xb0, 7, 100)), 100);
    assert.ok (midi.isControllerNumber (pack (0xb0, 7, 100), 7));
    assert.ok (! midi.isControllerNumber (pack (0xb0, 7, 100), 8));
    assert.equal (midi.getProgramChangeNumber (pack (0xc0, 42)), 42);
    assert.equal (midi.getSongPositionPointerValue (pack (0xf2, 1, 2)), 257);
});

test ("note names and octaves", () =>
{
    assert.equal (midi.getChromaticScaleIndex (61), 1);
    assert.equal (midi.getOctaveNumber (60), 3);
    assert.equal (midi.getOctaveNumber (0), -2);
    assert.equal (midi.getOctaveNumber (60, 4), 4);
    assert.equal (midi.getNoteNameWithOctaveNumber (60), "C3");
    assert.equal (midi.getNoteNameWithOctaveNumber (70), "Bb3");

    const sharps = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"];
    const flats  = ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"];

    for (let i = 0; i < 12; ++i)
    {
        assert.equal (midi.getNoteName (48 + i), sharps[i]);
        assert.equal (midi.getNoteNameWithSharps (48 + i), sharps[i]);
        assert.equal (midi.getNoteNameWithFlats (48 + i), flats[i]);
        assert.equal (midi.isNatural (48 + i), sharps[i].length === 1, sharps[i]);
        assert.equal (midi.isAccidental (48 + i), sharps[i].length !== 1, sharps[i]);
    }
});

test ("hex text, descriptions and controller names", () =>
{
    assert.equal (midi.printHexMIDIData (pack (0x90, 0x3c, 0x0a)), "90 3c 0a");
    assert.equal (midi.printHexMIDIData (pack (0xc1, 0x05, 0x77)), "c1 05");
    assert.equal (midi.printHexMIDIData (pack (0xf8)), "f8");
    assert.equal (midi.printHexMIDIData (0), "[empty]");

    assert.ok (midi.getMIDIDescription (pack (0x90, 60, 100)).startsWith ("Note-On:  C3 Channel 1"));
    assert.ok (midi.getMIDIDescription (pack (0x80, 60, 0)).startsWith ("Note-Off: C3 Channel 1"));
    assert.ok (midi.getMIDIDescription (pack (0xb2, 123, 0)).startsWith ("All notes off:"));
    assert.ok (midi.getMIDIDescription (pack (0xb0, 7, 1)).startsWith ("Controller:"));
    assert.equal (midi.getMIDIDescription (pack (0xf8)), "Clock");
    assert.equal (midi.getMIDIDescription (pack (0xff, 0x51)), "Meta-event: type 81");
    assert.equal (midi.getMIDIDescription (pack (0x12, 0x34, 0x56)), "[empty]");

    const names = [[0, "Bank Select"], [7, "Volume (coarse)"], [19, "General Purpose Slider 4"],
                   [39, "Volume (fine)"], [64, "Hold Pedal"], [79, "Sound Control 10"],
                   [83, "General Purpose Button 4"], [127, "Poly Operation"], [3, "3"], [102, "102"]];

    for (const [n, name] of names)
        assert.equal (midi.getControllerName (n), name);
});
