// JUCE's X11 declarations (its display and its loaded Xlib functions) are only
// visible with this set before JUCE's first header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "clap/juce_event_loop.h"
#include "clap/juce_gui_lifetime.h"
#include "kit/web_view.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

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
            const JuceGui juceGui;
            const juce::MessageManagerLock lock;
            work();
        }
        catch (...)
        {
        }

        return true;
    }

    // Host calls on this thread that have not returned yet.
    thread_local int hostCallDepth = 0;

    /// Lets JUCE's X callback handle what Xlib holds of its connection, until
    /// nothing is left or the bound is met.
    void handleQueuedJuceXEvents()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr)
            return;

        auto* x11 = juce::X11Symbols::getInstance();

        for (int round = 0; round < maxXDispatchRoundsPerCall; ++round)
        {
            {
                // After reading: Xlib's transport may also hold events it took
                // off the socket while it waited for a reply, not queued yet.
                const juce::XWindowSystemUtilities::ScopedXLock xLock;

                if (x11->xEventsQueued (display, QueuedAfterReading) <= 0)
                    return;
            }

            if (! dispatchJuceFdCallback (x11->xConnectionNumber (display)))
                return;
        }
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

HostCall::HostCall() noexcept
{
    ++hostCallDepth;
}

HostCall::~HostCall()
{
    if (--hostCallDepth > 0 || dispatching)
        return;

    // Off the message thread (a host's mistake, reported elsewhere) no
    // toolkit of ours may be touched; without a message manager JUCE is gone
    // (the last instance was destroyed by this call) and its connection with it.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager == nullptr || ! messageManager->isThisTheMessageThread())
        return;

    try
    {
        handleQueuedJuceXEvents();
        kit::ui::wakeForQueuedToolkitEvents();
    }
    catch (...)
    {
    }
}

} // namespace clap_wrapper
