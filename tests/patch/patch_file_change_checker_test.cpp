// The patch file change checker: which touched files it reports, and a patch
// loaded from a folder that rebuilds itself when its sources change.

#include "patch/patch_file_change_checker.h"

#include "engine/processor/veltane_engine.h"
#include "kit/message_loop.h"
#include "patch/patch_renderer.h"
#include "support/audio_fixtures.h"
#include "common/patch_test_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testaudio::TemporaryFolder;
using testaudio::writeFile;
using ChangeType = trel::PatchFileChangeChecker::ChangeType;

// Moves the modification time 10 s past its current value instead of setting it to now, so the
// checker sees a newer time even when no real time has passed or the file system stores coarse
// timestamps.
void touch (const fs::path& path)
{
    fs::last_write_time (path, fs::last_write_time (path) + 10s);
}

// extraSource is spliced into the "source" array right after "b.src", and extraView into the
// "view" array after the first entry, so each must begin with a comma. For example, R"(, "c.src")"
// gives ["a.src", "b.src", "c.src"].
std::string manifestText (const std::string& extraSource = {}, const std::string& extraView = {})
{
    return R"({"TrelvoVersion": 1, "ID": "com.test.watch", "name": "Watched", "version": "1",
               "source": ["a.src", "b.src")" + extraSource + R"(], "worker": "worker.js",
               "sourceTransformer": "transform.js", "resources": ["r.wav"],
               "view": [{"src": "view.js"})" + extraView + "]}";
}

// Every file the manifest names exists, holding its own name as content, before any checker is
// made, so each checker starts from a complete and unchanged folder.
struct WatchedFolder
{
    TemporaryFolder root { "veltane-watch" };
    fs::path manifestFile = root.path / "p.trelvopatch";

    explicit WatchedFolder (const std::string& extraView = {})
    {
        writeFile (manifestFile, manifestText ({}, extraView));

        for (auto name : { "a.src", "b.src", "worker.js", "transform.js", "r.wav", "view.js" })
            writeFile (root.path / name, name);
    }

    // The manifest is filled by reload() from the file set just before, so the checker gets what
    // is on disk at this moment.
    trel::PatchManifest loadManifest() const
    {
        trel::PatchManifest manifest;
        manifest.setManifestFile (manifestFile);
        manifest.reload();
        return manifest;
    }
};

// Compares only the three change flags, one by one.
bool sameChanges (const ChangeType& a, const ChangeType& b)
{
    return a.sourcesModified == b.sourcesModified && a.viewFilesModified == b.viewFilesModified
            && a.manifestModified == b.manifestModified;
}
} // namespace

TEST (PatchFileChangeChecker, ReportsEachGroupOfTouchedFilesOnce)
{
    // change runs after the checker exists; extraView extends the manifest's view list when the
    // folder is created.
    struct Case
    {
        const char* what;
        std::function<void (WatchedFolder&)> change;
        ChangeType expected;
        std::string extraView;
    };

    // none is value-initialised and stands for "no report expected".
    const ChangeType none, sources { true, false, false }, views { false, true, false }, manifest { false, false, true };

    // The transformer script and a resource are expected to give no report at all. A deleted
    // source counts as a source change. Rewriting the manifest to add a source is reported only as
    // a manifest change, even though it brings a new source file. With an empty view src, touching
    // the root folder itself is reported as a view change.
    const std::vector<Case> cases =
    {
        { "nothing touched", [] (auto&) {}, none },
        { "a source", [] (auto& f) { touch (f.root.path / "a.src"); }, sources },
        { "the worker script", [] (auto& f) { touch (f.root.path / "worker.js"); }, sources },
        { "a view script", [] (auto& f) { touch (f.root.path / "view.js"); }, views },
        { "the manifest", [] (auto& f) { touch (f.manifestFile); }, manifest },
        { "the transformer script", [] (auto& f) { touch (f.root.path / "transform.js"); }, none },
        { "a resource", [] (auto& f) { touch (f.root.path / "r.wav"); }, none },
        { "a deleted source", [] (auto& f) { fs::remove (f.root.path / "b.src"); }, sources },
        { "a source and a view", [] (auto& f) { touch (f.root.path / "b.src"); touch (f.root.path / "view.js"); },
          { true, true, false } },
        { "a source added to the manifest",
          [] (auto& f) { writeFile (f.root.path / "c.src", "c");
                         // The touch after the rewrite makes sure the manifest's time moves past
                         // the one the checker recorded, even if the write lands in the same
                         // timestamp tick.
                         writeFile (f.manifestFile, manifestText (R"(, "c.src")"));
                         touch (f.manifestFile); },
          manifest },
        { "the folder of a view without source",
          [] (auto& f) { touch (f.root.path); }, views, R"(, {"src": ""})" },
    };

    // checker is declared last, so it is destroyed first, while the reports vector its callback
    // writes to still exists.
    struct Running
    {
        std::unique_ptr<WatchedFolder> folder;
        std::vector<ChangeType> reports;
        std::unique_ptr<trel::PatchFileChangeChecker> checker;
    };

    // All checkers run side by side: two check intervals cover every case.
    std::vector<std::unique_ptr<Running>> running;

    for (auto& c : cases)
    {
        auto r = std::make_unique<Running>();
        r->folder = std::make_unique<WatchedFolder> (c.extraView);
        // Each Running is heap-allocated and only its unique_ptr moves, so this pointer stays
        // valid for the checker's whole life.
        auto* reports = &r->reports;
        r->checker = std::make_unique<trel::PatchFileChangeChecker> (r->folder->loadManifest(),
                                                                     [reports] (ChangeType t) { reports->push_back (t); });
        running.push_back (std::move (r));
    }

    // Changes are made only after every checker has been built, so each one's baseline is the
    // untouched folder.
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].change (*running[i]->folder);

    // The predicate never holds, so the loop pumps for the full time: two check intervals plus 400
    // ms of margin. Reports reach their vectors through the message loop.
    kit::messageloop::pumpUntil ([] { return false; }, std::chrono::milliseconds (2 * trel::PatchFileChangeChecker::checkIntervalMs + 400));

    for (size_t i = 0; i < cases.size(); ++i)
    {
        auto& reports = running[i]->reports;
        // A case that expects all flags false expects no report at all, not a report with nothing
        // set.
        const bool expectReport = ! sameChanges (cases[i].expected, none);

        // Exactly one report over two intervals shows that a change is reported once and not again
        // on the next check.
        ASSERT_EQ (reports.size(), expectReport ? 1u : 0u) << cases[i].what;

        if (expectReport)
            EXPECT_TRUE (sameChanges (reports.front(), cases[i].expected)) << cases[i].what;
    }

    // A report posted before its checker went finds the holder empty.
    auto& last = *running.back();
    touch (last.folder->root.path / "view.js");
    // Sleeping instead of pumping lets the checker detect the change and post its report, but not
    // deliver it before the checker is destroyed.
    std::this_thread::sleep_for (std::chrono::milliseconds (trel::PatchFileChangeChecker::checkIntervalMs + 300));
    last.checker.reset();
    kit::messageloop::pumpUntil ([] { return false; }, 100ms);
    // Only the report from the case run above is counted; the one posted before the reset is
    // dropped.
    EXPECT_EQ (last.reports.size(), 1u);
}

