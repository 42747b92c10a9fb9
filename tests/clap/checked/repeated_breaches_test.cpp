// A host that breaks a rule on every call: each kind of breach reaches the log
// once per plug-in instance, a second instance reports its own, and the calls
// of the audio side report without allocating, through the main thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "support/checked_fixture.h"
#include "support/stderr_capture.h"

using namespace clap_test;

// Every allocation of the program, counted per thread, so that a test can see
// whether a call made one.
namespace {
thread_local long allocationsOnThisThread = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocationsOnThisThread;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int repeats = 50;

// Two instances of the dummy plug-in on one host, both initialised.
struct TwoInstances {
    explicit TwoInstances(HostConfig config = HostConfig::full()) : first(std::move(config)) {
        second = new DummyPlugin(first.host.record(), &secondDestroyed);
        EXPECT_TRUE(first.init());
        EXPECT_TRUE(second->clapPlugin()->init(second->clapPlugin()));
        first.host.clearRecords();
    }
    ~TwoInstances() {
        first.host.claimsMainThread = true;
        first.host.claimsAudioThread = true;
        if (!secondDestroyed)
            second->clapPlugin()->destroy(second->clapPlugin());
    }

    const clap_plugin* plugin(int which) const { return which == 0 ? first.p : second->clapPlugin(); }

    Fixture first;
    bool secondDestroyed = false;
    DummyPlugin* second;
};

// One kind of breach. `prior` brings an instance to the state the breach
// needs; `call` commits it, the n-th time (the numbers a text carries change
// from call to call); `text` is what the log must show, once per instance.
struct Breach {
    std::string name;
    std::function<void(const clap_plugin*)> prior;
    std::function<void(const clap_plugin*, int n)> call;
    std::string text;
    bool audioSide = false;
    std::function<void(FakeHost&)> threads = {};
};

template <typename T>
const T* ext(const clap_plugin* p, const char* id) {
    return static_cast<const T*>(p->get_extension(p, id));
}

void activate(const clap_plugin* p) { ASSERT_TRUE(p->activate(p, 48000, 32, 512)); }
void startProcessing(const clap_plugin* p) {
    activate(p);
    ASSERT_TRUE(p->start_processing(p));
}

std::vector<Breach> breaches() {
    auto nothing = [](const clap_plugin*) {};
    auto offMain = [](FakeHost& h) { h.claimsMainThread = false; };
    auto offAudio = [](FakeHost& h) { h.claimsAudioThread = false; };
    return {
        {"an invalid sample rate, a different one each time", nothing,
         [](const clap_plugin* p, int n) { p->activate(p, -n, 32, 512); },
         "The plugin was activated with an invalid sample rates: 0"},
        {"a minimum above the maximum", nothing,
         [](const clap_plugin* p, int n) { p->activate(p, 48000, 64 + n, 32); },
         "The plugin was activated with an invalid minmum and maximum frame count: min > max: 64 > 32"},
        {"deactivate while inactive", nothing, [](const clap_plugin* p, int) { p->deactivate(p); },
         "The plugin was deactivated twice."},
        {"a parameter value for unknown ids", nothing,
         [](const clap_plugin* p, int n) {
             double v = 0;
             ext<clap_plugin_params>(p, CLAP_EXT_PARAMS)->get_value(p, 7 + n, &v);
         },
         "clap_plugin_params.value called with invalid param_id: 7"},
        {"a parameter index out of range", nothing,
         [](const clap_plugin* p, int n) {
             clap_param_info info{};
             ext<clap_plugin_params>(p, CLAP_EXT_PARAMS)->get_info(p, 2 + n, &info);
         },
         "called clap_plugin_params.info with an index out of bounds: 2 >= 2"},
        {"can_resize before the gui exists", nothing,
         [](const clap_plugin* p, int) { ext<clap_plugin_gui>(p, CLAP_EXT_GUI)->can_resize(p); },
         "clap_plugin_gui.can_resize() was called without a prior call to clap_plugin_gui.create()"},
        {"the latency of an inactive plug-in", nothing,
         [](const clap_plugin* p, int) { ext<clap_plugin_latency>(p, CLAP_EXT_LATENCY)->get(p); },
         "It is wrong to query the latency before the plugin is activated, because if the plugin dosen't know the "
         "sample rate, it can't know the number of samples of latency."},
        {"a main-thread call on another thread", nothing,
         [](const clap_plugin* p, int) { ext<clap_plugin_params>(p, CLAP_EXT_PARAMS)->count(p); },
         "Host called the method clap_plugin_params.count() on wrong thread! It must be called on main thread!", false,
         offMain},
        {"process before start_processing", activate,
         [](const clap_plugin* p, int) {
             clap_process process{};
             p->process(p, &process);
         },
         "Host called clap_plugin.process() without calling clap_plugin.start_processing()", true},
        {"process off the audio thread", startProcessing,
         [](const clap_plugin* p, int) {
             clap_process process{};
             p->process(p, &process);
         },
         "Host called the method clap_plugin.process() on wrong thread! It must be called on audio thread!", true,
         offAudio},
        {"reset while inactive", nothing, [](const clap_plugin* p, int) { p->reset(p); },
         "Host called clap_plugin.reset() on a deactivated plugin", true},
        {"start_processing twice", startProcessing, [](const clap_plugin* p, int) { p->start_processing(p); },
         "Host called clap_plugin.start_processing() twice", true},
        {"params.flush off the audio thread while active", activate,
         [](const clap_plugin* p, int) { ext<clap_plugin_params>(p, CLAP_EXT_PARAMS)->flush(p, nullptr, nullptr); },
         "Host called the method clap_plugin_params.flush() on wrong thread! It must be called on audio thread!",
         true, offAudio},
    };
}

std::vector<LogEntry> timesTwo(const std::string& text) { return {{hostFault, text}, {hostFault, text}}; }

}  // namespace

