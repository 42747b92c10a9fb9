// The host's signal dispositions and environment around the start-up steps of
// GTK and of the web engine: a step puts back what the toolkit and the engine
// changed and nothing a thread of the host set meanwhile, and the engine's
// runtime is told to use a signal the host leaves alone. The steps here stand
// in for the toolkit and the engine: they change what those change, the way
// they change it, with handlers whose code lies in the engine's library (never
// called: the signals are not raised).

#include "kit/host_signals.h"
#include "common/process_environment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using kit::hostsignals::StartGuard;

    void handler (int) {}

    sighandler_t dispositionOf (int s)
    {
        struct sigaction a {};
        sigaction (s, nullptr, &a);
        return a.sa_handler;
    }

    void setDisposition (int s, sighandler_t h)
    {
        struct sigaction a {};
        sigemptyset (&a.sa_mask);
        a.sa_handler = h;
        sigaction (s, &a, nullptr);
    }

    /// An address in the web engine's JavaScript library, as the handlers it
    /// installs have.
    sighandler_t anEngineHandler()
    {
        static void* library = dlopen ("libjavascriptcoregtk-4.0.so.18", RTLD_LAZY | RTLD_LOCAL);
        return library != nullptr ? reinterpret_cast<sighandler_t> (dlsym (library, "JSGarbageCollect")) : nullptr;
    }

}

TEST (HostSignals, AStartUpStepPutsBackWhatTheToolkitAndTheEngineChangedAndNothingElse)
{
    ASSERT_NE (anEngineHandler(), nullptr) << dlerror();
    setDisposition (SIGUSR1, handler);   // the host's own

    {
        const StartGuard guard;

        // The toolkit ignores SIGPIPE and the engine takes SIGUSR1 ...
        setDisposition (SIGPIPE, SIG_IGN);
        setDisposition (SIGUSR1, anEngineHandler());

        // ... while another thread of the host's sets dispositions of its own.
        std::thread ([]
        {
            setDisposition (SIGTERM, handler);
            setDisposition (SIGUSR2, SIG_IGN);
        }).join();
    }

    EXPECT_EQ (dispositionOf (SIGPIPE), SIG_DFL);
    EXPECT_EQ (dispositionOf (SIGUSR1), handler);
    EXPECT_EQ (dispositionOf (SIGTERM), handler) << "the host's thread's handler was taken away";
    EXPECT_EQ (dispositionOf (SIGUSR2), SIG_IGN) << "the host's thread's disposition was taken away";

    for (int s : { SIGUSR1, SIGTERM, SIGUSR2 })
        setDisposition (s, SIG_DFL);
}

TEST (HostSignals, TheCollectorGetsTheSignalTheHostNamedOrOneItLeavesAloneAndTheEnvironmentStays)
{
    ASSERT_NE (anEngineHandler(), nullptr) << dlerror();

    // The host's own real-time handler, which no choice may take.
    const int hostsOwnRealTime = SIGRTMAX;
    setDisposition (hostsOwnRealTime, handler);

    struct Case
    {
        const char* named;   // JSC_SIGNAL_FOR_GC as the host set it, or null
        int expected;        // 0: a real-time signal the host leaves alone
    };

    const auto realTimeNamed = std::to_string (SIGRTMIN + 2);

    const Case cases[] = {
        { nullptr, 0 },
        { "SIGUSR2", 0 },                                     // no number: the runtime would take SIGUSR1
        { "", 0 },
        { "0", 0 }, { "9", 0 }, { "32", 0 }, { "99", 0 },     // no handler can be set: the runtime would end the process
        { "12", SIGUSR2 },                                    // the host's choice, even of a signal it handles
        { realTimeNamed.c_str(), SIGRTMIN + 2 },
    };

    static int told = 0;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.named == nullptr ? std::string ("unset") : "\"" + std::string (c.named) + "\"");

        if (c.named != nullptr)
            setenv ("JSC_SIGNAL_FOR_GC", c.named, 1);

        const auto hostsEnvironment = veltane::test::processEnvironment();
        told = 0;

        EXPECT_TRUE (kit::hostsignals::chooseCollectorSignal ([] (int s) { told = s; return true; }));

        if (c.expected != 0)
        {
            EXPECT_EQ (told, c.expected);
        }
        else
        {
            EXPECT_GE (told, SIGRTMIN);
            EXPECT_LT (told, hostsOwnRealTime) << "a real-time signal the host handles";
            EXPECT_EQ (dispositionOf (told), SIG_DFL);
        }

        EXPECT_EQ (kit::hostsignals::getWebEngineCollectorSignal(), told);
        EXPECT_EQ (veltane::test::processEnvironment(), hostsEnvironment);
        unsetenv ("JSC_SIGNAL_FOR_GC");
    }

    // A runtime that started before keeps what it took.
    const int chosen = kit::hostsignals::getWebEngineCollectorSignal();
    EXPECT_FALSE (kit::hostsignals::chooseCollectorSignal ([] (int) { return false; }));
    EXPECT_EQ (kit::hostsignals::getWebEngineCollectorSignal(), chosen);

    // The host's own SIGSEGV handler, where it has one (a sanitizer's, say).
    const auto hostsSegv = dispositionOf (SIGSEGV);

    {
        SCOPED_TRACE ("the engine starts");
        const StartGuard guard;

        // The runtime takes its collector's signal and SIGSEGV, and GIO
        // ignores SIGPIPE, as the engine's objects come up.
        setDisposition (chosen, anEngineHandler());
        setDisposition (SIGSEGV, anEngineHandler());
        setDisposition (SIGPIPE, SIG_IGN);
    }

    EXPECT_EQ (dispositionOf (chosen), anEngineHandler()) << "the collector's signal is the runtime's";
    EXPECT_EQ (dispositionOf (SIGSEGV), hostsSegv);
    EXPECT_EQ (dispositionOf (SIGPIPE), SIG_DFL);
    EXPECT_EQ (dispositionOf (hostsOwnRealTime), handler);

    // What only the engine's own libraries install while views run is put
    // back when a view goes, except the collector's; nothing else is touched.
    setDisposition (SIGHUP, anEngineHandler());
    setDisposition (SIGTERM, handler);
    kit::hostsignals::putBackWhatTheWebEngineTook();
    EXPECT_EQ (dispositionOf (SIGHUP), SIG_DFL);
    EXPECT_EQ (dispositionOf (SIGTERM), handler) << "not the engine's handler: left alone";
    EXPECT_EQ (dispositionOf (chosen), anEngineHandler());

    for (int s : { SIGTERM, chosen, hostsOwnRealTime })
        setDisposition (s, SIG_DFL);
}
