#include "kit/host_signals.h"

#include <glib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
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

    /// Puts back each disposition that differs from the one now in force and
    /// for which `taken` holds of the one now in force, except `keep`'s.
    void putBack (int keep, bool (*taken) (int, const struct sigaction&)) const
    {
        for (int s = 1; s < NSIG && s <= SIGRTMAX; ++s)
        {
            struct sigaction now {};

            if (s == keep || ! known[size_t (s)] || sigaction (s, nullptr, &now) != 0)
                continue;

            if (! same (now, actions[size_t (s)]) && taken (s, now))
                sigaction (s, &actions[size_t (s)], nullptr);
        }
    }
};

namespace
{
    // Message thread only.
    int collectorSignal = 0;
    SignalDispositions* hostsBeforeTheEngine = nullptr;   // kept for the process's life

    /// True when the handler's code lies in a library whose file name starts
    /// with one of `names`.
    bool handlerLiesIn (const struct sigaction& a, std::initializer_list<std::string_view> names)
    {
        if (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN)
            return false;

        Dl_info info {};

        if (dladdr (reinterpret_cast<void*> (a.sa_handler), &info) == 0 || info.dli_fname == nullptr)
            return false;

        const std::string_view path (info.dli_fname);
        const auto file = path.substr (path.rfind ('/') + 1);

        for (auto name : names)
            if (file.starts_with (name))
                return true;

        return false;
    }

    bool handlerIsTheWebEngines (const struct sigaction& a)
    {
        return handlerLiesIn (a, { "libjavascriptcoregtk", "libwebkit2gtk", "libwebkitgtk" });
    }

    /// What a start-up step of the toolkit or the engine changes: handlers of
    /// their own, and SIGPIPE ignored (GTK's start-up and GIO's sockets do
    /// that, and nothing in them sets another disposition to a constant). A
    /// host thread that ignores SIGPIPE in the same instant looks the same and
    /// is put back with them; every other change of a host thread stays. The
    /// engine's SIGXCPU is SharedTimeLimitSignal's to share.
    bool changedByTheToolkitOrTheEngine (int s, const struct sigaction& now)
    {
        if (s == SIGXCPU && handlerIsTheWebEngines (now))
            return false;

        if (s == SIGPIPE && now.sa_handler == SIG_IGN)
            return true;

        return handlerIsTheWebEngines (now) || handlerLiesIn (now, { "libgtk-3", "libgdk-3" });
    }

    bool changedByTheEngine (int s, const struct sigaction& now)
    {
        return s != SIGXCPU && handlerIsTheWebEngines (now);
    }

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

    /// The signal the host named in JSC_SIGNAL_FOR_GC, read as the runtime
    /// reads it; 0 when it names none, or one that no handler can be set for
    /// (the runtime would end the process on it).
    int signalTheHostNamed()
    {
        const char* named = std::getenv ("JSC_SIGNAL_FOR_GC");
        int value = 0;

        if (named == nullptr || std::sscanf (named, "%d", &value) != 1)
            return 0;

        struct sigaction a {};

        if (value <= 0 || value >= NSIG || value == SIGKILL || value == SIGSTOP || sigaction (value, nullptr, &a) != 0)
            return 0;

        return value;
    }
}

StartGuard::StartGuard()
    : before (new SignalDispositions())
{
}

StartGuard::~StartGuard()
{
    before->putBack (collectorSignal, changedByTheToolkitOrTheEngine);
    delete before;
}

bool chooseCollectorSignal (bool (*configure) (int))
{
    if (hostsBeforeTheEngine == nullptr)
        hostsBeforeTheEngine = new SignalDispositions();

    int s = signalTheHostNamed();

    if (s == 0)
    {
        const bool namedOne = std::getenv ("JSC_SIGNAL_FOR_GC") != nullptr;

        if ((s = findUnusedSignal()) == 0)
        {
            // Left to itself, the runtime takes SIGUSR1; so be it, and said.
            s = SIGUSR1;
            std::fprintf (stderr, "No real-time signal is free for the web engine's collector: it takes SIGUSR1\n");
        }
        else if (namedOne)
        {
            std::fprintf (stderr, "JSC_SIGNAL_FOR_GC names no signal the web engine's collector can take: it takes signal %d\n", s);
        }
    }

    if (! configure (s))
        return false;

    collectorSignal = s;
    return true;
}

void putBackWhatTheWebEngineTook()
{
    if (hostsBeforeTheEngine != nullptr)
        hostsBeforeTheEngine->putBack (collectorSignal, changedByTheEngine);
}

int getWebEngineCollectorSignal()
{
    return collectorSignal;
}

//==============================================================================
namespace
{
    /// What SIGXCPU runs while views exist: the engine's disposition, then the
    /// host's. Never changed once published, and never freed: a handler on
    /// another thread may still read one that was replaced.
    struct TimeLimitChain
    {
        struct sigaction engines {}, hosts {};
    };

    std::atomic<const TimeLimitChain*> activeChain { nullptr };

    void runDisposition (const struct sigaction& a, int s, siginfo_t* info, void* context)
    {
        if (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN)
            return;

        if ((a.sa_flags & SA_SIGINFO) != 0)
            a.sa_sigaction (s, info, context);
        else
            a.sa_handler (s);
    }

