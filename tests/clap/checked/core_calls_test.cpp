// The clap_plugin record's trampolines: calling rules, refusal texts, where
// each text goes, and whether the plug-in's own operation ran.

#include <gtest/gtest.h>

#include <cmath>

#include "support/checked_fixture.h"
#include "support/stderr_capture.h"

using namespace clap_test;

namespace {

// The first activation was at 44100 and the second at 48000. Both print without decimals, and the
// text ends by announcing the simulated deactivation.
const char* const wrongTwiceRates =
    "The plugin was activated twice and with different sample rates: 44100 and 48000. The host must deactivate "
    "the plugin first.\nSimulating deactivation.";

// Builds a case step that calls activate with the given values and returns the result as text,
// "true" or "false" as the rows expect.
auto activateWith(double rate, uint32_t minFrames, uint32_t maxFrames) {
    return [=](Fixture& f) { return str(f.activate(rate, minFrames, maxFrames)); };
}

// A setup step: initialise, then activate at the given rate. ASSERT_TRUE ends the setup if the
// activation fails.
auto activeAt(double rate) {
    return [=](Fixture& f) {
        initialised(f);
        ASSERT_TRUE(f.activate(rate));
    };
}

}  // namespace

// After its name, each row gives in order: host config ({} for the default), setup, call, expected
// returned text, expected host log entries, expected standard error text, expected plug-in ops,
// and an optional final check.
TEST(CheckedCoreCalls, Activation) {
    runCases({
        {"a valid activation stores the rate", {}, initialised, activateWith(44100, 1, 4096), "true", {}, "",
         {"activate"}, [](Fixture& f) {
             EXPECT_TRUE(f.plugin->isActive());
             EXPECT_EQ(f.plugin->sampleRate(), 44100);
         }},
        {"0 Hz", {}, initialised, activateWith(0, 32, 512), "false",
         {{hostFault, "The plugin was activated with an invalid sample rates: 0"}}, "", {}},
        {"a negative rate", {}, initialised, activateWith(-48000, 32, 512), "false",
         {{hostFault, "The plugin was activated with an invalid sample rates: -48000"}}, "", {}},
        {"a NaN rate is refused, not passed on", {}, initialised, activateWith(std::nan(""), 32, 512), "false",
         {{hostFault, "The plugin was activated with an invalid sample rates: nan"}}, "", {},
         [](Fixture& f) { EXPECT_FALSE(f.plugin->isActive()); }},
        {"min 0", {}, initialised, activateWith(48000, 0, 512), "false",
         {{hostFault, "The plugin was activated with an invalid minimum frame count: 0"}}, "", {}},
        {"max 2^32-1", {}, initialised, activateWith(48000, 32, 4294967295u), "false",
         {{hostFault, "The plugin was activated with an invalid maximum frame count: 4294967295"}}, "", {}},
        {"max 2^31", {}, initialised, activateWith(48000, 32, 2147483648u), "false",
         {{hostFault, "The plugin was activated with an invalid maximum frame count: 2147483648"}}, "", {}},
        {"max 2^31-1 is still allowed", {}, initialised, activateWith(48000, 32, 2147483647u), "true", {}, "",
         {"activate"}},
        {"min > max", {}, initialised, activateWith(48000, 64, 32), "false",
         {{hostFault, "The plugin was activated with an invalid minmum and maximum frame count: min > max: 64 > 32"}},
         "", {}},
        {"min == max", {}, initialised, activateWith(48000, 64, 64), "true", {}, "", {"activate"}},
        {"the rate is tested before the frame counts", {}, initialised, activateWith(0, 0, 4294967295u), "false",
         {{hostFault, "The plugin was activated with an invalid sample rates: 0"}}, "", {}},
        {"a changed rate deactivates first", {}, activeAt(44100), activateWith(48000, 32, 512), "true",
         {{hostFault, "Plugin was activated twice"}, {hostFault, wrongTwiceRates}}, "", {"deactivate", "activate"},
         [](Fixture& f) { EXPECT_EQ(f.plugin->sampleRate(), 48000); }},
        {"the same rate twice activates again without deactivating", {}, activeAt(48000),
         activateWith(48000, 32, 512), "true", {{hostFault, "Plugin was activated twice"}}, "", {"activate"}},
        {"rates print in the stream's short form", {}, activeAt(0.5), activateWith(44100.25, 32, 512), "true",
         {{hostFault, "Plugin was activated twice"},
          {hostFault,
           "The plugin was activated twice and with different sample rates: 0.5 and 44100.2. The host must "
           "deactivate the plugin first.\nSimulating deactivation."}},
         "", {"deactivate", "activate"}},
        {"a NaN rate on an active plug-in deactivates it and is refused", {}, activeAt(44100),
         activateWith(std::nan(""), 32, 512), "false",
         {{hostFault, "Plugin was activated twice"},
          {hostFault,
           "The plugin was activated twice and with different sample rates: 44100 and nan. The host must "
           "deactivate the plugin first.\nSimulating deactivation."},
          {hostFault, "The plugin was activated with an invalid sample rates: nan"}},
         "", {"deactivate"}, [](Fixture& f) {
             EXPECT_FALSE(f.plugin->isActive());
             EXPECT_EQ(f.plugin->sampleRate(), 0);
         }},
        {"an activation the plug-in refuses leaves it inactive", {},
         [](Fixture& f) {
             initialised(f);
             f.plugin->activateResult = false;
         },
         activateWith(48000, 32, 512), "false", {}, "", {"activate"}, [](Fixture& f) {
             EXPECT_FALSE(f.plugin->isActive());
             EXPECT_EQ(f.plugin->sampleRate(), 0);
         }},
        {"deactivate", {}, active, [](Fixture& f) { f.p->deactivate(f.p); return std::string(); }, "", {}, "",
         {"deactivate"}, [](Fixture& f) {
             EXPECT_FALSE(f.plugin->isActive());
             EXPECT_EQ(f.plugin->sampleRate(), 0);
         }},
        {"deactivate twice", {}, initialised, [](Fixture& f) { f.p->deactivate(f.p); return std::string(); }, "",
         {{hostFault, "The plugin was deactivated twice."}}, "", {}},
    });
}

