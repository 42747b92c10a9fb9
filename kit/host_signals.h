#pragma once

// The host's signal dispositions, kept as the host set them while GTK and the
// web engine start and run in its process.
//
// GTK's start-up and GIO's sockets set SIGPIPE to be ignored, and the web
// engine's JavaScript runtime, which also runs in the process that shows the
// views (it carries values between page and view), takes SIGUSR1 to stop
// threads for its collector, SIGSEGV and SIGBUS for faults of its own code
// and, once its first real-time thread starts (one per connection to its
// page processes), SIGXCPU. Those dispositions belong to the host: a host that
// saves its session on SIGUSR1 (as session managers ask) would get the
// runtime's handler instead, which crashes outside the runtime's threads.
//
// So each start-up step is bracketed by a StartGuard: what the toolkit or the
// engine changed during the step is put back, and nothing else. The runtime's
// collector is given its signal through the runtime's own call before it
// starts: a real-time signal the host leaves alone, unless the host named one
// in JSC_SIGNAL_FOR_GC itself. The environment is never written (the web view
// keeps the runtime off the fault signals through its options). SIGXCPU is
// shared while views show, see SharedTimeLimitSignal.

#include <functional>

namespace kit::hostsignals
{

struct SignalDispositions;

/// Brackets one start-up step on the message thread: takes every signal's
/// disposition when made and, at destruction, puts back each one that the
/// toolkit or the web engine changed meanwhile (a handler in their libraries,
/// or SIGPIPE ignored), except the collector's signal and the engine's
/// SIGXCPU, which SharedTimeLimitSignal takes over. A disposition another
/// thread of the host set meanwhile stays as it set it.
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

/// Chooses the signal of the runtime's collector before the runtime starts
/// and tells the runtime through `configure` (its JSConfigureSignalForGC,
/// which returns false once the runtime has chosen one). The signal is the one
/// the host named in JSC_SIGNAL_FOR_GC, as the runtime reads that variable (a
/// decimal number), when it is one the process can handle; otherwise a
/// real-time signal that nothing in the process handles, ignores or blocks.
/// True when the runtime took the choice; false when it had started already
/// in the process (its signals were settled before). Message thread, before
/// anything of the engine's has run.
bool chooseCollectorSignal (bool (*configure) (int));

/// Puts back the host's disposition of every signal whose handler now lies in
/// the web engine's libraries, except the collector's (the host's as it was
/// before the engine's first start). Message thread.
void putBackWhatTheWebEngineTook();

/// The signal the runtime's collector uses in this process, once
/// chooseCollectorSignal has given it; 0 before, or when the runtime had
/// started already.
int getWebEngineCollectorSignal();

/// Held by each web view while it exists (message thread). The engine keeps a
/// SIGXCPU handler of its own, installed once per process in a pass of the
/// main loop after its first view came up, which takes its real-time threads
/// off real-time scheduling when a CPU time limit is exceeded. While views
/// exist, SIGXCPU runs a handler of ours in its place that runs the engine's
/// and then the host's disposition as the host set it (a handler of the
/// host's; nothing more when the host ignores SIGXCPU or leaves it at its
/// default, since the default would end the host's process for the engine's
/// limit). Once the last view has gone, the host's own disposition is back.
/// A disposition the host sets meanwhile replaces ours and is left as it is.
class SharedTimeLimitSignal
{
public:
    SharedTimeLimitSignal();
    ~SharedTimeLimitSignal();

    SharedTimeLimitSignal (const SharedTimeLimitSignal&) = delete;
    SharedTimeLimitSignal& operator= (const SharedTimeLimitSignal&) = delete;
};

} // namespace kit::hostsignals
