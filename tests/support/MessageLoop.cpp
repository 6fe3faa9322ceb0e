#include "MessageLoop.h"

#include <juce_events/juce_events.h>

namespace
{
    // Short enough for a condition to be seen soon after it starts to hold; the loop sleeps in
    // between when it has nothing to do, so it does not spin.
    constexpr int sliceMs = 5;

    void runFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
} // namespace

void MessageLoop::pumpFor (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    for (auto left = end - juce::Time::getMillisecondCounterHiRes(); left > 0;
         left = end - juce::Time::getMillisecondCounterHiRes())
        runFor (juce::jlimit (1, sliceMs, static_cast<int> (left + 0.5)));
}

bool MessageLoop::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (!condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;

        runFor (sliceMs);
    }

    return true;
}
