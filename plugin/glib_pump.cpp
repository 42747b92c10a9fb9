#include "plugin/glib_pump.h"

#include "kit/message_loop.h"

#include <juce_events/juce_events.h>

#include <mutex>

namespace trel::plugin
{

namespace
{
    struct PumpTimer final : juce::Timer
    {
        void timerCallback() override { GLibPump::dispatchPending(); }
    };

    std::mutex pumpLock;
    int pumpReferences = 0;

    // Deliberately not a smart pointer with static lifetime: if a Ref were
    // still alive at exit, destroying a juce::Timer after JUCE's timer thread
    // has gone would crash; leaking it then is harmless.
    PumpTimer* pumpTimer = nullptr;
}

GLibPump::Ref::Ref()
{
    jassert (juce::MessageManager::getInstanceWithoutCreating() == nullptr
              || juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread());

    std::scoped_lock lock (pumpLock);

    if (pumpReferences++ == 0)
    {
        pumpTimer = new PumpTimer();
        pumpTimer->startTimer (tickIntervalMs);
    }
}

GLibPump::Ref::~Ref()
{
    std::scoped_lock lock (pumpLock);

    if (--pumpReferences == 0)
    {
        delete pumpTimer;
        pumpTimer = nullptr;
    }
}

bool GLibPump::isRunning()
{
    std::scoped_lock lock (pumpLock);
    return pumpTimer != nullptr;
}

int GLibPump::getReferenceCount()
{
    std::scoped_lock lock (pumpLock);
    return pumpReferences;
}

uint32_t GLibPump::dispatchPending()
{
    return kit::messageloop::dispatchPending (maxIterationsPerTick);
}

} // namespace trel::plugin
