// Events that the X11 client library has read from the connection while the framework was not
// looking: a window manager's resize waits there until the next event comes, unless the pump hands
// it on.

// Before X11's headers, whose macros (None, Bool, ...) would break the test framework's.
#include <gtest/gtest.h>

// The framework's X11 declarations (display, lock, symbol table) are only visible with this set
// before its header is first seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "HeldEventPump.h"
#include "MessageLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    /** A plain top-level window on the test's X server (no window manager), shown and painted. */
    struct ShownWindow final : juce::Component
    {
        ShownWindow()
        {
            setSize (200, 100);
            addToDesktop (0);
            setVisible (true);
        }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }
    };

    /** Resizes the native window as a window manager would, then waits for the server's answer to
        a sync on the framework's own connection. The ConfigureNotify reaches the program before
        that answer, so the client library reads it into its queue during the sync: the
        connection has nothing more to read, and the message loop is not woken for it. */
    void resizeWhileTheFrameworkIsNotLooking (juce::Component& window, double factor)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        auto* symbols = juce::X11Symbols::getInstance();
        const auto nativeWindow = (::Window) window.getPeer()->getNativeHandle();
        const auto before = juce::XWindowSystem::getInstance()->getWindowBounds (nativeWindow, 0);

        juce::XWindowSystemUtilities::ScopedXLock lock;
        symbols->xResizeWindow (display,
                                nativeWindow,
                                (unsigned int) juce::roundToInt (before.getWidth() * factor),
                                (unsigned int) juce::roundToInt (before.getHeight() * factor));
        symbols->xSync (display, False);
    }
} // namespace

TEST (HeldEventPump, HandsTheFrameworkAResizeThatWaitsInTheClientLibrarysQueue)
{
    ShownWindow window;
    MessageLoop::pumpFor (300); // mapped, painted, its own events handled
    ASSERT_NE (window.getPeer(), nullptr);

    resizeWhileTheFrameworkIsNotLooking (window, 1.5);

    // The fault the pump is there for: nothing else happens on this display, so the framework
    // leaves the resize in the queue.
    MessageLoop::pumpFor (500);
    ASSERT_EQ (window.getWidth(), 200) << "the framework handled the queued resize by itself: this test no "
                                          "longer shows what the pump is for";

    const auto pump = HeldEventPump::createIfNeeded (window);
    ASSERT_NE (pump, nullptr);

    EXPECT_TRUE (
        MessageLoop::pumpUntil ([&window] { return window.getWidth() == 300 && window.getHeight() == 150; }, 1000))
        << "the window is still " << window.getWidth() << " x " << window.getHeight();
}
