#include "BootLoader.h"
#include "BinaryData.h"
#include "DeviceIdentity.h"
#include "FirmwareImageReader.h"
#include "HidDevice.h"
#include "HidTraffic.h"
#include "MessageLoop.h"
#include "RecordingOwner.h"
#include "ReferenceFrames.h"
#include "SimulatedMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace
{
    using Kind = RecordingOwner::Kind;

    constexpr auto noResponse = "noResponse";

    /** A bootloader worker and its recording owner; the owner deletes the worker inside
        workerFinished, as the wizard does.
    */
    struct Session
    {
        Session()
            : Session ({}, true)
        {
        }

        explicit Session (const juce::String& image, bool embedded = false)
            : imageText (image)
        {
            if (embedded)
                worker =
                    std::make_unique<BootLoader> (owner, DeviceIdentity::vendorId, DeviceIdentity::bootLoaderProductId);
            else
                worker = std::make_unique<BootLoader> (owner,
                                                       DeviceIdentity::vendorId,
                                                       DeviceIdentity::bootLoaderProductId,
                                                       imageText.toRawUTF8(),
                                                       imageText.getNumBytesAsUTF8());

            owner.onFinished = [this] { worker.reset(); };
        }

        bool waitForFinish (int timeoutMs)
        {
            return MessageLoop::pumpUntil ([this] { return owner.count (Kind::finished) > 0; }, timeoutMs);
        }

        bool waitForEvent (const juce::String& text, int timeoutMs)
        {
            return MessageLoop::pumpUntil ([&] { return owner.events().contains (text); }, timeoutMs);
        }

        /** What the owner and the meter saw, for failure messages. */
        std::string describe() const
        {
            return ("events: " + owner.events().joinIntoString (" | ") +
                    "\nprogress reports: " + juce::String (owner.progressValues().size()) +
                    "\nmeter: " + juce::JSON::toString (SimulatedMeter::summary(), true))
                .toStdString();
        }

        /** Destroys the worker and returns how long the destructor took, in ms. */
        double destroy()
        {
            const auto start = HidTraffic::nowMs();
            worker.reset();
            return HidTraffic::nowMs() - start;
        }

        const juce::String imageText; // must outlive the worker
        RecordingOwner owner;
        std::unique_ptr<BootLoader> worker;
    };

    std::vector<HidTraffic::Write> writesOfCommand (std::uint8_t code)
    {
        // Codes 2, 3 and 5 are never escaped, code 1 always is (it equals SOH).
        std::vector<HidTraffic::Write> result;

        for (auto& write : HidTraffic::writes())
        {
            const auto& bytes = write.bytes;
            const auto at = (bytes.size() > 3 && bytes[2] == 0x10) ? 3u : 2u;

            if (bytes.size() > at && bytes[at] == code)
                result.push_back (write);
        }

        return result;
    }

    /** Every progress value is the records confirmed so far over the image's line count. */
    void expectProgressInStepsOfTwoRecords (const std::vector<double>& values, std::uint32_t lines)
    {
        ASSERT_EQ (values.size(), (lines + 1u) / 2u);

        for (std::size_t i = 0; i < values.size(); ++i)
        {
            const auto records = std::min<std::uint32_t> (2u * static_cast<std::uint32_t> (i + 1), lines);
            ASSERT_EQ (values[i], static_cast<double> (records) / static_cast<double> (lines)) << "response " << i;
        }

        EXPECT_EQ (values.back(), 1.0);
    }

    void expectCompleteUpdate (const Session& session, const juce::String& imageText, int programFrames)
    {
        EXPECT_EQ (session.worker, nullptr);
        EXPECT_EQ (session.owner.count (Kind::finished), 1);
        EXPECT_EQ (session.owner.count (Kind::failed), 0);
        EXPECT_EQ (session.owner.events().strings.getLast(), "programming");

        const auto summary = SimulatedMeter::summary();
        EXPECT_EQ (static_cast<int> (summary["frames"]["program"]), programFrames);
        EXPECT_EQ (static_cast<int> (summary["frames"]["finish"]), 1);

        const auto runs = SimulatedMeter::commandRuns();
        ASSERT_GE (runs.size(), 3);
        EXPECT_TRUE (runs[runs.size() - 2].startsWith ("program x"));
        EXPECT_EQ (runs[runs.size() - 1], "finish x1");

        EXPECT_EQ (summary["flashDigest"].toString(), SimulatedMeter::imageDigest (imageText));
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
    }
} // namespace

