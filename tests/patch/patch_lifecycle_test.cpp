// Patch lifecycle and status: the callback sequences of load, replace, remove
// and unload, the status texts, loads from manifest files and rebuilds.

#include "engine/processor/veltane_engine.h"
#include "kit/json.h"
#include "patch/build_thread.h"
#include "patch/host_block.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "tests/patch/support/scripted_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace
{

using trel::Patch;
using Log = std::vector<std::string>;
namespace fs = std::filesystem;

// The members are declared in the order script, patch, log, folder. log is built from *patch, so
// patch must come first. In destruction the order reverses, so log would go before patch.
class PatchLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        patch->engineFactory = scripted::factoryFor (script);
        patch->playbackParams = { 44100, 128, 2, 2 };
    }

    void TearDown() override
    {
        // The patch is reset here because its destructor runs callbacks into log, which would
        // otherwise be destroyed first.
        patch.reset();

        if (! folder.empty())
            fs::remove_all (folder);
    }

    /// A file in a fresh folder of this test.
    std::string writeFile (const std::string& name, const std::string& content)
    {
        // The folder is created lazily on the first write. mkdtemp replaces the X's in place,
        // which is why the template is a writable array.
        if (folder.empty())
        {
            char templ[] = "/tmp/veltane-lifecycle-XXXXXX";
            folder = mkdtemp (templ);
        }

        auto path = fs::path (folder) / name;
        // The temporary stream is closed at the end of the statement, so the content is flushed
        // before any load reads it.
        std::ofstream (path) << content;
        return path.string();
    }

    static std::string manifestJSON (const std::string& name)
    {
        return R"({"TrelvoVersion": 1, "ID": "com.test.patch", "version": "1.0", "name": ")" + name + R"("})";
    }

    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    std::unique_ptr<Patch> patch = std::make_unique<Patch>();
    scripted::CallbackLog log { *patch };
    std::string folder;
};

//==============================================================================
TEST_F (PatchLifecycle, LoadReplaceRemoveAndUnloadRunTheirCallbacksInOrder)
{
    // An install runs stop, two renderer-changed notices, start, and then the Loaded status, all
    // after the Loading status.
    const Log install { "stop", "changed", "changed", "start", "status:Loaded: Test" };

    EXPECT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Test"), true));
    auto expected = Log { "status:Loading: test.trelvopatch" };
    expected.insert (expected.end(), install.begin(), install.end());
    EXPECT_EQ (log.take(), expected);
    auto first = patch->getRenderer();
    EXPECT_TRUE (patch->canPlay());

    // Replace: the same sequence, and the old renderer is gone.
    EXPECT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Test"), true));
    EXPECT_EQ (log.take(), expected);
    EXPECT_NE (patch->getRenderer(), first);
    // A use count of 1 means only the local copy still holds the old renderer; the patch has
    // released it.
    EXPECT_EQ (first.use_count(), 1);
    first.reset();

    // Remove with no new renderer: no status, no start.
    patch->setNewRenderer (nullptr);
    // Removing the renderer gives a single changed notice, not the two an install gives.
    EXPECT_EQ (log.take(), (Log { "stop", "changed" }));
    EXPECT_EQ (patch->getRenderer(), nullptr);
    EXPECT_FALSE (patch->canPlay());

    // Removing again, or unloading, without a renderer does nothing.
    patch->setNewRenderer (nullptr);
    patch->unload();
    EXPECT_TRUE (log.take().empty());

    // Unload with a renderer reports the empty status.
    patch->loadPatch (scripted::makeLoadParams ("Test"), true);
    log.take();
    patch->unload();
    // Unloading a renderer ends with an empty status text.
    EXPECT_EQ (log.take(), (Log { "stop", "changed", "status:" }));
    EXPECT_EQ (patch->getRenderer(), nullptr);

    // Destroying a patch with a renderer unloads it; every engine and performer goes.
    patch->loadPatch (scripted::makeLoadParams ("Test"), true);
    log.take();
    patch.reset();
    EXPECT_EQ (log.take(), (Log { "stop", "changed", "status:" }));
    // Both counters come back to zero, so destroying the patch released every engine and performer
    // the script made.
    EXPECT_EQ (script->enginesAlive, 0);
    EXPECT_EQ (script->performersAlive, 0);
}

