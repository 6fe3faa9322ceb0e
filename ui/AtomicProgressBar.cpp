#include "AtomicProgressBar.h"

AtomicProgressBar::AtomicProgressBar (const std::atomic<double>& sourceToShow)
    : detail::ProgressCopy (sourceToShow.load (std::memory_order_relaxed))
    , juce::ProgressBar (copiedProgress)
    , source (sourceToShow)
    , shownValue (juce::jlimit (0.0, 1.0, copiedProgress))
{
}

AtomicProgressBar::~AtomicProgressBar()
{
    refresher.stopTimer();
}

void AtomicProgressBar::visibilityChanged()
{
    juce::ProgressBar::visibilityChanged();

    if (isVisible())
    {
        // Copied and shown at once, so that the first picture of a bar shown again is the latest
        // value (for example the -1 of a new start, drawn as stripes) and not an old fraction.
        refresh();
        shownValue = copiedProgress;
        repaint();
        refresher.startTimer (refreshIntervalMs);
    }
    else
    {
        refresher.stopTimer();
    }
}

void AtomicProgressBar::refresh() noexcept
{
    // Relaxed is enough: nothing else is published together with the value.
    copiedProgress = source.load (std::memory_order_relaxed);

    const auto now = juce::Time::getMillisecondCounter();
    const auto elapsedMs = static_cast<double> (now - lastRefreshMs);
    lastRefreshMs = now;

    auto next = copiedProgress;

    if (shownValue < next && next >= 0.0 && next < 1.0 && shownValue >= 0.0 && shownValue < 1.0)
        next = juce::jmin (shownValue + easedRisePerMs * elapsedMs, next);

    // The stripes move on every refresh; a fraction only when it changes.
    if (next != shownValue || next < 0.0 || next >= 1.0)
    {
        shownValue = next;
        repaint();
    }
}

void AtomicProgressBar::paint (juce::Graphics& g)
{
    juce::String text;

    if (shownValue >= 0.0 && shownValue <= 1.0)
        text << juce::roundToInt (shownValue * 100.0) << '%';

    getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), shownValue, text);
}