TEST(CheckedCoreCalls, Processing) {
    auto startCall = [](Fixture& f) { return str(f.p->start_processing(f.p)); };
    auto stopCall = [](Fixture& f) {
        f.p->stop_processing(f.p);
        return std::string();
    };
    auto resetCall = [](Fixture& f) {
        f.p->reset(f.p);
        return std::string();
    };
    // An empty clap_process is enough, because the plug-in double only records the call.
    auto processCall = [](Fixture& f) {
        clap_process process{};
        return std::to_string(f.p->process(f.p, &process));
    };
    // Setup that starts processing and then stops it, so a second stop or a process call meets a
    // stopped plug-in.
    auto stopped = [](Fixture& f) {
        processing(f);
        f.p->stop_processing(f.p);
    };
    runCases({
        {"start", {}, active, startCall, "true", {}, "", {"startProcessing"},
         [](Fixture& f) { EXPECT_TRUE(f.plugin->isProcessing()); }},
        {"start refused by the plug-in", {},
         [](Fixture& f) {
             active(f);
             f.plugin->startResult = false;
         },
         startCall, "false", {}, "", {"startProcessing"}, [](Fixture& f) { EXPECT_FALSE(f.plugin->isProcessing()); }},
        {"start while deactivated", {}, initialised, reportedOnMainThread(startCall), "false",
         {{hostFault, "Host called clap_plugin.start_processing() on a deactivated plugin"}}, "", {"onMainThread"}},
        {"start twice", {}, processing, reportedOnMainThread(startCall), "true",
         {{hostFault, "Host called clap_plugin.start_processing() twice"}}, "", {"onMainThread"}},
        {"stop", {}, processing, stopCall, "", {}, "", {"stopProcessing"},
         [](Fixture& f) { EXPECT_FALSE(f.plugin->isProcessing()); }},
        {"stop twice", {}, stopped, reportedOnMainThread(stopCall), "",
         {{hostFault, "Host called clap_plugin.stop_processing() twice"}}, "", {"onMainThread"}},
        // Not active and not processing is one breach: the call reached a
        // deactivated plug-in. Only that text is logged.
        {"stop while deactivated", {}, initialised, reportedOnMainThread(stopCall), "",
         {{hostFault, "Host called clap_plugin.stop_processing() on a deactivated plugin"}}, "", {"onMainThread"}},
        {"reset", {}, active, resetCall, "", {}, "", {"reset"}},
        {"reset while deactivated", {}, initialised, reportedOnMainThread(resetCall), "",
         {{hostFault, "Host called clap_plugin.reset() on a deactivated plugin"}}, "", {"onMainThread"}},
        {"process", {}, processing, processCall, "1", {}, "", {"process"}},
        {"process before start_processing", {}, active, reportedOnMainThread(processCall), "0",
         {{hostFault, "Host called clap_plugin.process() without calling clap_plugin.start_processing()"}}, "",
         {"onMainThread"}},
        {"process after stop_processing", {}, stopped, reportedOnMainThread(processCall), "0",
         {{hostFault, "Host called clap_plugin.process() without calling clap_plugin.start_processing()"}}, "",
         {"onMainThread"}},
        {"process while deactivated", {}, initialised, reportedOnMainThread(processCall), "0",
         {{hostFault, "Host called clap_plugin.process() on a deactivated plugin"}}, "", {"onMainThread"}},
    });
}