TEST_F (PatchLifecycle, LoadCases)
{
    struct Case
    {
        const char* name;
        Patch::PlaybackParams playback;
        std::string manifestName;
        std::function<void (scripted::Script&, Patch&)> setup;
        bool result;
        Log callbacks;        // after "Loading: " (empty: nothing at all ran)
        bool installed, playable;
        size_t statusMessages;
    };

    const std::string loadError = R"({"message": "no such processor"})";
    trel::DiagnosticMessageList loadErrorList;
    loadErrorList.addFromJSONString (loadError);

    const Log install { "stop", "changed", "changed" };

    auto plus = [] (Log a, const Log& b) { a.insert (a.end(), b.begin(), b.end()); return a; };

    // Zero block size and zero sample rate are refused before anything runs: no Loading status and
    // no callback. An engine error still installs a renderer but leaves it unplayable, with the
    // error list as its status. Warnings do not block playing. An empty name falls back to "Trelvo
    // Patch Loader" in the Loaded text. The real engine rejects 200000 Hz and accepts 48000 Hz.
    const Case cases[] =
    {
        { "block size 0", { 44100, 0, 2, 2 }, "Test", {}, false, {}, false, false, 0 },
        { "sample rate 0", { 0, 128, 2, 2 }, "Test", {}, false, {}, false, false, 0 },
        { "engine error", { 44100, 128, 2, 2 }, "Test",
          [&] (auto& s, auto&) { s.loadErrors = loadError; },
          false, plus (install, { "status:" + loadErrorList.toString() }), true, false, 1 },
        { "warnings travel with the Loaded text", { 44100, 128, 2, 2 }, "Test",
          [] (auto& s, auto&) { s.loadErrors = R"({"message": "unused", "severity": "warning"})"; },
          true, plus (install, { "start", "status:Loaded: Test" }), true, true, 1 },
        { "empty name", { 44100, 128, 2, 2 }, "",
          {}, true, plus (install, { "start", "status:Loaded: Trelvo Patch Loader" }), true, true, 0 },
        { "tape engine at 200000 Hz", { 200000, 128, 2, 2 }, "Veltane",
          [] (auto&, auto& p) { p.engineFactory = trel::createVeltaneEngine; },
          false, plus (install, { "status:error: frequency out of range\n\n" }), true, false, 1 },
        { "tape engine at 48000 Hz", { 48000, 128, 2, 2 }, "Veltane",
          [] (auto&, auto& p) { p.engineFactory = trel::createVeltaneEngine; },
          true, plus (install, { "start", "status:Loaded: Veltane" }), true, true, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh script and patch for each case keep the engine counters and callbacks from
        // carrying over between cases.
        script = std::make_shared<scripted::Script>();
        patch = std::make_unique<Patch>();
        scripted::CallbackLog caseLog (*patch);
        patch->engineFactory = scripted::factoryFor (script);
        patch->playbackParams = c.playback;

        if (c.setup)
            c.setup (*script, *patch);

        EXPECT_EQ (patch->loadPatch (scripted::makeLoadParams (c.manifestName), true), c.result);

        // An empty callbacks list means not even the Loading status is expected.
        auto expected = c.callbacks.empty() ? Log() : plus ({ "status:Loading: test.trelvopatch" }, c.callbacks);
        EXPECT_EQ (caseLog.take(), expected);
        EXPECT_EQ (patch->getRenderer() != nullptr, c.installed);
        EXPECT_EQ (patch->canPlay(), c.playable);
        EXPECT_EQ (caseLog.lastStatus.messages.size(), c.statusMessages);
        patch.reset();   // before the log its callbacks point to
    }
}

TEST_F (PatchLifecycle, RefusedLoadLeavesTheCurrentRendererPlaying)
{
    patch->loadPatch (scripted::makeLoadParams ("First"), true);
    auto installed = patch->getRenderer();
    log.take();

    // A zero block size makes the second load fail before it stops playback, so no callback runs.
    patch->playbackParams.blockSize = 0;
    EXPECT_FALSE (patch->loadPatch (scripted::makeLoadParams ("Second"), true));
    EXPECT_TRUE (log.take().empty());
    EXPECT_EQ (patch->getRenderer(), installed);
    // The last load still describes the first manifest: a refused load records nothing.
    EXPECT_EQ (patch->getLastLoad().manifest.name, "First");
}

TEST_F (PatchLifecycle, StaleRendererIsDroppedSilently)
{
    patch->loadPatch (scripted::makeLoadParams ("Current"), true);
    auto installed = patch->getRenderer();
    log.take();

    // The build is made under 48000 Hz and the rate is then set back to 44100, so its renderer no
    // longer matches the current playback parameters.
    patch->playbackParams.sampleRate = 48000;
    Patch::Build build (*patch, scripted::makeLoadParams ("Stale"), true, true);
    build.build ([] {});
    patch->playbackParams.sampleRate = 44100;

    // Offering that renderer produces no callback and leaves the installed one in place.
    patch->setNewRenderer (build.renderer);
    EXPECT_TRUE (log.take().empty());
    EXPECT_EQ (patch->getRenderer(), installed);
}

TEST_F (PatchLifecycle, UnloadAnsweringTheInstallLeavesNoRenderer)
{
    // A view that answers "status" at once with an unload, as a page may, and a
    // renderer-change callback that unloads: both release the renderer in the
    // middle of its install, which must then stop without touching it.
    struct UnloadingView : public trel::PatchView
    {
        explicit UnloadingView (Patch& p) : PatchView (p, {}) {}
        // Deactivating in the destructor detaches the view from the patch before the view goes.
        ~UnloadingView() override { deactivate(); }

        void sendMessage (const kit::value::ValueView& envelope) override
        {
            // Only the status envelope triggers the unload, so it fires during the install's
            // status step and not on other messages.
            if (envelope["type"].getString() == "status")
                patch.handleClientMessage (*this, kit::json::parse (R"({"type": "unload"})"));
        }
    };

    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<trel::PatchView>()> setup;
    };

    const Case cases[] =
    {
        { "a view unloads on status", [&] { return std::make_unique<UnloadingView> (*patch); } },
        { "the renderer-change callback unloads", [&] () -> std::unique_ptr<trel::PatchView>
            {
                // The null check stops recursion: the unload's own changed notice arrives when
                // there is no renderer left.
                patch->onRendererChanged = [this]
                {
                    log.add ("changed");

                    if (patch->getRenderer() != nullptr)
                        patch->unload();
                };
                return nullptr;
            } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto view = c.setup();

        // The load reports failure because its renderer was released before the install finished.
        EXPECT_FALSE (patch->loadPatch (scripted::makeLoadParams ("Test"), true));
        EXPECT_EQ (patch->getRenderer(), nullptr);
        EXPECT_FALSE (patch->canPlay());

        // The unload's empty status is the last word: nothing reports the released
        // renderer as loaded, and processing is not resumed for it.
        auto entries = log.take();
        ASSERT_FALSE (entries.empty());
        EXPECT_EQ (entries.back(), "status:");
        EXPECT_EQ (std::count (entries.begin(), entries.end(), "start"), 0);
        EXPECT_EQ (script->enginesAlive, 0);

        view.reset();
        // Restores a plain logging callback so the next case, or a later load, does not inherit
        // the unloading one.
        patch->onRendererChanged = [this] { log.add ("changed"); };
    }
}

TEST_F (PatchLifecycle, SetErrorStatusUnloadsAndReportsOneError)
{
    patch->loadPatch (scripted::makeLoadParams ("Test"), true);
    log.take();

    // Here the renderer is unloaded first (stop, changed, empty status), then the error follows
    // with a file:line:column prefix built from {3, 14}.
    patch->setErrorStatus ("Unexpected character", "my.trelvopatch", { 3, 14 }, true);
    EXPECT_EQ (log.take(), (Log { "stop", "changed", "status:", "status:my.trelvopatch:3:14: error: Unexpected character\n\n" }));
    ASSERT_EQ (log.lastStatus.messages.size(), 1u);
    auto& m = log.lastStatus.messages[0];
    EXPECT_EQ (m.type, trel::DiagnosticMessage::Type::error);
    EXPECT_EQ (m.category, trel::DiagnosticMessage::Category::compile);
    EXPECT_EQ (m.location.fileName, "my.trelvopatch");

    // Without a position the file prefix has no line and column.
    patch->setErrorStatus ("Bad manifest", "my.trelvopatch", {}, false);
    // No renderer is left by now, so only the error status appears, with no unload sequence.
    EXPECT_EQ (log.take(), (Log { "status:my.trelvopatch: error: Bad manifest\n\n" }));
}

//==============================================================================
TEST_F (PatchLifecycle, LoadFromFileReportsJSONErrorsWithFileLineAndColumn)
{
    const std::string bad = "{\n  \"TrelvoVersion\": 1,\n  \"ID\": \n}";
    auto path = writeFile ("bad.trelvopatch", bad);

    kit::text::LineAndColumn position;
    // The expected position comes from the same parser on the same text, so the test does not fix
    // a line and column by hand.
    try { kit::json::parse (bad); }
    catch (const kit::json::ParseError& e) { position = e.lineAndColumn; }
    ASSERT_TRUE (position.isValid());

    EXPECT_FALSE (patch->loadPatchFromFile (path, true));
    ASSERT_FALSE (log.entries.empty());
    auto status = log.entries.back();
    auto prefix = "status:bad.trelvopatch:" + position.toString() + ": error: ";
    // Only the prefix is compared; the parser's message text after it is left open.
    EXPECT_EQ (status.substr (0, prefix.size()), prefix);
    EXPECT_EQ (patch->getRenderer(), nullptr);

    // The failed file is remembered, so a rebuild retries it once it is mended.
    EXPECT_EQ (patch->getManifestFile(), path);
    writeFile ("bad.trelvopatch", manifestJSON ("Mended"));
    log.take();
    // The rebuild reloads the remembered file, and the Loading status names it by file name.
    patch->rebuild (true);
    EXPECT_EQ (log.take(), (Log { "status:Loading: bad.trelvopatch", "stop", "changed", "changed", "start",
                                  "status:Loaded: Mended" }));
    EXPECT_TRUE (patch->canPlay());
}

TEST_F (PatchLifecycle, LoadFromFileReportsInvalidManifestsWithoutPosition)
{
    // This JSON parses, so the error comes from manifest checking and carries the file name but no
    // position.
    auto path = writeFile ("invalid.trelvopatch", R"({"TrelvoVersion": 1, "ID": "x"})");

    EXPECT_FALSE (patch->loadPatchFromFile (path, true));
    EXPECT_EQ (log.take(), (Log { "status:invalid.trelvopatch: error: The manifest must contain a valid and globally unique \"ID\" property\n\n" }));
    EXPECT_EQ (patch->getRenderer(), nullptr);
}

TEST_F (PatchLifecycle, RebuildCarriesCurrentParameterValues)
{
    auto path = writeFile ("good.trelvopatch", manifestJSON ("Good"));

    EXPECT_TRUE (patch->loadPatchFromFile (path, true));
    EXPECT_EQ (patch->getManifestFile(), path);
    auto first = patch->getRenderer();
    first->parametersByID.at ("gain")->setValue (4.0f, false, -1, 0);

    patch->rebuild (true);
    ASSERT_NE (patch->getRenderer(), first);
    // gain keeps the value set on the old renderer, while mix, which was never set, comes back as
    // 0.5.
    EXPECT_EQ (patch->getRenderer()->parametersByID.at ("gain")->getValue(), 4.0f);
    EXPECT_EQ (patch->getRenderer()->parametersByID.at ("mix")->getValue(), 0.5f);
    // The last load records the carried values, so a later rebuild starts from them.
    EXPECT_EQ (patch->getLastLoad().parameterValues.at ("gain"), 4.0f);
    EXPECT_TRUE (patch->canPlay());

    // A manifest that has since become invalid unloads with an error naming the file.
    writeFile ("good.trelvopatch", "[1, 2");
    log.take();
    patch->rebuild (true);
    auto entries = log.take();
    // Four entries: the three of the unload, then one error status.
    ASSERT_EQ (entries.size(), 4u);
    EXPECT_EQ (Log (entries.begin(), entries.begin() + 3), (Log { "stop", "changed", "status:" }));
    // This error starts with the full path that was loaded, not only its file name.
    EXPECT_EQ (entries[3].substr (0, ("status:" + path + ":").size()), "status:" + path + ":");
    EXPECT_EQ (patch->getRenderer(), nullptr);
}

TEST_F (PatchLifecycle, RebuildWithNothingToReloadChangesNothing)
{
    patch->loadPatch (scripted::makeLoadParams ("InMemory"), true);
    auto installed = patch->getRenderer();
    log.take();

    // A load from parameters has no manifest file, so a rebuild has nothing to reload and emits no
    // callback.
    patch->rebuild (true);
    EXPECT_TRUE (log.take().empty());
    EXPECT_EQ (patch->getRenderer(), installed);
    EXPECT_EQ (patch->getManifestFile(), "") << "a manifest without file functions has no file";
}

//==============================================================================
/// The host layer's side of playback, as the adapter has it: playback stop and
/// start suspend and resume processing under a callback lock, and an audio
/// thread plays a block under that lock whenever processing is not suspended.
/// A renderer change seen while processing runs is recorded: the audio thread
/// may be inside that renderer.
class PlayingHost
{
public:
    explicit PlayingHost (Patch& p) : patch (p)
    {
        audio = std::thread ([this]
        {
            std::vector<float> left (64), right (64);
            float* channels[] = { left.data(), right.data() };

            while (running.load())
            {
                {
                    // The lock is held for the whole block, so suspend() waits until any block in
                    // progress has finished. After suspend(true) returns, the audio thread is not
                    // inside playHostBlock.
                    const std::lock_guard<std::mutex> l (callbackLock);

                    if (! suspended)
                    {
                        SilentBlock block (channels);
                        patch.playHostBlock (block);
                        ++blocksPlayed;
                    }
                }

                // Yielding outside the lock gives suspend() and isSuspended() a chance to take it
                // between blocks.
                std::this_thread::yield();
            }
        });
    }

    ~PlayingHost()
    {
        // Ends the loop and joins, so the thread no longer calls the patch once the host is gone.
        running = false;
        audio.join();
    }

    void suspend (bool shouldSuspend)
    {
        const std::lock_guard<std::mutex> l (callbackLock);
        suspended = shouldSuspend;
    }

    bool isSuspended()
    {
        const std::lock_guard<std::mutex> l (callbackLock);
        return suspended;
    }

    /// Waits (up to 60 s) until the audio thread has played some more blocks.
    bool waitForBlocks (int count)
    {
        // The target is counted from the blocks already played when the call starts, so each call
        // waits for new blocks.
        const auto target = blocksPlayed.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        while (blocksPlayed.load() < target)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::yield();
        }

        return true;
    }

private:
    struct SilentBlock : public Patch::HostBlock
    {
        // Two channels of 64 frames, matching the two 64-sample buffers the audio thread owns.
        explicit SilentBlock (float* const* channels) : HostBlock (channels, 2, 64) {}
        std::optional<trel::HostTransportPosition> getTransportPosition() override  { return {}; }
        void startWriting() override {}
        void readIncomingMIDI (MIDISink&) override {}
        void addOutgoingMIDI (uint32_t, const uint8_t*, uint32_t) override {}
    };

    Patch& patch;
    std::mutex callbackLock;
    // Starts suspended, so nothing plays until an onPlaybackStart callback resumes it.
    bool suspended = true;
    std::atomic<bool> running { true };
    // Atomic because the audio thread increments it while the test thread reads it.
    std::atomic<int> blocksPlayed { 0 };
    std::thread audio;
};

