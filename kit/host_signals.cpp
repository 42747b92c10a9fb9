#include "kit/host_signals.h"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

namespace kit::hostsignals
{

struct SignalDispositions
{
    /// Indexed by signal number; numbers the C library keeps for itself (and
    /// refuses to report) are left out.
    std::array<struct sigaction, NSIG> actions {};
    std::array<bool, NSIG> known {};

    SignalDispositions()
    {
        for (int s = 1; s < NSIG && s <= SIGRTMAX; ++s)
            known[size_t (s)] = sigaction (s, nullptr, &actions[size_t (s)]) == 0;
    }

    static bool same (const struct sigaction& a, const struct sigaction& b)
    {
        // The C library adds its own return trampoline (SA_RESTORER, which its
        // headers do not name) to every disposition it sets.
        constexpr int restorer = 0x04000000;

        if (a.sa_handler != b.sa_handler || (a.sa_flags & ~restorer) != (b.sa_flags & ~restorer))
            return false;

        // The C library fills only the signals that exist of a mask it reports.
        for (int s = 1; s <= SIGRTMAX; ++s)
            if (sigismember (&a.sa_mask, s) != sigismember (&b.sa_mask, s))
                return false;

        return true;
    }

    /// Puts back each disposition that differs from the one now in force,
    /// except `keep`'s, and, when `onlyIf` is given, only where it holds for
    /// the one now in force.
    void putBack (int keep, bool (*onlyIf) (const struct sigaction&) = nullptr) const
    {
        for (int s = 1; s < NSIG && s <= SIGRTMAX; ++s)
        {
            struct sigaction now {};

            if (s == keep || ! known[size_t (s)] || sigaction (s, nullptr, &now) != 0)
                continue;

            if (! same (now, actions[size_t (s)]) && (onlyIf == nullptr || onlyIf (now)))
                sigaction (s, &actions[size_t (s)], nullptr);
        }
    }
};

namespace
{
    // Message thread only.
    int collectorSignal = 0;
    SignalDispositions* hostsBeforeTheEngine = nullptr;   // kept for the process's life

    constexpr const char* collectorSignalVariable = "JSC_SIGNAL_FOR_GC";

    /// A real-time signal nobody in the process handles, ignores or blocks
    /// here, from the top of the range down (the low ones are the usual first
    /// picks of libraries and hosts). 0 when there is none.
    int findUnusedSignal()
    {
        sigset_t blocked;
        pthread_sigmask (SIG_BLOCK, nullptr, &blocked);

        for (int s = SIGRTMAX; s >= SIGRTMIN; --s)
        {
            struct sigaction a {};

            if (sigaction (s, nullptr, &a) == 0 && a.sa_handler == SIG_DFL && (a.sa_flags & SA_SIGINFO) == 0
                 && sigismember (&blocked, s) == 0)
                return s;
        }

        return 0;
    }

    bool handlerIsTheWebEngines (const struct sigaction& a)
    {
        if (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN)
            return false;

        Dl_info info {};

        if (dladdr (reinterpret_cast<void*> (a.sa_handler), &info) == 0 || info.dli_fname == nullptr)
            return false;

        const std::string_view path (info.dli_fname);
        const auto name = path.substr (path.rfind ('/') + 1);
        return name.starts_with ("libjavascriptcoregtk") || name.starts_with ("libwebkit2gtk")
            || name.starts_with ("libwebkitgtk");
    }
}

StartGuard::StartGuard()
    : before (new SignalDispositions())
{
}

StartGuard::~StartGuard()
{
    before->putBack (collectorSignal);
    delete before;
}

bool startWithCollectorSignal (const std::function<void()>& start)
{
    if (hostsBeforeTheEngine == nullptr)
        hostsBeforeTheEngine = new SignalDispositions();

    bool setHere = false;

    if (auto* named = std::getenv (collectorSignalVariable))
    {
        collectorSignal = std::atoi (named);
    }
    else if (const int s = findUnusedSignal(); s != 0)
    {
        collectorSignal = s;
        setenv (collectorSignalVariable, std::to_string (s).c_str(), 1);
        setHere = true;
    }

    const SignalDispositions before;
    start();

    if (setHere)
        unsetenv (collectorSignalVariable);

    struct sigaction now {};
    return collectorSignal > 0 && collectorSignal < NSIG && sigaction (collectorSignal, nullptr, &now) == 0
        && now.sa_handler != before.actions[size_t (collectorSignal)].sa_handler;
}

void putBackWhatTheWebEngineTook()
{
    if (hostsBeforeTheEngine != nullptr)
        hostsBeforeTheEngine->putBack (collectorSignal, handlerIsTheWebEngines);
}

int getWebEngineCollectorSignal()
{
    return collectorSignal;
}

} // namespace kit::hostsignals
