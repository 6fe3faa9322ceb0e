/*
 * Plays timed scripts of arming, writing and answering against an AnswerLedger and checks its
 * replies: whether an answer is accepted, absorbed or dropped, and whether the armed frame may be
 * written yet. Small builder functions turn a course into a list of steps, and run feeds them in
 * order to a new ledger, passing the time in as a number, so no real clock or device takes part.
 * Each course runs twice, the second time with the clock shifted so that 32-bit milliseconds can
 * wrap. A separate test writes more copies than the ledger can list.
 */
#include "AnswerLedger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using Verdict = AnswerLedger::Verdict;
    using BootCommand = WireFormat::BootCommand;

    const auto checkDevice = AnswerLedger::frameOf (BootCommand::checkDevice);
    const auto erase = AnswerLedger::frameOf (BootCommand::erase);
    const auto finish = AnswerLedger::frameOf (BootCommand::finish);

    // The courses count in frames of two records, while the ledger is given a record index:
    // program (4) carries 8 and program (5) carries 10. Copies of one program frame thus share an
    // identity, and the next program frame has another although its command byte is equal.
    AnswerLedger::FrameId program (std::uint32_t frameIndex)
    {
        return AnswerLedger::frameOf (BootCommand::program, 2 * frameIndex);
    }

    // The ledger gets only this byte of an answer, so it cannot see which program frame was meant.
    // In the second course the answers at 10200, written as program (0), and at 10202, written as
    // program (1), hand over the same byte, yet must come out as absorbed and accepted. What was
    // written before has to decide.
    constexpr std::uint8_t echoOf (const AnswerLedger::FrameId& frame)
    {
        return frame.command;
    }

    constexpr std::uint32_t intervalMs = 5000;
    // Taken from the ledger, so the expected limits follow a change of the margin. Write times
    // given as plain numbers, such as 10451 in the third course, do not follow it and must stay
    // past the limit they are meant for.
    constexpr std::uint32_t margin = AnswerLedger::quietMarginMs;

    /** One thing that happens to the ledger, and what it must say. */
    struct Step
    {
        enum Kind
        {
            arm,
            write,
            answer,
            mayWrite,     // with nothing waiting to be read
            mayWriteBusy, // with input read but not decoded yet
        };

        Kind kind;
        AnswerLedger::FrameId frame; // arm, write; answer: the echo is frame.command
        std::uint32_t atMs = 0;
        Verdict verdict = Verdict::dropped; // answer
        bool may = true;                    // mayWrite, mayWriteBusy
    };

    Step armed (AnswerLedger::FrameId frame)
    {
        return { Step::arm, frame };
    }

    Step wrote (AnswerLedger::FrameId frame, std::uint32_t atMs)
    {
        return { Step::write, frame, atMs };
    }

    Step answered (AnswerLedger::FrameId frame, std::uint32_t atMs, Verdict verdict)
    {
        return { Step::answer, frame, atMs, verdict };
    }

    // Courses use this in pairs around a limit: false at the limit itself, true one millisecond
    // later, which pins the comparison to strictly greater. With nothing answered, program (3)
    // written at 0 holds program (0) at intervalMs + margin and lets it go at intervalMs + margin
    // + 1.
    Step may (std::uint32_t atMs, bool expected)
    {
        return { Step::mayWrite, {}, atMs, Verdict::dropped, expected };
    }

    // Asked at a moment when the time limit alone would let the frame go. The expected false shows
    // that undecoded input still holds it back, since that input may contain the very answer being
    // waited for.
    Step mayWhileBusy (std::uint32_t atMs, bool expected)
    {
        return { Step::mayWriteBusy, {}, atMs, Verdict::dropped, expected };
    }

    // The steps share one ledger, since the meaning of an answer depends on the writes before it.
    // A mismatch does not end the course, so one wrong verdict can cause failures in later steps:
    // look at the first one reported.
    void run (const std::vector<Step>& steps, std::uint32_t clockOffsetMs = 0)
    {
        AnswerLedger ledger;

        for (std::size_t i = 0; i < steps.size(); ++i)
        {
            const auto& step = steps[i];
            // Unsigned addition wraps by definition. With the offset used below, 4294964295, a
            // step at 3001 runs at 0 and a step at 5001 at 2000; the ledger must still see 5001 ms
            // between a step at 0 and that one.
            const auto at = step.atMs + clockOffsetMs;
            SCOPED_TRACE ("step " + std::to_string (i));

            switch (step.kind)
            {
                case Step::arm:
                    ledger.arm (step.frame);
                    break;
                case Step::write:
                    ledger.written (step.frame, intervalMs, at);
                    break;
                case Step::answer:
                    EXPECT_EQ (ledger.answer (echoOf (step.frame), at), step.verdict);
                    break;
                case Step::mayWrite:
                // The two kinds differ only in the second argument, which is true when no input
                // waits to be decoded.
                case Step::mayWriteBusy:
                    EXPECT_EQ (ledger.mayWrite (at, step.kind == Step::mayWrite), step.may);
                    break;
            }
        }
    }
} // namespace

