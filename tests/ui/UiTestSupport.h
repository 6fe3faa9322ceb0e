#pragma once

#include "MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

/** Helpers for the tests that show or paint components: a window with the keyboard focus, pixel
    comparisons, and renderings saved for a person to look at. Message thread only.
*/
namespace uitest
{
    /** Puts a component on the desktop in a window of its own, in front, with the keyboard focus
        (the test's X server runs no window manager, so the focus is given at once). */
    inline bool showWithFocus (juce::Component& component)
    {
        component.addToDesktop (0);
        component.setVisible (true);
        component.toFront (true);
        return MessageLoop::pumpUntil ([&component] { return component.hasKeyboardFocus (true); });
    }

    /** True when every channel of the pixel is within the tolerance of the expected colour. */
    inline bool near (juce::Colour actual, juce::Colour expected, int tolerance = 2)
    {
        return std::abs (actual.getRed() - expected.getRed()) <= tolerance &&
               std::abs (actual.getGreen() - expected.getGreen()) <= tolerance &&
               std::abs (actual.getBlue() - expected.getBlue()) <= tolerance;
    }

    inline juce::String hex (juce::Colour colour)
    {
        return colour.toDisplayString (true);
    }

    /** The bounding box of the pixels in the area that pass the test; empty when there are none. */
    template <typename Predicate>
    juce::Rectangle<int> boundsOfPixels (const juce::Image& image, juce::Rectangle<int> area, Predicate&& predicate)
    {
        int left = area.getRight(), top = area.getBottom(), right = area.getX() - 1, bottom = area.getY() - 1;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (predicate (x, y, image.getPixelAt (x, y)))
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }

        if (right < left)
            return {};

        return { left, top, right - left + 1, bottom - top + 1 };
    }

    /** Saves a rendering as PNG under the build tree, for a person to look at. */
    inline void saveScreen (const juce::Image& image, const juce::String& name)
    {
        const juce::File directory (ZN_UI_SCREENS_DIR);
        directory.createDirectory();
        const auto file = directory.getChildFile (name + ".png");
        file.deleteFile();

        juce::FileOutputStream stream (file);
        juce::PNGImageFormat png;
        ASSERT_TRUE (stream.openedOk()) << file.getFullPathName();
        ASSERT_TRUE (png.writeImageToStream (image, stream)) << file.getFullPathName();
    }
} // namespace uitest
