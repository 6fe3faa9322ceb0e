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

    if (isVisible() && shownSize.isEmpty())
        shownSize = getLocalBounds();

    // Called before the native window is mapped, so the window manager's first look finds the hints.
    restateFixedSize();
}

void FixedSizeDocumentWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();
    paintedSinceAddedToDesktop = false;
    restateFixedSize();
}

void FixedSizeDocumentWindow::paintOverChildren (juce::Graphics& g)
{
    juce::DocumentWindow::paintOverChildren (g);

    // A new native window, when first painted, places itself once more, which replaces its size
    // hints without moving or resizing anything.
    if (!paintedSinceAddedToDesktop)
    {
        paintedSinceAddedToDesktop = true;
        restateFixedSize();
    }
}

juce::Rectangle<int> FixedSizeDocumentWindow::getSizeToKeep() const
{
    return shownSize.isEmpty() ? getLocalBounds() : shownSize;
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

    setSize (size.getWidth(), size.getHeight());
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

#else

void FixedSizeDocumentWindow::restateFixedSize() {}

bool FixedSizeDocumentWindow::leaveImposedStates()
{
    return false;
}

#endif
