// The host's signal dispositions and environment around the start-up steps of
// GTK and of the web engine: a step changes them only for its own length, and
// the engine's runtime is told to use a signal the host leaves alone. The
// steps here stand in for the toolkit and the engine: they change what those
// change, the way they change it.
//
// One test, in phases: the engine starts once per process.

#include "kit/host_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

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

    std::string env (const char* name)
    {
        auto* v = std::getenv (name);
        return v == nullptr ? "(unset)" : v;
    }
}

TEST (HostSignals, StartUpStepsLeaveTheHostsSignalsAndEnvironmentAsTheHostSetThem)
{
    using kit::hostsignals::startWithCollectorSignal;
    setDisposition (SIGUSR1, handler);   // the host's own

    {
        SCOPED_TRACE ("a toolkit's start-up");
        {
            const StartGuard guard;
            setDisposition (SIGPIPE, SIG_IGN);
            setDisposition (SIGUSR1, SIG_DFL);
            setDisposition (SIGXCPU, handler);
        }

        EXPECT_EQ (dispositionOf (SIGPIPE), SIG_DFL);
        EXPECT_EQ (dispositionOf (SIGUSR1), handler);
        EXPECT_EQ (dispositionOf (SIGXCPU), SIG_DFL);
    }

    {
        SCOPED_TRACE ("the host names the collector's signal itself");
        const int named = SIGRTMIN + 2;
        setenv ("JSC_SIGNAL_FOR_GC", std::to_string (named).c_str(), 1);

        // No runtime starts here (say, the engine was started by the host).
        EXPECT_FALSE (startWithCollectorSignal ([&] { EXPECT_EQ (env ("JSC_SIGNAL_FOR_GC"), std::to_string (named)); }));
        EXPECT_EQ (kit::hostsignals::getWebEngineCollectorSignal(), named);
        EXPECT_EQ (env ("JSC_SIGNAL_FOR_GC"), std::to_string (named));
        unsetenv ("JSC_SIGNAL_FOR_GC");
    }

    const int hostsOwnRealTime = SIGRTMAX;
    setDisposition (hostsOwnRealTime, handler);
    int chosen = 0;

    {
        SCOPED_TRACE ("the engine starts");
        const StartGuard guard;

        EXPECT_TRUE (startWithCollectorSignal ([&]
        {
            // The runtime takes the signal it is told, as it starts.
            chosen = std::atoi (env ("JSC_SIGNAL_FOR_GC").c_str());

            if (chosen >= SIGRTMIN && chosen <= SIGRTMAX)
                setDisposition (chosen, handler);
        }));

        ASSERT_GE (chosen, SIGRTMIN);
        ASSERT_LE (chosen, SIGRTMAX);
        EXPECT_NE (chosen, hostsOwnRealTime) << "a real-time signal the host handles";
        EXPECT_EQ (env ("JSC_SIGNAL_FOR_GC"), "(unset)");
        EXPECT_EQ (kit::hostsignals::getWebEngineCollectorSignal(), chosen);

        // GIO ignores SIGPIPE as the engine's objects come up.
        setDisposition (SIGPIPE, SIG_IGN);
    }

    EXPECT_EQ (dispositionOf (chosen), handler) << "the collector's signal is the runtime's";
    EXPECT_EQ (dispositionOf (SIGPIPE), SIG_DFL);
    EXPECT_EQ (dispositionOf (hostsOwnRealTime), handler);

    // What only the engine's own libraries install is put back when a view
    // goes; nothing else is touched.
    setDisposition (SIGXCPU, handler);
    kit::hostsignals::putBackWhatTheWebEngineTook();
    EXPECT_EQ (dispositionOf (SIGXCPU), handler) << "not the engine's handler: left alone";
    EXPECT_EQ (dispositionOf (chosen), handler);
    EXPECT_EQ (dispositionOf (SIGUSR1), handler);
    setDisposition (SIGXCPU, SIG_DFL);
    setDisposition (hostsOwnRealTime, SIG_DFL);
}
