// The framework's X11 declarations (display, property reader, symbol table) are only visible with
// this set before its header is first seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "FixedSizeDocumentWindow.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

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

        // Called before the native window is mapped. A new native window places itself once more
        // when it is first painted, which replaces its size hints and, done after the window
        // manager has taken it, moves it by the height of the frame it could not yet know. Painted
        // now, that happens before the window manager sees the window, and the hints below are
        // what it finds.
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
        moveContentTo (shownPosition);
}

void FixedSizeDocumentWindow::takeSizeBack()
{
    takingSizeBack = false;
    const auto size = getSizeToKeep();

    if (getWidth() == size.getWidth() && getHeight() == size.getHeight())
        return;

    // A window manager that leaves full screen puts the window back where it was, at its own size;
    // resized() looks again once it has.
    if (leaveImposedStates())
        return;

    resizeWithoutMoving (size);
}

#if JUCE_LINUX || JUCE_BSD

namespace
{
    // WM_NORMAL_HINTS as stored: 18 longs in the field order of XSizeHints.
    enum SizeHintsField
    {
        hintFlags,
        hintX,
        hintY,
        hintWidth,
        hintHeight,
        hintMinWidth,
        hintMinHeight,
        hintMaxWidth,
        hintMaxHeight,
        hintWidthIncrement,
        hintHeightIncrement,
        hintMinAspectX,
        hintMinAspectY,
        hintMaxAspectX,
        hintMaxAspectY,
        hintBaseWidth,
        hintBaseHeight,
        hintGravity,
        hintCount
    };

    ::Display* getDisplay()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }
} // namespace

void FixedSizeDocumentWindow::restateFixedSize()
{
    auto* peer = getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    const auto window = reinterpret_cast<::Window> (peer->getNativeHandle());
    const auto size = juce::Desktop::getInstance().getDisplays().logicalToPhysical (
        getSizeToKeep().withPosition (peer->getBounds().getPosition()));

    std::array<long, hintCount> fields{};
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::XWindowSystemUtilities::GetXProperty property (
            display, window, XA_WM_NORMAL_HINTS, 0, hintCount, false, XA_WM_SIZE_HINTS);

        if (property.success && property.actualFormat == 32)
            std::memcpy (fields.data(),
                         property.data,
                         sizeof (long) * juce::jmin ((size_t) property.numItems, (size_t) hintCount));
    }

    constexpr long fixedFlags = PMinSize | PMaxSize;

    // Restating hints that already hold would make some window managers reconsider the window,
    // which comes back here as another move: write only what has changed.
    if ((fields[hintFlags] & fixedFlags) == fixedFlags && fields[hintMinWidth] == size.getWidth() &&
        fields[hintMaxWidth] == size.getWidth() && fields[hintMinHeight] == size.getHeight() &&
        fields[hintMaxHeight] == size.getHeight())
        return;

    auto* symbols = juce::X11Symbols::getInstance();
    auto* hints = symbols->xAllocSizeHints();

    if (hints == nullptr)
        return;

    // Keep what the framework said of the position and size, so that the window manager still
    // places the window where the program put it.
    hints->flags = fields[hintFlags] | fixedFlags;
    hints->x = (int) fields[hintX];
    hints->y = (int) fields[hintY];
    hints->width = (int) fields[hintWidth];
    hints->height = (int) fields[hintHeight];
    hints->min_width = hints->max_width = size.getWidth();
    hints->min_height = hints->max_height = size.getHeight();
    hints->width_inc = (int) fields[hintWidthIncrement];
    hints->height_inc = (int) fields[hintHeightIncrement];
    hints->min_aspect.x = (int) fields[hintMinAspectX];
    hints->min_aspect.y = (int) fields[hintMinAspectY];
    hints->max_aspect.x = (int) fields[hintMaxAspectX];
    hints->max_aspect.y = (int) fields[hintMaxAspectY];
    hints->base_width = (int) fields[hintBaseWidth];
    hints->base_height = (int) fields[hintBaseHeight];
    hints->win_gravity = (int) fields[hintGravity];

    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        symbols->xSetWMNormalHints (display, window, hints);
    }

    symbols->xFree (hints);
}