TEST(CheckedCoreCalls, InitialisationAndBrokenRecords) {
    runCases({
        {"init asks the host for its extensions and runs init", {}, {}, [](Fixture& f) { return str(f.init()); },
         "true", {}, "", {"init"}, [](Fixture& f) { EXPECT_TRUE(f.plugin->isInitialized()); }},
        {"init twice: standard error only, the plug-in's init does not run again", {}, initialised,
         [](Fixture& f) { return str(f.init()); }, "true", {}, "clap_plugin.init() has been called twice\n", {}},
        // Before init the host's log is not known yet, so both texts reach
        // standard error; the call still goes on.
        {"a call before init", {}, {}, activateWith(48000, 32, 512), "true", {},
         "Host is required to call clap_plugin.init() first\n"
         "clap_plugin.activate() was called before clap_plugin.init()\n",
         {"activate"}},
        {"get_extension before init is named 'extension'", {}, {},
         [](Fixture& f) { return str(f.p->get_extension(f.p, CLAP_EXT_STATE) != nullptr); }, "true", {},
         "Host is required to call clap_plugin.init() first\n"
         "clap_plugin.extension() was called before clap_plugin.init()\n",
         {}},
        {"on_main_thread before init keeps its misspelt name", {}, {},
         [](Fixture& f) {
             f.p->on_main_thread(f.p);
             return std::string();
         },
         "", {},
         "Host is required to call clap_plugin.init() first\n"
         "clap_plugin.on_maint_thread() was called before clap_plugin.init()\n",
         {"onMainThread"}},
        {"a null record is refused on every core call", {}, initialised,
         [](Fixture& f) {
             clap_process process{};
             std::string r = str(f.p->init(nullptr));
             r += " " + str(f.p->activate(nullptr, 48000, 32, 512));
             r += " " + str(f.p->start_processing(nullptr));
             r += " " + std::to_string(f.p->process(nullptr, &process));
             r += " " + str(f.p->get_extension(nullptr, CLAP_EXT_GUI) != nullptr);
             f.p->destroy(nullptr);
             f.p->deactivate(nullptr);
             return r;
         },
         "false false false 0 false", {},
         "called with a null clap_plugin pointer!\ncalled with a null clap_plugin pointer!\n"
             "called with a null clap_plugin pointer!\ncalled with a null clap_plugin pointer!\n"
             "called with a null clap_plugin pointer!\ncalled with a null clap_plugin pointer!\n"
             "called with a null clap_plugin pointer!\n",
         {}},
        {"a record whose private data is null is refused", {}, initialised,
         [](Fixture& f) {
             clap_plugin broken = *f.p;
             broken.plugin_data = nullptr;
             const bool r = broken.activate(&broken, 48000, 32, 512);
             broken.destroy(&broken);
             return str(r);
         },
         "false", {},
         "called with a null clap_plugin->plugin_data pointer! The host must never change this pointer!\n"
         "called with a null clap_plugin->plugin_data pointer! The host must never change this pointer!\n",
         {}, [](Fixture& f) { EXPECT_FALSE(f.destroyed); }},
    });
}

