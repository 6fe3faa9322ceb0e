#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace detail
{
    /** The plain double that juce::ProgressBar reads. A base class of AtomicProgressBar so that it
        exists, initialised, before the ProgressBar base takes a reference to it. */
    struct ProgressCopy
    {
        explicit ProgressCopy (double initialValue) noexcept
            : copiedProgress (initialValue)
        {
        }
        double copiedProgress;
    };
} // namespace detail

/** A progress bar that shows a value another thread stores atomically.

    juce::ProgressBar polls a plain double. This bar hands it a private copy of the atomic value,
    refreshed on the message thread at the bar's own polling rate while the bar is visible (and at
    once when it becomes visible), so the storing thread and the painting never share plain memory.
    The source must outlive the bar.

    It paints the value itself, as the framework's bar does (a rise is eased at the same rate, the
    percentage drawn the same way), but from the first picture on: the framework's bar keeps the
    value it drew last and takes a new one only at its next timer tick, so a bar shown again drew its
    old fraction once (half the bar, in a new window) before the stripes of a new start.

    Owned by MainComponent. Every member runs on the message thread; only the source atomic is
    written from other threads.
*/
class AtomicProgressBar final
    : private detail::ProgressCopy
    , public juce::ProgressBar
{
public:
    explicit AtomicProgressBar (const std::atomic<double>& source);
    ~AtomicProgressBar() override;

    /** The value the bar currently reads (its message-thread copy of the source). */
    double getCopiedValue() const noexcept { return copiedProgress; }

    /** The value the bar draws: the copied one, or on its way up to it. */
    double getShownValue() const noexcept { return shownValue; }

    void paint (juce::Graphics& g) override;

    static constexpr int refreshIntervalMs = 30;

    /** How fast a rising value is eased in, as the framework's bar does: fraction per millisecond. */
    static constexpr double easedRisePerMs = 0.0008;

private:
    class Refresher final : public juce::Timer
    {
    public:
        explicit Refresher (AtomicProgressBar& barToRefresh)
            : bar (barToRefresh)
        {
        }
        void timerCallback() override { bar.refresh(); }

    private:
        AtomicProgressBar& bar;
    };

    void visibilityChanged() override;
    void refresh() noexcept;

    const std::atomic<double>& source;
    double shownValue;
    juce::uint32 lastRefreshMs = 0;
    Refresher refresher{ *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtomicProgressBar)
};
