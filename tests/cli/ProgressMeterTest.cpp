// Records, rate and time left as a person reads them from the progress of an update.

#include "ProgressMeter.h"

#include <gtest/gtest.h>

TEST (ProgressMeter, CountsRecordsAndTellsNothingUntilARateCanBeTaken)
{
    ProgressMeter meter (1000);
    EXPECT_LT (meter.getRecordsPerSecond(), 0.0);
    EXPECT_LT (meter.getSecondsLeft(), 0.0);

    meter.update (-1.0, 0.0); // not known yet: ignored
    meter.update (0.1, 10.0);
    meter.update (0.2, 10.2); // 0.2 s: too short a span for a rate
    EXPECT_EQ (meter.getRecordsDone(), 200);
    EXPECT_LT (meter.getRecordsPerSecond(), 0.0);

    meter.update (0.3, 11.0);
    EXPECT_DOUBLE_EQ (meter.getRecordsPerSecond(), 200.0);
    EXPECT_DOUBLE_EQ (meter.getSecondsLeft(), 3.5);

    meter.update (1.2, 12.0); // clamped
    EXPECT_EQ (meter.getRecordsDone(), 1000);
    EXPECT_DOUBLE_EQ (meter.getSecondsLeft(), 0.0);
}

TEST (ProgressMeter, RateFollowsTheLastSecondsSoThatAStallShows)
{
    ProgressMeter meter (100000);

    // 1000 records a second for 20 s, reported ten times a second.
    double time = 0.0;
    for (int step = 0; step <= 200; ++step, time += 0.1)
        meter.update (step * 100.0 / 100000.0, time);

    EXPECT_NEAR (meter.getRecordsPerSecond(), 1000.0, 1.0);

    // Then nothing for 3 s: over a 5 s window the rate falls to about 2/5 of what it was.
    const auto stalledAt = meter.getFraction();
    for (int step = 0; step < 30; ++step, time += 0.1)
        meter.update (stalledAt, time);

    EXPECT_NEAR (meter.getRecordsPerSecond(), 400.0, 40.0);

    // After a whole window of nothing, nothing is left of the old rate, and no time left is told.
    for (int step = 0; step < 30; ++step, time += 0.1)
        meter.update (stalledAt, time);

    EXPECT_NEAR (meter.getRecordsPerSecond(), 0.0, 1.0e-9);
    EXPECT_LT (meter.getSecondsLeft(), 0.0);
}