TEST(CheckedRepeatedBreaches, EachKindIsReportedOncePerInstance) {
    for (const auto& b : breaches()) {
        SCOPED_TRACE(b.name);
        TwoInstances two;
        for (int which : {0, 1})
            b.prior(two.plugin(which));
        if (HasFatalFailure())
            return;
        two.first.host.clearRecords();
        if (b.threads)
            b.threads(two.first.host);

        // The two instances take turns, as a host's calls to them do.
        for (int n = 0; n < repeats; ++n)
            for (int which : {0, 1})
                b.call(two.plugin(which), n);

        two.first.host.claimsMainThread = true;
        two.first.host.claimsAudioThread = true;
        if (b.audioSide) {
            EXPECT_TRUE(two.first.host.logs().empty()) << "reported on the audio side";
            EXPECT_EQ(two.first.host.requestCallbacks.load(), 2) << "one callback request per instance and kind";
            for (int which : {0, 1})
                two.plugin(which)->on_main_thread(two.plugin(which));
        }
        EXPECT_EQ(two.first.host.logs(), timesTwo(b.text));
        EXPECT_EQ(two.first.plugin->tee.size(), 1u);

        // Nothing more comes later, from either instance.
        for (int which : {0, 1})
            two.plugin(which)->on_main_thread(two.plugin(which));
        EXPECT_EQ(two.first.host.logs().size(), 2u);
    }
}

TEST(CheckedRepeatedBreaches, KindsAreToldApartByTheirCallNotByTheirNumbers) {
    Fixture f;
    initialised(f);
    f.host.clearRecords();
    f.host.claimsMainThread = false;
    const auto* params = f.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
    const auto* ports = f.ext<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS);
    for (int n = 0; n < 3; ++n) {
        params->count(f.p);
        ports->count(f.p, true);
    }
    f.host.claimsMainThread = true;
    for (uint32_t index : {2u, 3u, 9u}) {
        clap_audio_port_info info{};
        clap_param_info paramInfo{};
        ports->get(f.p, index, true, &info);
        params->get_info(f.p, index, &paramInfo);
    }
    EXPECT_EQ(f.host.logs(),
              (std::vector<LogEntry>{
                  {hostFault,
                   "Host called the method clap_plugin_params.count() on wrong thread! It must be called on main "
                   "thread!"},
                  {hostFault,
                   "Host called the method clap_plugin_audio_ports.count() on wrong thread! It must be called on "
                   "main thread!"},
                  {hostFault, "Host called clap_plugin_audio_ports.info() with an index out of bounds: 2 >= 2"},
                  {hostFault, "called clap_plugin_params.info with an index out of bounds: 2 >= 2"},
              }));
}

TEST(CheckedRepeatedBreaches, TheAudioSideReportsWithoutAllocating) {
    // The first report of each kind as much as the repeats: the audio side
    // keeps a constant text and asks for a callback.
    for (const auto& b : breaches()) {
        if (!b.audioSide)
            continue;
        SCOPED_TRACE(b.name);
        Fixture f;
        initialised(f);
        b.prior(f.p);
        if (HasFatalFailure())
            return;
        f.host.clearRecords();
        f.plugin->ops.clear();
        f.plugin->ops.reserve(4 * repeats);  // the dummy's own record of calls that go on
        if (b.threads)
            b.threads(f.host);

        const long before = allocationsOnThisThread;
        for (int n = 0; n < repeats; ++n)
            b.call(f.p, n);
        EXPECT_EQ(allocationsOnThisThread - before, 0);

        f.host.claimsAudioThread = true;
        f.p->on_main_thread(f.p);
        EXPECT_EQ(f.host.logs(), (std::vector<LogEntry>{{hostFault, b.text}}));
    }
}

