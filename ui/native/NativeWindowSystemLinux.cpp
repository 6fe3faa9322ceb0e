// The framework's X11 declarations (display, property reader, symbol table) are only visible with
// this set before its header is first seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "NativeWindowSystem.h"

#include "DesktopScale.h"

// The framework's own hook for running its handler of a connection's events, as its plug-in
// wrappers use it; not part of the module's public header.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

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

    // A top-level window's bounds are in the desktop's scaled units; the framework's display
    // conversions take them as its native windows keep them, before that scale (rounded as the
    // framework rounds them), and give physical pixels.
    juce::Rectangle<int> toPhysical (const juce::Component& window, juce::Rectangle<int> area)
    {
        const auto scale = window.getDesktopScaleFactor();
        const juce::Rectangle<int> unscaled (juce::roundToInt ((float) area.getX() * scale),
                                             juce::roundToInt ((float) area.getY() * scale),
                                             juce::roundToInt ((float) area.getWidth() * scale),
                                             juce::roundToInt ((float) area.getHeight() * scale));
        return juce::Desktop::getInstance().getDisplays().logicalToPhysical (unscaled);
    }

    juce::Point<int> toPhysical (const juce::Component& window, juce::Point<int> position)
    {
        const auto unscaled = (position.toFloat() * window.getDesktopScaleFactor()).roundToInt();
        return juce::Desktop::getInstance().getDisplays().logicalToPhysical (unscaled);
    }

    // The X resources as xrdb left them on the first screen's root window (what Xlib reads at
    // connection time); empty if there are none.
    juce::String readResources (::Display* display)
    {
        // In 32-bit units: far more than any desktop's resources.
        constexpr long resourcesMaxLength = 1L << 16;

        auto* symbols = juce::X11Symbols::getInstance();
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::XWindowSystemUtilities::GetXProperty property (
            display, symbols->xRootWindow (display, 0), XA_RESOURCE_MANAGER, 0, resourcesMaxLength, false, XA_STRING);

        if (!property.success || property.actualFormat != 8 || property.data == nullptr)
            return {};

        return juce::String::fromUTF8 (reinterpret_cast<const char*> (property.data), (int) property.numItems);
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

void NativeWindowSystem::applyDesktopScale (juce::Rectangle<int> largestContent)
{
    auto& desktop = juce::Desktop::getInstance();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    const auto* primary = desktop.getDisplays().getPrimaryDisplay();
    auto* display = getDisplay();

    if (windowSystem == nullptr || primary == nullptr || display == nullptr)
        return;

    DesktopScale::Published published;
    published.frameworkScale = primary->scale / static_cast<double> (desktop.getGlobalScaleFactor());

    // The framework keeps the settings daemon's values up to date already; no request is needed.
    if (auto* settings = windowSystem->getXSettings())
    {
        const auto dpi = settings->getSetting ("Xft/DPI");

        if (dpi.type == juce::XWindowSystemUtilities::XSetting::Type::integer)
            published.xsettingsDpi = dpi.integerValue;
    }

    published.resourceDpi = DesktopScale::findResourceDpi (readResources (display));

    const auto area = primary->totalArea;
    const juce::Rectangle<int> screen (juce::roundToInt (area.getWidth() * primary->scale),
                                       juce::roundToInt (area.getHeight() * primary->scale));
    const auto scale = DesktopScale::fitToScreen (DesktopScale::fromPublished (published), largestContent, screen);

    // The framework multiplies the scale it finds for each display by this one, so this brings its
    // own to the chosen scale (and leaves it as it is when they agree). It is read again only when
    // the displays change, which keeps this factor: a new Xft DPI shows at the next start, while a
    // change of the integer window scale that the framework follows itself still multiplies with it
    // (on GNOME, whose DPI is 96 times that scale times its text scale, this comes out right).
    desktop.setGlobalScaleFactor (static_cast<float> (scale / published.frameworkScale));
}

void NativeWindowSystem::restateFixedSize (juce::Component& window, juce::Rectangle<int> size)
{
    auto* peer = window.getPeer();
    auto* display = getDisplay();

    if (peer == nullptr || display == nullptr)
        return;

    const auto nativeWindow = getNativeWindow (*peer);
    const auto physical = toPhysical (window, size.withPosition (window.getPosition()));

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

    const auto physical = toPhysical (window, size.withPosition (window.getPosition()));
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
    const auto actual = windowSystem->getWindowBounds (nativeWindow, 0);
    const auto target = toPhysical (window, position);

    if (actual.getPosition() == target)
        return;

    const auto border = frame->multipliedBy (peer->getPlatformScaleFactor());
    juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xMoveResizeWindow (display,
                                                        nativeWindow,
                                                        target.x - border.getLeft(),
                                                        target.y - border.getTop(),
                                                        (unsigned int) actual.getWidth(),
                                                        (unsigned int) actual.getHeight());
}

void NativeWindowSystem::dispatchEventsAlreadyRead()
{
    auto* display = getDisplay();

    if (display == nullptr)
        return;

    auto* symbols = juce::X11Symbols::getInstance();
    int connection = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;

        // QueuedAlready: only what the client library holds; no read, no flush, no round trip.
        if (symbols->xEventsQueued (display, QueuedAlready) <= 0)
            return;

        connection = symbols->xConnectionNumber (display);
    }

    // The framework's handler reads and dispatches until nothing is pending, as it does when the
    // connection becomes readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);
}
