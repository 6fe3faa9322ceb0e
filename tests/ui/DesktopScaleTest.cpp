// The scale the windows are drawn at, from what an X11 desktop publishes, and its fit to the screen.

#include "native/DesktopScale.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
    // The integer form in which XSETTINGS carries a DPI: the DPI times the number of units in one.
    constexpr int xsettingsDpi (double dpi)
    {
        return static_cast<int> (dpi * DesktopScale::xsettingsDpiUnit);
    }
} // namespace

TEST (DesktopScale, ChosenFromEachPublishedSetting)
{
    // An empty optional means that the desktop does not publish that setting.
    struct Case
    {
        const char* what;
        std::optional<int> xsettings;
        std::optional<double> resource;
        double framework;
        double expected;
    };

    // The expected scale is the DPI over 96 and not below 1: 144 gives 1.5, 72 gives 1.0.
    // XSETTINGS goes before the resource unless it is -1. The framework's scale counts only where
    // the DPI asks for no scaling: 96 with 2 gives 2.0, but 144 with 2 gives 1.5, and 192 with 2
    // stays 2.0 because the two are not multiplied.
    const Case cases[] = {
        { "nothing published", std::nullopt, std::nullopt, 1.0, 1.0 },
        { "96 dpi in XSETTINGS", xsettingsDpi (96), std::nullopt, 1.0, 1.0 },
        { "96 dpi as a resource", std::nullopt, 96.0, 1.0, 1.0 },
        { "below 96 dpi", xsettingsDpi (72), std::nullopt, 1.0, 1.0 },
        { "125 % in XSETTINGS", xsettingsDpi (120), std::nullopt, 1.0, 1.25 },
        { "150 % in XSETTINGS", xsettingsDpi (144), std::nullopt, 1.0, 1.5 },
        { "175 % in XSETTINGS", xsettingsDpi (168), std::nullopt, 1.0, 1.75 },
        { "200 % in XSETTINGS", xsettingsDpi (192), std::nullopt, 1.0, 2.0 },
        { "125 % as a resource", std::nullopt, 120.0, 1.0, 1.25 },
        { "150 % as a resource", std::nullopt, 144.0, 1.0, 1.5 },
        { "a DPI off the desktops' steps", std::nullopt, 110.0, 1.0, 110.0 / 96.0 },
        { "both, XSETTINGS first", xsettingsDpi (120), 144.0, 1.0, 1.25 },
        { "both, XSETTINGS at 96 over a resource left from before", xsettingsDpi (96), 144.0, 1.0, 1.0 },
        { "XSETTINGS' default (-1) leaves the resource", -1, 144.0, 1.0, 1.5 },
        { "the framework's integer scale alone", std::nullopt, std::nullopt, 2.0, 2.0 },
        { "GNOME at 2x: window scale 2 and 192 dpi, once", xsettingsDpi (192), std::nullopt, 2.0, 2.0 },
        { "GNOME at 2x, the resource as well", xsettingsDpi (192), 192.0, 2.0, 2.0 },
        { "a window scale of 2 and 96 dpi", xsettingsDpi (96), std::nullopt, 2.0, 2.0 },
        { "the DPI over a monitor the framework takes for 2x", xsettingsDpi (144), std::nullopt, 2.0, 1.5 },
    };

    for (const auto& c : cases)
    {
        DesktopScale::Published published;
        published.xsettingsDpi = c.xsettings;
        published.resourceDpi = c.resource;
        published.frameworkScale = c.framework;
        // Compared with a tolerance of a few last digits, since a quotient such as 110 / 96 has no
        // exact binary form.
        EXPECT_DOUBLE_EQ (DesktopScale::fromPublished (published), c.expected) << c.what;
    }
}

TEST (DesktopScale, ResourceDpiFoundAmongTheResources)
{
    struct Case
    {
        const char* resources;
        std::optional<double> expected;
    };

    // The name must match in full, blanks around name and value do not count, fractions are kept,
    // and of two entries the later wins. A value that is empty, not a number, zero or negative
    // counts as not published.
    const Case cases[] = {
        { "", std::nullopt },
        { "Xft.dpi:\t144\n", 144.0 },
        { "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 120.0 },
        { "Xft.dpi: 144.5", 144.5 },
        { "  Xft.dpi  :\t168  \n", 168.0 },
        { "Xft.dpi:\t120\nXft.dpi:\t144\n", 144.0 },
        { "Xft.antialias:\t1\nXcursor.size:\t24\n", std::nullopt },
        { "Xft.dpis:\t144\n", std::nullopt },
        { "*.dpi:\t144\n", std::nullopt },
        { "Xft.dpi:\t\n", std::nullopt },
        { "Xft.dpi:\tlarge\n", std::nullopt },
        { "Xft.dpi:\t-144\n", std::nullopt },
        { "Xft.dpi:\t0\n", std::nullopt },
    };

    for (const auto& c : cases)
        EXPECT_EQ (DesktopScale::findResourceDpi (c.resources), c.expected) << juce::String (c.resources).quoted();
}

TEST (DesktopScale, AScaleTooLargeForTheScreenFallsBackToTheLargestThatFits)
{
    // The unscaled content. The sizes in the remarks below come to 616 x 448 with frame and title
    // bar: 1386 / 2.25 across and 672 / 1.5 down.
    const juce::Rectangle<int> content (600, 400);

    struct Case
    {
        double wanted;
        juce::Rectangle<int> screen;
        double expected;
    };

    // A wanted scale that fits is kept even between the quarter steps, as 110 / 96 is. One that
    // does not fit drops to a quarter step: 2.1 needs 2.1 * 616 = 1293 pixels of 1280, so 2.0 with
    // 1232 is taken.
    const Case cases[] = {
        { 1.0, { 2560, 1600 }, 1.0 },
        { 1.5, { 2560, 1600 }, 1.5 },
        { 2.0, { 1280, 1024 }, 2.0 },
        // 2.25 needs 1386 pixels across with the frame.
        { 3.0, { 1280, 1024 }, 2.0 },
        { 2.1, { 1280, 1024 }, 2.0 },
        // 1.75 needs 784 pixels down with the title bar, 1.5 needs 672.
        { 2.0, { 1366, 768 }, 1.5 },
        { 110.0 / 96.0, { 1366, 768 }, 110.0 / 96.0 },
        // Nothing above 1 fits: 1, as without scaling.
        { 1.5, { 640, 480 }, 1.0 },
        { 1.0, { 640, 480 }, 1.0 },
        // Below 1 nothing is enlarged to fit.
        { 0.75, { 2560, 1600 }, 0.75 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (DesktopScale::fitToScreen (c.wanted, content, c.screen), c.expected)
            << c.wanted << " on " << c.screen.toString();
}
