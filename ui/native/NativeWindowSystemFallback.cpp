// Windows and macOS. The framework gives a window that is not resizable a native style without a
// sizing frame there, so the window system itself keeps its size; it connects to the desktop
// without anything to prepare and follows each monitor's scale, as the system reports it, by
// itself. Only the resize request needs the portable call.

#include "NativeWindowSystem.h"

bool NativeWindowSystem::internCloseProtocolOnNamedDisplay()
{
    return true;
}

void NativeWindowSystem::applyDesktopScale (juce::Rectangle<int>) {}

void NativeWindowSystem::restateFixedSize (juce::Component&, juce::Rectangle<int>) {}

bool NativeWindowSystem::leaveImposedStates (juce::Component&)
{
    return false;
}

void NativeWindowSystem::resizeWithoutMoving (juce::Component& window, juce::Rectangle<int> size)
{
    window.setSize (size.getWidth(), size.getHeight());
}

void NativeWindowSystem::moveContentTo (juce::Component&, juce::Point<int>) {}

void NativeWindowSystem::dispatchEventsAlreadyRead() {}