TEST(CheckedRepeatedBreaches, WhatTheAudioSideKeptArrivesWithTheFirstMainThreadCall) {
    // Whichever main-thread call the host makes first after the breach: the
    // callback it was asked for, a timer, or the deactivation.
    struct Arrival {
        std::string name;
        std::function<void(Fixture&)> call;
    };
    const std::vector<Arrival> arrivals = {
        {"on_main_thread", [](Fixture& f) { f.p->on_main_thread(f.p); }},
        {"a timer", [](Fixture& f) { f.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT)->on_timer(f.p, 7); }},
        {"deactivate", [](Fixture& f) { f.p->deactivate(f.p); }},
        {"destroy", [](Fixture& f) { f.destroy(); }},
    };
    for (const auto& a : arrivals) {
        SCOPED_TRACE(a.name);
        Fixture f;
        active(f);
        f.host.clearRecords();
        clap_process process{};
        EXPECT_EQ(f.p->process(f.p, &process), CLAP_PROCESS_ERROR);
        EXPECT_TRUE(f.host.logs().empty());
        a.call(f);
        const auto logs = f.host.logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.front(),
                  (LogEntry{hostFault, "Host called clap_plugin.process() without calling "
                                       "clap_plugin.start_processing()"}));
    }

    // A call on another thread than the main one leaves the text waiting.
    Fixture f;
    active(f);
    f.host.clearRecords();
    clap_process process{};
    f.p->process(f.p, &process);
    f.host.claimsMainThread = false;
    f.p->on_main_thread(f.p);
    f.host.claimsMainThread = true;
    const LogEntry kept{hostFault, "Host called clap_plugin.process() without calling clap_plugin.start_processing()"};
    auto logs = f.host.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0].text,
              "Host called the method clap_plugin.on_main_thread() on wrong thread! It must be called on main "
              "thread!");
    EXPECT_EQ(std::count(logs.begin(), logs.end(), kept), 0);
    f.p->on_main_thread(f.p);
    logs = f.host.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), kept), 1);
}

TEST(CheckedRepeatedBreaches, CallsBeforeInitGoToStandardErrorOnce) {
    // Before init the host's log is not known: every report goes to standard
    // error, each kind once however many calls came. What process kept is
    // emitted by the next main-thread call, the second deactivate.
    Fixture f;
    StderrCapture capture;
    for (int n = 0; n < repeats; ++n) {
        f.p->deactivate(f.p);
        clap_process process{};
        f.p->process(f.p, &process);
    }
    ASSERT_TRUE(f.init());
    f.p->on_main_thread(f.p);
    for (int n = 0; n < repeats; ++n)
        EXPECT_TRUE(f.init());
    const std::string err = capture.finish();
    EXPECT_EQ(err,
              "Host is required to call clap_plugin.init() first\n"
              "clap_plugin.deactivate() was called before clap_plugin.init()\n"
              "The plugin was deactivated twice.\n"
              "clap_plugin.process() was called before clap_plugin.init()\n"
              "Host called clap_plugin.process() on a deactivated plugin\n"
              "clap_plugin.init() has been called twice\n");
    EXPECT_TRUE(f.host.logs().empty());
}

TEST(CheckedRepeatedBreaches, ThreadsThatBreachTogetherGetOneReportPerKind) {
    // Several host threads commit the same breaches at once while the main
    // thread drains what they kept: each kind still arrives once. The calls
    // are refused, so none reaches the dummy's own (unshared) records.
    Fixture f;
    active(f);
    f.host.clearRecords();
    f.host.claimsAudioThread = false;

    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&f, &running] {
            for (int n = 0; n < 500; ++n) {
                clap_process process{};
                f.p->process(f.p, &process);
                f.p->stop_processing(f.p);
            }
            --running;
        });
    while (running.load() > 0)
        f.p->on_main_thread(f.p);
    for (auto& t : threads)
        t.join();
    f.p->on_main_thread(f.p);

    auto logs = f.host.logs();
    std::sort(logs.begin(), logs.end(), [](const LogEntry& a, const LogEntry& b) { return a.text < b.text; });
    EXPECT_EQ(logs,
              (std::vector<LogEntry>{
                  {hostFault, "Host called clap_plugin.process() without calling clap_plugin.start_processing()"},
                  {hostFault, "Host called clap_plugin.stop_processing() twice"},
                  {hostFault,
                   "Host called the method clap_plugin.process() on wrong thread! It must be called on audio thread!"},
                  {hostFault,
                   "Host called the method clap_plugin.stop_processing() on wrong thread! It must be called on audio "
                   "thread!"},
              }));
}