TEST (BootLoader, ProgramsTheWholeEmbeddedImage)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader");
    Session session;

    ASSERT_TRUE (session.waitForFinish (180000)) << session.describe();
    MessageLoop::pumpFor (200);

    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    reader.load();
    const auto lines = reader.getLineCount();
    ASSERT_EQ (lines, 26779u);

    expectCompleteUpdate (session, SimulatedMeter::embeddedImage(), 13390);
    EXPECT_EQ (SimulatedMeter::commandRuns(),
               juce::StringArray ({ "checkDevice x1", "erase x1", "program x13390", "finish x1" }));

    const auto statuses = session.owner.events();
    EXPECT_TRUE (statuses.contains ("checking"));
    EXPECT_FALSE (statuses.contains (noResponse));
    EXPECT_FALSE (statuses.contains ("imageInvalid"));

    // The first frame carries the image's first two records: ":020000040000fa" and ":020000041fc01b".
    const auto programWrites = writesOfCommand (3);
    ASSERT_EQ (programWrites.size(), 13390u);
    const std::vector<std::uint8_t> firstFrame{ 0x00, 0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA,
                                                0x02, 0x00, 0x00, 0x10, 0x04, 0x1F, 0xC0, 0x1B, 0x1F, 0xE8, 0x04 };
    EXPECT_EQ (programWrites.front().bytes, firstFrame);

    // The last frame carries the end-of-file record alone: body 03 00 00 00 01 FF and its CRC.
    const auto& last = programWrites.back().bytes;
    ASSERT_GE (last.size(), 9u);
    EXPECT_EQ (std::vector<std::uint8_t> (last.begin() + 2, last.begin() + 8),
               (std::vector<std::uint8_t>{ 0x03, 0x00, 0x00, 0x00, 0x10, 0x01 }));

    // finish is written once, last, and workerFinished follows at a later poll tick.
    const auto finishWrites = writesOfCommand (5);
    ASSERT_EQ (finishWrites.size(), 1u);
    EXPECT_EQ (finishWrites[0].bytes, (std::vector<std::uint8_t>{ 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04 }));
    EXPECT_EQ (HidTraffic::writes().back().bytes, finishWrites[0].bytes);

    const auto reports = session.owner.reports();
    ASSERT_EQ (reports.back().kind, Kind::finished);
    EXPECT_GT (reports.back().steadyMs, finishWrites[0].timeMs);
    EXPECT_LT (reports.back().steadyMs, finishWrites[0].timeMs + 1000.0);

    expectProgressInStepsOfTwoRecords (session.owner.progressValues(), lines);

    // Reports come on the message thread, progress from the worker thread; the device is never
    // touched from the message thread.
    for (const auto& call : session.owner.snapshot())
        EXPECT_EQ (call.onMessageThread, call.kind != Kind::progress);

    EXPECT_EQ (HidTraffic::counts().callsOnMessageThread, 0);
}

TEST (BootLoader, AbsentDeviceFailsOnceAtTheFortiethPollTickWithoutText)
{
    SimulatedMeter::reset ("fault=absent");
    Session session;

    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return session.owner.count (Kind::failed) > 0; }, 20000));
    MessageLoop::pumpFor (500);

    const auto reports = session.owner.reports();
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].kind, Kind::failed);
    EXPECT_GE (reports[0].timeMs, 3900.0);
    EXPECT_LT (reports[0].timeMs, 8000.0);

    EXPECT_LT (session.destroy(), 1000.0);
    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.opens + counts.closes + counts.exits + counts.writes + counts.reads, 0);
}

TEST (BootLoader, SilentDeviceGetsThirtyCheckDeviceFramesThenNoResponseText)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,silent");
    Session session;

    ASSERT_TRUE (session.waitForEvent (noResponse, 30000)) << session.describe();
    const auto textSeenMs = HidTraffic::nowMs();
    MessageLoop::pumpFor (500);

    const auto writes = HidTraffic::writes();
    ASSERT_EQ (writes.size(), 30u);
    ASSERT_EQ (writesOfCommand (1).size(), 30u);

    // Each repeat is due only once more than 200 ms have passed; the margin covers the time
    // between the worker reading its clock and the write reaching the recorder.
    for (std::size_t i = 1; i < writes.size(); ++i)
    {
        EXPECT_GT (writes[i].timeMs - writes[i - 1].timeMs, 198.0) << "write " << i;
        EXPECT_LT (writes[i].timeMs - writes[i - 1].timeMs, 1000.0) << "write " << i;
    }

    // Then, once the time for an answer to the last copy has passed as well, that no answer can
    // come any more; and nothing else.
    ASSERT_TRUE (session.waitForEvent ("answersOverdue", 5000)) << session.describe();
    EXPECT_EQ (session.owner.events(),
               juce::StringArray ({ "bootLoaderConnected", "checking", noResponse, "answersOverdue" }));
    EXPECT_EQ (session.owner.reports().size(), 4u);
    EXPECT_LT (textSeenMs - writes.back().timeMs, 1000.0);
    EXPECT_EQ (HidTraffic::writes().size(), 30u);

    EXPECT_LT (session.destroy(), 1000.0);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

