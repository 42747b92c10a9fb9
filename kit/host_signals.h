#pragma once

// The host's signal dispositions, kept as the host set them while GTK and the
// web engine start and run in its process.
//
// GTK's start-up (through the GIO and D-Bus libraries it brings) sets SIGPIPE
// to be ignored, and the web engine's JavaScript runtime, which also runs in
// the process that shows the views (it carries values between page and
// view), takes SIGUSR1 to stop threads for its collector, SIGSEGV and SIGBUS
// for faults of its own code and, once pages run, SIGXCPU for its real-time
// threads. Those dispositions belong to the host: a host that saves its
// session on SIGUSR1 (as session managers ask) would get the runtime's
// handler instead, which crashes outside the runtime's threads.
//
// So each start-up step is bracketed by a StartGuard: a disposition that the
// step changed is put back. The runtime is started with its collector's
// signal named in the environment (JSC_SIGNAL_FOR_GC, read once when it
// starts): a real-time signal the host leaves alone, unless the host named
// one itself; the environment is the host's again as soon as it has started.
// (The web view keeps the runtime off the fault signals through its options.)
// What the engine takes later, while pages run, is put back when a view goes.

#include <functional>

namespace kit::hostsignals
{

struct SignalDispositions;

/// Brackets one start-up step on the message thread: takes every signal's
/// disposition when made, puts back at destruction each one that changed,
/// except the signal the runtime's collector uses.
class StartGuard
{
public:
    StartGuard();
    ~StartGuard();

    StartGuard (const StartGuard&) = delete;
    StartGuard& operator= (const StartGuard&) = delete;

private:
    SignalDispositions* before;
};

/// Runs `start`, which starts the web engine's JavaScript runtime, with
/// JSC_SIGNAL_FOR_GC naming a real-time signal that nothing in the process
/// handles, ignores or blocks (as the host set it, when it named one), and
/// leaves the environment as the host's once it returns. True when the
/// runtime took that signal. Message thread, before anything else of the
/// engine's has run.
bool startWithCollectorSignal (const std::function<void()>& start);

/// Puts back the host's disposition of every signal whose handler now lies in
/// the web engine's libraries, except the collector's (the host's as it was
/// before the engine's first start). Message thread.
void putBackWhatTheWebEngineTook();

/// The signal the runtime's collector uses in this process: the one named in
/// JSC_SIGNAL_FOR_GC by the host, or the one chosen here; 0 before the first
/// StartGuard that starts the web engine.
int getWebEngineCollectorSignal();

} // namespace kit::hostsignals
