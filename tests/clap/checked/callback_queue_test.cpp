// Callbacks that must run on the host's main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/checked_fixture.h"

using namespace clap_test;

namespace {

// Starts from HostConfig::full() and changes only the thread-check kind, so every other host
// feature stays as in the full host.
HostConfig withThreadCheck(ThreadCheck check) {
    HostConfig config = HostConfig::full();
    config.threadCheck = check;
    return config;
}

}  // namespace

TEST(CheckedCallbackQueue, RunsAtOnceOnlyWhenTheHostSaysThisIsTheMainThread) {
    // runsAtOnce says whether runOnMainThread must call the callback inline, rather than queue it
    // and ask the host for a callback.
    struct QueueCase {
        std::string name;
        ThreadCheck check;
        bool onMain;
        bool runsAtOnce;
    };
    // Only the full thread-check, answering "main thread", lets a callback run inline. With no
    // thread-check, or the kind with one function, the callback is queued even though the host
    // claims the main thread.
    const std::vector<QueueCase> cases = {
        {"full thread-check, main thread", ThreadCheck::full, true, true},
        {"full thread-check, another thread", ThreadCheck::full, false, false},
        {"no thread-check", ThreadCheck::none, true, false},
        {"a thread-check with one function", ThreadCheck::mainOnly, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(withThreadCheck(c.check));
        initialised(f);
        // The records and ops left by initialisation are cleared, so the counts below see only
        // this case's calls.
        f.host.clearRecords();
        f.plugin->ops.clear();
        f.host.claimsMainThread = c.onMain;
        int ran = 0;
        f.plugin->runOnMainThread([&ran] { ++ran; });
        EXPECT_EQ(ran, c.runsAtOnce ? 1 : 0);
        // Exactly one path is taken: an inline run with no request, or a queued callback with
        // exactly one request_callback.
        EXPECT_EQ(f.host.requestCallbacks.load(), c.runsAtOnce ? 0 : 1);

        // The drain runs with the host claiming the main thread. In the inline case the queue is
        // already empty, yet on_main_thread still records its own "onMainThread" op and logs
        // nothing.
        f.host.claimsMainThread = true;
        f.p->on_main_thread(f.p);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(f.plugin->ops, std::vector<std::string>{"onMainThread"});
        EXPECT_TRUE(f.host.logs().empty());
    }
}

TEST(CheckedCallbackQueue, ACallbackMayQueueMoreThatTheSameDrainRuns) {
    Fixture f(withThreadCheck(ThreadCheck::none));
    initialised(f);
    std::vector<int> order;
    // Callbacks queued during a drain run in that same drain, after those already waiting. Here 1
    // and 2 are queued first, 1 queues 3, and 3 queues 4, giving 1, 2, 3, 4.
    f.plugin->runOnMainThread([&] {
        order.push_back(1);
        f.plugin->runOnMainThread([&] {
            order.push_back(3);
            f.plugin->runOnMainThread([&] { order.push_back(4); });
        });
    });
    f.plugin->runOnMainThread([&] { order.push_back(2); });
    f.p->on_main_thread(f.p);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // With ThreadCheck::none nothing runs inline, so each of the four queueings, including the
    // three made inside the drain, asks the host once.
    EXPECT_EQ(f.host.requestCallbacks.load(), 4);
}

TEST(CheckedCallbackQueue, DrainingOffTheMainThreadIsRefused) {
    Fixture f;
    initialised(f);
    f.host.claimsMainThread = false;
    int ran = 0;
    f.plugin->runOnMainThread([&ran] { ++ran; });
    // Cleared after queueing, so the log check sees only the refusal below.
    f.host.clearRecords();
    f.plugin->runCallbacksOnMainThread();
    EXPECT_EQ(ran, 0);
    // The refusal is blamed on the plug-in because the plug-in made the call. The callback stays
    // queued and runs at the next drain on the main thread.
    EXPECT_EQ(f.host.logs(), (std::vector<LogEntry>{
                                 {pluginFault, "plugin called runCallbacksOnMainThread(), but not on the main thread!"}}));
    f.host.claimsMainThread = true;
    f.plugin->runCallbacksOnMainThread();
    EXPECT_EQ(ran, 1);
}

// A host may answer request_callback by calling on_main_thread at once; the
// queue must not be locked at that moment.
TEST(CheckedCallbackQueue, AHostThatCallsBackFromRequestCallbackDoesNotDeadlock) {
    // ThreadCheck::none forces queueing, so request_callback is always reached.
    Fixture f(withThreadCheck(ThreadCheck::none));
    initialised(f);
    // The host drains from inside request_callback, which re-enters on_main_thread while
    // runOnMainThread has not yet returned.
    f.host.onRequestCallback = [&f] { f.p->on_main_thread(f.p); };
    int ran = 0;
    // The call runs on another thread, so a deadlock shows up as a timeout rather than a hung
    // test.
    auto done = std::async(std::launch::async, [&] { f.plugin->runOnMainThread([&ran] { ++ran; }); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "runOnMainThread deadlocked inside request_callback";
        // std::_Exit ends the process at once. The blocked thread cannot finish, and the future's
        // destructor would wait for it forever.
        std::_Exit(1);
    }
    // The only drain happens inside request_callback, so ran == 1 shows the callback was queued
    // before the host was asked.
    EXPECT_EQ(ran, 1);
}

TEST(CheckedCallbackQueue, AHostWithoutRequestCallbackStillGetsTheQueueDrained) {
    HostConfig config = withThreadCheck(ThreadCheck::none);
    // The host offers no request_callback, so the queue is drained only when the host calls
    // on_main_thread of its own accord.
    config.requestCallback = false;
    Fixture f(config);
    initialised(f);
    int ran = 0;
    f.plugin->runOnMainThread([&ran] { ++ran; });
    f.p->on_main_thread(f.p);
    EXPECT_EQ(ran, 1);
}

TEST(CheckedCallbackQueue, CallbacksQueuedFromManyThreadsRunOnceEachOnTheMainThread) {
    Fixture f;
    initialised(f);
    // Four threads of 500 queueings each give 2000 callbacks in all.
    constexpr int threads = 4, perThread = 500;
    std::atomic<int> ran{0};
    std::atomic<int> offMain{0};
    // The test's own thread does all the draining, so a callback seen on any other thread counts
    // as run off the main thread.
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                f.plugin->runOnMainThread([&] {
                    if (std::this_thread::get_id() != mainThread)
                        ++offMain;
                    ++ran;
                });
        });
    // A separate joiner sets stop only after every worker has finished queueing. This leaves the
    // test thread free to keep draining while they work.
    std::thread joiner([&] {
        for (auto& w : workers)
            w.join();
        stop = true;
    });
    while (!stop.load())
        f.p->on_main_thread(f.p);
    joiner.join();
    // A last drain after the join catches callbacks queued between the loop's final drain and stop
    // turning true.
    f.p->on_main_thread(f.p);
    EXPECT_EQ(ran.load(), threads * perThread);
    EXPECT_EQ(offMain.load(), 0);
    // One request_callback per queueing (2000) shows that no worker's callback ran inline.
    EXPECT_EQ(f.host.requestCallbacks.load(), threads * perThread);
}