TEST (BootLoader, AnswerArrivingAfterTheAttemptsRanOutIsStillHandled)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader");
    const auto image = SimulatedMeter::embeddedImageSlice (20);

    HidTraffic::holdAnswers (true);
    Session session (image);

    ASSERT_TRUE (session.waitForEvent (noResponse, 30000)) << session.describe();
    HidTraffic::holdAnswers (false);

    ASSERT_TRUE (session.waitForFinish (30000)) << session.describe();
    MessageLoop::pumpFor (200);

    EXPECT_EQ (writesOfCommand (1).size(), 30u);
    expectCompleteUpdate (session, image, 11);

    const auto statuses = session.owner.events();
    EXPECT_GT (statuses.indexOf ("erasing"), statuses.indexOf (noResponse));
}

// Faults that the decoder or the retransmission covers: the update still completes, the flash holds
// the image, and the owner sees no failure. A spoilt or missing answer costs one repeat of its
// frame after the 5 s interval; a failed write never reaches the device and is simply written again.
struct RecoverableFault
{
    const char* name;
    const char* options;
    int programFramesReceived;
};

void PrintTo (const RecoverableFault& fault, std::ostream* stream)
{
    *stream << fault.name;
}

class BootLoaderRecovers : public testing::TestWithParam<RecoverableFault>
{
};

TEST_P (BootLoaderRecovers, FromFault)
{
    SimulatedMeter::reset (juce::String ("timing=instant;fault=bootloader,") + GetParam().options);
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session session (image);

    ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
    MessageLoop::pumpFor (200);

    expectCompleteUpdate (session, image, GetParam().programFramesReceived);
    EXPECT_FALSE (session.owner.events().contains (noResponse));
    expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
    EXPECT_GT (SimulatedMeter::summary()["faultsApplied"].size(), 0);
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["errorCount"]), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Faults,
    BootLoaderRecovers,
    testing::Values (RecoverableFault{ "split", "split", 21 },
                     RecoverableFault{ "junk", "junk", 21 },
                     RecoverableFault{ "damaged", "damaged", 22 },
                     RecoverableFault{ "lost", "lost", 22 },
                     RecoverableFault{ "writefail", "writefail;writefail_after=4;writefail_every=16", 21 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Answers to nothing that the worker has written, injected while checkDevice waits for its answer:
// none of them may move the update on or end the waiting. The worker goes on repeating checkDevice,
// shows no text of its own for them, and never erases, programs or finishes. A verify answer, which
// the worker never asks for, shows its result and changes nothing else.
TEST (BootLoader, AnswersToNothingItWroteChangeNothing)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,silent");
    Session session;
    ASSERT_TRUE (session.waitForEvent ("checking", 15000)) << session.describe();

    struct Unasked
    {
        std::vector<std::uint8_t> body;
        const char* shown; // the text it leaves, if any
    };

    const std::vector<Unasked> unasked{
        { { 0x02 }, nullptr },
        { { 0x03 }, nullptr },
        { { 0x05 }, nullptr },
        { { 0x00, 0x55 }, nullptr },
        { { 0x07, 0x01 }, nullptr },
        { { 0x04 }, nullptr }, // no result to show
        { { 0x04, 0x00, 0x00 }, "verify(0,0)" },
        { { 0x04, 0x01, 0xFF }, "verify(1,-1)" },
    };

    for (const auto& answer : unasked)
    {
        const auto statusesBefore = session.owner.events().size();
        HidTraffic::injectAnswer (ReferenceFrames::frame (answer.body));
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::injectedAnswerTaken(); }, 10000));

        if (answer.shown != nullptr)
            ASSERT_TRUE (session.waitForEvent (answer.shown, 5000)) << session.describe();
        else
            MessageLoop::pumpFor (100);

        EXPECT_EQ (session.owner.events().size(), statusesBefore + (answer.shown != nullptr ? 1 : 0));
    }

    const auto writesAfterAnswers = HidTraffic::writes().size();
    MessageLoop::pumpFor (1000);

    EXPECT_GT (HidTraffic::writes().size(), writesAfterAnswers) << "checkDevice is still repeated";
    EXPECT_EQ (writesOfCommand (1).size(), HidTraffic::writes().size()) << "and nothing else is written";
    EXPECT_TRUE (session.owner.progressValues().empty());
    EXPECT_EQ (session.owner.count (Kind::finished) + session.owner.count (Kind::failed), 0);
}

