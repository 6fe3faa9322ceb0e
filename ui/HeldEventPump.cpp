/*
 * Ties the dispatch of already-read events to a window's vertical blanks, on Linux and BSD only.
 */
#include "HeldEventPump.h"

#include "native/NativeWindowSystem.h"

std::unique_ptr<HeldEventPump> HeldEventPump::createIfNeeded (juce::Component& window)
{
#if JUCE_LINUX || JUCE_BSD
    // std::make_unique cannot reach the private constructor.
    return std::unique_ptr<HeldEventPump> (new HeldEventPump (window));
#else
    juce::ignoreUnused (window);
    return nullptr;
#endif
}

HeldEventPump::HeldEventPump (juce::Component& window)
    : attachment (&window, [] { NativeWindowSystem::dispatchEventsAlreadyRead(); })
{
}
