// The bootloader conversation on its own: which frame goes out when, and what each answer means, for
// a small image of five records (program frames P0 with records 0 and 1, P2 with 2 and 3, P4 with the
// end-of-file record alone). Each case is a script of what the meter does and the transcript that
// must come of it: the frames written (C checkDevice, E erase, Pn program, F finish; "!" for a write
// that failed), the events told, and the progress in percent of the image's lines.

#include "BootExchange.h"
#include "BootProtocol.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
    using BootCommand = WireFormat::BootCommand;

    // Intel HEX, where the last byte of a record brings the sum of its bytes to 0 modulo 256: in
    // the first one 02 + 04 + fa is 100 in hex. The transcripts depend on the number of lines:
    // five, taken two to a program frame, give 40%, 80% and 100%. Adding or removing a line
    // changes these percentages and the Pn names expected by the cases that use this image.
    const std::string image = ":020000040000fa\r\n"
                              ":10000000000102030405060708090a0b0c0d0e0f78\r\n"
                              ":10001000101112131415161718191a1b1c1d1e1f68\r\n"
                              ":020000041d00dd\r\n"
                              ":00000001ff\r\n";

    using Bytes = std::vector<std::uint8_t>;

    // Produces the complete frame for a body, in the form frameDue hands frames out, so that play
    // can compare them byte by byte. The result is cut to the length the encoder returns, because
    // the unused rest of the buffer would keep equal frames from matching.
    Bytes encoded (const std::uint8_t* body, std::size_t length)
    {
        std::uint8_t frame[WireFormat::frameBufferSize]{};
        const auto frameLength = BootProtocol::encodeFrame (body, length, frame);
        return Bytes (frame, frame + frameLength);
    }

    /** Every frame the exchange may write for the image, by the name the transcripts give it. */
    std::map<Bytes, std::string> frameNames (const std::string& imageText)
    {
        std::map<Bytes, std::string> names;

        for (const auto& [command, name] : std::vector<std::pair<BootCommand, std::string>>{
                 { BootCommand::checkDevice, "C" }, { BootCommand::erase, "E" }, { BootCommand::finish, "F" } })
        {
            // These three commands are sent as a body of one byte, the command code, with no
            // payload behind it.
            const auto code = WireFormat::toByte (command);
            names[encoded (&code, 1)] = name;
        }

        // A reader of its own over the text, so that building the names does not touch the
        // exchange's progress through the image.
        FirmwareImageReader reader (imageText.data(), imageText.size());
        reader.load();
        reader.rewind();

        while (!reader.isExhausted())
        {
            // Taken before the body is built, because building it advances the reader. For the
            // five-record image the counts are 0, 2 and 4, hence P0, P2 and P4.
            const auto first = reader.getRecordsRead();
            std::uint8_t body[WireFormat::commandScratchSize]{};
            const auto length = BootProtocol::buildProgramBody (reader, body);

            // Ends the naming where no body can be built, as at a line that is no record. Without
            // it, a reader that does not get past such a line would keep the loop going for ever.
            if (length == 0)
                break;

            names[encoded (body, length)] = "P" + std::to_string (first);
        }

        return names;
    }

    /** One thing that happens: time passes to atMs and whatever is due goes out (its write failing
        or not), or the meter answers. */
    struct Op
    {
        enum Kind
        {
            at,     ///< frameDue at atMs; a frame due is written and reaches the meter
            failAt, ///< frameDue at atMs; a frame due is written, but the write fails
            answer  ///< an answer with this body
        };

        Kind kind;
        // Stays without meaning for an answer: the exchange is told of answers without a time, and
        // a frame that follows from one goes out with the next at or failAt of the script.
        std::uint32_t atMs = 0;
        Bytes body{};
    };

    Op at (std::uint32_t ms)
    {
        return { Op::at, ms };
    }
    // A failed write still starts the repeat interval: after failAt (2) the script has P0 go out
    // again at 5003, just as after a good write. The failed copy owes no answer, though, so the
    // answer to the second P0 leads straight to P2.
    Op failAt (std::uint32_t ms)
    {
        return { Op::failAt, ms };
    }
    Op answer (std::uint8_t echo)
    {
        return { Op::answer, 0, { echo } };
    }
    // For bodies that are not a single echo byte, here those of code 4. The two bytes after the
    // code are told as signed numbers, so 04 01 FF 00 00 becomes verify(1,-1), while a body of 04
    // alone is expected to give no event.
    Op answerWith (Bytes body)
    {
        return { Op::answer, 0, std::move (body) };
    }

    const char* nameOf (UpdateEvent event)
    {
        // There is no default branch, so a compiler that checks switches over enums can point out
        // an event added later without a name here.
        switch (event)
        {
            case UpdateEvent::checking:
                return "checking";
            case UpdateEvent::erasing:
                return "erasing";
            case UpdateEvent::programming:
                return "programming";
            case UpdateEvent::noResponse:
                return "noResponse";
            case UpdateEvent::answersOverdue:
                return "overdue";
            case UpdateEvent::imageNotLoaded:
                return "notLoaded";
            case UpdateEvent::imageInvalid:
                return "invalid";
            case UpdateEvent::verifyResult:
                return "verify";
            // These belong to the sequence around the exchange. Should the exchange report one of
            // them, this text lands in the transcript and the comparison fails.
            case UpdateEvent::searchingMainFirmware:
            case UpdateEvent::mainFirmwareConnected:
            case UpdateEvent::restarting:
            case UpdateEvent::searchingBootLoader:
            case UpdateEvent::bootLoaderConnected:
            case UpdateEvent::upToDate:
                return "(not the exchange's)";
        }

        return "?";
    }

    // Gathers events, progress and, through play's calls of add, the written frames in one string.
    // The comparison therefore checks their order relative to each other, and also that nothing
    // extra was told.
    class Transcript final : public BootExchange::Listener
    {
    public:
        void exchangeReported (const UpdateReport& report) override
        {
            add (nameOf (report.event));

            if (report.event == UpdateEvent::verifyResult)
                text += "(" + std::to_string (report.verifyFirst) + "," + std::to_string (report.verifySecond) + ")";
        }

        // The cast cuts off fractions of a percent. Two of five lines give 0.4 and so 40%; in the
        // case with a four-line image the same two lines give 50%.
        void progressed (double fraction) override { add (std::to_string (static_cast<int> (fraction * 100.0)) + "%"); }

        void add (const std::string& token) { text += (text.empty() ? "" : " ") + token; }

        std::string text;
    };

    struct Case
    {
        const char* name;
        std::vector<Op> script;
        std::string transcript;
        // Checked besides the transcript because similar endings can leave different states: the
        // meter that is gone leaves the exchange in confirming, the finish that cannot be written
        // leaves it in stopped, and both tell noResponse.
        BootExchange::Step finalStep;
        // Cases that need another image give it as the last member. Both the frame names and the
        // exchange are built from this text, so the two stay in agreement.
        std::string imageText = image;
    };

    /** The normal course up to the first program frame, from t = 0. */
    std::vector<Op> upToFirstProgramFrame()
    {
        // C goes out at 0, E at 1 and P0 at 2, and later times in the scripts build on that. The
        // interval of P0 is 5000 ms and must be exceeded, so nothing is due at 5002 and the repeat
        // goes out at 5003.
        return { at (0), answer (1), at (1), answer (2), at (2) };
    }

    // Takes the first list by value, so appending to it leaves start unchanged for the next case.
    std::vector<Op> operator+ (std::vector<Op> first, const std::vector<Op>& second)
    {
        first.insert (first.end(), second.begin(), second.end());
        return first;
    }

    constexpr auto normalStart = "checking C erasing E programming P0";

    // Builds the scripts for a clock that starts at clockMs. The transcripts contain no times, so
    // the same text must come out whatever the start.
    std::vector<Case> cases (std::uint32_t clockMs)
    {
        // The sum may wrap. With a start of 4294964295, t (2) is 4294964297 and t (5003) is 2002;
        // their unsigned difference is still 5001, just over the interval.
        const auto t = [clockMs] (std::uint32_t ms) { return clockMs + ms; };
        const auto start = [&]
        {
            std::vector<Op> ops;
            for (auto op : upToFirstProgramFrame())
            {
                op.atMs = t (op.atMs);
                ops.push_back (op);
            }
            return ops;
        }();

        // The marker is a checkDevice written between program frames once a frame has gone out
        // twice. In the second case P0 goes out at 2 and 5003, and its first answer brings 40%. At
        // 5004 C is written in place of P2; the next answer 3 belongs to the repeat and moves
        // nothing. Answer 1 shows that the meter has worked through what came before the marker,
        // so P2 goes out at 5006. Without this, the repeat's answer would pass for P2's, as both
        // carry the same byte.
        return {
            { "every frame answered once",
              start +
                  std::vector<Op>{
                      answer (3), at (t (3)), answer (3), at (t (4)), answer (3), at (t (5)), at (t (9000)) },
              "checking C erasing E programming P0 40% P2 80% P4 100% F",
              BootExchange::Step::finished },

            { "a program answer after the repeat: the marker before the next frame, the repeat's answer absorbed",
              start + std::vector<Op>{ at (t (5002)), // not yet: the interval itself has only just passed
                                       at (t (5003)),
                                       answer (3),
                                       at (t (5004)),
                                       answer (3),
                                       at (t (5005)),
                                       answer (1),
                                       at (t (5006)),
                                       answer (3),
                                       at (t (5007)) },
              "checking C erasing E programming P0 P0 40% C P2 80% P4",
              BootExchange::Step::programming },

            { "the repeat takes the meter longer than the first copy: its answer after the marker's repeat",
              start + std::vector<Op>{ at (t (5003)),
                                       answer (3),
                                       at (t (5004)),
                                       at (t (10005)), // the marker again: the meter is still busy with the repeat
                                       answer (3),     // the repeat's answer: absorbed
                                       at (t (10006)),
                                       answer (1), // the marker's first answer
                                       at (t (10007)),
                                       answer (1), // its repeat's: absorbed while P2 waits
                                       at (t (10008)),
                                       answer (3),
                                       at (t (10009)) },
              "checking C erasing E programming P0 P0 40% C C P2 80% P4",
              BootExchange::Step::programming },

            { "a report lost on the bus: written again, then the marker",
              start + std::vector<Op>{ at (t (5003)), answer (3), at (t (5004)), answer (1), at (t (5005)) },
              "checking C erasing E programming P0 P0 40% C P2",
              BootExchange::Step::programming },

            { "a write that failed never reached the meter: no marker",
              std::vector<Op>{ at (t (0)),
                               answer (1),
                               at (t (1)),
                               answer (2),
                               failAt (t (2)),
                               at (t (5003)),
                               answer (3),
                               at (t (5004)) },
              "checking C erasing E programming P0! P0 40% P2",
              BootExchange::Step::programming },

            { "an erase that outlasts its interval: both answers before the marker's",
              std::vector<Op>{ at (t (0)),
                               answer (1),
                               at (t (1)),
                               at (t (5002)),
                               answer (2),
                               at (t (5003)),
                               answer (2),
                               at (t (5004)),
                               answer (1),
                               at (t (5005)) },
              "checking C erasing E E programming C P0",
              BootExchange::Step::programming },

            { "two checkDevice answers at the start erase twice, and the marker follows",
              std::vector<Op>{ at (t (0)),
                               answer (1),
                               at (t (1)),
                               answer (1),
                               at (t (2)),
                               answer (2),
                               at (t (3)),
                               answer (2),
                               at (t (4)),
                               answer (1),
                               at (t (5)) },
              "checking C erasing E erasing E programming C P0",
              BootExchange::Step::programming },

            { "answers to nothing written are dropped: before checkDevice, and while it waits",
              std::vector<Op>{ answer (1),
                               answer (2),
                               answer (3),
                               at (t (0)),
                               answer (2),
                               answer (3),
                               answer (5),
                               answer (0),
                               answerWith ({ 0x04, 0x00, 0x00, 0x00, 0x00 }),
                               answerWith ({ 0x04, 0x01, 0xFF, 0x00, 0x00 }),
                               answerWith ({ 0x04 }),
                               at (t (201)) },
              "checking C verify(0,0) verify(1,-1) C",
              BootExchange::Step::checking },

            { "a silent bootloader: thirty checkDevice, then no response, then overdue; a late answer goes on",
              [&]
              {
                  // The step of 201 ms is the shortest that exceeds the 200 ms interval, so each
                  // tick here sends one copy, the first at 0 and the thirtieth at 5829. The last
                  // copy gets its full interval too: at 6029 the answer is not yet overdue, at
                  // 6030 it is.
                  std::vector<Op> ops;
                  for (std::uint32_t i = 0; i < 30; ++i)
                      ops.push_back (at (t (i * 201)));
                  ops.push_back (at (t (29 * 201 + 1)));   // attempts used up
                  ops.push_back (at (t (29 * 201 + 200))); // not yet overdue
                  ops.push_back (at (t (29 * 201 + 201)));
                  ops.push_back (at (t (60000))); // nothing more, however long
                  // Giving up on sending is not the end of listening: this answer is still
                  // accepted, and the erase goes out at the next tick.
                  ops.push_back (answer (1));
                  ops.push_back (at (t (60001)));
                  return ops;
              }(),
              "checking" +
                  []
                  {
                      std::string copies;
                      // Has to equal the number of ticks in the script above, one C for each copy
                      // sent.
                      for (int i = 0; i < 30; ++i)
                          copies += " C";
                      return copies;
                  }() +
                  " noResponse overdue erasing E",
              BootExchange::Step::erasing },

            { "a meter gone while an answer is owed: the marker's attempts, then no response, and nothing more",
              start + std::vector<Op>{ at (t (5003)),
                                       answer (3),
                                       failAt (t (5004)),
                                       failAt (t (10005)),
                                       failAt (t (15006)),
                                       at (t (15007)),
                                       at (t (20006)),
                                       at (t (20007)),
                                       at (t (90000)) },
              "checking C erasing E programming P0 P0 40% C! C! C! noResponse overdue",
              BootExchange::Step::confirming },

            { "the last frame went out twice: finish follows its first answer, with no marker before it",
              start + std::vector<Op>{ answer (3),
                                       at (t (3)),
                                       answer (3),
                                       at (t (4)),
                                       at (t (5005)),
                                       answer (3),
                                       at (t (5006)),
                                       answer (3),
                                       at (t (5007)) },
              "checking C erasing E programming P0 40% P2 80% P4 P4 100% F",
              BootExchange::Step::finished },

            { "nothing is taken once finish is armed, and finish goes out once",
              start + std::vector<Op>{ answer (3),
                                       at (t (3)),
                                       answer (3),
                                       at (t (4)),
                                       answer (3),
                                       answer (1),
                                       answer (2),
                                       answer (3),
                                       at (t (5)),
                                       answer (1),
                                       at (t (6)),
                                       at (t (20000)) },
              "checking C erasing E programming P0 40% P2 80% P4 100% F",
              BootExchange::Step::finished },

            { "finish that cannot be written: no response, and nothing more",
              start +
                  std::vector<Op>{
                      answer (3), at (t (3)), answer (3), at (t (4)), answer (3), failAt (t (5)), at (t (20000)) },
              "checking C erasing E programming P0 40% P2 80% P4 100% F! noResponse",
              BootExchange::Step::stopped },

            { "a line that is no record: nothing more is sent, and never finish",
              start + std::vector<Op>{ answer (3), at (t (3)), at (t (20000)) },
              "checking C erasing E programming P0 50% invalid",
              BootExchange::Step::stopped,
              ":020000040000fa\r\n:10000000000102030405060708090a0b0c0d0e0f78\r\nnot a record\r\n:00000001ff\r\n" },

            { "an image without a single record",
              std::vector<Op>{ at (t (0)), answer (1), at (t (1)), answer (2), at (t (2)) },
              "checking C erasing E programming invalid",
              BootExchange::Step::stopped,
              "" },
        };
    }

    // Drives one exchange through a script in the role of both the clock and the meter. The
    // exchange gets a pointer into the text of the case, which outlives it here.
    void play (const Case& testCase)
    {
        const auto names = frameNames (testCase.imageText);
        Transcript transcript;
        BootExchange exchange (testCase.imageText.data(), testCase.imageText.size(), transcript);
        exchange.begin();

        for (const auto& op : testCase.script)
        {
            if (op.kind == Op::answer)
            {
                exchange.answered (op.body.data(), static_cast<std::uint16_t> (op.body.size()));
                continue;
            }

            const auto frame = exchange.frameDue (op.atMs);

            // A tick with nothing due leaves no token. This is how the scripts test silence: a
            // frame sent too early, say at 5002, would appear as an extra token or in the wrong
            // place.
            if (!frame)
                continue;

            const Bytes bytes (frame.bytes, frame.bytes + frame.length);
            const auto name = names.find (bytes);
            // Added before written is called, so whatever the exchange tells in that call stands
            // behind its frame. Bytes that match none of the expected frames appear as "?", which
            // makes the comparison fail.
            transcript.add ((name != names.end() ? name->second : "?") + (op.kind == Op::failAt ? "!" : ""));
            // The exchange learns here whether the copy reached the meter, which decides if an
            // answer is owed for it.
            exchange.written (op.kind == Op::at, op.atMs);
        }

        EXPECT_EQ (transcript.text, testCase.transcript);
        EXPECT_EQ (exchange.getStep(), testCase.finalStep);
    }
} // namespace