// An update cut off earlier leaves the answer to its last frame in the meter, which is still in its
// bootloader; the next worker reads it first. Whatever it answered, the update runs whole: checkDevice,
// erase, every program frame, finish, and the flash holds the image.
TEST (BootLoader, AnAnswerLeftInTheDeviceByAnEarlierSessionIsDropped)
{
    for (const auto* command : { "checkDevice", "erase", "program" })
    {
        SCOPED_TRACE (command);
        SimulatedMeter::reset (juce::String ("timing=instant;fault=bootloader;waiting=") + command);
        const auto image = SimulatedMeter::embeddedImageSlice (40);
        Session session (image);

        ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
        MessageLoop::pumpFor (200);

        expectCompleteUpdate (session, image, 21);
        EXPECT_EQ (SimulatedMeter::commandRuns(),
                   juce::StringArray ({ "checkDevice x1", "erase x1", "program x21", "finish x1" }));
        expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
    }
}

// A program answer that nobody asked for arrives while the erase (taking a second here) is still under
// way. The worker must wait for the erase's own answer, then send the image from its first record.
TEST (BootLoader, AProgramAnswerBeforeTheEraseAnswerIsDropped)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader;erase_ms=1000");
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session session (image);

    ASSERT_TRUE (session.waitForEvent ("erasing", 15000)) << session.describe();
    HidTraffic::injectAnswer (ReferenceFrames::frame ({ 0x03 }));
    ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::injectedAnswerTaken(); }, 10000));
    EXPECT_TRUE (writesOfCommand (3).empty()) << "nothing programmed before the erase has answered";

    ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
    MessageLoop::pumpFor (200);

    expectCompleteUpdate (session, image, 21);
    EXPECT_EQ (SimulatedMeter::commandRuns(),
               juce::StringArray ({ "checkDevice x1", "erase x1", "program x21", "finish x1" }));
}

// Answers held back until checkDevice has been written at least twice, then released together: every
// checkDevice that the worker wrote is answered, and each answer loads the image and erases again. The
// erase has then gone out more than once, so its extra answers may follow the first: a marker
// (checkDevice) goes out, and the image starts only once the marker is answered, after all of them.
TEST (BootLoader, EachAnsweredCheckDeviceErasesAgainAndAMarkerPrecedesTheImage)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader");
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    HidTraffic::holdAnswers (true, true);
    Session session (image);

    ASSERT_TRUE (MessageLoop::pumpUntil ([] { return writesOfCommand (1).size() >= 2; }, 15000));
    HidTraffic::holdAnswers (false);

    ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
    MessageLoop::pumpFor (200);

    const auto checks = static_cast<int> (writesOfCommand (1).size()) - 1; // the last one is the marker
    juce::StringArray runs;
    runs.add ("checkDevice x" + juce::String (checks));
    runs.add ("erase x" + juce::String (checks));
    runs.add ("checkDevice x1");
    runs.add ("program x21");
    runs.add ("finish x1");
    EXPECT_EQ (SimulatedMeter::commandRuns(), runs);
    expectCompleteUpdate (session, image, 21);
    EXPECT_EQ (SimulatedMeter::summary()["firstProgramFrame"].toString(),
               juce::String ("00 01 03 02 00 00 10 04 00 00 FA 02 00 00 10 04 1F C0 1B 1F E8 04"));
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["programRepeats"]), 0);
    expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
}

// The meter sends its first checkDevice answer twice, for one checkDevice written. Both are taken: it
// erases twice, a marker waits behind the second erase, and the image goes out once.
TEST (BootLoader, DoubledCheckDeviceAnswerErasesTwiceAndTheImageIsExact)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,duplicate");
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session session (image);

    ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
    MessageLoop::pumpFor (200);

    EXPECT_EQ (SimulatedMeter::commandRuns(),
               juce::StringArray ({ "checkDevice x1", "erase x2", "checkDevice x1", "program x21", "finish x1" }));
    EXPECT_EQ (static_cast<int> (SimulatedMeter::summary()["programRepeats"]), 0);
    expectCompleteUpdate (session, image, 21);
    expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
}

