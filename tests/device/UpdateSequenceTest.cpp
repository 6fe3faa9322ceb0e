// The update sequence, the engine that both front ends drive, against the simulated meter: for each
// course of an update, the events it tells (in order, each once), the questions it asks about a
// meter not found, and what the meter's flash holds at the end.

#include "UpdateSequence.h"
#include "BootLoader.h"
#include "HidDevice.h"
#include "HidTraffic.h"
#include "MainFirmware.h"
#include "MessageLoop.h"
#include "RecordingOwner.h"
#include "SimulatedMeter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>

namespace
{
    /** Listens as the window does: after the main firmware's search, the bootloader (its RETRY);
        after the bootloader's, the main firmware again. Records everything as names. */
    class RecordingListener final : public UpdateSequence::Listener
    {
    public:
        void updateReported (const UpdateReport& report) override
        {
            events.add (RecordingOwner::nameOf (report));

            if (onEvent)
                onEvent (report);
        }

        void meterNotFound (UpdateSequence::Stage failedSearch) override
        {
            if (failedSearch == UpdateSequence::Stage::mainFirmware)
            {
                events.add ("notFound(mainFirmware)");
                sequence->searchBootLoader();
            }
            else
            {
                events.add ("notFound(bootLoader)");
                sequence->searchMainFirmware();
            }
        }

        bool hasEnded() const
        {
            return events.contains ("upToDate") || events.contains ("answersOverdue") ||
                   events.contains ("imageInvalid");
        }

        UpdateSequence* sequence = nullptr;
        juce::StringArray events;
        std::function<void (const UpdateReport&)> onEvent;
    };

    const juce::StringArray wholeUpdate{ "searchingMainFirmware",
                                         "mainFirmwareConnected",
                                         "restarting",
                                         "searchingBootLoader",
                                         "bootLoaderConnected",
                                         "checking",
                                         "erasing",
                                         "programming",
                                         "upToDate" };

    juce::StringArray joined (std::initializer_list<juce::StringArray> parts)
    {
        juce::StringArray result;

        for (const auto& part : parts)
            result.addArray (part);

        return result;
    }

    struct Course
    {
        const char* name;
        const char* options;
        juce::String image;
        juce::StringArray events;
        bool flashExact;
        std::function<void (UpdateSequence&, RecordingListener&)> meddle = nullptr;
    };

    juce::String sliceWithABadLine()
    {
        juce::StringArray lines;
        lines.addLines (SimulatedMeter::embeddedImageSlice (6));
        lines.removeEmptyStrings();
        lines.set (3, lines[3].substring (1));
        return lines.joinIntoString ("\r\n");
    }
} // namespace

namespace
{
    std::vector<Course> courses()
    {
        const auto slice = SimulatedMeter::embeddedImageSlice (40);

        return {
            { "a normal update", "timing=instant", slice, wholeUpdate, true },

            { "a bootloader that never answers",
              "timing=instant;fault=silent",
              slice,
              { "searchingMainFirmware",
                "mainFirmwareConnected",
                "restarting",
                "searchingBootLoader",
                "bootLoaderConnected",
                "checking",
                "noResponse",
                "answersOverdue" },
              false },

            { "an image that cannot be sent whole",
              "timing=instant",
              sliceWithABadLine(),
              { "searchingMainFirmware",
                "mainFirmwareConnected",
                "restarting",
                "searchingBootLoader",
                "bootLoaderConnected",
                "checking",
                "erasing",
                "programming",
                "imageInvalid" },
              false },

            { "a meter gone while the answer to a repeat is owed",
              "timing=instant;fault=slow,vanish;slow_nth=5;slow_ms=5500;vanish_after=5",
              slice,
              { "searchingMainFirmware",
                "mainFirmwareConnected",
                "restarting",
                "searchingBootLoader",
                "bootLoaderConnected",
                "checking",
                "erasing",
                "programming",
                "noResponse",
                "answersOverdue" },
              false },

            // The first open takes 5 s: the main firmware's search gives up, and the bootloader is looked
            // for at once, in vain (the meter still runs its main firmware), so the main firmware is looked
            // for again. Meanwhile the first MainFirmware, replaced, completes its open late, and reports
            // made in its name come: none of them is heard.
            { "late reports of a replaced worker",
              "timing=instant",
              slice,
              joined ({ { "searchingMainFirmware",
                          "notFound(mainFirmware)",
                          "searchingBootLoader",
                          "notFound(bootLoader)" },
                        wholeUpdate }),
              true,
              [] (UpdateSequence& sequence, RecordingListener& listener)
              {
                  HidTraffic::delayOpens (5000, 1);

                  listener.onEvent = [&sequence, told = false] (const UpdateReport& report) mutable
                  {
                      if (report.event != UpdateEvent::searchingBootLoader || told)
                          return;

                      told = true;
                      const auto* failed = sequence.getWorkers().getMainFirmware();
                      ASSERT_NE (failed, nullptr);
                      sequence.workerReported (*failed, { UpdateEvent::restarting });
                      sequence.workerFinished (*failed);
                      sequence.workerFailed (*failed);
                  };
              } },
        };
    }

