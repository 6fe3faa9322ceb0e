#include "AtomicProgressBar.h"
#include "MessageLoop.h"
#include "ZentrovaLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
    constexpr int barWidth = 475;
    constexpr int barHeight = 25;
    constexpr int textFreeRow = 2;

    /** How much of the bar the first picture after showing it fills, read along a row above the
        percentage text. */
    double filledFraction (AtomicProgressBar& bar)
    {
        const auto picture = bar.createComponentSnapshot (bar.getLocalBounds());
        const auto fill = bar.findColour (juce::ProgressBar::foregroundColourId);
        int filled = 0;

        for (int x = 1; x < barWidth - 1; ++x)
            filled += picture.getPixelAt (x, textFreeRow) == fill ? 1 : 0;

        return filled / static_cast<double> (barWidth - 2);
    }
} // namespace

// The first picture of a bar that is shown (again) must be the value stored meanwhile: a bar that
// drew its old fraction first showed half an update done in a new window, before anything was sent.
TEST (AtomicProgressBar, TheFirstPictureAfterShowingItIsTheLatestValue)
{
    ZentrovaLookAndFeel lookAndFeel;
    std::atomic<double> progress{ 0.5 };
    AtomicProgressBar bar (progress);
    bar.setLookAndFeel (&lookAndFeel);
    bar.setBounds (0, 0, barWidth, barHeight);
    bar.setVisible (false);

    struct Case
    {
        double stored;
        double expectedFill;
    };

    for (const auto& step : { Case{ 0.1, 0.1 }, Case{ 0.9, 0.9 }, Case{ 0.0, 0.0 } })
    {
        SCOPED_TRACE (step.stored);
        progress = step.stored;
        bar.setVisible (true);

        EXPECT_EQ (bar.getShownValue(), step.stored);
        EXPECT_NEAR (filledFraction (bar), step.expectedFill, 0.01);

        MessageLoop::pumpFor (100);
        bar.setVisible (false);
    }

    // A new start shows the moving stripes at once: the fill no longer ends where the last
    // fraction did, and the stripes cover the bar from end to end.
    progress = -1.0;
    bar.setVisible (true);
    EXPECT_EQ (bar.getShownValue(), -1.0);
    const auto picture = bar.createComponentSnapshot (bar.getLocalBounds());
    const auto fill = bar.findColour (juce::ProgressBar::foregroundColourId);
    int filledInLastQuarter = 0;
    for (int x = barWidth * 3 / 4; x < barWidth - 1; ++x)
        filledInLastQuarter += picture.getPixelAt (x, textFreeRow) == fill ? 1 : 0;
    EXPECT_GT (filledInLastQuarter, 0);

    bar.setLookAndFeel (nullptr);
}

// While shown, a rise is eased in at the framework's rate, and the bar ends at the value stored.
TEST (AtomicProgressBar, ARiseIsEasedInAndEndsAtTheStoredValue)
{
    std::atomic<double> progress{ 0.0 };
    AtomicProgressBar bar (progress);
    bar.setVisible (true);

    progress = 0.8;
    MessageLoop::pumpFor (2 * AtomicProgressBar::refreshIntervalMs + 10);
    EXPECT_GT (bar.getShownValue(), 0.0);
    EXPECT_LT (bar.getShownValue(), 0.8) << "eased, not jumped";

    EXPECT_TRUE (MessageLoop::pumpUntil ([&bar] { return bar.getShownValue() == 0.8; }, 5000));
}
