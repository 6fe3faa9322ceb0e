#include "WineRepaintPump.h"

#if JUCE_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

std::unique_ptr<WineRepaintPump> WineRepaintPump::createIfRunningUnderWine()
{
    if (!isRunningUnderWine())
        return nullptr;

    return std::unique_ptr<WineRepaintPump> (new WineRepaintPump());
}

bool WineRepaintPump::isRunningUnderWine()
{
#if JUCE_WINDOWS
    // Wine's ntdll exports its version; Windows' never has.
    if (auto* ntdll = GetModuleHandleW (L"ntdll.dll"))
        return GetProcAddress (ntdll, "wine_get_version") != nullptr;
#endif
    return false;
}

WineRepaintPump::WineRepaintPump()
{
    startTimer (intervalMs);
}

WineRepaintPump::~WineRepaintPump()
{
    stopTimer();
}

void WineRepaintPump::timerCallback()
{
    // What the framework does on each display refresh: the collected areas go to the system,
    // which paints them. Peers are looked up every time, as windows come and go.
    for (int index = juce::ComponentPeer::getNumPeers(); --index >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (index))
            peer->performAnyPendingRepaintsNow();
}
