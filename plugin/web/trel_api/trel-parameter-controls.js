// Controls for patch parameters: a rotary knob, an on/off switch, a drop-down list
// of options and a holder that puts a name and value line under a control. Each
// control follows its parameter's value as the patch reports it and sends the
// user's changes back through the patch connection.
//
// The value mappings are plain functions at the top, so they can be used (and
// checked) without a document; the element classes need one.

const ElementBase = globalThis.HTMLElement ?? class {};

//==============================================================================
function isNumber (value)       { return typeof value === "number" && Number.isFinite (value); }

/** The numeric range of an annotation: "min" defaults to 0 and "max" to 1. A "max"
    of 0 stands for the default only when "min" is not negative, so a range such as
    -60..0 keeps its meaning while a bare 0..0 still becomes 0..1. */
export function getParameterRange (annotation)
{
    const min = isNumber (annotation?.min) ? annotation.min : 0;
    let max = isNumber (annotation?.max) ? annotation.max : 1;

    if (max === 0 && min >= 0)
        max = 1;

    return { min, max };
}

/** The value a control resets to: the annotation's "init", else the endpoint's
    "defaultValue", else 0. A zero is a value like any other. */
export function getDefaultValue (endpointInfo)
{
    if (isNumber (endpointInfo?.annotation?.init))  return endpointInfo.annotation.init;
    if (isNumber (endpointInfo?.defaultValue))      return endpointInfo.defaultValue;
    return 0;
}

export const knobMaxRotation = 132;

/** The knob's mapping between value and rotation (-132 to +132 degrees). A "mid"
    strictly inside the range puts that value at the centre with a power curve. */
export function getKnobMapping (annotation)
{
    const { min, max } = getParameterRange (annotation);
    const range = max - min;
    const mid = annotation?.mid;
    const hasMid = isNumber (mid) && ((mid > min && mid < max) || (mid < min && mid > max));
    const power = hasMid ? Math.log ((mid - min) / range) / Math.log (0.5) : 1;

    const clampProportion = (p) => Math.min (1, Math.max (0, p));

    return {
        min, max,
        isBipolar: min + max === 0,

        toValue (rotation)
        {
            const t = clampProportion ((rotation + knobMaxRotation) / (2 * knobMaxRotation));
            return min + range * Math.pow (t, power);
        },

        toRotation (value)
        {
            const proportion = range !== 0 ? clampProportion ((value - min) / range) : 0;
            return -knobMaxRotation + 2 * knobMaxRotation * Math.pow (proportion, 1 / power);
        },
    };
}

/** The dash settings that draw the knob's value path at a rotation. */
export function getKnobValuePathStyle (rotation, isBipolar)
{
    const dashArray = isBipolar ? 251.5 : 184;
    const base = isBipolar ? 0 : knobMaxRotation;
    return { dashArray, dashOffset: dashArray - 184 / 264 * (rotation + base) };
}

/** The option list of an annotation: each option's value and text, plus the range
    that the option index rule uses. */
export function getOptionList (annotation, formatValue = String)
{
    const names = typeof annotation?.text === "string" ? annotation.text.split ("|") : [];

    if (names.length >= 2 || ! (annotation?.discrete && annotation?.step > 0))
    {
        const steps = Math.max (1, names.length - 1);
        const hasRange = isNumber (annotation?.min) && isNumber (annotation?.max);
        const min = hasRange ? annotation.min : 0;
        const max = hasRange ? annotation.max : steps;
        const step = (max - min) / steps;

        return { min, max, options: names.map ((text, i) => ({ value: min + step * i, text })) };
    }

    const step = annotation.step;
    const { min, max } = getParameterRange (annotation);
    const count = Math.floor ((max - min) / step) + 1;
    const options = [];

    for (let i = 0; i < count; ++i)
        options.push ({ value: min + step * i, text: formatValue (min + step * i) });

    return { min, max, options };
}

/** The index of the option that shows a value. */
export function getOptionIndex (optionList, value)
{
    const { min, max, options } = optionList;
    const last = Math.max (1, options.length - 1);
    const range = max - min;

    if (range === 0)
        return 0;

    const index = Math.trunc (Math.min (last, (value - min) / range * options.length));
    return Math.max (0, index);
}

function formatNumberWithUnit (value, unit)
{
    return Number (value).toFixed (2) + " " + (unit ?? "");
}

