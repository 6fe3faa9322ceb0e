#pragma once

#include <juce_core/juce_core.h>

#include <deque>

/** Turns the fraction of the firmware image programmed into what a person wants to read: records
    written out of the total, the recent rate and the time left.

    The rate is taken over the last few seconds of samples, so that it follows a meter that slows
    down or stalls instead of averaging that away. Owned by a reporter and used on the message
    thread only; times are given by the caller (seconds on any monotonic clock), which keeps it
    free of clocks and easy to test.
*/
class ProgressMeter final
{
public:
    static constexpr double rateWindowSeconds = 5.0;
    static constexpr double shortestRateSpanSeconds = 0.5;

    explicit ProgressMeter (int totalRecords);

    /** A new fraction (0 to 1) seen at the given time. Fractions below 0 mean "not known yet" and
        are ignored.
    */
    void update (double fraction, double timeSeconds);

    double getFraction() const noexcept { return fraction; }
    int getTotalRecords() const noexcept { return totalRecords; }
    int getRecordsDone() const noexcept;

    /** Records per second over the recent samples; negative while too few have been seen. */
    double getRecordsPerSecond() const noexcept;

    /** Seconds until the last record at the recent rate; 0 when done, negative when not known. */
    double getSecondsLeft() const noexcept;

private:
    struct Sample
    {
        double timeSeconds;
        double records;
    };

    const int totalRecords;
    double fraction = 0.0;
    std::deque<Sample> samples;

    JUCE_LEAK_DETECTOR (ProgressMeter)
};