// A host that calls destroy or on_main_thread on another thread breaks the
// rules itself: the plug-in's queue is not drained there, the breach is the
// host's (logged once, as the host's), nothing is blamed on the plug-in, and
// the host hears how many callbacks a destroy leaves undone. on_main_thread
// leaves them for the next call on the main thread.
TEST(CheckedCallbackQueue, AHostCallOffTheMainThreadIsTheHostsFaultAndSaysWhatIsDropped) {
    struct OffThreadCase {
        std::string name;
        bool destroy;  // else on_main_thread
        int queued;
        std::vector<LogEntry> logs;
    };
    const char* const destroyBreach =
        "Host called the method clap_plugin.destroy() on wrong thread! It must be called on main thread!";
    const char* const mainThreadBreach =
        "Host called the method clap_plugin.on_main_thread() on wrong thread! It must be called on main thread!";
    // A destroy off the main thread logs the breach and, when anything is queued, a second
    // host-fault text with the count. The text says "callback" for 1 and "callbacks" otherwise. An
    // on_main_thread call off the main thread logs only the breach.
    const std::vector<OffThreadCase> cases = {
        {"destroy, nothing queued", true, 0, {{hostFault, destroyBreach}}},
        {"destroy, one queued",
         true,
         1,
         {{hostFault, destroyBreach},
          {hostFault, "clap_plugin.destroy() called off the main thread drops 1 queued main-thread callback"}}},
        {"destroy, three queued",
         true,
         3,
         {{hostFault, destroyBreach},
          {hostFault, "clap_plugin.destroy() called off the main thread drops 3 queued main-thread callbacks"}}},
        {"on_main_thread, two queued", false, 2, {{hostFault, mainThreadBreach}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        initialised(f);
        // The host denies being on the main thread, so each runOnMainThread below queues instead
        // of running.
        f.host.claimsMainThread = false;
        int ran = 0;
        for (int i = 0; i < c.queued; ++i)
            f.plugin->runOnMainThread([&ran] { ++ran; });
        // Clears the records left by queueing, so only the texts from the off-thread host call are
        // compared.
        f.host.clearRecords();

        // A real second thread plays a host that calls from the wrong thread.
        std::thread hostThread([&] {
            if (c.destroy)
                f.destroy();
            else
                f.p->on_main_thread(f.p);
        });
        hostThread.join();

        EXPECT_EQ(ran, 0);
        EXPECT_EQ(f.host.logs(), c.logs);
        if (c.destroy) {
            // The destroy still completes, and the queued callbacks never run. The case ends here
            // because the plug-in is gone.
            EXPECT_TRUE(f.destroyed);
            continue;
        }
        // The same breach again is not logged again; the queue waits for the main thread.
        f.p->on_main_thread(f.p);
        EXPECT_EQ(f.host.logs(), c.logs);
        EXPECT_EQ(ran, 0);
        // Once the host claims the main thread again, the next drain runs every queued callback.
        f.host.claimsMainThread = true;
        f.p->on_main_thread(f.p);
        EXPECT_EQ(ran, c.queued);
    }
}