//==============================================================================
/** A listener on one parameter that is attached while its element is in the
    document: attaching also asks the patch for the current value. */
class ParameterSubscription
{
    constructor (listener)
    {
        this.listener = listener;
        this.attachedTo = undefined;
    }

    attach (patchConnection, endpointID)
    {
        if (this.attachedTo || ! patchConnection || endpointID === undefined)
            return;

        this.attachedTo = { patchConnection, endpointID };
        patchConnection.addParameterListener (endpointID, this.listener);
        patchConnection.requestParameterValue (endpointID);
    }

    detach()
    {
        if (! this.attachedTo)
            return;

        const { patchConnection, endpointID } = this.attachedTo;
        this.attachedTo = undefined;
        patchConnection.removeParameterListener (endpointID, this.listener);
    }
}

//==============================================================================
/** The base of every control: holds the connection and endpoint, follows the
    parameter while the element is in the document and sends the user's changes. */
export class ParameterControlBase extends ElementBase
{
    constructor()
    {
        super();
        this.patchConnection = undefined;
        this.endpointInfo = undefined;
        this.defaultValue = 0;
        this.subscription = new ParameterSubscription ((value) => this.valueChanged (value));

        // A press on a control must not start anything in the elements around it.
        this.addEventListener ("mousedown", (e) => e.stopPropagation());
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        this.detachListener();
        this.patchConnection = patchConnection;
        this.endpointInfo = endpointInfo;
        this.defaultValue = getDefaultValue (endpointInfo);

        if (this.isConnected)
            this.attachListener();
    }

    connectedCallback()     { this.attachListener(); }
    disconnectedCallback()  { this.detachListener(); }

    attachListener()        { this.subscription.attach (this.patchConnection, this.endpointInfo?.endpointID); }
    detachListener()        { this.subscription.detach(); }

    /** Called with every value the patch reports for the parameter. */
    valueChanged (newValue) {}

    getDisplayValue (value)     { return formatNumberWithUnit (value, this.endpointInfo?.annotation?.unit); }

    setValue (value)            { this.patchConnection?.sendEventOrValue (this.endpointInfo.endpointID, value); }
    beginGesture()              { this.patchConnection?.sendParameterGestureStart (this.endpointInfo.endpointID); }
    endGesture()                { this.patchConnection?.sendParameterGestureEnd (this.endpointInfo.endpointID); }

    setValueAsGesture (value)
    {
        this.beginGesture();
        this.setValue (value);
        this.endGesture();
    }

    resetToDefault()            { this.setValueAsGesture (this.defaultValue); }
}

//==============================================================================
const svgNamespace = "http://www.w3.org/2000/svg";
const knobTrackPath = "M20,76 A 40 40 0 1 1 80 76";
const knobBipolarPath = "M50.01,10 A 40 40 0 1 1 50 10";