    void runTheEnginesThenTheHosts (int s, siginfo_t* info, void* context)
    {
        if (const auto* chain = activeChain.load (std::memory_order_acquire))
        {
            runDisposition (chain->engines, s, info, context);
            runDisposition (chain->hosts, s, info, context);
        }
    }

    bool isOurs (const struct sigaction& a)
    {
        return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == runTheEnginesThenTheHosts;
    }

    /// SIGXCPU's sharing, on whichever thread runs GLib's default context (the
    /// message thread while views exist, perhaps a host's thread after).
    class TimeLimitSharing
    {
    public:
        static TimeLimitSharing& get()
        {
            static TimeLimitSharing sharing;   // kept for the process's life
            return sharing;
        }

        void viewOpened()
        {
            const std::lock_guard<std::mutex> l (lock);

            if (views++ == 0 && ! started)
            {
                started = true;

                // A runtime of the host's that ran first has its SIGXCPU
                // handler in front already: that is the host's to keep.
                hosts = hostsBeforeTheEngine != nullptr ? hostsBeforeTheEngine->actions[SIGXCPU] : current();
                theHostsOwnEngine = handlerIsTheWebEngines (hosts);
            }

            if (theHostsOwnEngine)
                return;

            if (! enginesKnown && watch == nullptr)
                watchForTheEngine();

            settle (true);
        }

        void viewClosed()
        {
            const std::lock_guard<std::mutex> l (lock);
            --views;

            if (! theHostsOwnEngine)
                settle (false);
        }

    private:
        std::mutex lock;
        int views = 0;
        bool started = false, theHostsOwnEngine = false, enginesKnown = false;
        struct sigaction engines {}, hosts {};
        GSource* watch = nullptr;

        static struct sigaction current()
        {
            struct sigaction a {};
            sigaction (SIGXCPU, nullptr, &a);
            return a;
        }

        /// Brings SIGXCPU in line: ours while views exist (made so as a view
        /// opens, or as the engine's handler appears), the host's once none
        /// does; whatever the host set meanwhile is the host's.
        void settle (bool opening)
        {
            const auto now = current();
            const bool ours = isOurs (now), theEngines = ! ours && handlerIsTheWebEngines (now);

            if (theEngines)
            {
                engines = now;
                enginesKnown = true;
            }
            else if (! ours)
            {
                hosts = now;
            }

            if (! enginesKnown)
                return;

            if (views > 0 && ! ours && (opening || theEngines))
                putOursInFront();
            else if (views == 0 && (ours || theEngines))
                sigaction (SIGXCPU, &hosts, nullptr);
        }

        void putOursInFront()
        {
            const auto* chain = activeChain.load (std::memory_order_relaxed);

            if (chain == nullptr || ! SignalDispositions::same (chain->engines, engines) || ! SignalDispositions::same (chain->hosts, hosts))
            {
                chain = new TimeLimitChain { engines, hosts };
                activeChain.store (chain, std::memory_order_release);
            }

            // The host's handler runs as it asked (on its stack, restarting
            // calls, ...), with what either blocks blocked.
            struct sigaction ours {};
            ours.sa_sigaction = runTheEnginesThenTheHosts;
            const bool hostsHandler = hosts.sa_handler != SIG_DFL && hosts.sa_handler != SIG_IGN;
            ours.sa_flags = SA_SIGINFO | (hostsHandler ? (hosts.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND))
                                                       : SA_RESTART);
            sigorset (&ours.sa_mask, &hosts.sa_mask, &engines.sa_mask);
            sigaction (SIGXCPU, &ours, nullptr);
        }

        /// The engine installs its handler from its own queue of work on the
        /// main loop, soon after its first view came up. A source of the
        /// highest priority looks at SIGXCPU as every pass of the loop begins,
        /// so that the engine's handler is in front for the rest of one pass
        /// at most, and goes once it has seen it.
        void watchForTheEngine()
        {
            static GSourceFuncs funcs {
                [] (GSource*, gint* timeout) -> gboolean
                {
                    *timeout = -1;
                    auto& sharing = get();
                    const std::lock_guard<std::mutex> l (sharing.lock);
                    sharing.settle (false);
                    return sharing.enginesKnown;
                },
                nullptr,
                [] (GSource*, GSourceFunc, gpointer) -> gboolean
                {
                    auto& sharing = get();
                    const std::lock_guard<std::mutex> l (sharing.lock);
                    sharing.watch = nullptr;
                    return G_SOURCE_REMOVE;
                },
                nullptr, nullptr, nullptr
            };

            watch = g_source_new (&funcs, sizeof (GSource));
            g_source_set_priority (watch, G_PRIORITY_HIGH - 100);
            g_source_set_name (watch, "the web engine's SIGXCPU handler, to share");
            g_source_attach (watch, nullptr);
            g_source_unref (watch);   // the context keeps it
        }
    };
}

SharedTimeLimitSignal::SharedTimeLimitSignal()
{
    TimeLimitSharing::get().viewOpened();
}

SharedTimeLimitSignal::~SharedTimeLimitSignal()
{
    TimeLimitSharing::get().viewClosed();
}

} // namespace kit::hostsignals
