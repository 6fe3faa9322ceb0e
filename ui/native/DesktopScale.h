#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

/** The scale at which the program's windows are drawn on an X11 desktop, chosen from what the
    desktop publishes and fitted to the screen.

    Desktops that scale by fractions (1.25, 1.5, 1.75, ...) publish their scale as the Xft DPI: the
    XSETTINGS value "Xft/DPI" (in 1024ths of a dot per inch) and the X resource "Xft.dpi"; 96 dots
    per inch is one pixel per point. The framework reads neither, only an integer window scale
    (XSETTINGS "Gdk/WindowScalingFactor", GNOME's settings, the monitor's own DPI). A desktop that
    publishes both, as GNOME does at 2x ("Gdk/WindowScalingFactor" 2 and "Xft/DPI" 192 x 1024),
    means one scale of 2: the DPI already includes the window scale, so it replaces what the
    framework found instead of multiplying it.

    Pure functions of the values read, so that the choice can be tested without a desktop;
    NativeWindowSystemLinux.cpp reads the values and applies the result. No state; any thread.
*/
namespace DesktopScale
{
    /** One pixel per point. */
    constexpr double referenceDpi = 96.0;

    /** XSETTINGS gives the Xft DPI in these fractions of a dot per inch. */
    constexpr int xsettingsDpiUnit = 1024;

    /** The window manager's frame (title bar and borders) allowed for around a window's content when
        it is fitted to the screen, in logical pixels, enlarged with the window. */
    constexpr int frameAllowanceWidth = 16;
    constexpr int frameAllowanceHeight = 48;

    /** A scale that does not fit the screen falls back by this step (the desktops' own steps). */
    constexpr double fallbackStep = 0.25;

    /** What the desktop publishes, as read when the program starts. */
    struct Published
    {
        /** XSETTINGS "Xft/DPI", in 1024ths of a dot per inch (147456 is 144 dpi); none without a
            settings daemon that publishes it. -1 means "the default" there, as if not published. */
        std::optional<int> xsettingsDpi;

        /** The X resource "Xft.dpi", in dots per inch (findResourceDpi); none if not set. */
        std::optional<double> resourceDpi;

        /** The scale the framework found for the primary display by itself. */
        double frameworkScale = 1.0;
    };

    /** The desktop's scale: the Xft DPI over 96, from XSETTINGS if it publishes one, else from the
        X resources; the framework's own scale where neither is published or the DPI is 96 or
        less. */
    double fromPublished (const Published& published);

    /** The value of "Xft.dpi" in the X resources as the RESOURCE_MANAGER property holds them (one
        "name:<tab>value" a line, as xrdb writes them); none if it is missing or not a positive
        number. */
    std::optional<double> findResourceDpi (const juce::String& resources);

    /** The scale to draw at: the wanted one if a window with this content size (logical pixels) and
        its frame fits the screen (physical pixels) at it, else the largest that fits among the
        fallback steps below it, and 1 if none does. A wanted scale below 1 is kept as it is. */
    double fitToScreen (double wanted, juce::Rectangle<int> content, juce::Rectangle<int> screen);
} // namespace DesktopScale