export class Knob extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();
        this.rotation = undefined;
        this.drag = undefined;

        this.onWindowMouseMove = (e) => this.dragTo (e);
        this.onWindowMouseUp = () => this.endDrag();
        this.onWindowTouchMove = (e) => this.touchMoved (e);
        this.onWindowTouchEnd = (e) => this.touchEnded (e);

        this.addEventListener ("mousedown", (e) => this.startDrag (e.screenY));
        this.addEventListener ("touchstart", (e) => this.touchStarted (e));
        this.addEventListener ("dblclick", () => this.resetToDefault());

        if (patchConnection)
            this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);
        this.mapping = getKnobMapping (endpointInfo?.annotation);
        this.buildContent();
        this.rotation = undefined;
        this.setRotation (this.mapping.toRotation (this.defaultValue));
    }

    buildContent()
    {
        this.classList.add ("knob-container");
        this.replaceChildren();

        const svg = document.createElementNS (svgNamespace, "svg");
        svg.setAttribute ("viewBox", "0 0 100 100");
        svg.classList.add ("knob-svg");

        const track = document.createElementNS (svgNamespace, "path");
        track.setAttribute ("d", knobTrackPath);
        track.classList.add ("knob-path", "knob-track-background");

        this.valuePath = document.createElementNS (svgNamespace, "path");
        this.valuePath.setAttribute ("d", this.mapping.isBipolar ? knobBipolarPath : knobTrackPath);
        this.valuePath.classList.add ("knob-path", "knob-track-value");

        svg.append (track, this.valuePath);

        this.dial = document.createElement ("div");
        this.dial.className = "knob-dial";
        const tick = document.createElement ("div");
        tick.className = "knob-dial-tick";
        this.dial.append (tick);

        this.append (svg, this.dial);
    }

    valueChanged (newValue)     { this.setRotation (this.mapping.toRotation (newValue)); }

    setRotation (degrees)
    {
        if (this.rotation === degrees)
            return;

        this.rotation = degrees;
        const { dashArray, dashOffset } = getKnobValuePathStyle (degrees, this.mapping.isBipolar);
        this.valuePath.style.strokeDasharray = String (dashArray);
        this.valuePath.style.strokeDashoffset = String (dashOffset);
        this.dial.style.transform = "translate(-50%,-50%) rotate(" + degrees + "deg)";
    }

    //==============================================================================
    startDrag (screenY)
    {
        if (this.drag || ! this.mapping)
            return;

        this.drag = { lastY: screenY, rotation: this.rotation ?? 0 };
        this.beginGesture();
        window.addEventListener ("mousemove", this.onWindowMouseMove);
        window.addEventListener ("mouseup", this.onWindowMouseUp);
    }

    dragTo (e)
    {
        // A release that happened where this window could not see it still ends the drag.
        if (e.buttons === 0)
            return this.endDrag();

        let movement = e.movementY;

        if (movement === undefined || movement === e.screenY)
            movement = e.screenY - this.drag.lastY;

        this.drag.lastY = e.screenY;
        this.moveBy (movement, e.shiftKey);
    }

    moveBy (movement, isFine)
    {
        const rotation = this.drag.rotation - movement * (isFine ? 0.25 : 1.5);
        this.drag.rotation = Math.min (knobMaxRotation, Math.max (-knobMaxRotation, rotation));
        this.setValue (this.mapping.toValue (this.drag.rotation));
    }

    endDrag()
    {
        if (! this.drag)
            return;

        this.drag = undefined;
        window.removeEventListener ("mousemove", this.onWindowMouseMove);
        window.removeEventListener ("mouseup", this.onWindowMouseUp);
        window.removeEventListener ("touchmove", this.onWindowTouchMove);
        window.removeEventListener ("touchend", this.onWindowTouchEnd);
        window.removeEventListener ("touchcancel", this.onWindowTouchEnd);
        this.endGesture();
    }

    touchStarted (e)
    {
        const touch = e.changedTouches?.[0];

        if (! touch || this.drag || ! this.mapping)
            return;

        e.preventDefault();
        this.drag = { lastY: touch.clientY, rotation: this.rotation ?? 0, touchID: touch.identifier };
        this.beginGesture();
        window.addEventListener ("touchmove", this.onWindowTouchMove);
        window.addEventListener ("touchend", this.onWindowTouchEnd);
        window.addEventListener ("touchcancel", this.onWindowTouchEnd);
    }

    findDragTouch (e)
    {
        return [...(e.changedTouches ?? [])].find ((t) => t.identifier === this.drag?.touchID);
    }

    touchMoved (e)
    {
        const touch = this.findDragTouch (e);

        if (touch)
        {
            const movement = touch.clientY - this.drag.lastY;
            this.drag.lastY = touch.clientY;
            this.moveBy (movement, e.shiftKey);
        }
    }

    touchEnded (e)
    {
        if (this.findDragTouch (e))
            this.endDrag();
    }

    disconnectedCallback()
    {
        this.endDrag();
        super.disconnectedCallback();
    }
}

//==============================================================================
export class Switch extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();
        this.isOn = false;
        this.addEventListener ("click", () => this.setValueAsGesture (this.isOn ? 0 : 1.0));

        if (patchConnection)
            this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        const outline = document.createElement ("div");
        outline.className = "switch-outline";
        const thumb = document.createElement ("div");
        thumb.className = "switch-thumb";
        outline.append (thumb);
        this.replaceChildren (outline);
        this.classList.add ("switch-container");

        this.valueChanged (this.defaultValue);
    }

    valueChanged (newValue)
    {
        this.isOn = newValue > 0.5;
        this.classList.toggle ("switch-on", this.isOn);
        this.classList.toggle ("switch-off", ! this.isOn);
    }

    getDisplayValue (value)     { return value > 0.5 ? "On" : "Off"; }
}

