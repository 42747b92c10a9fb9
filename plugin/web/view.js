// Veltane's editor: a title line and the eight tape controls as rotary knobs in
// three groups. Each knob sends the values the user sets to the patch and follows
// the values the patch reports.

const ElementBase = globalThis.HTMLElement ?? class {};

export const knobGroups = [
    { title: "Saturation", columns: 1, knobs: [
        { id: "drive",        label: "Drive",      min: 0,   max: 24,    step: 0.1 },
        { id: "outGain",      label: "Output",     min: -24, max: 6,     step: 0.1 } ] },
    { title: "Wobble", columns: 2, knobs: [
        { id: "wowRate",      label: "Wow Rate",   min: 0.1, max: 5,     step: 0.1 },
        { id: "wowDepth",     label: "Wow Depth",  min: 0,   max: 1,     step: 0.01 },
        { id: "flutterRate",  label: "Flut Rate",  min: 5,   max: 50,    step: 0.1 },
        { id: "flutterDepth", label: "Flut Depth", min: 0,   max: 1,     step: 0.01 } ] },
    { title: "Texture", columns: 1, knobs: [
        { id: "noise",        label: "Noise",      min: 0,   max: 1,     step: 0.01 },
        { id: "tone",         label: "Tone",       min: 400, max: 20000, step: 10 } ] },
];

//==============================================================================
/** A user's value made fit for the knob: clamped to the range, snapped to the
    nearest multiple of the step and rounded to two decimals. */
export function snapKnobValue (value, min, max, step)
{
    let v = Math.min (max, Math.max (min, value));

    if (step > 0)
        v = Math.round (v / step) * step;

    return Math.round (v * 100) / 100;
}

/** The unsnapped value of a drag: 200 pixels of upward movement cover the range. */
export function getDragValue (startValue, startY, currentY, min, max)
{
    return startValue + (startY - currentY) / 200 * (max - min);
}

/** The pointer's angle in degrees from straight up, clockwise: -135 to +135. */
export function getKnobAngle (value, min, max)
{
    const range = max - min;
    return -135 + (value - min) / (range !== 0 ? range : 1) * 270;
}

function pointAt (angle, radius)
{
    const radians = (angle - 90) * Math.PI / 180;
    return { x: 50 + radius * Math.cos (radians), y: 50 + radius * Math.sin (radians) };
}

/** The SVG path of the value arc, from the pointer's angle back to the start. */
export function getValueArcPath (angle)
{
    const start = pointAt (angle, 45);
    const end = pointAt (-135, 45);
    const largeArc = angle + 135 <= 180 ? 0 : 1;
    return ["M", start.x, start.y, "A", 45, 45, 0, largeArc, 0, end.x, end.y].join (" ");
}

//==============================================================================
const knobStyle = `
:host {
    --knob-color: #e0e0e0;
    --accent-color: #ff9800;
    --track-color: #444;
    display: flex;
    flex-direction: column;
    align-items: center;
    width: 80px;
    height: 100px;
    user-select: none;
    -webkit-user-select: none;
    font-family: 'Helvetica Neue', Arial, 'Liberation Sans', sans-serif;
}
.knob-area {
    width: 60px;
    height: 60px;
    cursor: ns-resize;
}
svg { width: 100%; height: 100%; display: block; }
.track { fill: none; stroke: var(--track-color); stroke-width: 6; stroke-linecap: round; }
.value-arc { fill: none; stroke: var(--accent-color); stroke-width: 6; stroke-linecap: round; }
.pointer { fill: var(--knob-color); }
/* "Wow Depth" and "Flut Depth" are a few pixels wider than the knob even in
   Arial's metrics: they stay on one line, centred over the knob's edges,
   rather than wrapping and pushing the value line out of the knob's box. */
.label {
    white-space: nowrap;
    margin-top: 8px;
    font-size: 12px;
    color: #aaa;
    text-transform: uppercase;
    letter-spacing: 1px;
    text-align: center;
}
.value {
    margin-top: 2px;
    font-size: 11px;
    font-family: monospace;
    color: var(--accent-color);
}
`;

const svgNamespace = "http://www.w3.org/2000/svg";

function createSVGElement (name, attributes)
{
    const element = document.createElementNS (svgNamespace, name);

    for (const [key, value] of Object.entries (attributes))
        element.setAttribute (key, value);

    return element;
}

/** A rotary knob dragged vertically. It sends an "input" event with the new value
    in `detail` whenever the user changes it; a "value" attribute set from outside
    moves it without an event, except during a drag, when it is ignored. When the
    user lets go of it, it sends a "change" event with its value in `detail`: what
    came from outside during the drag was not shown, so whoever feeds the knob
    gives it the current value again then. */
