#include "AtomicProgressBar.h"

AtomicProgressBar::AtomicProgressBar (const std::atomic<double>& sourceToShow)
    : detail::ProgressCopy (sourceToShow.load (std::memory_order_relaxed))
    , juce::ProgressBar (copiedProgress)
    , source (sourceToShow)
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
        // Copy at once, so the first poll of the bar already sees the latest value (for example the
        // -1 that makes a freshly shown bar draw its stripes instead of an old fraction).
        refresh();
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
}