// checkDevice answers that this worker did not ask for (another program's, which every handle of the
// meter gets) at the end of an update: while the last program frame waits for its answer, and after
// finish. Neither sends the meter anything: finish follows the last program answer, once, and nothing
// follows finish. The message thread pumps no poll tick while the worker takes the second one, so that
// the worker is still there to take it.
TEST (BootLoader, ACheckDeviceAnswerAtTheEndChangesNothing)
{
    const auto waitWithoutPumping = [] (const std::function<bool()>& condition)
    {
        for (int waited = 0; waited < 5000 && !condition(); waited += 2)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));

        return condition();
    };
    const auto checkDeviceAnswer = ReferenceFrames::frame ({ 0x01, 0x01, 0x04 });
    const auto image = SimulatedMeter::embeddedImageSlice (40); // 21 program frames

    {
        SCOPED_TRACE ("while the last program frame waits for its answer");
        SimulatedMeter::reset ("timing=instant;fault=bootloader");
        HidTraffic::holdAnswersAfter (23); // checkDevice, erase, 21 program frames: the last one's answer
        Session session (image);
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return writesOfCommand (3).size() == 21; }, 20000))
            << session.describe();

        HidTraffic::injectAnswer (checkDeviceAnswer);
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::injectedAnswerTaken(); }, 5000));
        MessageLoop::pumpFor (100);
        EXPECT_EQ (HidTraffic::writes().size(), 23u) << "nothing sent for it";

        HidTraffic::holdAnswers (false);
        ASSERT_TRUE (session.waitForFinish (60000)) << session.describe();
        MessageLoop::pumpFor (200);
        EXPECT_EQ (SimulatedMeter::commandRuns(),
                   juce::StringArray ({ "checkDevice x1", "erase x1", "program x21", "finish x1" }));
        expectCompleteUpdate (session, image, 21);
    }

    {
        SCOPED_TRACE ("after finish");
        SimulatedMeter::reset ("timing=instant;fault=bootloader");
        Session session (image);
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return writesOfCommand (5).size() == 1u; }, 20000))
            << session.describe();

        HidTraffic::injectAnswer (checkDeviceAnswer);
        ASSERT_TRUE (waitWithoutPumping ([] { return HidTraffic::injectedAnswerTaken(); }));
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        const auto writes = HidTraffic::writes().size();

        ASSERT_TRUE (session.waitForFinish (5000)) << session.describe();
        MessageLoop::pumpFor (200);
        EXPECT_EQ (HidTraffic::writes().size(), writes);
        EXPECT_EQ (writesOfCommand (5).size(), 1u);
        EXPECT_EQ (writesOfCommand (2).size(), 1u) << "no erase after finish";
        expectCompleteUpdate (session, image, 21);
    }
}

