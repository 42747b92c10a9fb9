// Asynchronous builds: only the newest finished build is installed, on the
// message thread (GLib's default main context, pumped here by the test);
// synchronous loads and the patch's destruction cancel builds still running;
// failures inside a build thread become a status, never a crash.

#include "kit/message_loop.h"
#include "common/patch_test_access.h"
#include "patch/build_thread.h"
#include "patch/patch_parameter.h"
#include "patch/patch_renderer.h"
#include "tests/patch/support/scripted_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using trel::Patch;
using Log = std::vector<std::string>;
using namespace std::chrono_literals;

class BuildThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Anything left on the main context by an earlier test is run first.
        kit::messageloop::dispatchPending (10000);
        threadsAtStart = scripted::countThreads();

        patch->engineFactory = scripted::factoryFor (script);
        patch->playbackParams = { 44100, 128, 2, 2 };
    }

    void TearDown() override
    {
        script->open();
        patch.reset();
        kit::messageloop::dispatchPending (10000);
    }

    bool pumpUntilInstalled (const std::string& name)
    {
        return kit::messageloop::pumpUntil ([&] { return patch->getRenderer() != nullptr && patch->getRenderer()->manifest.name == name; });
    }

    bool waitForHolding (int count)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;

        while (script->holding < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (1ms);
        }

        return true;
    }

    /// Waits until the build threads have ended (the thread count is back at `threads`).
    bool waitForThreadCount (int threads)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;

        while (scripted::countThreads() != threads)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (1ms);
        }

        return true;
    }

    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    std::unique_ptr<Patch> patch = std::make_unique<Patch>();
    scripted::CallbackLog log { *patch };
    int threadsAtStart = 0;
};

//==============================================================================
TEST_F (BuildThread, AsynchronousLoadIsInstalledOnTheMessageThread)
{
    EXPECT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Async"), false));
    EXPECT_EQ (log.take(), (Log { "status:Loading: test.trelvopatch" }));
    EXPECT_EQ (patch->getRenderer(), nullptr);

    ASSERT_TRUE (pumpUntilInstalled ("Async"));
    EXPECT_EQ (log.take(), (Log { "stop", "changed", "changed", "start", "status:Loaded: Async" }));
    EXPECT_TRUE (patch->canPlay());
    EXPECT_EQ (trel::PatchTestAccess::numBuildTasks (*patch), 0u);
}

TEST_F (BuildThread, TwoQuickLoadsInstallOnlyTheSecond)
{
    script->holdIn = scripted::HoldIn::load;
    script->buildsToHold = 1;

    patch->loadPatch (scripted::makeLoadParams ("First"), false);
    ASSERT_TRUE (waitForHolding (1));
    patch->loadPatch (scripted::makeLoadParams ("Second"), false);
    script->open();

    ASSERT_TRUE (pumpUntilInstalled ("Second"));

    // Give the first build every chance to surface: it never does.
    // Only the build thread came and went: the client event queue's dispatch
    // thread waits for a view, and there is none.
    ASSERT_TRUE (waitForThreadCount (threadsAtStart));
    kit::messageloop::dispatchPending (10000);

    EXPECT_EQ (log.take(), (Log { "status:Loading: test.trelvopatch", "status:Loading: test.trelvopatch",
                                  "stop", "changed", "changed", "start", "status:Loaded: Second" }));
    EXPECT_EQ (patch->getRenderer()->manifest.name, "Second");
    EXPECT_EQ (trel::PatchTestAccess::numBuildTasks (*patch), 0u);
    EXPECT_EQ (script->enginesAlive, 1) << "the first build's engine is gone";
}