TEST(CheckedCoreCalls, ThreadChecks) {
    auto offMain = [](Fixture& f) {
        active(f);
        f.host.claimsMainThread = false;
    };
    auto offAudio = [](Fixture& f) {
        processing(f);
        f.host.claimsAudioThread = false;
    };
    auto processCall = [](Fixture& f) {
        clap_process process{};
        return std::to_string(f.p->process(f.p, &process));
    };
    auto deactivateCall = [](Fixture& f) {
        f.p->deactivate(f.p);
        return std::string();
    };
    auto hostWith = [](ThreadCheck check) {
        HostConfig config = HostConfig::full();
        config.threadCheck = check;
        return config;
    };
    // A wrong-thread text is logged, but the call still reaches the plug-in, as the ops show.
    runCases({
        {"a main-thread call off the main thread is logged and goes on", {}, offMain, deactivateCall, "",
         {{hostFault,
           "Host called the method clap_plugin.deactivate() on wrong thread! It must be called on main thread!"}},
         "", {"deactivate"}},
        {"an audio-thread call off the audio thread is logged and goes on", {}, offAudio,
         reportedOnMainThread(processCall), "1",
         {{hostFault,
           "Host called the method clap_plugin.process() on wrong thread! It must be called on audio thread!"}},
         "", {"process", "onMainThread"}},
        {"no thread-check: no wrong-thread text", hostWith(ThreadCheck::none), offMain, deactivateCall, "", {}, "",
         {"deactivate"}},
        {"a thread-check with one function counts as none", hostWith(ThreadCheck::mainOnly), offMain,
         deactivateCall, "", {}, "", {"deactivate"}},
        {"a thread-check with one function: audio calls pass as well", hostWith(ThreadCheck::mainOnly), offAudio,
         processCall, "1", {}, "", {"process"}},
        {"get_extension has no thread rule", {}, offMain,
         [](Fixture& f) { return str(f.p->get_extension(f.p, CLAP_EXT_PARAMS) != nullptr); }, "true", {}, "", {}},
    });
}

TEST(CheckedCoreCalls, WithoutAHostLogTextsGoToStandardError) {
    HostConfig noLog = HostConfig::full();
    // With no host log, texts go to standard error, each ending in a newline.
    noLog.log = false;
    runCases({
        {"a host breach", noLog, initialised, [](Fixture& f) { return str(f.activate(0)); }, "false", {},
         "The plugin was activated with an invalid sample rates: 0\n", {}},
        {"the plug-in's own fault, through the log stream", noLog,
         [](Fixture& f) {
             initialised(f);
             f.host.claimsMainThread = false;
         },
         [](Fixture& f) {
             f.plugin->hostProxy().stateMarkDirty();
             return std::string();
         },
         "", {},
         "Plugin called the method clap_host_state.mark_dirty() on wrong thread! It must be called on main "
         "thread!\n",
         {}},
    });
}

TEST(CheckedCoreCalls, LogTeeSeesEveryHostBreachBeforeTheHostLog) {
    Fixture f;
    initialised(f);
    f.host.clearRecords();
    f.activate(0);
    f.p->deactivate(f.p);
    // Each tee entry is prefixed with the level, and 5 matches CLAP_LOG_HOST_MISBEHAVING. The two
    // host breaches reach both the tee and the host log.
    EXPECT_EQ(f.plugin->tee, (std::vector<std::string>{
                                 "5: The plugin was activated with an invalid sample rates: 0",
                                 "5: The plugin was deactivated twice.",
                             }));
    EXPECT_EQ(f.host.logs().size(), 2u);
}

TEST(CheckedCoreCalls, DestroyClosesAForgottenGuiThenAForgottenActivation) {
    runCases({
        {"active with a gui", {},
         [](Fixture& f) {
             active(f);
             ASSERT_TRUE(f.createGui());
         },
         [](Fixture& f) {
             f.destroy();
             return std::string();
         },
         "",
         {{hostFault, "host forgot to destroy the gui"},
          {hostFault, "host forgot to deactivate the plugin before destroying it"}},
         "", {}, [](Fixture& f) {
             EXPECT_TRUE(f.destroyed);
             // The texts go to the host log only, not through the tee.
         }},
        {"clean", {}, initialised,
         [](Fixture& f) {
             f.destroy();
             return std::string();
         },
         "", {}, "", {}, [](Fixture& f) { EXPECT_TRUE(f.destroyed); }},
    });

    // The order of the plug-in's own work, seen from the last callback.
    Fixture f(HostConfig::full());
    active(f);
    ASSERT_TRUE(f.createGui());
    std::vector<std::string> seen;
    // The callback is queued now and runs only when destroy drains the queue.
    f.host.claimsMainThread = false;  // queue the callback instead of running it
    f.plugin->runOnMainThread([&f, &seen] {
        seen = f.plugin->ops;
        seen.push_back(f.plugin->isBeingDestroyed() ? "being destroyed" : "alive");
        seen.push_back(f.plugin->isActive() ? "active" : "inactive");
    });
    f.host.claimsMainThread = true;
    // Cleared so that seen starts with the work done by destroy.
    f.plugin->ops.clear();
    f.plugin->tee.clear();
    f.destroy();
    EXPECT_TRUE(f.destroyed);
    // The queued callback runs last: after the gui is destroyed and the plug-in deactivated, while
    // isBeingDestroyed is true.
    EXPECT_EQ(seen, (std::vector<std::string>{"guiDestroy", "deactivate", "being destroyed", "inactive"}));
}
