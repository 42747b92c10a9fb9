import { test } from "node:test";
import assert from "node:assert/strict";
import { getParameterRange, getDefaultValue, getKnobMapping, getKnobValuePathStyle,
         getOptionList, getOptionIndex } from "../../plugin/web/trel_api/trel-parameter-controls.js";
import { snapKnobValue, getDragValue, getKnobAngle, getValueArcPath, knobGroups } from "../../plugin/web/view.js";

const close = (actual, expected, text) => assert.ok (Math.abs (actual - expected) < 1e-9, `${text}: ${actual} != ${expected}`);

test ("parameter ranges: defaults, and zero as a real bound", () =>
{
    const table = [
        [{},                         0,   1],
        [undefined,                  0,   1],
        [{ min: 0, max: 10 },        0,  10],
        [{ min: -60, max: 0 },     -60,   0],
        [{ min: -60 },             -60,   1],
        [{ min: 0, max: 0 },         0,   1],
        [{ min: 5, max: 20 },        5,  20],
        [{ min: -1, max: 1 },       -1,   1],
        [{ min: "3", max: "x" },     0,   1],
    ];

    for (const [annotation, min, max] of table)
        assert.deepEqual (getParameterRange (annotation), { min, max }, JSON.stringify (annotation));
});

test ("default values: an init of 0 is a value", () =>
{
    assert.equal (getDefaultValue ({ annotation: { init: 0 }, defaultValue: 5 }), 0);
    assert.equal (getDefaultValue ({ annotation: { init: -12 }, defaultValue: 5 }), -12);
    assert.equal (getDefaultValue ({ annotation: {}, defaultValue: 5 }), 5);
    assert.equal (getDefaultValue ({ annotation: {}, defaultValue: 0 }), 0);
    assert.equal (getDefaultValue ({}), 0);
});

test ("knob mapping: linear ends and centre", () =>
{
    const table = [
        [{ min: 0, max: 24 },      [[0, -132], [12, 0], [24, 132]]],
        [{ min: -60, max: 0 },     [[-60, -132], [-30, 0], [0, 132]]],
        [{ min: -1, max: 1 },      [[-1, -132], [0, 0], [1, 132]]],
        [{ min: 400, max: 20000, mid: 20000 }, [[400, -132], [10200, 0]]],   // mid on the edge: linear
    ];

    for (const [annotation, points] of table)
    {
        const mapping = getKnobMapping (annotation);

        for (const [value, rotation] of points)
        {
            close (mapping.toRotation (value), rotation, JSON.stringify (annotation) + " rotation of " + value);
            close (mapping.toValue (rotation), value, JSON.stringify (annotation) + " value at " + rotation);
        }
    }
});

test ("knob mapping with a mid puts the mid at the centre", () =>
{
    const table = [
        [{ min: 0, max: 1, mid: 0.25 }, 0.25],
        [{ min: 20, max: 20000, mid: 1000 }, 1000],
        [{ min: -60, max: 0, mid: -12 }, -12],
    ];

    for (const [annotation, mid] of table)
    {
        const mapping = getKnobMapping (annotation);
        close (mapping.toValue (0), mid, "value at the centre");
        close (mapping.toRotation (mid), 0, "rotation of the mid");
        close (mapping.toValue (-132), annotation.min, "start");
        close (mapping.toValue (132), annotation.max, "end");

        for (const rotation of [-100, -30, 45, 120])
            close (mapping.toRotation (mapping.toValue (rotation)), rotation, "round trip " + rotation);
    }
});

test ("values outside the range are drawn at its ends", () =>
{
    const mapping = getKnobMapping ({ min: 0, max: 1, mid: 0.25 });
    assert.equal (mapping.toRotation (-5), -132);
    assert.equal (mapping.toRotation (7), 132);
});

test ("bipolar knobs draw from the centre", () =>
{
    assert.equal (getKnobMapping ({ min: -1, max: 1 }).isBipolar, true);
    assert.equal (getKnobMapping ({ min: -24, max: 24 }).isBipolar, true);
    assert.equal (getKnobMapping ({ min: 0, max: 1 }).isBipolar, false);
    assert.equal (getKnobMapping ({ min: -24, max: 6 }).isBipolar, false);

    // Bipolar: the value path starts at the top, so the centre draws nothing.
    assert.deepEqual (getKnobValuePathStyle (0, true), { dashArray: 251.5, dashOffset: 251.5 });
    close (getKnobValuePathStyle (132, true).dashOffset, 251.5 - 92, "bipolar at the end");
    // Unipolar: nothing at the start, the whole track at the end.
    assert.deepEqual (getKnobValuePathStyle (-132, false), { dashArray: 184, dashOffset: 184 });
    close (getKnobValuePathStyle (132, false).dashOffset, 0, "unipolar at the end");
});