bool FixedSizeDocumentWindow::leaveImposedStates()
{
    auto* peer = getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return false;

    using juce::XWindowSystemUtilities::Atoms;
    const auto window = reinterpret_cast<::Window> (peer->getNativeHandle());
    const auto stateAtom = Atoms::getIfExists (display, "_NET_WM_STATE");
    const std::array<Atom, 3> imposed{ Atoms::getIfExists (display, "_NET_WM_STATE_FULLSCREEN"),
                                       Atoms::getIfExists (display, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                       Atoms::getIfExists (display, "_NET_WM_STATE_MAXIMIZED_HORZ") };

    if (stateAtom == None)
        return false;

    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::XWindowSystemUtilities::GetXProperty property (display, window, stateAtom, 0, 64, false, XA_ATOM);

    if (!(property.success && property.actualFormat == 32))
        return false;

    std::vector<long> states (property.numItems);
    std::memcpy (states.data(), property.data, sizeof (long) * states.size());

    auto* symbols = juce::X11Symbols::getInstance();
    const auto root = symbols->xRootWindow (display, symbols->xDefaultScreen (display));
    bool left = false;

    for (const auto state : imposed)
    {
        if (state == None || std::find (states.begin(), states.end(), (long) state) == states.end())
            continue;

        // The request the window manager takes from pagers and title-bar buttons alike.
        XClientMessageEvent message{};
        message.type = ClientMessage;
        message.display = display;
        message.window = window;
        message.message_type = stateAtom;
        message.format = 32;
        message.data.l[0] = 0; // remove
        message.data.l[1] = (long) state;
        message.data.l[3] = 1; // from an application
        symbols->xSendEvent (display,
                             root,
                             False,
                             SubstructureRedirectMask | SubstructureNotifyMask,
                             reinterpret_cast<XEvent*> (&message));
        left = true;
    }

    return left;
}

void FixedSizeDocumentWindow::resizeWithoutMoving (juce::Rectangle<int> size)
{
    auto* peer = getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    // The framework would ask for a move as well.
    const auto physical = juce::Desktop::getInstance().getDisplays().logicalToPhysical (
        size.withPosition (peer->getBounds().getPosition()));
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xResizeWindow (display,
                                                    reinterpret_cast<::Window> (peer->getNativeHandle()),
                                                    (unsigned int) physical.getWidth(),
                                                    (unsigned int) physical.getHeight());
}

void FixedSizeDocumentWindow::moveContentTo (juce::Point<int> position)
{
    auto* peer = getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr || windowSystem == nullptr)
        return;

    const auto frame = peer->getFrameSizeIfPresent();

    if (!frame)
        return;

    // Asked of the server: the framework learns of a frame's move only when the window manager
    // tells the window, and not every one does.
    const auto window = reinterpret_cast<::Window> (peer->getNativeHandle());
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto actual = windowSystem->getWindowBounds (window, 0);

    if (displays.physicalToLogical (actual).getPosition() == position)
        return;

    const auto target = displays.logicalToPhysical (position);
    const auto border = frame->multipliedBy (peer->getPlatformScaleFactor());
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xMoveResizeWindow (display,
                                                        window,
                                                        target.x - border.getLeft(),
                                                        target.y - border.getTop(),
                                                        (unsigned int) actual.getWidth(),
                                                        (unsigned int) actual.getHeight());
}

#else

void FixedSizeDocumentWindow::restateFixedSize() {}

void FixedSizeDocumentWindow::moveContentTo (juce::Point<int>) {}

void FixedSizeDocumentWindow::resizeWithoutMoving (juce::Rectangle<int> size)
{
    setSize (size.getWidth(), size.getHeight());
}

bool FixedSizeDocumentWindow::leaveImposedStates()
{
    return false;
}

#endif