TEST (BootExchange, Conversations)
{
    for (const auto& testCase : cases (0))
    {
        SCOPED_TRACE (testCase.name);
        play (testCase);
    }
}

// The same conversations on a clock that wraps during them: every interval is measured on the wrapped
// difference, so nothing goes out early or late.
TEST (BootExchange, ConversationsAcrossAClockWrap)
{
    // With this start the clock passes from its highest value to 0 between 3000 and 3001 ms of
    // script time. A frame written at 2 and repeated at 5003 therefore has its interval lying
    // across the wrap.
    for (const auto& testCase : cases (0xFFFFFFFFu - 3000u))
    {
        SCOPED_TRACE (testCase.name);
        play (testCase);
    }
}

// A frame is never written before its interval has passed since the one before, and the answers
// waited for at each step never come from a frame of the same command written before.
TEST (BootExchange, RepeatsComeOnlyAfterTheirInterval)
{
    // Starts at 1000 and not at 0, so that the interval has to be counted from the write and not
    // from the start of the clock.
    Transcript transcript;
    BootExchange exchange (image.data(), image.size(), transcript);
    exchange.begin();

    ASSERT_TRUE (exchange.frameDue (1000));
    exchange.written (true, 1000);

    // Asking does not use anything up: this refusal leaves the repeat to be handed out one
    // millisecond later.
    EXPECT_FALSE (exchange.frameDue (1000 + BootExchange::checkDeviceIntervalMs)) << "not at the interval itself";
    EXPECT_TRUE (exchange.frameDue (1001 + BootExchange::checkDeviceIntervalMs));
    // The second frame was handed out but not reported as written, so the count stays at 1:
    // written counts a copy, frameDue does not.
    EXPECT_EQ (exchange.getCopiesWritten(), 1);
}
