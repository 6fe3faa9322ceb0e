// The command-line update session in one process with the simulated meter (linked in place of
// hidapi), its workers' threads and timers included, so that the sanitizer builds see it too: each
// outcome and its exit status, an interruption that sends nothing more and says truly where the
// meter was left, and the next session that completes the update.

#include "UpdateSession.h"
#include "BootLoader.h"
#include "CarriedFirmware.h"
#include "HidTraffic.h"
#include "MessageLoop.h"
#include "MeterLock.h"
#include "ReferenceFrames.h"
#include "SimulatedMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{
    constexpr int updateTimeoutMs = 120000;

    /** Keeps what the session reports. */
    class RecordingReporter final : public UpdateReporter
    {
    public:
        void started (const juce::String&, int totalRecords) override { records = totalRecords; }
        void waiting (int) override { events.add ("waiting"); }
        void meterFound (const MeterScan::Meter& meter, int) override
        {
            events.add (juce::String ("meter ") + MeterScan::key (meter.mode));
        }
        void stageReached (UpdateEvent stage) override { events.add (UpdateStages::key (stage)); }
        void hungUp (bool goesOn, int) override { events.add (goesOn ? "hang-up, going on" : "hang-up, stopping"); }
        void progressChanged (double fraction, double) override { progress.add (fraction); }
        void ended (ExitStatus status, const juce::String& text) override
        {
            ++endings;
            outcome = status;
            message = text;
        }

        int records = 0;
        juce::StringArray events;
        juce::Array<double> progress;
        int endings = 0;
        ExitStatus outcome = ExitStatus::failed;
        juce::String message;
    };

    juce::String carriedImageDigest()
    {
        return SimulatedMeter::imageDigest (SimulatedMeter::embeddedImage());
    }

    /** True once the meter has been sent a frame with this command code. */
    bool wasSent (std::uint8_t command)
    {
        const auto report = ReferenceFrames::outputReport ({ command });
        const auto writes = HidTraffic::writes();

        return std::any_of (writes.begin(),
                            writes.end(),
                            [&report] (const HidTraffic::Write& write) {
                                return write.bytes.size() >= report.size() &&
                                       std::equal (report.begin(), report.end(), write.bytes.begin());
                            });
    }

    class UpdateSessionTest : public ::testing::Test
    {
    protected:
        // This thread is the message thread, as the program's main thread is.
        static void SetUpTestSuite() { framework = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { framework.reset(); }

        /** Runs one session to its end; false when it did not end within the time. */
        static bool runSession (RecordingReporter& reporter, int waitSeconds = 0, int timeoutMs = updateTimeoutMs)
        {
            UpdateSession session (reporter, waitSeconds);
            session.start ([] (ExitStatus) {});
            return MessageLoop::pumpUntil ([&reporter] { return reporter.endings > 0; }, timeoutMs);
        }

        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> framework;
    };
} // namespace