TEST_F (BuildThread, PollBeforeTheNewestBuildFinishesDoesNotSpin)
{
    script->holdIn = scripted::HoldIn::load;
    script->buildsToHold = 1;

    patch->loadPatch (scripted::makeLoadParams ("Held"), false);
    ASSERT_TRUE (waitForHolding (1));

    // A poll arriving while the newest build still runs returns without posting
    // itself again: the main context goes quiet.
    trel::PatchTestAccess::buildThread (*patch)->handleFinishedBuildAsync();
    EXPECT_EQ (kit::messageloop::dispatchPending (100), 1u);
    EXPECT_EQ (kit::messageloop::dispatchPending (100), 0u);
    EXPECT_EQ (patch->getRenderer(), nullptr);

    // The build posts its own poll when it finishes, and that one installs it.
    script->open();
    ASSERT_TRUE (pumpUntilInstalled ("Held"));
}

TEST_F (BuildThread, SynchronousLoadCancelsRunningAsynchronousBuilds)
{
    struct Case
    {
        const char* name;
        scripted::HoldIn holdIn;
    };

    // Held in load: the build is cancelled at its next cancellation point. Held in
    // createPerformer: past its last cancellation point, it finishes and posts, but
    // must not be installed over the newer renderer.
    for (auto c : { Case { "held before a cancellation point", scripted::HoldIn::load },
                    Case { "held after the last cancellation point", scripted::HoldIn::createPerformer } })
    {
        SCOPED_TRACE (c.name);
        script = std::make_shared<scripted::Script>();
        script->holdIn = c.holdIn;
        script->buildsToHold = 1;
        patch->engineFactory = scripted::factoryFor (script);

        patch->loadPatch (scripted::makeLoadParams ("Async"), false);
        ASSERT_TRUE (waitForHolding (1));

        EXPECT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Sync"), true));
        EXPECT_EQ (patch->getRenderer()->manifest.name, "Sync");
        log.take();

        script->open();
        ASSERT_TRUE (waitForThreadCount (threadsAtStart));
        kit::messageloop::dispatchPending (10000);

        EXPECT_TRUE (log.take().empty());
        EXPECT_EQ (patch->getRenderer()->manifest.name, "Sync");
        EXPECT_TRUE (patch->canPlay());

        // The cancelled build is joined and freed without waiting for another
        // build: once the installed renderer goes, only the test and the patch's
        // factory still hold the script.
        patch->unload();
        EXPECT_EQ (script.use_count(), 2);
        log.take();
    }
}

TEST_F (BuildThread, PlaybackChangeDuringABuildMakesItStale)
{
    patch->loadPatch (scripted::makeLoadParams ("Current"), true);
    auto installed = patch->getRenderer();

    script->holdIn = scripted::HoldIn::load;
    script->buildsToHold = 100;
    auto firstFactory = patch->engineFactory;

    patch->loadPatch (scripted::makeLoadParams ("Stale"), false);
    ASSERT_TRUE (waitForHolding (1));
    log.take();

    // The build took its own copy of these when it was made.
    patch->playbackParams.sampleRate = 48000;
    patch->engineFactory = [] () -> trel::Engine { throw std::runtime_error ("the build must not call this"); };

    script->open();
    ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return trel::PatchTestAccess::numBuildTasks (*patch) == 0; }));
    kit::messageloop::dispatchPending (10000);

    EXPECT_TRUE (log.take().empty()) << "a stale build reports nothing";
    EXPECT_EQ (patch->getRenderer(), installed);
    EXPECT_EQ (script->engineCount, 2) << "the build used the factory it was made with";
}

