#include "MainFirmware.h"
#include "DeviceIdentity.h"
#include "HidDevice.h"
#include "HidTraffic.h"
#include "MessageLoop.h"
#include "RecordingOwner.h"
#include "SimulatedMeter.h"

#include <gtest/gtest.h>

namespace
{
    using Kind = RecordingOwner::Kind;

    std::unique_ptr<MainFirmware> makeWorker (RecordingOwner& owner)
    {
        return std::make_unique<MainFirmware> (owner, DeviceIdentity::vendorId, DeviceIdentity::mainFirmwareProductId);
    }

    /** Destroys the worker and returns how long the destructor took, in ms. */
    double destroy (std::unique_ptr<MainFirmware>& worker)
    {
        const auto start = HidTraffic::nowMs();
        worker.reset();
        return HidTraffic::nowMs() - start;
    }
} // namespace

TEST (MainFirmware, SendsTheRestartReportOnceThenFinishes)
{
    SimulatedMeter::reset ("timing=instant");
    RecordingOwner owner;
    auto worker = makeWorker (owner);
    const DeviceWorker* const reporter = worker.get();

    // The wizard deletes the worker inside workerFinished; the thread closes the device on its way out.
    owner.onFinished = [&] { worker.reset(); };

    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return owner.count (Kind::finished) > 0; }, 15000));
    MessageLoop::pumpFor (300);

    EXPECT_EQ (worker, nullptr);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);

    const auto writes = HidTraffic::writes();
    ASSERT_EQ (writes.size(), 1u);
    std::vector<std::uint8_t> expected (65, 0x00);
    expected[1] = 0xDD;
    EXPECT_EQ (writes[0].bytes, expected);
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["restartReports"]), 1);

    // Each event once, in order: the meter held, then its restart, told before the report went out.
    const auto reports = owner.reports();
    ASSERT_EQ (reports.size(), 3u);
    EXPECT_EQ (owner.events(), juce::StringArray ({ "mainFirmwareConnected", "restarting" }));
    EXPECT_EQ (reports[2].kind, Kind::finished);
    EXPECT_GE (reports[2].timeMs, 2000.0);
    EXPECT_LT (reports[2].timeMs, 6000.0);

    for (const auto& call : owner.snapshot())
    {
        EXPECT_TRUE (call.onMessageThread);
        EXPECT_EQ (call.worker, reporter) << "every report names the worker that makes it";
    }

    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.reads, 0);
    EXPECT_EQ (counts.callsOnMessageThread, 0);
    EXPECT_EQ (counts.closes, 1);
    EXPECT_EQ (counts.exits, 1);
}

TEST (MainFirmware, AbsentDeviceFailsOnceAtTheFortiethPollTickWithoutText)
{
    SimulatedMeter::reset ("fault=absent");
    RecordingOwner owner;
    auto worker = makeWorker (owner);

    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return owner.count (Kind::failed) > 0; }, 20000));
    MessageLoop::pumpFor (500);

    const auto reports = owner.reports();
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].kind, Kind::failed);
    EXPECT_GE (reports[0].timeMs, 3900.0); // 2000 ms delay + 40 ticks of 50 ms
    EXPECT_LT (reports[0].timeMs, 8000.0);

    EXPECT_LT (destroy (worker), 1000.0);

    // A failed open is followed by no other library call, not even a close.
    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.opens + counts.closes + counts.exits + counts.writes, 0);
}

// The owner has been told that this stage failed and may be programming by now: a restart report
// sent after that would pull the device away from under the next stage.
TEST (MainFirmware, OpenCompletingAfterTheSearchFailedSendsNothingAndReportsNothing)
{
    SimulatedMeter::reset ("timing=instant");
    HidTraffic::delayOpens (4000); // the search gives up 2000 ms after the thread starts
    RecordingOwner owner;
    auto worker = makeWorker (owner);

    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return owner.count (Kind::failed) > 0; }, 20000));

    // The late open completes and the thread closes the device again at once, untouched.
    ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::counts().closes > 0; }, 20000));
    MessageLoop::pumpFor (300);

    const auto reports = owner.reports();
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].kind, Kind::failed);

    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.opens, 1);
    EXPECT_EQ (counts.writes, 0);
    EXPECT_EQ (counts.closes, 1);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["restartReports"]), 0);
    EXPECT_EQ (SimulatedMeter::summary()["mode"].toString(), "main");

    EXPECT_LT (destroy (worker), 1000.0);
    EXPECT_EQ (HidTraffic::counts().closes, 1);
}

// The user quits while the device is being opened: the meter must not be restarted into its
// bootloader with nobody left to program it.
TEST (MainFirmware, DestroyedWhileItsOpenIsUnderWaySendsNothing)
{
    SimulatedMeter::reset ("timing=instant");
    HidTraffic::delayOpens (1500, 1);
    RecordingOwner owner;
    auto worker = makeWorker (owner);

    ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::counts().opens > 0; }, 15000));
    destroy (worker);
    MessageLoop::pumpFor (300);

    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.writes, 0);
    EXPECT_EQ (counts.closes, 1);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["restartReports"]), 0);
    EXPECT_EQ (SimulatedMeter::summary()["mode"].toString(), "main");
    EXPECT_TRUE (owner.snapshot().empty());
}

TEST (MainFirmware, DestroyedAtAnyStageReturnsPromptlyWithTheDeviceClosed)
{
    SimulatedMeter::reset ("timing=instant");

    // Before the start delay has passed: no thread, no library call at all.
    {
        RecordingOwner owner;
        auto worker = makeWorker (owner);
        MessageLoop::pumpFor (500);
        EXPECT_LT (destroy (worker), 1000.0);

        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.enumerations + counts.opens + counts.closes + counts.exits, 0);
        EXPECT_TRUE (owner.snapshot().empty());
    }

    // While it searches in vain: its thread has already ended, there is nothing to close.
    {
        SimulatedMeter::reset ("fault=absent");
        RecordingOwner owner;
        auto worker = makeWorker (owner);
        MessageLoop::pumpFor (3000);
        EXPECT_LT (destroy (worker), 1000.0);

        const auto counts = HidTraffic::counts();
        EXPECT_GT (counts.enumerations, 0);
        EXPECT_EQ (counts.closes + counts.exits, 0);
        EXPECT_TRUE (owner.snapshot().empty());
    }

    // While its thread idles with the device open: the device is closed before the destructor returns.
    {
        SimulatedMeter::reset ("timing=instant");
        RecordingOwner owner;
        auto worker = makeWorker (owner);
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidDevice::getOpenCount() == 1; }, 15000));
        MessageLoop::pumpFor (100);

        EXPECT_LT (destroy (worker), 1000.0);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.closes, 1);
        EXPECT_EQ (counts.exits, 1);
    }
}