TEST_F (UpdateSessionTest, UpdatesAMeterRunningItsFirmwareToExactlyTheImage)
{
    SimulatedMeter::reset ("timing=instant");
    RecordingReporter reporter;
    ASSERT_TRUE (runSession (reporter));

    EXPECT_EQ (reporter.outcome, ExitStatus::success) << reporter.message;
    EXPECT_EQ (reporter.endings, 1);
    EXPECT_EQ (reporter.records, CarriedFirmware::recordCount());

    // Every stage once, none passed over, in the order the meter goes through them.
    EXPECT_EQ (reporter.events.joinIntoString (","),
               "meter main,connected,restarting,bootloader-connected,checking,erasing,programming");
    ASSERT_FALSE (reporter.progress.isEmpty());
    EXPECT_EQ (reporter.progress.getLast(), 1.0);
    for (int index = 1; index < reporter.progress.size(); ++index)
        EXPECT_GE (reporter.progress[index], reporter.progress[index - 1]);

    const auto state = SimulatedMeter::summary();
    EXPECT_TRUE (static_cast<bool> (state["finished"]));
    EXPECT_EQ (state["flashDigest"].toString(), carriedImageDigest());
    EXPECT_EQ (static_cast<int> (state["restartReports"]), 1);
    EXPECT_EQ (static_cast<int> (state["errorCount"]), 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

TEST_F (UpdateSessionTest, InterruptSendsNothingMoreAndTheNextSessionCompletesTheUpdate)
{
    SimulatedMeter::reset ("timing=instant");
    RecordingReporter first;

    {
        UpdateSession session (first, 0);
        session.start ([] (ExitStatus) {});
        ASSERT_TRUE (MessageLoop::pumpUntil (
            [&first] { return !first.progress.isEmpty() && first.progress.getLast() >= 0.2; }, updateTimeoutMs));
        session.interrupt();

        // At once, inside the call: the workers are stopped and the device is closed.
        EXPECT_EQ (first.endings, 1);
        EXPECT_EQ (first.outcome, ExitStatus::interrupted);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        const auto writesAtInterrupt = HidTraffic::writes().size();
        MessageLoop::pumpFor (500);
        EXPECT_EQ (HidTraffic::writes().size(), writesAtInterrupt)
            << "nothing may reach the meter after the interruption";
        EXPECT_EQ (first.endings, 1);
    }

    EXPECT_TRUE (first.message.contains ("left in its bootloader with 2")) << first.message;
    EXPECT_TRUE (first.message.contains ("update' again")) << first.message;
    EXPECT_EQ (SimulatedMeter::summary()["mode"].toString(), "bootloader");

    // The same simulated meter, left as it was: the next session programs it from its bootloader.
    RecordingReporter second;
    ASSERT_TRUE (runSession (second));
    EXPECT_EQ (second.outcome, ExitStatus::success) << second.message;
    EXPECT_EQ (second.events[0], "meter bootloader");

    const auto state = SimulatedMeter::summary();
    EXPECT_EQ (state["flashDigest"].toString(), carriedImageDigest());
    EXPECT_EQ (static_cast<int> (state["restartReports"]), 1) << "no second restart";
    EXPECT_TRUE (static_cast<bool> (state["finished"]));
}

TEST_F (UpdateSessionTest, AnInterruptionRightAfterTheEraseWasSentSaysSoBeforeTheSessionWasToldOfIt)
{
    // A long erase keeps the meter busy; the message loop is held while the worker thread sends
    // the erase (checkDevice's answer comes only then), so that the session cannot have been told of
    // it before the interruption.
    SimulatedMeter::reset ("timing=instant;fault=bootloader;erase_ms=3000");
    RecordingReporter reporter;
    UpdateSession session (reporter, 0);
    HidTraffic::holdAnswers (true);
    session.start ([] (ExitStatus) {});

    ASSERT_TRUE (MessageLoop::pumpUntil ([] { return wasSent (1); }, 10000)) << "checkDevice was never sent";
    HidTraffic::holdAnswers (false);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (!wasSent (2) && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep (1);

    ASSERT_TRUE (wasSent (2)) << "erase was never sent";
    ASSERT_FALSE (reporter.events.contains ("erasing"))
        << "the session heard of the erase before the test could cut in";

    session.interrupt();
    EXPECT_EQ (reporter.outcome, ExitStatus::interrupted);
    EXPECT_FALSE (reporter.message.contains ("not erased")) << reporter.message;
    EXPECT_TRUE (reporter.message.contains ("no working firmware")) << reporter.message;
    EXPECT_EQ (reporter.events.strings.getLast(), "erasing") << "told before the end, as it happened";
}

// The same right after the restart report went out: the stage is told before the end's account, which
// says that the meter was asked to restart, never one without the other.
TEST_F (UpdateSessionTest, AnInterruptionRightAfterTheRestartTellsTheRestartFirst)
{
    SimulatedMeter::reset ("timing=instant");
    RecordingReporter reporter;
    UpdateSession session (reporter, 0);
    session.start ([] (ExitStatus) {});

    // The worker's open (the next one after the session's look at the meters) takes a moment, so that
    // the message loop can be held from before it until after the restart report.
    const auto opensBefore = HidTraffic::counts().opens;
    HidTraffic::delayOpens (300, 1);
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return HidTraffic::counts().opens > opensBefore; }, 10000));

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (HidTraffic::writes().empty() && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep (1);

    ASSERT_EQ (HidTraffic::writes().size(), 1u) << "the restart report was never sent";
    ASSERT_FALSE (reporter.events.contains ("restarting")) << "the session heard of it before the test cut in";

    session.interrupt();
    EXPECT_EQ (reporter.outcome, ExitStatus::interrupted);
    EXPECT_TRUE (reporter.message.contains ("asked to restart")) << reporter.message;
    EXPECT_EQ (reporter.events.joinIntoString (","), "meter main,connected,restarting");
}

TEST_F (UpdateSessionTest, EndsWithAnOutcomeThatAScriptCanTellApart)
{
    struct Case
    {
        const char* options;
        int waitSeconds;
        ExitStatus expected;
        const char* messagePart;
    } const cases[] = {
        { "fault=absent", 0, ExitStatus::noMeter, "No meter is connected" },
        { "fault=absent", 1, ExitStatus::noMeter, "within 1 s" },
        { "fault=denied", 0, ExitStatus::permissionDenied, "may not open it (zn-hidsim: Permission denied)" },
        { "fault=denied,bootloader", 0, ExitStatus::permissionDenied, "bootloader, 04d8:f0a1" },
        { "timing=instant;fault=silent", 0, ExitStatus::noResponse, "firmware was not erased" },
        { "timing=instant;fault=vanish;vanish_after=200", 0, ExitStatus::noResponse, "unplugged" },
        // Gone while the answer to a repeated frame is owed: ended, not waited on for ever.
        { "timing=instant;fault=slow,vanish;slow_nth=5;slow_ms=5500;vanish_after=5",
          0,
          ExitStatus::noResponse,
          "unplugged" },
        // The bootloader shows up after the first search for it has given up: it is waited for.
        { "timing=instant;fault=late;late_ms=5000", 0, ExitStatus::success, "up to date" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        SimulatedMeter::reset (c.options);
        RecordingReporter reporter;
        ASSERT_TRUE (runSession (reporter, c.waitSeconds));
        EXPECT_EQ (reporter.outcome, c.expected);
        EXPECT_TRUE (reporter.message.contains (c.messagePart)) << reporter.message;
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
        EXPECT_EQ (reporter.events.contains ("waiting"), c.waitSeconds > 0);
    }
}

TEST_F (UpdateSessionTest, EachOutcomeThatEndsTheBootLoadersStageGivesItsExitStatus)
{
    // The carried image is always valid, so the events are told to the session's sequence in the name
    // of its BootLoader, as the worker would tell them, while the meter waits for its erase.
    struct Case
    {
        UpdateEvent event;
        ExitStatus expected;
        const char* messagePart;
    } const cases[] = {
        { UpdateEvent::answersOverdue, ExitStatus::noResponse, "stopped answering" },
        { UpdateEvent::imageInvalid, ExitStatus::failed, "image could not be sent" },
        { UpdateEvent::imageNotLoaded, ExitStatus::failed, "image could not be sent" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (static_cast<int> (c.event));
        SimulatedMeter::reset ("timing=instant;fault=bootloader;erase_ms=60000");
        RecordingReporter reporter;
        UpdateSession session (reporter, 0);
        session.start ([] (ExitStatus) {});
        ASSERT_TRUE (MessageLoop::pumpUntil ([&reporter] { return reporter.events.contains ("erasing"); }, 10000));

        const auto* bootLoader = session.getSequence().getWorkers().getBootLoader();
        ASSERT_NE (bootLoader, nullptr);

        // No response alone ends nothing: an answer may still come.
        session.getSequence().workerReported (*bootLoader, { UpdateEvent::noResponse });
        MessageLoop::pumpFor (300);
        EXPECT_EQ (reporter.endings, 0);

        session.getSequence().workerReported (*bootLoader, { c.event });
        ASSERT_TRUE (MessageLoop::pumpUntil ([&reporter] { return reporter.endings > 0; }));

        EXPECT_EQ (reporter.outcome, c.expected);
        EXPECT_TRUE (reporter.message.contains (c.messagePart)) << reporter.message;
        EXPECT_TRUE (reporter.message.contains ("no working firmware")) << "the erase was sent: " << reporter.message;
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
    }
}

// Another program holds the meter's bootloader: the session sends it nothing and says so, also
// when it restarted the meter itself and the other program took the bootloader first.
TEST_F (UpdateSessionTest, AMeterThatAnotherProgramHoldsIsLeftAloneWithBusy)
{
    struct Case
    {
        const char* options;
        int restartReports;
        const char* messagePart;
    } const cases[] = {
        { "fault=bootloader", 0, "Nothing was sent to it by this program." },
        { "fault=none", 1, "This program restarted it into its bootloader and has sent it nothing since." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        const auto nodes =
            juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("zn-nodes", "");
        SimulatedMeter::reset (juce::String ("timing=instant;") + c.options + ";nodes=" + nodes.getFullPathName());

        // The device nodes exist from the start, the bootloader's too: the other program waits there.
        MeterLock other;
        ASSERT_EQ (other.acquire (nodes.getChildFile ("hidraw-04d8-f0a1").getFullPathName()),
                   MeterLock::Result::locked);

        RecordingReporter reporter;
        ASSERT_TRUE (runSession (reporter));
        EXPECT_EQ (reporter.outcome, ExitStatus::busy) << reporter.message;
        EXPECT_TRUE (reporter.message.contains ("is being updated by")) << reporter.message;
        EXPECT_TRUE (reporter.message.contains (c.messagePart)) << reporter.message;

        const auto state = SimulatedMeter::summary();
        EXPECT_EQ (static_cast<int> (state["restartReports"]), c.restartReports);
        EXPECT_EQ (static_cast<int> (state["frames"]["checkDevice"]) + static_cast<int> (state["frames"]["erase"]) +
                       static_cast<int> (state["frames"]["program"]),
                   0)
            << "nothing was sent to the bootloader that another program holds";
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        other.release();
        nodes.deleteRecursively();
    }
}

TEST_F (UpdateSessionTest, WaitsForAMeterPluggedInLater)
{
    SimulatedMeter::reset ("timing=instant;plug_in_ms=1500");
    RecordingReporter reporter;
    UpdateSession session (reporter, 10);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    session.start ([] (ExitStatus) {});

    ASSERT_TRUE (MessageLoop::pumpUntil ([&reporter] { return reporter.events.contains ("meter main"); }, 10000));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 1400.0);
    EXPECT_EQ (reporter.events[0], "waiting");
    EXPECT_EQ (reporter.endings, 0);

    // Stopped before its start delay has passed: the meter is left as it was.
    session.interrupt();
    EXPECT_EQ (reporter.outcome, ExitStatus::interrupted);
    EXPECT_TRUE (reporter.message.contains ("still runs its main firmware")) << reporter.message;
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["restartReports"]), 0);
}
