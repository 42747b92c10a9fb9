#include "clap/juce_gui_lifetime.h"

#include <juce_events/juce_events.h>

#include <mutex>
#include <optional>

// JUCE's timer thread, which JUCE keeps private to its timer code: the one
// instance while it exists (made with the first timer, deleted as JUCE's GUI
// side shuts down). Its class derives from juce::Thread first, so the
// address is that of its juce::Thread.
extern void* juceTimerThreadInstance __asm__ ("_ZN4juce5Timer11TimerThread8instanceE");

namespace clap_wrapper
{

namespace
{
    std::mutex lifetimeLock;
    int holders = 0;                                                   // under lifetimeLock
    std::optional<juce::ScopedJuceInitialiser_GUI> heldInitialiser;   // under lifetimeLock
}

void endJuceTimerThread()
{
    auto* thread = static_cast<juce::Thread*> (juceTimerThreadInstance);

    // The name is JUCE's own for it: anything else is not the thread meant.
    if (thread == nullptr || thread->getThreadName() != "JUCE Timer"
         || thread->getThreadId() == juce::Thread::getCurrentThreadId())
        return;

    // Its loop looks at the flag as it wakes, and needs neither the message
    // thread nor any lock held here to do so. It sleeps on one of two events:
    // its own (notify), or the one a round of timer callbacks signals as it
    // ends, which JUCE's own pending-timer call runs here and now.
    thread->signalThreadShouldExit();
    thread->notify();
    juce::Timer::callPendingTimersSynchronously();
    thread->waitForThreadToExit (-1);
}

JuceGui::JuceGui()
{
    const std::scoped_lock l (lifetimeLock);

    if (holders++ == 0)
        heldInitialiser.emplace();
}

JuceGui::~JuceGui()
{
    const std::scoped_lock l (lifetimeLock);

    if (--holders > 0)
        return;

    // Every other initialiser of JUCE's has gone before this one (they are
    // all held inside a JuceGui): this is JUCE's last, and its shutdown stops
    // the timer thread with a time limit. Ended here first, it is found ended.
    try
    {
        endJuceTimerThread();
    }
    catch (...)
    {
    }

    heldInitialiser.reset();
}

} // namespace clap_wrapper
