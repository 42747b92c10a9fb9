// The patch web view's parts that need no page: the routes of its resource
// callback, the placeholder passes of the page template, the root page's
// content, and the message bridge. The browser view itself may or may not
// exist here (no display in the unit run); none of this depends on it.

#include "kit/json.h"
#include "patch/patch.h"
#include "plugin/patch_web_view.h"
#include "plugin/web_files.h"
#include "common/patch_test_access.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

using trel::PatchWebView;

namespace
{
    // Test data for the manifest: a name holding "</script>" shows the page's escaping, and the
    // view's note carries two placeholders to show which later fill passes reach text that the
    // manifest brought in.
    constexpr std::string_view testManifest = R"({
  "TrelvoVersion": 1,
  "ID": "test.page",
  "version": "1.0",
  "name": "Page </script> Test",
  "view": { "src": "view.js", "width": 300, "height": 200, "note": "$VIEW_TO_USE$ and $EXTRA_SETUP_CODE$" }
})";

    // Seven files, one per route case: an upper-case extension, no extension, an empty file, a dot
    // only in a folder name, and a patch file placed where the trel_api path is served.
    const std::array<trel::PatchManifest::EmbeddedFile, 7> testFiles
    {{
        { "Test.trelvopatch", testManifest },
        { "view.js", "export default function createPatchView() {}" },
        { "LOUD.JS", "// upper case" },
        { "noextension", "plain" },
        { "empty.js", "" },
        { "dir.v2/file", "in a dotted folder" },
        { "trel_api/trel-patch-view.js", "// the patch's own copy wins" },
    }};

    struct PatchWithTestManifest
    {
        // createEmbeddedFileFunctions must come before reload, so that reload reads the manifest
        // from testFiles by the name set in manifestLocation.
        PatchWithTestManifest()
        {
            auto& manifest = trel::PatchTestAccess::lastLoad (patch).manifest;
            manifest.createEmbeddedFileFunctions (testFiles);
            manifest.manifestLocation = "Test.trelvopatch";
            manifest.reload();
        }

        trel::Patch patch;
    };

    std::string fill (std::string_view page, std::string_view manifest, std::string_view view, std::string_view extra)
    {
        return PatchWebView::fillPageTemplate (page, manifest, view, extra);
    }
}