// A frame whose answer comes after the resend interval goes out twice, and the meter answers both
// copies. The second answer must not be taken for the next frame: if it were, the worker would run a
// frame ahead, and an output report lost later (the write succeeded, the meter never saw it) would
// be "answered" by the answer to the frame before and never sent again. The same holds after an erase
// that outlasts its interval, which the meter carries out (and answers) twice. Either way a marker
// goes out before the next frame, and the update ends with the exact image.
TEST (BootLoader, AnswersToRepeatedFramesAreNeverTakenForTheNextFrame)
{
    struct Case
    {
        const char* name;
        const char* options;
        std::size_t holdAfterWrites; // the answer to this write comes after its repeat (0: none)
        int eraseFrames;
        int programFrames;
    };

    // Writes: checkDevice, erase, then program frames. The lost report is a program frame's first copy.
    const std::vector<Case> cases{
        { "a late program answer, then a lost report",
          "timing=instant;fault=bootloader,dropped;dropped_command=program;dropped_nth=8",
          5,
          1,
          22 },
        { "an erase longer than its interval, then a lost report",
          "timing=instant;fault=bootloader,dropped;dropped_command=program;dropped_nth=6;erase_ms=5200",
          0,
          2,
          21 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        SimulatedMeter::reset (testCase.options);
        const auto image = SimulatedMeter::embeddedImageSlice (40);

        if (testCase.holdAfterWrites > 0)
            HidTraffic::holdAnswersAfter (testCase.holdAfterWrites);

        Session session (image);

        if (testCase.holdAfterWrites > 0)
        {
            // Released once the held frame has been written again, after its interval.
            ASSERT_TRUE (
                MessageLoop::pumpUntil ([&] { return HidTraffic::writes().size() > testCase.holdAfterWrites; }, 20000))
                << session.describe();
            EXPECT_EQ (HidTraffic::writes().back().bytes, HidTraffic::writes()[testCase.holdAfterWrites - 1].bytes);
            HidTraffic::holdAnswers (false);
        }

        ASSERT_TRUE (session.waitForFinish (90000)) << session.describe();
        MessageLoop::pumpFor (200);

        const auto summary = SimulatedMeter::summary();
        EXPECT_EQ (static_cast<int> (summary["frames"]["erase"]), testCase.eraseFrames);
        EXPECT_GE (static_cast<int> (summary["frames"]["checkDevice"]), 3) << "a marker after each repeated frame";
        EXPECT_GT (summary["faultsApplied"].size(), 0);
        EXPECT_EQ (static_cast<int> (summary["errorCount"]), 0);
        expectCompleteUpdate (session, image, testCase.programFrames);
        expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
    }
}

// A meter that takes longer over a repeated frame than over its first copy: the frame is answered
// after its resend interval, so it goes out twice, and the repeat's answer comes later still, long after
// the first answer. It must never be taken for the next frame, so that a report lost three frames
// later is sent again and the flash ends exact, wherever in the image this happens (the last case loses
// the last frame's first copy).
class BootLoaderWithASlowRepeat : public testing::TestWithParam<int>
{
};

TEST_P (BootLoaderWithASlowRepeat, NeverShiftsTheAnswers)
{
    const auto slowFrame = GetParam();
    SimulatedMeter::reset ("timing=instant;fault=bootloader,slow,dropped;slow_ms=5500;slow_repeat_ms=6000;"
                           "dropped_command=program;slow_nth=" +
                           juce::String (slowFrame) + ";dropped_nth=" + juce::String (slowFrame + 4));
    const auto image = SimulatedMeter::embeddedImageSlice (40); // 21 program frames
    Session session (image);

    ASSERT_TRUE (session.waitForFinish (90000)) << session.describe();
    MessageLoop::pumpFor (200);

    const auto summary = SimulatedMeter::summary();
    EXPECT_EQ (summary["faultsApplied"].size(), 4) << juce::JSON::toString (summary["faultsApplied"]);
    EXPECT_GE (static_cast<int> (summary["frames"]["checkDevice"]), 3) << "checkDevice, and a marker after each repeat";
    EXPECT_EQ (static_cast<int> (summary["errorCount"]), 0);
    expectCompleteUpdate (session, image, 22); // the slow frame's repeat; the lost report never reached it
    expectProgressInStepsOfTwoRecords (session.owner.progressValues(), 41);
}

// At the start of the image, in its middle, and so late that the lost report is the last frame's.
INSTANTIATE_TEST_SUITE_P (SlowProgramFrame,
                          BootLoaderWithASlowRepeat,
                          testing::Values (1, 10, 18),
                          [] (const auto& testInfo) { return "frame" + std::to_string (testInfo.param); });

// The same slow repeat, but the meter is unplugged when the repeat reaches it, so the answer owed for it
// never comes. The wait behind it has a bound: the marker's attempts go out, then no response, and
// nothing more is sent.
TEST (BootLoader, AMeterGoneWhileAnAnswerIsOwedEndsInNoResponseWithinItsBound)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,slow,vanish;slow_nth=5;slow_ms=5500;vanish_after=5");
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session session (image);

    ASSERT_TRUE (session.waitForEvent (noResponse, 60000)) << session.describe();
    const auto silentAt = HidTraffic::nowMs();
    const auto writes = HidTraffic::writes();
    ASSERT_TRUE (session.waitForEvent ("answersOverdue", 10000)) << session.describe();
    MessageLoop::pumpFor (1000);

    // The marker, three times (its writes fail: the meter is gone), and nothing after the last one.
    EXPECT_EQ (writesOfCommand (1).size(), 1u + BootExchange::programAttempts);
    EXPECT_EQ (HidTraffic::writes().size(), writes.size());
    EXPECT_LT (silentAt - writes.back().timeMs, 1000.0);
    EXPECT_EQ (writesOfCommand (3).size(), 6u) << "five frames and the repeat";
    EXPECT_EQ (writesOfCommand (5).size(), 0u);
    EXPECT_EQ (session.owner.count (Kind::finished), 0);
    EXPECT_EQ (session.owner.events().strings.getLast(), "answersOverdue");
    EXPECT_LT (session.destroy(), 1000.0);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

// A second updater starts while the first programs the meter (the window started twice, or the command
// line beside it). The meter's node is locked by the first: the second's open fails, it sends nothing
// and its search fails as when no meter is there, and the first ends with the exact image.
TEST (BootLoader, ASecondWorkerOnAMeterBeingUpdatedSendsNothing)
{
    const auto nodes =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("zn-nodes", "");
    SimulatedMeter::reset ("timing=usb;fault=bootloader;program_ms=250;nodes=" + nodes.getFullPathName());
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session first (image);
    ASSERT_TRUE (first.waitForEvent ("programming", 15000)) << first.describe();

    Session second (image);
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return second.owner.count (Kind::failed) > 0; }, 15000))
        << second.describe();
    EXPECT_EQ (second.owner.reports().size(), 1u) << "no status text, only the failed search";
    EXPECT_EQ (first.owner.count (Kind::finished), 0) << "the second tried while the first still programmed";

    ASSERT_TRUE (first.waitForFinish (60000)) << first.describe();
    MessageLoop::pumpFor (200);

    EXPECT_EQ (SimulatedMeter::commandRuns(),
               juce::StringArray ({ "checkDevice x1", "erase x1", "program x21", "finish x1" }));
    expectCompleteUpdate (first, image, 21);
    second.destroy();
    nodes.deleteRecursively();
}