export class RotaryKnob extends ElementBase
{
    static get observedAttributes()     { return ["min", "max", "step", "value", "label", "id"]; }

    constructor()
    {
        super();
        this.min = 0;
        this.max = 100;
        this.step = 1;
        this.currentValue = 0;
        this.name = "";
        this.drag = undefined;

        this.attachShadow ({ mode: "open" });

        const style = document.createElement ("style");
        style.textContent = knobStyle;

        this.knobArea = document.createElement ("div");
        this.knobArea.className = "knob-area";

        const svg = createSVGElement ("svg", { viewBox: "0 0 100 100" });
        svg.append (createSVGElement ("path", { class: "track", d: "M 20 80 A 45 45 0 1 1 80 80" }));
        this.valueArc = createSVGElement ("path", { class: "value-arc" });
        this.pointer = createSVGElement ("circle", { class: "pointer", r: "4" });
        svg.append (this.valueArc, this.pointer);
        this.knobArea.append (svg);

        this.labelElement = document.createElement ("div");
        this.labelElement.className = "label";

        this.valueElement = document.createElement ("div");
        this.valueElement.className = "value";

        this.shadowRoot.append (style, this.knobArea, this.labelElement, this.valueElement);

        this.onMouseDown = (e) => this.startDrag (e);
        this.onWindowMouseMove = (e) => this.dragTo (e);
        this.onWindowMouseUp = () => this.endDrag (true);

        this.redraw();
    }

    get value()             { return this.currentValue; }
    set value (newValue)    { this.applyValue (Number (newValue), true); }

    get isDragging()        { return this.drag !== undefined; }

    connectedCallback()
    {
        this.knobArea.addEventListener ("mousedown", this.onMouseDown);
    }

    disconnectedCallback()
    {
        this.knobArea.removeEventListener ("mousedown", this.onMouseDown);
        this.endDrag();
    }

    attributeChangedCallback (name, oldValue, newValue)
    {
        switch (name)
        {
            case "min":     this.min = parseNumber (newValue, 0); this.redraw(); break;
            case "max":     this.max = parseNumber (newValue, 100); this.redraw(); break;
            case "step":    this.step = parseNumber (newValue, 1); break;
            case "label":   this.labelElement.textContent = newValue ?? ""; break;
            case "id":      this.name = newValue ?? ""; break;

            case "value":
                // The patch's echo of a drag in progress must not pull the knob back.
                if (! this.isDragging && newValue !== null)
                    this.applyValue (Number (newValue), false);
                break;
        }
    }

    applyValue (newValue, isUserChange)
    {
        if (! Number.isFinite (newValue))
            return;

        const v = snapKnobValue (newValue, this.min, this.max, this.step);

        if (v === this.currentValue)
            return;

        this.currentValue = v;
        this.redraw();

        if (isUserChange)
            this.dispatchEvent (new CustomEvent ("input", { detail: v }));
    }

    redraw()
    {
        const angle = getKnobAngle (this.currentValue, this.min, this.max);
        const pointer = pointAt (angle, 35);

        this.valueArc.setAttribute ("d", getValueArcPath (angle));
        this.pointer.setAttribute ("cx", String (pointer.x));
        this.pointer.setAttribute ("cy", String (pointer.y));
        this.valueElement.textContent = String (this.currentValue);
    }

    //==============================================================================
    startDrag (e)
    {
        if (this.isDragging)
            return;

        e.preventDefault();
        this.drag = { startY: e.clientY, startValue: this.currentValue };
        window.addEventListener ("mousemove", this.onWindowMouseMove);
        window.addEventListener ("mouseup", this.onWindowMouseUp);
    }

    dragTo (e)
    {
        // A release that this window never saw (outside the view) still ends the drag.
        if (e.buttons === 0)
            return this.endDrag (true);

        this.applyValue (getDragValue (this.drag.startValue, this.drag.startY, e.clientY, this.min, this.max), true);
    }

    endDrag (released = false)
    {
        if (! this.isDragging)
            return;

        this.drag = undefined;
        window.removeEventListener ("mousemove", this.onWindowMouseMove);
        window.removeEventListener ("mouseup", this.onWindowMouseUp);

        if (released)
            this.dispatchEvent (new CustomEvent ("change", { detail: this.currentValue }));
    }
}

function parseNumber (text, fallback)
{
    const n = parseFloat (text);
    return Number.isFinite (n) ? n : fallback;
}

