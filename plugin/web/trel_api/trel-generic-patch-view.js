// A view for a patch that has no view script of its own: a header with the logo
// and the patch's name, and one labelled control per visible input parameter,
// rebuilt from every status the patch sends.

import * as Controls from "./trel-parameter-controls.js";

const elementName = "trel-generic-patch-view";
const logoAddress = new URL ("./assets/trelvo-logo.svg", import.meta.url).href;

function defineElementClass()
{
    class GenericPatchView extends HTMLElement
    {
        constructor (patchConnection)
        {
            super();
            this.patchConnection = patchConnection;
            this.isListening = false;
            this.statusListener = (status) => this.statusChanged (status);

            this.attachShadow ({ mode: "open" });
            this.shadowRoot.innerHTML = getHTML();
            this.titleElement = this.shadowRoot.querySelector (".generic-view-title");
            this.parametersElement = this.shadowRoot.querySelector (".generic-view-parameters");
        }

        hasOwnTitleBar()    { return true; }

        connectedCallback()
        {
            if (this.isListening || ! this.patchConnection)
                return;

            this.isListening = true;
            this.patchConnection.addStatusListener (this.statusListener);
            this.patchConnection.requestStatusUpdate();
        }

        disconnectedCallback()
        {
            if (! this.isListening)
                return;

            this.isListening = false;
            this.patchConnection.removeStatusListener (this.statusListener);
        }

        statusChanged (status)
        {
            this.parametersElement.replaceChildren();
            this.titleElement.textContent = status?.manifest?.name ?? "Trelvo";

            for (const input of status?.details?.inputs ?? [])
            {
                if (input?.annotation?.hidden)
                    continue;

                const control = Controls.createLabelledControl (this.patchConnection, input);

                if (control)
                    this.parametersElement.append (control);
            }
        }
    }

    customElements.define (elementName, GenericPatchView);
}

function getHTML()
{
    return `
<style>
:host {
    --foreground: #ffffff;
    --background: #1a1a1a;
    display: block;
    height: 100%;
    background-color: var(--background);
    color: var(--foreground);
}
* {
    box-sizing: border-box;
    user-select: none;
    -webkit-user-select: none;
    font-family: Avenir, "Avenir Next LT Pro", Montserrat, Corbel, "URW Gothic", source-sans-pro, sans-serif;
    font-size: 0.9rem;
}
.generic-view-main {
    display: flex;
    flex-direction: column;
    height: 100%;
}
.generic-view-header {
    flex: 0 0 auto;
    display: flex;
    align-items: center;
    gap: 1rem;
    height: 2.5rem;
    padding: 0 0.5rem;
    border-bottom: 0.1rem solid var(--foreground);
}
.generic-view-logo {
    flex: 0 0 auto;
    min-width: 6.25rem;
    height: 80%;
    background-color: var(--foreground);
    -webkit-mask: url("${logoAddress}") no-repeat left center / contain;
    mask: url("${logoAddress}") no-repeat left center / contain;
}
.generic-view-title {
    flex: 1 1 auto;
    overflow: hidden;
    white-space: nowrap;
    text-overflow: ellipsis;
    margin: 0;
    font-weight: bold;
    font-size: 140%;
}
.generic-view-parameters {
    flex: 1 1 auto;
    display: flex;
    flex-wrap: wrap;
    justify-content: center;
    align-content: flex-start;
    padding: 1rem;
    overflow: auto;
}
${Controls.getAllCSS()}
</style>
<div class="generic-view-main">
  <div class="generic-view-header">
    <span class="generic-view-logo"></span>
    <h2 class="generic-view-title"></h2>
  </div>
  <div class="generic-view-parameters"></div>
</div>`;
}

/** A new generic view for the connection. */
export default function createPatchView (patchConnection)
{
    if (! customElements.get (elementName))
        defineElementClass();

    return new (customElements.get (elementName)) (patchConnection);
}
