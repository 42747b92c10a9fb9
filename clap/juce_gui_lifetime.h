#pragma once

// JUCE's GUI side (its message manager, its X connection, its timer thread)
// for the plug-in's instances, started with the first and shut down with the
// last, without ever stopping a thread by force.
//
// JUCE shuts its GUI side down when its last GUI initialiser goes, and that
// deletes its timer thread with a stop that waits at most 4 s: a thread still
// running then is cancelled, which in a thread that catches everything ends
// the host's process ("FATAL: exception not rethrown"), and a thread that
// caught nothing would leave locks and events half-way. On a machine busy
// enough (many web processes starting, memory swapped out, a thread held by
// a signal handler) 4 s is not enough. So every initialiser of the plug-in's
// goes through JuceGui: while one is held, a single JUCE initialiser of ours
// is held under all of JUCE's others, and before it goes, JUCE's timer thread
// is asked to end and waited for, however long it takes (it needs nothing of
// the waiting thread to end), so that JUCE's own stop finds it ended.

namespace clap_wrapper
{

/// Holds JUCE's GUI side for its lifetime (any thread that may start or shut
/// down JUCE; in practice the host's main thread).
class JuceGui
{
public:
    JuceGui();
    ~JuceGui();

    JuceGui (const JuceGui&) = delete;
    JuceGui& operator= (const JuceGui&) = delete;
};

/// Asks JUCE's timer thread to end and waits until it has, with no time
/// limit. Only for JUCE's shutdown, which follows at once: JUCE's timers do
/// not run again until the thread is made anew. Does nothing when there is
/// none or it does not run. Not from the timer thread.
void endJuceTimerThread();

} // namespace clap_wrapper
