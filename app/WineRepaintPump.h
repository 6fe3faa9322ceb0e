#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes the program's windows repaint when it runs under wine, and only there.

    On Windows the framework collects repaint requests and hands them to the system once per
    display refresh, which it waits for with DXGI's WaitForVBlank. Wine implements that call as a
    stub that always fails, so the requests would never be handed on and every window would keep
    its first picture. Under wine this timer hands them on instead, about as often as a display
    refreshes. On Windows itself, and on every other system, it is never created.

    Owned by the application object. Every member runs on the message thread.
*/
class WineRepaintPump final : private juce::Timer
{
public:
    /** A running pump when the program runs under wine, otherwise nothing. */
    static std::unique_ptr<WineRepaintPump> createIfRunningUnderWine();

    /** True when the Windows program runs under wine (ntdll exports wine_get_version). */
    static bool isRunningUnderWine();

    ~WineRepaintPump() override;

    static constexpr int intervalMs = 16;

private:
    WineRepaintPump();

    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WineRepaintPump)
};
