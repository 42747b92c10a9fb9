import { test } from "node:test";
import assert from "node:assert/strict";
import { EventListenerList } from "../../plugin/web/trel_api/trel-event-listener-list.js";

test ("listeners are called in the order they were added, a twice-added one twice", () =>
{
    const list = new EventListenerList();
    const calls = [];
    const a = (e) => calls.push ("a" + e);
    const b = (e) => calls.push ("b" + e);

    list.addEventListener ("x", a);
    list.addEventListener ("x", b);
    list.addEventListener ("x", a);
    list.addEventListener ("y", b);
    list.dispatchEvent ("x", 1);

    assert.deepEqual (calls, ["a1", "b1", "a1"]);
    assert.equal (list.getNumListenersForType ("x"), 3);
    assert.equal (list.getNumListenersForType ("y"), 1);
    assert.equal (list.getNumListenersForType ("z"), 0);
});

test ("removal takes the first occurrence only, and unknown listeners change nothing", () =>
{
    const list = new EventListenerList();
    const calls = [];
    const a = () => calls.push ("a");
    const b = () => calls.push ("b");

    list.addEventListener ("x", a);
    list.addEventListener ("x", b);
    list.addEventListener ("x", a);
    list.removeEventListener ("x", a);
    list.removeEventListener ("x", () => {});
    list.removeEventListener ("nothing", a);
    list.dispatchEvent ("x");

    assert.deepEqual (calls, ["b", "a"]);
});

test ("a missing type or listener is ignored", () =>
{
    const list = new EventListenerList();
    list.addEventListener (undefined, () => {});
    list.addEventListener ("x", undefined);
    list.addEventListener ("x", null);
    assert.equal (list.getNumListenersForType ("x"), 0);
    assert.equal (list.getNumListenersForType (undefined), 0);
    list.dispatchEvent ("x", 0);
});

test ("a single-use listener gets one event and is gone", () =>
{
    const list = new EventListenerList();
    const events = [];
    list.addSingleUseListener ("reply", (e) => events.push (e));
    assert.equal (list.getNumListenersForType ("reply"), 1);

    list.dispatchEvent ("reply", "first");
    list.dispatchEvent ("reply", "second");

    assert.deepEqual (events, ["first"]);
    assert.equal (list.getNumListenersForType ("reply"), 0);
});

test ("types named like object members are ordinary types", () =>
{
    const list = new EventListenerList();
    const events = [];

    for (const type of ["__proto__", "constructor", "toString", "hasOwnProperty"])
    {
        assert.equal (list.getNumListenersForType (type), 0, type);
        list.dispatchEvent (type, "ignored");
        list.addEventListener (type, (e) => events.push (type + ":" + e));
        list.dispatchEvent (type, 1);
    }

    assert.deepEqual (events, ["__proto__:1", "constructor:1", "toString:1", "hasOwnProperty:1"]);
});

test ("listeners changed during a dispatch do not disturb that dispatch", () =>
{
    const list = new EventListenerList();
    const calls = [];
    const second = () => calls.push ("second");
    const first = () => { calls.push ("first"); list.removeEventListener ("x", first); list.addEventListener ("x", () => calls.push ("added")); };

    list.addEventListener ("x", first);
    list.addEventListener ("x", second);
    list.dispatchEvent ("x");
    list.dispatchEvent ("x");

    assert.deepEqual (calls, ["first", "second", "second", "added"]);
});
