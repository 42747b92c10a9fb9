// Veltane's editor page. Placeholder until the page is written: it shows the
// product name only.

export default function createPatchView (patchConnection)
{
    const element = document.createElement ("div");
    element.textContent = "Veltane";
    return element;
}
