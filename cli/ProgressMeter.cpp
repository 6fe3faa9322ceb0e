#include "ProgressMeter.h"

#include <cmath>

ProgressMeter::ProgressMeter (int totalRecordsToWrite)
    : totalRecords (juce::jmax (0, totalRecordsToWrite))
{
}

void ProgressMeter::update (double newFraction, double timeSeconds)
{
    if (newFraction < 0.0)
        return;

    fraction = juce::jlimit (0.0, 1.0, newFraction);
    samples.push_back ({ timeSeconds, fraction * totalRecords });

    // The oldest sample kept is the last one at least a whole window old, so that the window is
    // always covered once it has been.
    while (samples.size() > 2 && samples[1].timeSeconds <= timeSeconds - rateWindowSeconds)
        samples.pop_front();
}

int ProgressMeter::getRecordsDone() const noexcept
{
    return static_cast<int> (std::lround (fraction * totalRecords));
}

double ProgressMeter::getRecordsPerSecond() const noexcept
{
    if (samples.size() < 2)
        return -1.0;

    const auto& first = samples.front();
    const auto& last = samples.back();
    const auto span = last.timeSeconds - first.timeSeconds;

    if (span < shortestRateSpanSeconds)
        return -1.0;

    return (last.records - first.records) / span;
}

double ProgressMeter::getSecondsLeft() const noexcept
{
    if (fraction >= 1.0)
        return 0.0;

    const auto rate = getRecordsPerSecond();

    if (rate <= 0.0)
        return -1.0;

    return (totalRecords - fraction * totalRecords) / rate;
}