// A worker whose open completes only after its search gave up (the owner has moved on), or while it is
// being destroyed (the user quit), closes the device at once and sends it nothing, so that the next
// worker finds the meter as this one found it.
TEST (BootLoader, AnOpenThatCompletesTooLateSendsNothing)
{
    {
        SCOPED_TRACE ("after the search gave up");
        SimulatedMeter::reset ("timing=instant;fault=bootloader");
        HidTraffic::delayOpens (4000, 1);
        Session session;

        ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return session.owner.count (Kind::failed) > 0; }, 20000));
        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::counts().closes > 0; }, 20000));
        MessageLoop::pumpFor (300);

        ASSERT_EQ (session.owner.reports().size(), 1u);
        EXPECT_EQ (HidTraffic::counts().writes, 0);
        EXPECT_EQ (HidTraffic::counts().closes, 1);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
        EXPECT_LT (session.destroy(), 1000.0);
    }

    {
        SCOPED_TRACE ("while the worker is destroyed");
        SimulatedMeter::reset ("timing=instant;fault=bootloader");
        HidTraffic::delayOpens (1500, 1);
        Session session;

        ASSERT_TRUE (MessageLoop::pumpUntil ([] { return HidTraffic::counts().opens > 0; }, 15000));
        session.destroy();

        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.writes, 0);
        EXPECT_EQ (counts.closes, 1);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
        EXPECT_TRUE (session.owner.snapshot().empty());
    }
}

TEST (BootLoader, DeviceVanishingWhileProgrammingEndsWithNoResponseText)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,vanish;vanish_after=5");
    const auto image = SimulatedMeter::embeddedImageSlice (40);
    Session session (image);

    ASSERT_TRUE (session.waitForEvent (noResponse, 30000)) << session.describe();
    MessageLoop::pumpFor (300);

    EXPECT_EQ (session.owner.count (Kind::finished), 0);
    EXPECT_EQ (session.owner.count (Kind::failed), 0);
    EXPECT_EQ (session.owner.events().strings.getLast(), noResponse);
    EXPECT_LT (session.destroy(), 1000.0);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

// An image that cannot be sent whole ends programming with "imageInvalid": no finish, no
// workerFinished, nothing more sent. Skipping the line, or finishing as if the image had ended,
// would leave part of the firmware unwritten behind an up-to-date page.
TEST (BootLoader, ImageThatCannotBeSentWholeIsNeverFinished)
{
    const auto longRecord = ":FF000000" + juce::String::repeatedString ("10", 255) + "F1";

    struct Case
    {
        const char* name;
        std::function<void (juce::StringArray&)> spoil;
        std::size_t programFrames;
        std::vector<double> progress;
    };

    // The image: six lines of the embedded one and its end-of-file record, two records a frame.
    const std::vector<Case> cases{
        { "bad line first in a frame", [] (auto& lines) { lines.set (2, lines[2].substring (1)); }, 1, { 2.0 / 7.0 } },
        { "bad line second in a frame", [] (auto& lines) { lines.set (3, lines[3].substring (1)); }, 1, { 2.0 / 7.0 } },
        { "records too long for a frame",
          [&] (auto& lines)
          {
              lines.set (2, longRecord);
              lines.set (3, longRecord);
          },
          1,
          { 2.0 / 7.0 } },
        { "no line at all", [] (auto& lines) { lines.clear(); }, 0, {} },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        SimulatedMeter::reset ("timing=instant;fault=bootloader");

        juce::StringArray lines;
        lines.addLines (SimulatedMeter::embeddedImageSlice (6));
        lines.removeEmptyStrings();
        testCase.spoil (lines);
        Session session (lines.joinIntoString ("\r\n"));

        ASSERT_TRUE (session.waitForEvent ("imageInvalid", 30000)) << session.describe();
        MessageLoop::pumpFor (500); // ten poll ticks: time enough to arm and report finish

        EXPECT_EQ (writesOfCommand (3).size(), testCase.programFrames);
        EXPECT_EQ (writesOfCommand (5).size(), 0u);
        EXPECT_FALSE (static_cast<bool> (SimulatedMeter::summary()["finished"]));
        EXPECT_EQ (session.owner.count (Kind::finished), 0);
        EXPECT_EQ (session.owner.count (Kind::failed), 0);
        EXPECT_EQ (session.owner.events().strings.getLast(), "imageInvalid");
        EXPECT_EQ (session.owner.progressValues(), testCase.progress);
        EXPECT_NE (session.worker, nullptr);
    }
}