//==============================================================================
export class Options extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();

        if (patchConnection)
            this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        const unit = endpointInfo?.annotation?.unit;
        this.optionList = getOptionList (endpointInfo?.annotation, (v) => formatNumberWithUnit (v, unit));
        this.select = document.createElement ("select");
        this.select.className = "select";

        for (const option of this.optionList.options)
        {
            const element = document.createElement ("option");
            element.textContent = option.text;
            this.select.append (element);
        }

        // The list shows what the patch holds: a pick is sent, and the list moves
        // only when the patch reports the new value.
        this.select.addEventListener ("change", () =>
        {
            const picked = this.optionList.options[this.select.selectedIndex];
            this.select.selectedIndex = this.currentIndex;

            if (picked)
                this.setValueAsGesture (picked.value);
        });

        this.replaceChildren (this.select);
        this.classList.add ("select-container");
        this.valueChanged (this.defaultValue);
    }

    valueChanged (newValue)
    {
        this.currentIndex = getOptionIndex (this.optionList, newValue);
        this.select.selectedIndex = this.currentIndex;
    }

    getDisplayValue (value)
    {
        return this.optionList.options[getOptionIndex (this.optionList, value)]?.text ?? "";
    }
}

//==============================================================================
/** A control centred in a box, with the parameter's name below it; while the
    pointer is over or presses the control the value replaces the name. */
export class LabelledControlHolder extends ElementBase
{
    constructor (patchConnection, endpointInfo, childControl)
    {
        super();
        this.patchConnection = patchConnection;
        this.endpointInfo = endpointInfo;
        this.childControl = childControl;
        this.isHovering = false;
        this.isPressed = false;
        this.subscription = new ParameterSubscription ((value) =>
        {
            this.valueText.textContent = this.childControl.getDisplayValue (value);
        });
        this.onWindowMouseUp = () => { this.isPressed = false; this.updateLabel(); };

        if (patchConnection)
            this.buildContent();
    }

    buildContent()
    {
        const centre = document.createElement ("div");
        centre.className = "labelled-control-centre";
        centre.append (this.childControl);

        const label = document.createElement ("div");
        label.className = "labelled-control-label-container";

        this.nameText = document.createElement ("div");
        this.nameText.className = "labelled-control-name";
        this.nameText.textContent = this.endpointInfo.annotation?.name ?? this.endpointInfo.name ?? this.endpointInfo.endpointID;

        this.valueText = document.createElement ("div");
        this.valueText.className = "labelled-control-value";
        this.valueText.textContent = this.childControl.getDisplayValue (getDefaultValue (this.endpointInfo));

        label.append (this.nameText, this.valueText);
        this.replaceChildren (centre, label);
        this.classList.add ("labelled-control");

        this.childControl.addEventListener ("mouseenter", () => { this.isHovering = true; this.updateLabel(); });
        this.childControl.addEventListener ("mouseleave", () => { this.isHovering = false; this.updateLabel(); });
        this.childControl.addEventListener ("mousedown", () =>
        {
            this.isPressed = true;
            window.addEventListener ("mouseup", this.onWindowMouseUp, { once: true });
            this.updateLabel();
        });

        this.updateLabel();
    }

    updateLabel()
    {
        const showValue = this.isHovering || this.isPressed;
        this.nameText.style.display = showValue ? "none" : "block";
        this.valueText.style.display = showValue ? "block" : "none";
    }

    connectedCallback()
    {
        this.subscription.attach (this.patchConnection, this.endpointInfo?.endpointID);
    }

    disconnectedCallback()
    {
        this.subscription.detach();
        window.removeEventListener ("mouseup", this.onWindowMouseUp);
    }
}

//==============================================================================
/** The control that suits an endpoint, or undefined for one that is no parameter. */
export function createControl (patchConnection, endpointInfo)
{
    if (endpointInfo?.purpose !== "parameter")
        return undefined;

    const annotation = endpointInfo.annotation ?? {};

    if (annotation.boolean)
        return new Switch (patchConnection, endpointInfo);

    const names = typeof annotation.text === "string" ? annotation.text.split ("|") : [];

    if (names.length >= 2 || (annotation.discrete && annotation.step > 0))
        return new Options (patchConnection, endpointInfo);

    return new Knob (patchConnection, endpointInfo);
}