test ("option lists and the option of a value", () =>
{
    const values = (annotation) => getOptionList (annotation).options.map ((o) => o.value);
    const texts = (annotation) => getOptionList (annotation).options.map ((o) => o.text);

    assert.deepEqual (values ({ text: "Off|Low|High" }), [0, 1, 2]);
    assert.deepEqual (texts ({ text: "Off|Low|High" }), ["Off", "Low", "High"]);
    assert.deepEqual (values ({ text: "Off|Low|High", min: 10, max: 20 }), [10, 15, 20]);
    assert.deepEqual (values ({ discrete: true, min: 0.5, max: 1.5, step: 0.25 }), [0.5, 0.75, 1, 1.25, 1.5]);
    assert.deepEqual (values ({ discrete: true, min: -60, max: 0, step: 20 }), [-60, -40, -20, 0]);

    const indexTable = [
        [{ text: "Off|Low|High" },                           [[0, 0], [1, 1], [2, 2], [0.5, 0], [0.9, 1], [5, 2], [-3, 0]]],
        [{ text: "Off|Low|High", min: 10, max: 20 },          [[10, 0], [15, 1], [20, 2]]],
        [{ discrete: true, min: 0.5, max: 1.5, step: 0.25 },  [[0.5, 0], [0.75, 1], [1, 2], [1.25, 3], [1.5, 4]]],
    ];

    for (const [annotation, pairs] of indexTable)
    {
        const list = getOptionList (annotation);

        for (const [value, index] of pairs)
            assert.equal (getOptionIndex (list, value), index, JSON.stringify (annotation) + " value " + value);
    }
});

test ("tape knob values snap to their step and two decimals", () =>
{
    const table = [
        // value, min, max, step, expected
        [6.04, 0, 24, 0.1, 6],
        [6.06, 0, 24, 0.1, 6.1],
        [30, 0, 24, 0.1, 24],
        [-30, -24, 6, 0.1, -24],
        [0.30000001192092896, 0, 1, 0.01, 0.3],
        [8000, 400, 20000, 10, 8000],
        [8004, 400, 20000, 10, 8000],
        [8006, 400, 20000, 10, 8010],
        [1234.5678, 0, 5000, 0, 1234.57],
    ];

    for (const [value, min, max, step, expected] of table)
        assert.equal (snapKnobValue (value, min, max, step), expected, `${value} in ${min}..${max} step ${step}`);
});

test ("a drag covers the range in 200 pixels", () =>
{
    assert.equal (getDragValue (6, 300, 200, 0, 24), 18);
    assert.equal (snapKnobValue (getDragValue (6, 300, -700, 0, 24), 0, 24, 0.1), 24);
    assert.equal (snapKnobValue (getDragValue (6, 300, 400, 0, 24), 0, 24, 0.1), 0);
});

test ("the knob's angle and value arc", () =>
{
    assert.equal (getKnobAngle (0, 0, 24), -135);
    assert.equal (getKnobAngle (12, 0, 24), 0);
    assert.equal (getKnobAngle (24, 0, 24), 135);
    assert.equal (getKnobAngle (5, 5, 5), -135);

    const parse = (path) => path.split (" ");
    const atStart = parse (getValueArcPath (-135));
    assert.equal (atStart[0], "M");
    assert.equal (atStart[3], "A");
    assert.equal (atStart.length, 11);
    close (Number (atStart[1]), Number (atStart[9]), "empty arc starts where it ends (x)");
    close (Number (atStart[2]), Number (atStart[10]), "empty arc starts where it ends (y)");

    // Up to half a turn the arc is the short way round; beyond that the long way.
    assert.equal (parse (getValueArcPath (45))[7], "0");
    assert.equal (parse (getValueArcPath (46))[7], "1");

    // Straight up is the top of the circle of radius 45.
    const top = parse (getValueArcPath (0));
    close (Number (top[1]), 50, "top x");
    close (Number (top[2]), 5, "top y");
});

test ("the tape editor's knob table", () =>
{
    const knobs = knobGroups.flatMap ((g) => g.knobs.map ((k) => [g.title, k.id, k.label]));
    assert.deepEqual (knobs, [
        ["Saturation", "drive", "Drive"], ["Saturation", "outGain", "Output"],
        ["Wobble", "wowRate", "Wow Rate"], ["Wobble", "wowDepth", "Wow Depth"],
        ["Wobble", "flutterRate", "Flut Rate"], ["Wobble", "flutterDepth", "Flut Depth"],
        ["Texture", "noise", "Noise"], ["Texture", "tone", "Tone"]]);
});
