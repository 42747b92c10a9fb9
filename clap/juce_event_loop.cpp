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

    /// Runs work under JUCE's message-manager lock unless a dispatch is already
    /// running on this thread; nothing it throws reaches the host's C call.
    template <typename Work>
    bool runGuarded (Work&& work) noexcept
    {
        // Off JUCE's message thread the lock would wait for that thread, which
        // may be the host's main thread waiting for this very call.
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

        if (messageManager != nullptr && ! messageManager->isThisTheMessageThread())
            return false;

        const DispatchScope scope;

        if (! scope.entered)
            return false;

        try
        {
            const juce::ScopedJuceInitialiser_GUI juceInitialiser;
            const juce::MessageManagerLock lock;
            work();
        }
        catch (...)
        {
        }

        return true;
    }
}

bool pumpJuceMessages() noexcept
{
    return runGuarded ([]
    {
        for (int round = 0; round < maxDispatchRoundsPerPump; ++round)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                break;
    });
}

bool dispatchJuceFdCallback (int fd) noexcept
{
    return runGuarded ([fd] { juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd); });
}

} // namespace clap_wrapper