TEST_F (PatchLifecycle, AnInstallAnsweredByAnotherChangeFinishesConsistently)
{
    // A callback of an install starts a synchronous load of its own, unloads,
    // or reports an error. The nested change runs to its end and wins; the
    // outer install must then leave the renderer alone, never resume
    // processing for a renderer it released, and never report itself loaded
    // over the nested change's status. The audio thread plays all along.
    enum class At { stop, firstChanged, start };
    // At picks the callback in which the nested change is made; Then picks what that change is.
    enum class Then { loadInner, unload, error };

    struct Case
    {
        const char* name;
        At at;
        Then then;
        const char* renderer;     // the name of the renderer left installed, or null
        bool playing;
        std::string lastStatus;
    };

    const Case cases[] =
    {
        { "a load from playback stop",           At::stop,         Then::loadInner, "Inner", true,  "status:Loaded: Inner" },
        { "a load from the first change notice", At::firstChanged, Then::loadInner, "Inner", true,  "status:Loaded: Inner" },
        { "an unload from playback start",       At::start,        Then::unload,    nullptr, false, "status:" },
        { "an error from playback start",        At::start,        Then::error,     nullptr, false,
          "status:broken.trelvopatch: error: Broken\n\n" },
        { "an error from the first change notice", At::firstChanged, Then::error,   nullptr, false,
          "status:broken.trelvopatch: error: Broken\n\n" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        script = std::make_shared<scripted::Script>();
        patch = std::make_unique<Patch>();
        patch->engineFactory = scripted::factoryFor (script);
        patch->playbackParams = { 44100, 128, 2, 2 };

        scripted::CallbackLog caseLog (*patch);
        auto playingHost = std::make_unique<PlayingHost> (*patch);
        auto& host = *playingHost;
        // armed makes answer act once per round, at the chosen point, during the outer load only.
        bool armed = false;
        int changesWhilePlaying = 0;

        auto answer = [&] (At where)
        {
            if (! armed || where != c.at)
                return;

            armed = false;

            switch (c.then)
            {
                case Then::loadInner: patch->loadPatch (scripted::makeLoadParams ("Inner"), true); break;
                case Then::unload:    patch->unload(); break;
                case Then::error:     patch->setErrorStatus ("Broken", "broken.trelvopatch", {}, false); break;
            }
        };

        bool sawFirstChange = false;
        patch->onPlaybackStop = [&]
        {
            caseLog.add ("stop");
            host.suspend (true);
            // Reset on each stop, so firstChanged means the first changed notice after a stop.
            sawFirstChange = false;
            answer (At::stop);
        };
        patch->onPlaybackStart = [&]
        {
            caseLog.add ("start");
            host.suspend (false);
            answer (At::start);
        };
        patch->onRendererChanged = [&]
        {
            caseLog.add ("changed");

            // Any changed notice while the host is not suspended is counted; the test requires
            // none, because the audio thread could be inside the renderer being changed.
            if (! host.isSuspended())
                ++changesWhilePlaying;

            if (! sawFirstChange)
            {
                sawFirstChange = true;
                answer (At::firstChanged);
            }
        };

        // Four rounds repeat the race with the audio thread running each time.
        for (int round = 0; round < 4; ++round)
        {
            ASSERT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Playing"), true));
            // Waiting for blocks shows playback really resumed before the outer load begins.
            ASSERT_TRUE (host.waitForBlocks (3));
            caseLog.take();

            armed = true;
            // The result is not checked because the nested change decides the outcome, which
            // differs by case.
            patch->loadPatch (scripted::makeLoadParams ("Outer"), true);
            // armed is cleared only inside answer, so this shows the case's callback actually ran.
            EXPECT_FALSE (armed) << "the case's callback never ran";

            auto installed = patch->getRenderer();

            EXPECT_EQ (installed != nullptr, c.renderer != nullptr);

            if (installed != nullptr && c.renderer != nullptr)
            {
                EXPECT_EQ (installed->manifest.name, c.renderer);
            }

            EXPECT_EQ (patch->canPlay(), c.playing);
            EXPECT_EQ (! host.isSuspended(), c.playing);
            EXPECT_EQ (changesWhilePlaying, 0);

            auto entries = caseLog.take();
            ASSERT_FALSE (entries.empty());
            EXPECT_EQ (entries.back(), c.lastStatus);
            // The outer install must never announce itself, whichever change won.
            EXPECT_EQ (std::count (entries.begin(), entries.end(), "status:Loaded: Outer"), 0);

            if (c.playing)
            {
                // In the playing cases, the audio thread must actually be playing blocks again.
                EXPECT_TRUE (host.waitForBlocks (3));
            }

            // Drops the local reference so the renderer can be released before the next round.
            installed.reset();
        }

        // Unloading leaves no engine behind: every abandoned renderer has gone.
        patch->unload();
        EXPECT_EQ (script->enginesAlive, 0);
        // The audio thread is stopped first, because it calls into the patch on every block.
        playingHost.reset();   // the audio thread stops before the patch goes
        patch.reset();
    }
}

} // namespace
