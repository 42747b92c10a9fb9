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
// step changed is put back. For the step that starts the runtime, the
// runtime's options, which it reads from the environment once when it starts,
// name a real-time signal the host leaves alone for its collector (unless the
// host named one itself) and keep it off the fault signals; the environment
// is the host's again as soon as the step is done. What the engine takes
// later, while pages run, is put back when a view goes.

#include <vector>

namespace kit::hostsignals
{

struct SignalDispositions;

/// Brackets one start-up step on the message thread: takes every signal's
/// disposition when made, puts back at destruction each one that changed,
/// except the signal the runtime's collector uses. With `startsWebEngine`, the
/// runtime's options are in the environment while the guard lives (until the
/// runtime has started once in the process; options the host set stay as
/// they are).
class StartGuard
{
public:
    explicit StartGuard (bool startsWebEngine);
    ~StartGuard();

    StartGuard (const StartGuard&) = delete;
    StartGuard& operator= (const StartGuard&) = delete;

private:
    SignalDispositions* before;
    bool setsOptions = false;
    std::vector<const char*> unsetValues;   // the options set here, to take out again
};

/// Puts back the host's disposition of every signal whose handler now lies in
/// the web engine's libraries, except the collector's (the host's as it was
/// before the engine's first start). Message thread.
void putBackWhatTheWebEngineTook();

/// The signal the runtime's collector uses in this process: the one named in
/// JSC_SIGNAL_FOR_GC by the host, or the one chosen here; 0 before the first
/// StartGuard that starts the web engine.
int getWebEngineCollectorSignal();

} // namespace kit::hostsignals