//==============================================================================
const viewStyle = `
/* The page around the view resets every element's padding, and a page's own
   rules beat a shadow root's :host rules unless these are important. */
:host {
    display: block;
    width: 100%;
    height: 100%;
    padding: 20px !important;
    box-sizing: border-box !important;
    overflow: hidden;
    background: linear-gradient(135deg, #1a1a1a 0%, #0d0d0d 100%);
    color: #eee;
    font-family: 'Helvetica Neue', Arial, 'Liberation Sans', sans-serif;
}
.title {
    margin: 0 0 20px;
    padding-bottom: 10px;
    border-bottom: 1px solid #333;
    font-size: 24px;
    letter-spacing: 4px;
    color: #666;
    text-shadow: 0 1px 1px #000;
    text-transform: uppercase;
    text-align: center;
}
.title span {
    font-size: 12px;
    color: #444;
    vertical-align: middle;
}
.panel {
    display: flex;
    justify-content: center;
    align-items: stretch;
    gap: 30px;
    height: calc(100% - 70px);
}
.group {
    flex: 1 1 0;
    max-width: 200px;
    display: flex;
    flex-direction: column;
    align-items: center;
    padding: 15px;
    background: #252525;
    border: 1px solid #333;
    border-radius: 8px;
    box-shadow: inset 0 0 10px rgba(0,0,0,0.5), 0 2px 4px rgba(0,0,0,0.3);
}
.group-title {
    width: 100%;
    margin-bottom: 15px;
    padding-bottom: 5px;
    border-bottom: 1px solid #333;
    font-size: 11px;
    color: #888;
    text-transform: uppercase;
    letter-spacing: 2px;
    text-align: center;
}
.knobs {
    display: grid;
    grid-template-columns: repeat(2, 1fr);
    gap: 10px;
}
.knobs.single-column {
    grid-template-columns: 1fr;
}
`;

export class VeltaneView extends ElementBase
{
    constructor (patchConnection)
    {
        super();
        this.patchConnection = patchConnection;
        this.bindings = [];

        this.attachShadow ({ mode: "open" });

        const style = document.createElement ("style");
        style.textContent = viewStyle;

        const title = document.createElement ("div");
        title.className = "title";
        const subtitle = document.createElement ("span");
        subtitle.textContent = "TAPE EMULATION";
        title.append ("Veltane ", subtitle);

        const panel = document.createElement ("div");
        panel.className = "panel";

        for (const group of knobGroups)
        {
            const groupElement = document.createElement ("div");
            groupElement.className = "group";

            const groupTitle = document.createElement ("div");
            groupTitle.className = "group-title";
            groupTitle.textContent = group.title;

            const knobs = document.createElement ("div");
            knobs.className = group.columns === 1 ? "knobs single-column" : "knobs";

            for (const k of group.knobs)
            {
                const knob = document.createElement ("rotary-knob");
                knob.setAttribute ("id", k.id);
                knob.setAttribute ("label", k.label);
                knob.setAttribute ("min", String (k.min));
                knob.setAttribute ("max", String (k.max));
                knob.setAttribute ("step", String (k.step));
                knobs.append (knob);
            }

            groupElement.append (groupTitle, knobs);
            panel.append (groupElement);
        }

        this.shadowRoot.append (style, title, panel);
    }

    connectedCallback()
    {
        if (this.bindings.length > 0 || ! this.patchConnection)
            return;

        for (const knob of this.shadowRoot.querySelectorAll ("rotary-knob"))
        {
            const id = knob.getAttribute ("id");
            const onInput = (e) => this.patchConnection.sendEventOrValue (id, e.detail);
            const onParameter = (value) => knob.setAttribute ("value", String (value));
            // Values reported while the knob was held were not shown (the host
            // may have set one meanwhile): after the release the knob shows the
            // parameter's current value, whoever set it last.
            const onRelease = () => this.patchConnection.requestParameterValue (id);

            knob.addEventListener ("input", onInput);
            knob.addEventListener ("change", onRelease);
            this.patchConnection.addParameterListener (id, onParameter);
            this.bindings.push ({ knob, id, onInput, onRelease, onParameter });
            this.patchConnection.requestParameterValue (id);
        }
    }

    // A view taken out of the page and put back must not send or follow twice.
    disconnectedCallback()
    {
        for (const { knob, id, onInput, onRelease, onParameter } of this.bindings)
        {
            knob.removeEventListener ("input", onInput);
            knob.removeEventListener ("change", onRelease);
            this.patchConnection.removeParameterListener (id, onParameter);
        }

        this.bindings = [];
    }
}

if (globalThis.customElements)
{
    if (! customElements.get ("rotary-knob"))
        customElements.define ("rotary-knob", RotaryKnob);

    if (! customElements.get ("veltane-view"))
        customElements.define ("veltane-view", VeltaneView);
}

/** The editor's element for a patch connection. */
export default function createPatchView (patchConnection)
{
    return new VeltaneView (patchConnection);
}
