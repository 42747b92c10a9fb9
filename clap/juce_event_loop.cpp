#include "clap/juce_event_loop.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

// Defined in juce_events without a public declaration in JUCE 7.
namespace juce { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace clap_wrapper
{

namespace
{
    thread_local bool dispatching = false;

    struct DispatchScope
    {
        DispatchScope()  : entered (! dispatching) { dispatching = true; }
        ~DispatchScope() { if (entered) dispatching = false; }

        const bool entered;
    };
}

bool pumpJuceMessages() noexcept
{
    const DispatchScope scope;

    if (! scope.entered)
        return false;

    try
    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        const juce::MessageManagerLock lock;

        for (int round = 0; round < maxDispatchRoundsPerPump; ++round)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                break;
    }
    catch (...)
    {
        // A message handler's exception must not reach the host's C call.
    }

    return true;
}

bool dispatchJuceFdCallback (int fd) noexcept
{
    const DispatchScope scope;

    if (! scope.entered)
        return false;

    try
    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        const juce::MessageManagerLock lock;
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
    }
    catch (...)
    {
        // As above: nothing thrown by a callback crosses into the host.
    }

    return true;
}

} // namespace clap_wrapper
