/*
 * Decides which view entry sizes an editor and parses a view's background colour. Both are pure
 * functions over manifest values.
 */
#include "plugin/editor_layout.h"

#include "kit/text.h"

namespace trel::plugin
{

PatchManifest::View deriveEditorView (const PatchManifest& manifest, int32_t savedWidth, int32_t savedHeight)
{
    PatchManifest::View view;
    auto* defaultView = manifest.findDefaultView();

    if (defaultView != nullptr && defaultView->entry.isObject())
        view.entry = defaultView->entry;
    else
        view.entry = kit::value::createObject ({});

    // The default view's size is kept only when both recorded values are 0. With savedWidth 0 and
    // savedHeight 300, both are written, and the width of 0 then becomes 500 below.
    if (defaultView == nullptr || savedWidth != 0 || savedHeight != 0)
    {
        view.entry.setMember ("width", kit::value::createInt32 (savedWidth));
        view.entry.setMember ("height", kit::value::createInt32 (savedHeight));
    }

    if (view.getWidth() == 0)
        view.entry.setMember ("width", kit::value::createInt32 (500));

    if (view.getHeight() == 0)
        view.entry.setMember ("height", kit::value::createInt32 (400));

    return view;
}

std::optional<uint32_t> parseBackground (const kit::value::ValueView& background)
{
    if (! background.isString())
        return {};

    auto text = kit::text::trim (background.getString());

    if (text.empty())
        return {};

    uint32_t colour = 0;

    for (auto c : text)
    {
        uint32_t digit;

        if (c >= '0' && c <= '9')       digit = static_cast<uint32_t> (c - '0');
        else if (c >= 'a' && c <= 'f')  digit = static_cast<uint32_t> (c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')  digit = static_cast<uint32_t> (c - 'A' + 10);
        else                            continue;

        // Each digit shifts in four bits. "#ff102030" gives 0xff102030, and a ninth digit shifts
        // the first one out of the 32 bits.
        colour = (colour << 4) | digit;
    }

    return colour;
}

} // namespace trel::plugin