export function createLabelledControl (patchConnection, endpointInfo)
{
    const control = createControl (patchConnection, endpointInfo);

    if (control)
        return new LabelledControlHolder (patchConnection, endpointInfo, control);

    return undefined;
}

export function createLabelledControlForEndpointID (patchConnection, status, endpointID)
{
    const input = status?.details?.inputs?.find ((e) => e.endpointID === endpointID);
    return input ? createLabelledControl (patchConnection, input) : undefined;
}

//==============================================================================
export function getAllCSS()
{
    return `
    .knob-container {
        --knob-track-background-color: var(--background, #1a1a1a);
        --knob-track-value-color: var(--foreground, #ffffff);
        --knob-dial-border-color: var(--foreground, #ffffff);
        --knob-dial-background-color: var(--background, #1a1a1a);
        --knob-dial-tick-color: var(--foreground, #ffffff);
        position: relative;
        display: inline-block;
        width: 5rem;
        height: 5rem;
    }
    .knob-svg {
        position: absolute;
        display: block;
        width: 100%;
        height: 100%;
    }
    .knob-path {
        fill: none;
        stroke-linecap: round;
        stroke-width: 0.15rem;
    }
    .knob-track-background { stroke: var(--knob-track-background-color); filter: brightness(1.6); }
    .knob-track-value { stroke: var(--knob-track-value-color); }
    .knob-dial {
        position: absolute;
        left: 50%;
        top: 50%;
        width: 60%;
        height: 60%;
        border-radius: 50%;
        border: 0.15rem solid var(--knob-dial-border-color);
        background-color: var(--knob-dial-background-color);
        box-sizing: border-box;
    }
    .knob-dial-tick {
        position: absolute;
        left: calc(50% - 0.075rem);
        top: 0;
        width: 0.15rem;
        height: 1rem;
        background-color: var(--knob-dial-tick-color);
    }

    .switch-container, .select-container {
        position: relative;
        display: flex;
        align-items: center;
        justify-content: center;
        width: 5rem;
        height: 5rem;
    }
    .switch-container {
        --switch-outline-color: var(--foreground, #ffffff);
        --switch-thumb-color: var(--foreground, #ffffff);
    }
    .switch-outline {
        position: relative;
        width: 2.5rem;
        height: 1.5rem;
        border-radius: 0.75rem;
        border: 0.15rem solid var(--switch-outline-color);
        box-sizing: border-box;
    }
    .switch-thumb {
        position: absolute;
        top: 50%;
        border-radius: 50%;
        transform: translate(-50%, -50%);
        transition: left 0.1s, width 0.1s, height 0.1s, background-color 0.1s;
    }
    .switch-on .switch-thumb {
        left: 75%;
        width: 0.9rem;
        height: 0.9rem;
        background-color: var(--switch-thumb-color);
    }
    .switch-off .switch-thumb {
        left: 25%;
        width: 0.8rem;
        height: 0.8rem;
        border: 0.15rem solid var(--switch-thumb-color);
        box-sizing: border-box;
    }

    .select {
        max-width: 100%;
        font: inherit;
        color: var(--foreground, #ffffff);
        background: var(--background, #1a1a1a);
        border: 0.1rem solid var(--foreground, #ffffff);
        border-radius: 0.2rem;
        padding: 0.1rem 0.3rem;
    }

    .labelled-control {
        position: relative;
        display: inline-flex;
        flex-direction: column;
        align-items: center;
        margin: 0.3rem;
    }
    .labelled-control-centre {
        display: flex;
        align-items: center;
        justify-content: center;
        width: 5.5rem;
        height: 5rem;
    }
    .labelled-control-label-container {
        position: relative;
        width: 5.5rem;
        height: 1.2rem;
        text-align: center;
    }
    .labelled-control-name, .labelled-control-value {
        position: absolute;
        inset: 0;
        overflow: hidden;
        white-space: nowrap;
        text-overflow: ellipsis;
    }
    `;
}

//==============================================================================
function defineElement (name, elementClass)
{
    if (globalThis.customElements && ! customElements.get (name))
        customElements.define (name, elementClass);
}

defineElement ("trel-knob-control", Knob);
defineElement ("trel-switch-control", Switch);
defineElement ("trel-options-control", Options);
defineElement ("trel-labelled-control-holder", LabelledControlHolder);
