// The editor's display-free decisions: which view entry sizes the patch view
// (manifest view, recorded size, defaults), and the colour a "background" text
// gives.

#include "kit/json.h"
#include "patch/patch.h"
#include "plugin/editor_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

using trel::plugin::deriveEditorView;
using trel::plugin::parseBackground;

namespace
{
    // Wraps the given JSON as the "view" member and parses it. It then adds one view entry for
    // each element of an array, or a single entry for any other value; fileIsPresent is left
    // unset.
    trel::PatchManifest manifestWithViews (std::string_view viewJSON)
    {
        trel::PatchManifest manifest;
        manifest.document = kit::json::parse ("{\"view\": " + std::string (viewJSON) + "}");

        auto views = manifest.document["view"];

        if (views.isArray())
            for (uint32_t i = 0; i < views.size(); ++i)
                manifest.views.push_back ({ kit::value::Value (views[i]) });
        else
            manifest.views.push_back ({ kit::value::Value (views) });

        return manifest;
    }

    // The size and flag a patch view takes from an entry.
    struct Shown { uint32_t width, height; bool resizable; };

    // Builds a PatchView from the entry on a throwaway Patch and reports the size and resizable
    // flag the view settles on. The local subclass overrides sendMessage to do nothing.
    Shown show (const trel::PatchManifest::View& entry)
    {
        trel::Patch patch;
        struct View final : trel::PatchView
        {
            using PatchView::PatchView;
            void sendMessage (const kit::value::ValueView&) override {}
        } view (patch, entry);

        return { view.width, view.height, view.resizable };
    }
}

// Traced cases: a non-zero recorded width or height replaces only that side, so 800 and 0 give 800
// by 400. The manifest's resizable flag is kept. With no size or no views the result is 500 by 400
// and resizable. A width of 20 with a height of 20000, or a recorded 30 and -5, gives 600 by 400.
TEST (EditorViewSize, ManifestViewRecordedSizeAndDefaults)
{
    const auto fixed = manifestWithViews (R"({"src": "", "width": 715, "height": 400, "resizable": false, "background": "#ff000000"})");
    const auto noSize = manifestWithViews (R"({"src": ""})");
    const auto tiny = manifestWithViews (R"({"src": "", "width": 20, "height": 20000})");
    const trel::PatchManifest noViews;

    const struct { const char* name; const trel::PatchManifest& manifest; int32_t savedW, savedH; Shown expected; } cases[] =
    {
        { "fixed view, nothing recorded",   fixed,   0,   0,   { 715, 400, false } },
        { "fixed view keeps its flag",      fixed,   800, 500, { 800, 500, false } },
        { "recorded width only",            fixed,   800, 0,   { 800, 400, false } },
        { "view without a size",            noSize,  0,   0,   { 500, 400, true } },
        { "no views",                       noViews, 0,   0,   { 500, 400, true } },
        { "no views, recorded size",        noViews, 640, 480, { 640, 480, true } },
        { "sizes out of range",             tiny,    0,   0,   { 600, 400, true } },
        { "recorded size out of range",     noViews, 30,  -5,  { 600, 400, true } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto entry = deriveEditorView (c.manifest, c.savedW, c.savedH);
        auto shown = show (entry);
        EXPECT_EQ (shown.width, c.expected.width);
        EXPECT_EQ (shown.height, c.expected.height);
        EXPECT_EQ (shown.resizable, c.expected.resizable);
    }

    // A recorded size keeps the view's other members (its background).
    auto entry = deriveEditorView (fixed, 800, 500);
    // The recorded size replaces only width and height, so background and src come through
    // unchanged.
    EXPECT_EQ (entry.entry["background"].getString(), "#ff000000");
    EXPECT_EQ (entry.entry["src"].getString(), "");
}

// Of two views, "missing.js" is skipped because fileIsPresent rejects it, so the second view's 715
// by 400 is used.
TEST (EditorViewSize, TheDefaultViewIsTheFirstWhoseSourceIsPresent)
{
    auto manifest = manifestWithViews (R"([{"src": "missing.js", "width": 100, "height": 100},
                                            {"src": "view.js", "width": 715, "height": 400}])");
    manifest.fileIsPresent = [] (const std::string& name) { return name == "view.js"; };

    auto shown = show (deriveEditorView (manifest, 0, 0));
    EXPECT_EQ (shown.width, 715u);
    EXPECT_EQ (shown.height, 400u);
}

// Cases: surrounding spaces and capital letters are accepted. Each hexadecimal digit is shifted
// into 32 bits and other characters are skipped. With six digits the alpha byte stays zero. Digits
// beyond eight push the first ones out: "#ff1020304" keeps f1020304. An empty or blank string, a
// number, or null gives no colour.
TEST (EditorBackground, HexadecimalDigitsShiftedInAsARGB)
{
    const struct { const char* json; std::optional<uint32_t> colour; } cases[] =
    {
        { R"("#ff102030")",     0xff102030u },
        { R"("  #FF102030 ")",  0xff102030u },
        { R"("#102030")",       0x00102030u },   // six digits: transparent
        { R"("#ff1020304")",    0xf1020304u },   // a ninth digit pushes the first out
        { R"("red")",           0x000000edu },   // read through its letters e and d
        { R"("no digits")",     0x0000000du },   // its only hexadecimal letter: d
        { R"("xyz")",           0x00000000u },
        { R"("")",              std::nullopt },
        { R"("   ")",           std::nullopt },
        { R"(255)",             std::nullopt },
        { R"(null)",            std::nullopt },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        // parseValue takes a single JSON value, so numbers and null can be passed as well as
        // strings.
        auto value = kit::json::parseValue (c.json);
        EXPECT_EQ (parseBackground (value), c.colour);
    }

    // A default-constructed ValueView also gives no colour.
    EXPECT_EQ (parseBackground (kit::value::ValueView()), std::nullopt);
}