TEST_F (BuildThread, FailuresInsideABuildThreadBecomeAStatus)
{
    struct Case
    {
        const char* name;
        std::function<void (scripted::Script&, Patch&)> setup;
        std::string description;
    };

    const Case cases[] =
    {
        { "empty engine factory", [] (auto&, auto& p) { p.engineFactory = nullptr; }, "bad_function_call" },
        { "engine throws a logic error", [] (auto& s, auto&) { s.throwInLoad = "broken engine"; }, "broken engine" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        script = std::make_shared<scripted::Script>();
        patch->engineFactory = scripted::factoryFor (script);
        patch->loadPatch (scripted::makeLoadParams ("Good"), true);
        log.take();

        c.setup (*script, *patch);
        EXPECT_TRUE (patch->loadPatch (scripted::makeLoadParams ("Failing"), false));
        ASSERT_TRUE (pumpUntilInstalled ("Failing"));

        // The failure replaces the renderer with one that reports it; it never
        // leaves the patch without one.
        auto entries = log.take();
        ASSERT_EQ (entries.size(), 5u);
        EXPECT_EQ (Log (entries.begin(), entries.begin() + 4),
                   (Log { "status:Loading: test.trelvopatch", "stop", "changed", "changed" }));
        EXPECT_NE (entries[4].find (c.description), std::string::npos) << entries[4];
        EXPECT_TRUE (log.lastStatus.messages.hasErrors());
        EXPECT_FALSE (patch->canPlay());
    }
}

TEST_F (BuildThread, DestroyingThePatchMidBuildJoinsAndInstallsNothing)
{
    script->holdIn = scripted::HoldIn::load;
    script->buildsToHold = 1;

    patch->loadPatch (scripted::makeLoadParams ("Never"), false);
    ASSERT_TRUE (waitForHolding (1));

    // A poll already posted must do nothing once the patch is gone.
    trel::PatchTestAccess::buildThread (*patch)->handleFinishedBuildAsync();

    // The destructor waits for the build to reach its next cancellation point, so the
    // gate is opened from elsewhere while it waits.
    std::thread opener ([this] { std::this_thread::sleep_for (20ms); script->open(); });
    patch.reset();
    opener.join();

    kit::messageloop::dispatchPending (10000);
    EXPECT_EQ (log.take(), (Log { "status:Loading: test.trelvopatch" }));
    EXPECT_EQ (script->enginesAlive, 0);
    EXPECT_EQ (scripted::countThreads(), threadsAtStart);
}

TEST_F (BuildThread, DestroyingThePatchAfterABuildPostedInstallsNothing)
{
    patch->loadPatch (scripted::makeLoadParams ("Finished"), false);
    ASSERT_TRUE (waitForThreadCount (threadsAtStart));   // the build thread has ended: it has posted
    patch.reset();

    kit::messageloop::dispatchPending (10000);
    EXPECT_EQ (log.take(), (Log { "status:Loading: test.trelvopatch" }));
    EXPECT_EQ (script->enginesAlive, 0);
    EXPECT_EQ (script->performersAlive, 0);
}

TEST_F (BuildThread, ManyBuildAndDisposeCyclesLeaveNoThreadOrEngineBehind)
{
    for (int i = 0; i < 1000; ++i)
    {
        auto p = std::make_unique<Patch>();
        p->engineFactory = scripted::factoryFor (script);
        p->playbackParams = { 44100, 128, 2, 2 };

        switch (i % 4)
        {
            case 0:  // installed asynchronously
                p->loadPatch (scripted::makeLoadParams ("A"), false);
                ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return p->getRenderer() != nullptr; }));
                break;

            case 1:  // destroyed while the build may still run
                p->loadPatch (scripted::makeLoadParams ("B"), false);
                break;

            case 2:  // a second load replaces the first
                p->loadPatch (scripted::makeLoadParams ("C"), false);
                p->loadPatch (scripted::makeLoadParams ("D"), false);
                ASSERT_TRUE (kit::messageloop::pumpUntil ([&] { return p->getRenderer() != nullptr; }));
                EXPECT_EQ (p->getRenderer()->manifest.name, "D");
                break;

            default: // synchronous over asynchronous
                p->loadPatch (scripted::makeLoadParams ("E"), false);
                p->loadPatch (scripted::makeLoadParams ("F"), true);
                break;
        }

        p.reset();
        kit::messageloop::dispatchPending (100);
    }

    EXPECT_EQ (script->enginesAlive, 0);
    EXPECT_EQ (script->performersAlive, 0);
    EXPECT_TRUE (waitForThreadCount (threadsAtStart));
}

} // namespace