// What the ledger makes of each answer, and when it lets the next frame go, in the courses that the
// meter can take. A "may" step is the transmit step asking whether the armed frame may be written.
TEST (AnswerLedger, Courses)
{
    struct Course
    {
        const char* name;
        std::vector<Step> steps;
    };

    // After an accepted answer, the next program frame is held while copies of the one before are
    // owed: for the time the first answer took, once per copy, plus the margin. In the fourth
    // course program (4) goes out at 0, 5001 and 10002 and is answered at 10100. Two copies are
    // owed, so the limit is 10100 + 2 * 10100 + margin; the absorbed answer at 20000 leaves one,
    // and the limit becomes 20000 + 10100 + margin. An erase still owed does not hold program (0),
    // as may (6000, true) in the long erase course shows.
    const std::vector<Course> courses{
        { "each frame written and answered once is never held",
          { armed (checkDevice),
            may (0, true),
            wrote (checkDevice, 0),
            answered (checkDevice, 2, Verdict::accepted),
            armed (erase),
            may (2, true),
            wrote (erase, 2),
            answered (erase, 300, Verdict::accepted),
            armed (program (0)),
            may (300, true),
            wrote (program (0), 300),
            answered (program (0), 302, Verdict::accepted),
            armed (program (1)),
            may (302, true),
            wrote (program (1), 302),
            answered (program (1), 304, Verdict::accepted),
            armed (finish),
            may (304, true) } },

        { "an answer later than the interval, then the answer to the repeat: absorbed, not taken for the next frame",
          { armed (program (0)),
            wrote (program (0), 0),
            wrote (program (0), 5001),
            answered (program (0), 5100, Verdict::accepted),
            armed (program (1)),
            may (5101, false),
            answered (program (0), 10200, Verdict::absorbed),
            may (10200, true),
            wrote (program (1), 10200),
            answered (program (1), 10202, Verdict::accepted) } },

        { "the answer to the repeat never comes: the next frame waits as long as the first answer took, then goes",
          { armed (program (0)),
            wrote (program (0), 0),
            wrote (program (0), 5001),
            answered (program (0), 5100, Verdict::accepted),
            armed (program (1)),
            may (5100 + 5100 + margin, false),
            mayWhileBusy (5100 + 5100 + margin + 1, false),
            may (5100 + 5100 + margin + 1, true),
            wrote (program (1), 10451),
            answered (program (1), 10453, Verdict::accepted) } },

        { "each copy still owed is allowed the first answer's time",
          { armed (program (4)),
            wrote (program (4), 0),
            wrote (program (4), 5001),
            wrote (program (4), 10002),
            answered (program (4), 10100, Verdict::accepted),
            armed (program (5)),
            may (10100 + 2 * 10100 + margin, false),
            answered (program (4), 20000, Verdict::absorbed),
            may (20000 + 10100 + margin, false),
            may (20000 + 10100 + margin + 1, true) } },

        { "a frame held while nothing has answered the copies before it waits for their interval",
          { armed (program (3)),
            wrote (program (3), 0),
            armed (program (0)),
            may (40, false),
            may (intervalMs + margin, false),
            may (intervalMs + margin + 1, true) } },

        { "a long erase written twice: each erase answer is acted on, and the first program frame is repeated "
          "behind the second erase",
          { armed (erase),
            wrote (erase, 0),
            wrote (erase, 5001),
            answered (erase, 6000, Verdict::accepted),
            armed (program (0)),
            may (6000, true),
            wrote (program (0), 6000),
            wrote (program (0), 11001),
            answered (erase, 12000, Verdict::accepted),
            armed (program (0)),
            may (12000, true),
            wrote (program (0), 12000),
            answered (program (0), 12002, Verdict::accepted),
            armed (program (1)),
            may (12002, false),
            answered (program (0), 12004, Verdict::absorbed),
            may (12004, false),
            answered (program (0), 12006, Verdict::absorbed),
            may (12006, true),
            wrote (program (1), 12006),
            answered (program (1), 12008, Verdict::accepted) } },

        { "a doubled checkDevice answer: erase twice, the first program frame twice, the rest once",
          { armed (checkDevice),
            wrote (checkDevice, 0),
            answered (checkDevice, 2, Verdict::accepted),
            armed (erase),
            wrote (erase, 2),
            answered (checkDevice, 3, Verdict::accepted),
            armed (erase),
            may (3, true),
            wrote (erase, 3),
            answered (erase, 300, Verdict::accepted),
            armed (program (0)),
            may (300, true),
            wrote (program (0), 300),
            answered (erase, 600, Verdict::accepted),
            armed (program (0)),
            may (600, true),
            wrote (program (0), 600),
            answered (program (0), 602, Verdict::accepted),
            armed (program (1)),
            may (602, false),
            answered (program (0), 604, Verdict::absorbed),
            may (604, true) } },

        { "answers to nothing written are dropped",
          { answered (checkDevice, 0, Verdict::dropped),
            answered (program (0), 0, Verdict::dropped),
            answered (erase, 0, Verdict::dropped),
            armed (checkDevice),
            wrote (checkDevice, 1),
            answered (program (0), 2, Verdict::dropped),
            answered (erase, 3, Verdict::dropped),
            answered (AnswerLedger::frameOf (BootCommand::verify), 4, Verdict::dropped),
            answered (finish, 5, Verdict::dropped),
            answered ({ 0, 0 }, 6, Verdict::dropped),
            answered ({ 9, 0 }, 7, Verdict::dropped),
            answered (checkDevice, 8, Verdict::accepted) } },

        { "checkDevice answers are taken whenever they come, owed or not",
          { armed (checkDevice),
            wrote (checkDevice, 0),
            answered (checkDevice, 2, Verdict::accepted),
            answered (checkDevice, 3, Verdict::accepted),
            armed (erase),
            wrote (erase, 4),
            answered (erase, 300, Verdict::accepted),
            armed (program (0)),
            wrote (program (0), 301),
            answered (checkDevice, 302, Verdict::accepted) } },

        { "an answer to a later frame means the copies written before it will never be answered",
          { armed (program (3)),
            wrote (program (3), 0),
            wrote (program (3), 5001),
            armed (checkDevice),
            wrote (checkDevice, 5002),
            answered (checkDevice, 5004, Verdict::accepted),
            armed (erase),
            wrote (erase, 5004),
            answered (erase, 5300, Verdict::accepted),
            armed (program (0)),
            may (5300, true) } },

        { "an answer already taken is not taken again, and finish owes nothing",
          { armed (program (7)),
            wrote (program (7), 0),
            answered (program (7), 2, Verdict::accepted),
            answered (program (7), 3, Verdict::dropped),
            armed (finish),
            may (4, true),
            wrote (finish, 4),
            answered (finish, 5, Verdict::dropped) } },
    };

    for (const auto& course : courses)
    {
        SCOPED_TRACE (course.name);
        run (course.steps);
        // Added to the course name from here to the end of the loop body, so it marks failures of
        // the second run alone; the first has finished by then.
        SCOPED_TRACE ("with the millisecond clock wrapping during the course");
        run (course.steps, 0xFFFFFFFFu - 3000u);
    }
}

// Writes five copies more than the list can hold, with no answer between them. The count must stop
// at the capacity, and an answer must still be accepted afterwards.
TEST (AnswerLedger, ForgetsTheOldestCopyWhenFull)
{
    AnswerLedger ledger;
    ledger.arm (checkDevice);

    for (int i = 0; i < AnswerLedger::capacity + 5; ++i)
        ledger.written (checkDevice, 200, static_cast<std::uint32_t> (i));

    EXPECT_EQ (ledger.getCopiesListed(), AnswerLedger::capacity);
    // One answer settles one copy and not the whole list, so the count drops from capacity to
    // capacity - 1.
    EXPECT_EQ (ledger.answer (echoOf (checkDevice), 100), Verdict::accepted);
    EXPECT_EQ (ledger.getCopiesListed(), AnswerLedger::capacity - 1);
}
