// The command-line update session in one process with the simulated meter (linked in place of
// hidapi), its workers' threads and timers included, so that the sanitizer builds see it too: each
// outcome, an interruption that sends nothing more, and the next session that completes the update.

#include "UpdateSession.h"
#include "BinaryData.h"
#include "HidDevice.h"
#include "HidSimulatorControl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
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
        void statusChanged (const juce::String& text) override { events.add (text); }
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

    juce::var summary()
    {
        const auto length = zn_sim_summary (nullptr, 0);
        juce::HeapBlock<char> text (length + 1, true);
        zn_sim_summary (text.get(), length + 1);
        return juce::JSON::parse (juce::String::fromUTF8 (text.get(), static_cast<int> (length)));
    }

    juce::String imageDigest()
    {
        char digest[17]{};
        zn_sim_image_digest (BinaryData::zn_needlecast_firmware_054_hex,
                             static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize),
                             digest);
        return digest;
    }

    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (!condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    class UpdateSessionTest : public ::testing::Test
    {
    protected:
        // This thread is the message thread, as the program's main thread is.
        static void SetUpTestSuite() { framework = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
        static void TearDownTestSuite() { framework.reset(); }

        /** Runs one session to its end; false when it did not end within the time. */
        static bool runSession (RecordingReporter& reporter, int waitSeconds = 0, int timeoutMs = 120000)
        {
            UpdateSession session (reporter, waitSeconds);
            session.start ([] (ExitStatus) {});
            return pumpUntil ([&reporter] { return reporter.endings > 0; }, timeoutMs);
        }

        static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> framework;
    };
} // namespace

TEST_F (UpdateSessionTest, UpdatesAMeterRunningItsFirmwareToExactlyTheImage)
{
    zn_sim_reset ("timing=instant");
    RecordingReporter reporter;
    ASSERT_TRUE (runSession (reporter));

    EXPECT_EQ (reporter.outcome, ExitStatus::success) << reporter.message;
    EXPECT_EQ (reporter.endings, 1);
    EXPECT_EQ (reporter.events[0], "meter main");
    EXPECT_EQ (reporter.events[reporter.events.size() - 1], "Programming...");
    EXPECT_TRUE (reporter.events.contains ("Satring bootloader..."));
    ASSERT_FALSE (reporter.progress.isEmpty());
    EXPECT_EQ (reporter.progress.getLast(), 1.0);
    for (int index = 1; index < reporter.progress.size(); ++index)
        EXPECT_GE (reporter.progress[index], reporter.progress[index - 1]);

    const auto state = summary();
    EXPECT_TRUE (static_cast<bool> (state["finished"]));
    EXPECT_EQ (state["flashDigest"].toString(), imageDigest());
    EXPECT_EQ (static_cast<int> (state["restartReports"]), 1);
    EXPECT_EQ (static_cast<int> (state["errorCount"]), 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

TEST_F (UpdateSessionTest, InterruptSendsNothingMoreAndTheNextSessionCompletesTheUpdate)
{
    zn_sim_reset ("timing=instant");
    RecordingReporter first;

    {
        UpdateSession session (first, 0);
        session.start ([] (ExitStatus) {});
        ASSERT_TRUE (
            pumpUntil ([&first] { return !first.progress.isEmpty() && first.progress.getLast() >= 0.2; }, 120000));
        session.interrupt();

        // At once, inside the call: the workers are stopped and the device is closed.
        EXPECT_EQ (first.endings, 1);
        EXPECT_EQ (first.outcome, ExitStatus::interrupted);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        const auto framesAtInterrupt = static_cast<int> (summary()["frames"]["program"]);
        pumpUntil ([] { return false; }, 500);
        EXPECT_EQ (static_cast<int> (summary()["frames"]["program"]), framesAtInterrupt)
            << "nothing may reach the meter after the interruption";
        EXPECT_EQ (first.endings, 1);
    }

    EXPECT_TRUE (first.message.contains ("left in its bootloader with 2")) << first.message;
    EXPECT_TRUE (first.message.contains ("update' again")) << first.message;
    EXPECT_EQ (summary()["mode"].toString(), "bootloader");

    // The same simulated meter, left as it was: the next session programs it from its bootloader.
    RecordingReporter second;
    ASSERT_TRUE (runSession (second));
    EXPECT_EQ (second.outcome, ExitStatus::success) << second.message;
    EXPECT_EQ (second.events[0], "meter bootloader");

    const auto state = summary();
    EXPECT_EQ (state["flashDigest"].toString(), imageDigest());
    EXPECT_EQ (static_cast<int> (state["restartReports"]), 1) << "no second restart";
    EXPECT_TRUE (static_cast<bool> (state["finished"]));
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
        // The bootloader shows up after the first search for it has given up: it is waited for.
        { "timing=instant;fault=late;late_ms=5000", 0, ExitStatus::success, "up to date" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        zn_sim_reset (c.options);
        RecordingReporter reporter;
        ASSERT_TRUE (runSession (reporter, c.waitSeconds));
        EXPECT_EQ (reporter.outcome, c.expected);
        EXPECT_TRUE (reporter.message.contains (c.messagePart)) << reporter.message;
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
        EXPECT_EQ (reporter.events.contains ("waiting"), c.waitSeconds > 0);
    }
}

TEST_F (UpdateSessionTest, WaitsForAMeterPluggedInLater)
{
    zn_sim_reset ("timing=instant;plug_in_ms=1500");
    RecordingReporter reporter;
    UpdateSession session (reporter, 10);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    session.start ([] (ExitStatus) {});

    ASSERT_TRUE (pumpUntil ([&reporter] { return reporter.events.contains ("meter main"); }, 10000));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 1400.0);
    EXPECT_EQ (reporter.events[0], "waiting");
    EXPECT_EQ (reporter.endings, 0);

    // Stopped before its start delay has passed: the meter is left as it was.
    session.interrupt();
    EXPECT_EQ (reporter.outcome, ExitStatus::interrupted);
    EXPECT_TRUE (reporter.message.contains ("still runs its main firmware")) << reporter.message;
    EXPECT_EQ (static_cast<int> (summary()["restartReports"]), 0);
}