    void PrintTo (const Course& course, std::ostream* stream)
    {
        *stream << course.name;
    }

    class UpdateSequenceCourse : public testing::TestWithParam<Course>
    {
    };
} // namespace

TEST_P (UpdateSequenceCourse, TellsItsEventsInOrderAndLeavesTheFlash)
{
    const auto& course = GetParam();
    SimulatedMeter::reset (course.options);
    RecordingListener listener;
    UpdateSequence sequence (listener, course.image.toRawUTF8(), course.image.getNumBytesAsUTF8());
    listener.sequence = &sequence;

    if (course.meddle)
        course.meddle (sequence, listener);

    sequence.searchMainFirmware();
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return listener.hasEnded(); }, 90000))
        << listener.events.joinIntoString (", ").toStdString();
    MessageLoop::pumpFor (300);

    EXPECT_EQ (listener.events, course.events);

    const auto meter = SimulatedMeter::summary();
    EXPECT_EQ (meter["flashDigest"].toString() == SimulatedMeter::imageDigest (course.image), course.flashExact);
    EXPECT_EQ (static_cast<bool> (meter["finished"]), course.flashExact);
    EXPECT_EQ (sequence.getStage() == UpdateSequence::Stage::upToDate, course.flashExact);

    sequence.destroyWorkers();
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (Courses,
                          UpdateSequenceCourse,
                          testing::ValuesIn (courses()),
                          [] (const auto& testInfo)
                          {
                              std::string name = std::to_string (testInfo.index) + "_";

                              for (const auto* c = testInfo.param.name; *c != 0; ++c)
                                  if (std::isalnum (static_cast<unsigned char> (*c)))
                                      name += *c;
                                  else if (*c == ' ')
                                      name += '_';

                              return name;
                          });

// Stopped at once wherever it is: nothing more reaches the meter, the listener hears every event the
// workers reached before the stop (also those not yet handed over), and the sequence knows exactly
// whether the restart and the erase were sent.
TEST (UpdateSequence, StopHandsOverWhatTheWorkersDidAndSendsNothingMore)
{
    SimulatedMeter::reset ("timing=instant;erase_ms=3000");
    const auto slice = SimulatedMeter::embeddedImageSlice (40);
    RecordingListener listener;
    UpdateSequence sequence (listener, slice.toRawUTF8(), slice.getNumBytesAsUTF8());
    listener.sequence = &sequence;

    HidTraffic::holdAnswers (true); // checkDevice's answer comes only once the test lets it
    sequence.searchMainFirmware();
    EXPECT_FALSE (sequence.wasRestartSent());
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return listener.events.contains ("checking"); }, 20000));
    EXPECT_TRUE (sequence.wasRestartSent());
    HidTraffic::holdAnswers (false);

    // The erase goes out while the message thread is held: nobody has been told of it yet.
    const auto erased = [] { return SimulatedMeter::summary()["frames"]["erase"].operator int() > 0; };
    for (int waited = 0; waited < 5000 && !erased(); waited += 2)
        juce::Thread::sleep (2);

    ASSERT_TRUE (erased());
    ASSERT_FALSE (listener.events.contains ("erasing"));
    EXPECT_TRUE (sequence.wasEraseSent()) << "asked of the worker itself";

    sequence.stop();
    EXPECT_EQ (listener.events.strings.getLast(), "erasing") << "handed over by the stop";
    EXPECT_EQ (sequence.getStage(), UpdateSequence::Stage::stopped);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);

    const auto writes = HidTraffic::writes().size();
    MessageLoop::pumpFor (500);
    EXPECT_EQ (HidTraffic::writes().size(), writes);
    EXPECT_EQ (listener.events.strings.getLast(), "erasing");
}