TEST (PatchWebViewRoutes, PathsGiveThePageFilesOrNothing)
{
    PatchWithTestManifest fixture;
    PatchWebView view (fixture.patch, {});

    // A null mimeType means fetchResource must give nothing, which is the case for an empty file
    // too; an empty content means the data is not compared, which is how the two root paths are
    // handled.
    const struct { const char* path; std::optional<std::string> mimeType; std::optional<std::string> content; } cases[] =
    {
        { "/",                                "text/html",                {} },
        { "",                                 "text/html",                {} },
        { "/view.js",                         "application/javascript",   "export default function createPatchView() {}" },
        { "/LOUD.JS",                         "application/javascript",   "// upper case" },
        { "/noextension",                     "application/octet-stream", "plain" },
        { "/dir.v2/file",                     "application/octet-stream", "in a dotted folder" },
        { "/trel_api/trel-patch-view.js",     "application/javascript",   "// the patch's own copy wins" },
        { "/missing.js",                      std::nullopt,               {} },
        { "/empty.js",                        std::nullopt,               {} },
        { "/trel_api/missing.js",             std::nullopt,               {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        auto resource = view.fetchResource (c.path);
        // ASSERT_EQ returns from the test on a mismatch, so the dereference of mimeType below is
        // never reached with a missing value.
        ASSERT_EQ (resource.has_value(), c.mimeType.has_value());

        if (! resource)
            continue;

        EXPECT_EQ (resource->mimeType, *c.mimeType);

        if (c.content)
            EXPECT_EQ (resource->data, *c.content);
    }

    // Both "/" and "" give text/html; the root's data is the page that getRootPage builds, checked
    // here once.
    EXPECT_EQ (view.fetchResource ("/")->data, view.getRootPage());
}

TEST (PatchWebViewRoutes, TheBuiltInPatchServesItsViewAndTheLibraryLogo)
{
    // The patch of the deliverables, as the processor loads it.
    trel::Patch patch;
    auto& manifest = trel::PatchTestAccess::lastLoad (patch).manifest;
    std::vector<trel::PatchManifest::EmbeddedFile> files;

    // The patch's files are copied from the web files built into the plugin, so the view serves
    // the same script that findEmbeddedWebFile returns.
    for (auto& f : trel::plugin::getEmbeddedWebFiles())
        files.push_back ({ f.name, f.content });

    manifest.createEmbeddedFileFunctions (files);
    manifest.manifestLocation = "Veltane.trelvopatch";
    ASSERT_TRUE (manifest.reload());

    PatchWebView view (patch, {});

    // The logo is fetched from trel_api/assets, and "<svg" must appear in its data.
    auto logo = view.fetchResource ("/trel_api/assets/trelvo-logo.svg");
    ASSERT_TRUE (logo.has_value());
    EXPECT_EQ (logo->mimeType, "image/svg+xml");
    EXPECT_NE (logo->data.find ("<svg"), std::string::npos);

    auto script = view.fetchResource ("/view.js");
    ASSERT_TRUE (script.has_value());
    EXPECT_EQ (script->mimeType, "application/javascript");
    EXPECT_EQ (script->data, trel::plugin::findEmbeddedWebFile ("view.js")->content);

    auto page = view.fetchResource ("/");
    ASSERT_TRUE (page.has_value());
    // The page embeds the manifest's JSON text, and all three placeholders are gone once the page
    // is filled.
    EXPECT_NE (page->data.find ("\"name\": \"Veltane\""), std::string::npos);
    EXPECT_NE (page->data.find ("\"width\": 715"), std::string::npos);
    EXPECT_EQ (page->data.find ("$MANIFEST$"), std::string::npos);
    EXPECT_EQ (page->data.find ("$VIEW_TO_USE$"), std::string::npos);
    EXPECT_EQ (page->data.find ("$EXTRA_SETUP_CODE$"), std::string::npos);
}

TEST (PatchWebViewRoutes, AMIMETypeOverrideIsAskedFirstWithTheExtension)
{
    PatchWithTestManifest fixture;
    PatchWebView view (fixture.patch, {});
    std::vector<std::string> asked;

    // The override receives the extension with its dot. An empty answer falls back to the built-in
    // type, as "/noextension" does here with "" giving application/octet-stream.
    view.mimeTypeOverride = [&] (const std::string& extension)
    {
        asked.push_back (extension);
        return extension == ".js" ? std::string ("text/x-special") : std::string();
    };

    EXPECT_EQ (view.fetchResource ("/view.js")->mimeType, "text/x-special");
    EXPECT_EQ (view.fetchResource ("/noextension")->mimeType, "application/octet-stream");
    EXPECT_EQ (view.fetchResource ("/")->mimeType, "text/html");
    // Only ".js" and "" are asked; fetching "/" never consults the override, and its type stays
    // text/html.
    EXPECT_EQ (asked, (std::vector<std::string> { ".js", "" }));
}

TEST (PatchWebViewPage, PlaceholderPassesRunInOrderAndSkipTheirOwnInsertions)
{
    // Each pass continues after what it inserted; later passes see it.
    EXPECT_EQ (fill ("A $MANIFEST$ B $MANIFEST$", "[$MANIFEST$]", "v", "x"), "A [$MANIFEST$] B [$MANIFEST$]");
    // The manifest pass inserts "\"$VIEW_TO_USE$\"", and the view pass then replaces that and the
    // page's own placeholder with {}, giving "\"{}\" {}".
    EXPECT_EQ (fill ("$MANIFEST$ $VIEW_TO_USE$", "\"$VIEW_TO_USE$\"", "{}", ""), "\"{}\" {}");
    // Trace: the manifest pass gives "\"$EXTRA_SETUP_CODE$\"|$VIEW_TO_USE$|$EXTRA_SETUP_CODE$".
    // The view pass inserts "\"$VIEW_TO_USE$\"" and skips past it. The extra pass then fills both
    // $EXTRA_SETUP_CODE$ with go();.
    EXPECT_EQ (fill ("$MANIFEST$|$VIEW_TO_USE$|$EXTRA_SETUP_CODE$", "\"$EXTRA_SETUP_CODE$\"", "\"$VIEW_TO_USE$\"", "go();"),
               "\"go();\"|\"$VIEW_TO_USE$\"|go();");
    // $MANIFEST$ in the setup code stays, because the manifest pass ran before it was inserted.
    EXPECT_EQ (fill ("$EXTRA_SETUP_CODE$", "", "", "$MANIFEST$"), "$MANIFEST$");
    EXPECT_EQ (fill ("no placeholders", "m", "v", "x"), "no placeholders");
    // An empty replacement still consumes every occurrence, so two adjacent placeholders leave an
    // empty page.
    EXPECT_EQ (fill ("$MANIFEST$$MANIFEST$", "", "", ""), "");

    // The JSON texts cannot close or bend the script element they sit in; the
    // setup code is script and goes in as it is.
    auto page = fill ("<script>const m = $MANIFEST$; const v = $VIEW_TO_USE$; $EXTRA_SETUP_CODE$</script>",
                      "{\"a\": \"</script><script>alert(1)</script>\"}", "{\"b\": \"<!--\"}", "if (a < b) f();");
    EXPECT_EQ (page, "<script>const m = {\"a\": \"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\"};"
                     " const v = {\"b\": \"\\u003c!--\"}; if (a < b) f();</script>");
    // The escaped form parses back to the same string, so the data the page receives is unchanged.
    EXPECT_EQ (kit::json::parse ("{\"a\": \"\\u003c/script>\"}")["a"].getString(), "</script>");
}

TEST (PatchWebViewPage, TheRootPageCarriesTheManifestAndItsDefaultView)
{
    PatchWithTestManifest fixture;
    PatchWebView view (fixture.patch, {});
    // extraSetupCode is read when getRootPage builds the page, so it is set before that call.
    view.extraSetupCode = "window.extra = 1;";

    auto page = view.getRootPage();
    auto manifestText = kit::json::toString (trel::PatchTestAccess::lastLoad (fixture.patch).manifest.document, true);

    // Placeholders inside the manifest's text are filled by the later passes;
    // the view's own "$VIEW_TO_USE$" stays, since its pass inserted it.
    EXPECT_EQ (page.find ("$MANIFEST$"), std::string::npos);
    EXPECT_EQ (page.find ("$EXTRA_SETUP_CODE$"), std::string::npos);
    EXPECT_NE (page.find ("\"note\": \"$VIEW_TO_USE$ and window.extra = 1;\""), std::string::npos);
    EXPECT_NE (page.find ("window.extra = 1;"), std::string::npos);
    // The manifest's name appears only in escaped form, and the next check finds no raw "</script>
    // Test" anywhere in the page.
    EXPECT_NE (page.find ("\"name\": \"Page \\u003c/script> Test\""), std::string::npos);
    EXPECT_EQ (page.find ("</script> Test"), std::string::npos);
    EXPECT_NE (page.find ("\"src\": \"view.js\""), std::string::npos);
    EXPECT_FALSE (manifestText.empty());

    // Without a default view the page gets an empty object.
    trel::Patch empty;
    // A Patch with nothing loaded still gives a page, with {} as the view info and null as the
    // manifest.
    PatchWebView emptyView (empty, {});
    auto emptyPage = emptyView.getRootPage();
    EXPECT_NE (emptyPage.find ("const viewInfo = {};"), std::string::npos);
    EXPECT_NE (emptyPage.find ("const patchManifest = null;"), std::string::npos);
}

TEST (PatchWebViewPage, FileExtensionsComeFromTheFileNameOnly)
{
    // Only the text after the last '/' is searched for a dot: "dir.v2/file" gives "", "a." gives
    // ".", "a/.hidden" gives ".hidden", and the case is kept, as in ".JS".
    const struct { const char* path; const char* extension; } cases[] =
    {
        { "view.js", ".js" }, { "/trel_api/x.min.JS", ".JS" }, { "noextension", "" },
        { "dir.v2/file", "" }, { "a/.hidden", ".hidden" }, { "a.", "." }, { "", "" },
    };

    for (auto& c : cases)
        EXPECT_EQ (PatchWebView::getFileExtension (c.path), c.extension) << c.path;
}

TEST (PatchWebViewViews, TheViewJoinsThePatchAndLeavesItWhenDestroyed)
{
    PatchWithTestManifest fixture;
    trel::PatchManifest::View entry;
    // The view entry asks for a width of 20, a height of 300 and no resizing. The checks below
    // expect the width to come out as 600 and the height as given.
    entry.entry = kit::json::parse (R"({"width": 20, "height": 300, "resizable": false})");

    {
        PatchWebView view (fixture.patch, entry);
        EXPECT_EQ (view.width, 600u);
        EXPECT_EQ (view.height, 300u);
        EXPECT_FALSE (view.resizable);
        ASSERT_EQ (trel::PatchTestAccess::viewList (fixture.patch).size(), 1u);
        EXPECT_EQ (trel::PatchTestAccess::viewList (fixture.patch)[0], &view);

        // Messages and status texts without a loaded page go nowhere, quietly.
        view.sendMessage (kit::json::parse (R"({"type": "status", "message": {}})"));
        view.setStatusMessage ("text with \"quotes\"\n");
        view.reloadPage();
    }

    EXPECT_TRUE (trel::PatchTestAccess::viewList (fixture.patch).empty());
}
