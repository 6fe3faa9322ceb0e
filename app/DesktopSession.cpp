// The framework's X11 symbol table is only visible with this set before its header is first seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "DesktopSession.h"

#if JUCE_LINUX || JUCE_BSD

#include <array>
#include <cstdlib>

bool DesktopSession::prepare()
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

    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

#else

bool DesktopSession::prepare()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

#endif