//==============================================================================
TEST (PatchFileChangeChecker, PatchRebuildsWhenItsSourcesChangeAndNotForItsViews)
{
    WatchedFolder folder;
    // Overwrites the manifest with a single source and a single view object, with no worker or
    // transformer, before the patch loads it.
    writeFile (folder.manifestFile, R"({"TrelvoVersion": 1, "ID": "com.test.watch", "name": "Watched",
                                        "version": "1", "source": "a.src", "view": {"src": "view.js"}})");

    std::vector<std::string> statuses;
    std::vector<ChangeType> fileChanges;
    auto patch = std::make_shared<trel::Patch>();

    patch->engineFactory = trel::createVeltaneEngine;
    patch->playbackParams = { 44100, 128, 2, 2 };
    // With watching on, a successful load is expected to leave a file change checker in place, as
    // checked below.
    patch->watchFiles = true;
    patch->onStatus = [&] (const trel::Patch::Status& s) { statuses.push_back (s.statusText); };
    patch->onFilesChanged = [&] (ChangeType t) { fileChanges.push_back (t); };

    auto loaded = [&] { return ! statuses.empty() && statuses.back() == "Loaded: Watched"; };

    ASSERT_TRUE (patch->loadPatchFromFile (folder.manifestFile.string(), false));
    // The Loaded status arrives through the message loop, so it is pumped until the last status
    // matches.
    ASSERT_TRUE (kit::messageloop::pumpUntil (loaded));
    ASSERT_NE (trel::PatchTestAccess::fileChangeChecker (*patch), nullptr);
    // Kept so that renderer identity shows whether a rebuild took place.
    auto firstRenderer = trel::PatchTestAccess::renderer (*patch);

    // A view script alone: reported, nothing rebuilt.
    touch (folder.root.path / "view.js");
    // A view change reaches onFilesChanged, while the renderer and the last status stay as they
    // were.
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return ! fileChanges.empty(); }));
    EXPECT_TRUE (sameChanges (fileChanges.back(), { false, true, false }));
    EXPECT_EQ (trel::PatchTestAccess::renderer (*patch), firstRenderer);
    EXPECT_EQ (statuses.back(), "Loaded: Watched");

    // A source: rebuilt once, with a new checker over the reloaded manifest.
    statuses.clear();
    touch (folder.root.path / "a.src");
    ASSERT_TRUE (kit::messageloop::pumpUntil (loaded));
    // After the clear, exactly one Loading and one Loaded status show a single rebuild.
    EXPECT_EQ (statuses, (std::vector<std::string> { "Loading: p.trelvopatch", "Loaded: Watched" }));
    EXPECT_TRUE (sameChanges (fileChanges.back(), { true, false, false }));
    EXPECT_NE (trel::PatchTestAccess::renderer (*patch), firstRenderer);
    EXPECT_NE (trel::PatchTestAccess::fileChangeChecker (*patch), nullptr);

    // Without watching, or for a patch not compiled from files, no checker is made.
    patch->watchFiles = false;
    // A checker already exists here, so a null result also shows that this call clears it rather
    // than keeping the old one.
    patch->startCheckingForChanges();
    EXPECT_EQ (trel::PatchTestAccess::fileChangeChecker (*patch), nullptr);

    patch->watchFiles = true;
    // compileFromSource is changed directly in the stored last load so that only this one
    // condition differs from the working setup.
    trel::PatchTestAccess::lastLoad (*patch).manifest.compileFromSource = false;
    patch->startCheckingForChanges();
    EXPECT_EQ (trel::PatchTestAccess::fileChangeChecker (*patch), nullptr);

    trel::PatchTestAccess::lastLoad (*patch).manifest.compileFromSource = true;
    // With no modification-time function on the manifest there is nothing to poll, and no checker
    // is made.
    trel::PatchTestAccess::lastLoad (*patch).manifest.modificationTimeOf = nullptr;
    patch->startCheckingForChanges();
    EXPECT_EQ (trel::PatchTestAccess::fileChangeChecker (*patch), nullptr);
}
