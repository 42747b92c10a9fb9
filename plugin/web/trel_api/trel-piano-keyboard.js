// An on-screen piano keyboard element. It is not registered here: a page defines
// it under a name of its choice, e.g.
//     customElements.define ("my-keyboard", PianoKeyboard);
// Mouse, touch and computer-key presses play notes; the element sends the DOM
// events "note-down" and "note-up" with the note number in `detail.note`.

import * as midi from "./trel-midi-helpers.js";

const defaultKeyMap = "KeyA KeyW KeyS KeyE KeyD KeyF KeyT KeyG KeyY KeyH KeyU KeyJ KeyK KeyO KeyL KeyP Semicolon";

const ElementBase = globalThis.HTMLElement ?? class {};

export default class PianoKeyboard extends ElementBase
{
    constructor (options = {})
    {
        super();

        this.config = {
            naturalNoteWidth:        options.naturalNoteWidth ?? 20,
            accidentalWidth:         options.accidentalWidth ?? 12,
            accidentalPercentageHeight: options.accidentalPercentageHeight ?? 66,
            naturalNoteBorder:       options.naturalNoteBorder ?? "2px solid #333",
            accidentalNoteBorder:    options.accidentalNoteBorder ?? "2px solid #333",
            pressedNoteColour:       options.pressedNoteColour ?? "#8ad",
        };

        this.notesDown = new Set();          // notes this keyboard plays
        this.activeNotes = new Set();        // notes shown as pressed, played here or reported
        this.mouseNote = undefined;
        this.touchNotes = new Map();         // touch identifier to note
        this.keysDown = new Map();           // key code to note

        this.tabIndex = 0;
        this.attachShadow?.({ mode: "open" });

        this.addEventListener ("mousedown", (e) => this.mousePressed (e));
        this.addEventListener ("mouseover", (e) => this.mouseMovedOver (e));
        this.addEventListener ("mouseup", () => this.mouseReleased());
        this.addEventListener ("mouseleave", () => this.mouseReleased());
        this.addEventListener ("touchstart", (e) => this.touchesChanged (e, true));
        this.addEventListener ("touchend", (e) => this.touchesChanged (e, false));
        this.addEventListener ("touchcancel", (e) => this.touchesChanged (e, false));
        this.addEventListener ("keydown", (e) => this.keyChanged (e, true));
        this.addEventListener ("keyup", (e) => this.keyChanged (e, false));
        this.addEventListener ("blur", () => this.allNotesOff());
    }

    static get observedAttributes()     { return ["root-note", "note-count", "key-map"]; }

    get rootNote()      { return parseInt (this.getAttribute ("root-note") ?? "36"); }
    get noteCount()     { return parseInt (this.getAttribute ("note-count") ?? "61"); }
    get keyMap()        { return (this.getAttribute ("key-map") ?? defaultKeyMap).split (/\s+/).filter ((k) => k); }

    connectedCallback()                 { this.refreshHTML(); }
    attributeChangedCallback()          { if (this.isConnected) this.refreshHTML(); }
    disconnectedCallback()              { this.allNotesOff(); }

    //==============================================================================
    /** Plays the keyboard's notes into a MIDI input endpoint and shows the notes
        that endpoint reports. */
    attachToPatchConnection (patchConnection, midiInputEndpointID)
    {
        this.detachPatchConnection (this.attachedConnection);

        const noteDown = (e) => patchConnection.sendMIDIInputEvent (midiInputEndpointID, 0x900000 | (e.detail.note << 8) | 100);
        const noteUp   = (e) => patchConnection.sendMIDIInputEvent (midiInputEndpointID, 0x800000 | (e.detail.note << 8) | 100);

        const midiListener = (event) =>
        {
            const message = event?.message;

            if (midi.isNoteOn (message))
                this.showNote (midi.getNoteNumber (message), true);
            else if (midi.isNoteOff (message))
                this.showNote (midi.getNoteNumber (message), false);
        };

        this.addEventListener ("note-down", noteDown);
        this.addEventListener ("note-up", noteUp);
        patchConnection.addEndpointListener (midiInputEndpointID, midiListener);

        this.attachedConnection = patchConnection;
        this.detachCallback = () =>
        {
            this.removeEventListener ("note-down", noteDown);
            this.removeEventListener ("note-up", noteUp);
            patchConnection.removeEndpointListener (midiInputEndpointID, midiListener);
        };
    }

    detachPatchConnection (patchConnection)
    {
        if (! patchConnection || patchConnection !== this.attachedConnection)
            return;

        this.detachCallback?.();
        this.detachCallback = undefined;
        this.attachedConnection = undefined;
    }