// The worker thread is held in its reads, before its transmit step, from the answer to the last
// program frame on: finish is armed but not yet written for several poll ticks. workerFinished,
// after which the owner shows the up-to-date page and destroys the worker, must wait for the write.
TEST (BootLoader, FinishedOnlyAfterFinishHasBeenWritten)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader");
    const auto image = SimulatedMeter::embeddedImageSlice (6); // seven records: four program frames
    HidTraffic::delayReads (400, 6);                           // after checkDevice, erase, 4 x program
    Session session (image);

    ASSERT_TRUE (session.waitForFinish (30000)) << session.describe();
    MessageLoop::pumpFor (200);

    const auto finishWrites = writesOfCommand (5);
    ASSERT_EQ (finishWrites.size(), 1u);

    const auto reports = session.owner.reports();
    ASSERT_EQ (reports.back().kind, Kind::finished);
    EXPECT_GT (reports.back().steadyMs, finishWrites[0].timeMs);

    expectCompleteUpdate (session, image, 4);
    EXPECT_TRUE (static_cast<bool> (SimulatedMeter::summary()["finished"]));
}

// finish has one attempt; when its write fails the device stays in its bootloader, and the update
// has not finished.
TEST (BootLoader, FinishThatCannotBeWrittenEndsWithNoResponseText)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,writefail;writefail_after=6");
    const auto image = SimulatedMeter::embeddedImageSlice (6);
    Session session (image);

    ASSERT_TRUE (session.waitForEvent (noResponse, 30000)) << session.describe();
    MessageLoop::pumpFor (500);

    EXPECT_EQ (writesOfCommand (3).size(), 4u);
    EXPECT_EQ (writesOfCommand (5).size(), 1u) << "written once, not repeated";
    EXPECT_FALSE (static_cast<bool> (SimulatedMeter::summary()["finished"]));
    EXPECT_EQ (session.owner.count (Kind::finished), 0);
    EXPECT_EQ (session.owner.count (Kind::failed), 0);
    EXPECT_EQ (session.owner.events().strings.getLast(), noResponse);
    EXPECT_NE (session.worker, nullptr);
}

TEST (BootLoader, DestructionWaitsForAWriteThatOutlastsTheStopTimeOut)
{
    SimulatedMeter::reset ("timing=instant;fault=bootloader,silent");
    Session session;
    ASSERT_TRUE (session.waitForEvent ("checking", 15000)) << session.describe();

    // The next repeat of checkDevice blocks in the write for 600 ms; destruction begins during it.
    HidTraffic::delayWrites (600);
    const auto writesBefore = HidTraffic::writes().size();
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return HidTraffic::writes().size() > writesBefore; }, 5000));

    const auto destroyMs = session.destroy();
    EXPECT_GT (destroyMs, 150.0);
    EXPECT_LT (destroyMs, 5000.0);

    // The thread was not killed: it finished the write and closed the device on its way out.
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
    EXPECT_EQ (HidTraffic::counts().closes, 1);
}

TEST (BootLoader, DestroyedAtAnyStageReturnsPromptlyWithTheDeviceClosed)
{
    struct Stage
    {
        const char* name;
        const char* options;
        std::function<bool (Session&)> reached;
    };

    const std::vector<Stage> stages{
        { "before the start delay", "timing=instant;fault=bootloader", [] (Session&) { return true; } },
        { "while searching", "fault=absent", [] (Session& s) { return s.owner.elapsedMs() > 2500.0; } },
        { "while erasing",
          "timing=usb;fault=bootloader;erase_ms=3000",
          [] (Session& s) { return s.owner.events().contains ("erasing"); } },
        { "while programming",
          "timing=usb;fault=bootloader",
          [] (Session& s) { return s.owner.progressValues().size() > 200; } },
    };

    for (const auto& stage : stages)
    {
        SCOPED_TRACE (stage.name);
        SimulatedMeter::reset (stage.options);
        Session session;

        ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return stage.reached (session); }, 20000));
        EXPECT_LT (session.destroy(), 1000.0);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.closes, counts.opens);
    }
}
