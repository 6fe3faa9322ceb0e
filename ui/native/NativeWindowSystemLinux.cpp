// The framework's X11 declarations (display, property reader, symbol table) are only visible with
// this set before its header is first seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "NativeWindowSystem.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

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

    ::Window getNativeWindow (juce::ComponentPeer& peer)
    {
        return reinterpret_cast<::Window> (peer.getNativeHandle());
    }
} // namespace

bool NativeWindowSystem::internCloseProtocolOnNamedDisplay()
{
    // A display the environment does not name may belong to somebody else; without one there is
    // no desktop to show a window on.
    const auto* displayName = std::getenv ("DISPLAY");

    if (displayName == nullptr || *displayName == 0)
        return false;

    // The framework binds the X library's functions when it first connects; this comes earlier.
    auto* symbols = juce::X11Symbols::getInstance();

    if (symbols == nullptr || !symbols->loadAllSymbols())
        return false;

    auto* display = symbols->xOpenDisplay (displayName);

    if (display == nullptr)
        return false;

    // The atoms the framework asks for when it sets up a window's close protocol.
    constexpr std::array<const char*, 4> protocolAtoms{
        "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING"
    };

    for (const auto* name : protocolAtoms)
        symbols->xInternAtom (display, name, False);

    // Closing the connection sends the requests; atoms live as long as the X server does.
    symbols->xCloseDisplay (display);
    return true;
}

void NativeWindowSystem::restateFixedSize (juce::Component& window, juce::Rectangle<int> size)
{
    auto* peer = window.getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    const auto nativeWindow = getNativeWindow (*peer);
    const auto physical = juce::Desktop::getInstance().getDisplays().logicalToPhysical (
        size.withPosition (peer->getBounds().getPosition()));

    std::array<long, hintCount> fields{};
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::XWindowSystemUtilities::GetXProperty property (
            display, nativeWindow, XA_WM_NORMAL_HINTS, 0, hintCount, false, XA_WM_SIZE_HINTS);

        if (property.success && property.actualFormat == 32)
            std::memcpy (fields.data(),
                         property.data,
                         sizeof (long) * juce::jmin ((size_t) property.numItems, (size_t) hintCount));
    }

    constexpr long fixedFlags = PMinSize | PMaxSize;

    // Restating hints that already hold would make some window managers reconsider the window,
    // which comes back to the window as another move: write only what has changed.
    if ((fields[hintFlags] & fixedFlags) == fixedFlags && fields[hintMinWidth] == physical.getWidth() &&
        fields[hintMaxWidth] == physical.getWidth() && fields[hintMinHeight] == physical.getHeight() &&
        fields[hintMaxHeight] == physical.getHeight())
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
    hints->min_width = hints->max_width = physical.getWidth();
    hints->min_height = hints->max_height = physical.getHeight();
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
        symbols->xSetWMNormalHints (display, nativeWindow, hints);
    }

    symbols->xFree (hints);
}

bool NativeWindowSystem::leaveImposedStates (juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return false;

    using juce::XWindowSystemUtilities::Atoms;
    const auto nativeWindow = getNativeWindow (*peer);
    const auto stateAtom = Atoms::getIfExists (display, "_NET_WM_STATE");
    const std::array<Atom, 3> imposed{ Atoms::getIfExists (display, "_NET_WM_STATE_FULLSCREEN"),
                                       Atoms::getIfExists (display, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                       Atoms::getIfExists (display, "_NET_WM_STATE_MAXIMIZED_HORZ") };

    if (stateAtom == None)
        return false;

    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::XWindowSystemUtilities::GetXProperty property (display, nativeWindow, stateAtom, 0, 64, false, XA_ATOM);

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
        message.window = nativeWindow;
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

void NativeWindowSystem::resizeWithoutMoving (juce::Component& window, juce::Rectangle<int> size)
{
    auto* peer = window.getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    const auto physical = juce::Desktop::getInstance().getDisplays().logicalToPhysical (
        size.withPosition (peer->getBounds().getPosition()));
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xResizeWindow (
        display, getNativeWindow (*peer), (unsigned int) physical.getWidth(), (unsigned int) physical.getHeight());
}

void NativeWindowSystem::moveContentTo (juce::Component& window, juce::Point<int> position)
{
    auto* peer = window.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr || windowSystem == nullptr)
        return;

    const auto frame = peer->getFrameSizeIfPresent();

    if (!frame)
        return;

    // Asked of the server: the framework learns of a frame's move only when the window manager
    // tells the window, and not every one does.
    const auto nativeWindow = getNativeWindow (*peer);
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto actual = windowSystem->getWindowBounds (nativeWindow, 0);

    if (displays.physicalToLogical (actual).getPosition() == position)
        return;

    const auto target = displays.logicalToPhysical (position);
    const auto border = frame->multipliedBy (peer->getPlatformScaleFactor());
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xMoveResizeWindow (display,
                                                        nativeWindow,
                                                        target.x - border.getLeft(),
                                                        target.y - border.getTop(),
                                                        (unsigned int) actual.getWidth(),
                                                        (unsigned int) actual.getHeight());
}