    //==============================================================================
    noteDown (note)
    {
        if (! this.isNoteInRange (note) || this.notesDown.has (note))
            return;

        this.notesDown.add (note);
        this.showNote (note, true);
        this.dispatchEvent (new CustomEvent ("note-down", { detail: { note } }));
    }

    noteUp (note)
    {
        if (! this.notesDown.delete (note))
            return;

        this.showNote (note, false);
        this.dispatchEvent (new CustomEvent ("note-up", { detail: { note } }));
    }

    allNotesOff()
    {
        for (const note of [...this.notesDown])
            this.noteUp (note);

        this.mouseNote = undefined;
        this.touchNotes.clear();
        this.keysDown.clear();
    }

    isNoteInRange (note)    { return note >= this.rootNote && note < this.rootNote + this.noteCount; }

    showNote (note, isDown)
    {
        if (isDown)
            this.activeNotes.add (note);
        else
            this.activeNotes.delete (note);

        this.shadowRoot?.querySelector (`[data-note="${note}"]`)?.classList.toggle ("pressed", isDown);
    }

    //==============================================================================
    noteAt (element)
    {
        const note = element?.dataset?.note;
        return note !== undefined ? parseInt (note) : undefined;
    }

    mousePressed (e)
    {
        this.focus();
        const note = this.noteAt (e.composedPath()[0]);

        if (note !== undefined)
        {
            this.mouseNote = note;
            this.noteDown (note);
        }
    }

    mouseMovedOver (e)
    {
        if (this.mouseNote === undefined || (e.buttons & 1) === 0)
            return;

        const note = this.noteAt (e.composedPath()[0]);

        if (note !== undefined && note !== this.mouseNote)
        {
            this.noteUp (this.mouseNote);
            this.mouseNote = note;
            this.noteDown (note);
        }
    }

    mouseReleased()
    {
        if (this.mouseNote !== undefined)
            this.noteUp (this.mouseNote);

        this.mouseNote = undefined;
    }

    touchesChanged (e, isStart)
    {
        e.preventDefault();

        for (const touch of e.changedTouches)
        {
            if (isStart)
            {
                const note = this.noteAt (this.shadowRoot?.elementFromPoint?.(touch.clientX, touch.clientY) ?? touch.target);

                if (note !== undefined)
                {
                    this.touchNotes.set (touch.identifier, note);
                    this.noteDown (note);
                }
            }
            else if (this.touchNotes.has (touch.identifier))
            {
                this.noteUp (this.touchNotes.get (touch.identifier));
                this.touchNotes.delete (touch.identifier);
            }
        }
    }

    keyChanged (e, isDown)
    {
        const index = this.keyMap.indexOf (e.code);

        if (index < 0 || e.repeat)
            return;

        e.preventDefault();

        // The key row starts at the first C at or above the root note.
        const firstC = this.rootNote + ((12 - this.rootNote % 12) % 12);
        const note = firstC + index;

        if (isDown)
        {
            this.keysDown.set (e.code, note);
            this.noteDown (note);
        }
        else if (this.keysDown.has (e.code))
        {
            this.noteUp (this.keysDown.get (e.code));
            this.keysDown.delete (e.code);
        }
    }

    //==============================================================================
    refreshHTML()
    {
        if (! this.shadowRoot)
            return;

        const c = this.config;
        const keys = [];
        let x = 0;

        for (let note = this.rootNote; note < this.rootNote + this.noteCount; ++note)
        {
            if (midi.isNatural (note))
            {
                keys.push (`<div class="natural-note" data-note="${note}" style="left: ${x}px"></div>`);
                x += c.naturalNoteWidth;
            }
            else
            {
                const left = x - c.accidentalWidth / 2;
                keys.push (`<div class="accidental-note" data-note="${note}" style="left: ${left}px"></div>`);
            }
        }

        this.shadowRoot.innerHTML = `
<style>
:host { display: block; position: relative; outline: none; user-select: none; -webkit-user-select: none; }
.keys { position: relative; height: 100%; width: ${x}px; min-height: 4rem; }
.natural-note { position: absolute; top: 0; height: 100%; width: ${c.naturalNoteWidth}px;
                background: #fff; border: ${c.naturalNoteBorder}; box-sizing: border-box; }
.accidental-note { position: absolute; top: 0; height: ${c.accidentalPercentageHeight}%; width: ${c.accidentalWidth}px;
                   background: #222; border: ${c.accidentalNoteBorder}; box-sizing: border-box; z-index: 1; }
.pressed { background: ${c.pressedNoteColour}; }
</style>
<div class="keys">${keys.join ("")}</div>`;

        for (const note of this.activeNotes)
            this.showNote (note, true);
    }
}
