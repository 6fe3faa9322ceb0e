#include "FixedSizeDocumentWindow.h"

#include "native/NativeWindowSystem.h"

void FixedSizeDocumentWindow::moved()
{
    juce::DocumentWindow::moved();
    restateFixedSize();
}

void FixedSizeDocumentWindow::resized()
{
    juce::DocumentWindow::resized();
    restateFixedSize();

    if (shownSize.isEmpty() || takingSizeBack || getLocalBounds() == shownSize)
        return;

    // Not from inside the framework's handling of the window manager's event: after it.
    takingSizeBack = true;
    juce::MessageManager::callAsync (
        [window = juce::Component::SafePointer<FixedSizeDocumentWindow> (this)]
        {
            if (window != nullptr)
                window->takeSizeBack();
        });
}

void FixedSizeDocumentWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();

    if (isVisible())
    {
        if (shownSize.isEmpty())
        {
            shownSize = getLocalBounds();
            shownPosition = getPosition();

            if (keepsPlace)
                startTimer (frameWaitIntervalMs);
        }

        // The base class has just mapped the native window: a top-level window comes to the front
        // as it becomes visible, which maps it and waits for the X server. A new native window
        // places itself once more when it is first painted, which replaces its size hints and,
        // done after the window manager has framed it, moves it by the height of the frame it
        // could not yet know. Painted now rather than at the message loop's next repaint, that
        // comes as soon after the map request as the program can make it, and the hints below
        // follow as soon as the content is drawn.
        if (auto* peer = getPeer())
            peer->performAnyPendingRepaintsNow();
    }

    restateFixedSize();
}

void FixedSizeDocumentWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();
    restateFixedSize();
}

juce::Rectangle<int> FixedSizeDocumentWindow::getSizeToKeep() const
{
    return shownSize.isEmpty() ? getLocalBounds() : shownSize;
}

void FixedSizeDocumentWindow::keepPlaceOnceFramed()
{
    keepsPlace = true;
}

void FixedSizeDocumentWindow::timerCallback()
{
    auto* peer = getPeer();
    const auto framed = peer != nullptr && peer->getFrameSizeIfPresent();

    if (!framed && ++frameWaitTicks < frameWaitTickLimit)
        return;

    stopTimer();

    // Placed before it was framed, the window asked for the place of its content; window managers
    // put the frame there (north-west gravity), the content lower by the title bar. (Without a
    // window manager, or one that gives no frame size, there is nothing to allow for.)
    if (framed)
        NativeWindowSystem::moveContentTo (*this, shownPosition);
}

void FixedSizeDocumentWindow::takeSizeBack()
{
    takingSizeBack = false;
    const auto size = getSizeToKeep();

    if (getWidth() == size.getWidth() && getHeight() == size.getHeight())
        return;

    // A window manager that leaves full screen puts the window back where it was, at its own size;
    // resized() looks again once it has.
    if (NativeWindowSystem::leaveImposedStates (*this))
        return;

    NativeWindowSystem::resizeWithoutMoving (*this, size);
}

void FixedSizeDocumentWindow::restateFixedSize()
{
    NativeWindowSystem::restateFixedSize (*this, getSizeToKeep());
}
