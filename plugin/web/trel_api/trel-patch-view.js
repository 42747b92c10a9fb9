// Chooses the view a patch page shows, loads its module, sizes it from the
// manifest's view entry and scales it to fit the space around it.

function getViewEntry (patchConnection)
{
    const view = patchConnection?.manifest?.view;

    // Only a single view object is recognised; anything else gets the generic view.
    return view != null && typeof view === "object" && ! Array.isArray (view) ? view : undefined;
}

/** The kinds of view this connection's patch can show. */
export function getAvailableViewTypes (patchConnection)
{
    if (! patchConnection)
        return [];

    return getViewEntry (patchConnection)?.src ? ["custom", "generic"] : ["generic"];
}

/** Loads and creates the patch's view, or the generic view when it has none or
    "generic" is asked for. Gives undefined when nothing can be shown. */
export async function createPatchView (patchConnection, preferredType)
{
    if (! patchConnection?.manifest)
        return undefined;

    let view = getViewEntry (patchConnection);

    if (preferredType === "generic" && view?.src)
        view = undefined;

    const moduleAddress = view?.src ? patchConnection.getResourceAddress (view.src)
                                    : "./trel-generic-patch-view.js";

    const viewModule = await import (moduleAddress);
    const element = await viewModule.default (patchConnection);

    if (! element)
        return undefined;

    element.style.display = "block";

    if (view?.width > 10)   element.style.width = view.width + "px";
    if (view?.height > 10)  element.style.height = view.height + "px";

    return element;
}

function getContentSize (element)
{
    const style = getComputedStyle (element);
    const horizontal = parseFloat (style.paddingLeft) + parseFloat (style.paddingRight);
    const vertical = parseFloat (style.paddingTop) + parseFloat (style.paddingBottom);

    return { width: element.clientWidth - (horizontal || 0),
             height: element.clientHeight - (vertical || 0) };
}

/** Scales `parentToScale` so that a view which offers scale limits fits the
    container; any other view is left unscaled. */
export function scalePatchViewToFit (view, parentToScale, container)
{
    const limits = typeof view?.getScaleFactorLimits === "function" ? view.getScaleFactorLimits() : undefined;

    if (container && limits && (limits.minScale || limits.maxScale))
    {
        const minScale = limits.minScale || 0.25;
        const maxScale = limits.maxScale || 5.0;
        const target = getContentSize (container);
        const viewSize = getContentSize (view);
        const fit = Math.min (target.width / viewSize.width, target.height / viewSize.height);
        const scale = Math.min (maxScale, Math.max (minScale, fit));

        parentToScale.style.transform = "scale(" + scale + ")";
    }
    else
    {
        parentToScale.style.transform = "none";
    }
}

const holderElementName = "trel-patch-view-holder";

function defineHolderElement()
{
    class PatchViewHolder extends HTMLElement
    {
        constructor (view)
        {
            super();
            this.view = view;
            this.resizeObserver = undefined;
            this.style.display = "block";
            this.style.position = "relative";
            this.style.width = "100%";
            this.style.height = "100%";
            this.style.overflow = "visible";
            this.style.transformOrigin = "0% 0%";
        }

        connectedCallback()
        {
            this.append (this.view);
            const rescale = () => scalePatchViewToFit (this.view, this, this.parentElement);
            rescale();

            if (this.parentElement)
            {
                this.resizeObserver = new ResizeObserver (rescale);
                this.resizeObserver.observe (this.parentElement);
            }
        }

        disconnectedCallback()
        {
            this.resizeObserver?.disconnect();
            this.resizeObserver = undefined;
            this.replaceChildren();
        }
    }

    customElements.define (holderElementName, PatchViewHolder);
}

/** The patch's view wrapped in an element that keeps it scaled to its parent. */
export async function createPatchViewHolder (patchConnection, preferredType)
{
    const view = await createPatchView (patchConnection, preferredType);

    if (! view)
        return undefined;

    if (! customElements.get (holderElementName))
        defineHolderElement();

    return new (customElements.get (holderElementName)) (view);
}
