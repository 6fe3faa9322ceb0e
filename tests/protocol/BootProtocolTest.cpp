/*
 * Checks the steps that turn image text into bytes for the wire: lines are paired into a program
 * body, a CRC is computed, and body and CRC are escaped into a frame. Fixed examples pin exact
 * bytes, while seeded random input is compared with the separate implementation in
 * ReferenceFrames. Input that is empty, malformed or too long must give length 0. The tests share
 * no state, and the fixed seeds make each run repeat the same input.
 */
#include "BootProtocol.h"
#include "FirmwareImageReader.h"
#include "HexBytes.h"
#include "ReferenceFrames.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace
{
    // A refused body has length 0 and so comes back as an empty vector, which the limit sweep
    // below relies on.
    std::vector<std::uint8_t> encode (const std::vector<std::uint8_t>& body)
    {
        std::uint8_t frame[WireFormat::frameBufferSize]{};
        const auto length = BootProtocol::encodeFrame (body.data(), body.size(), frame);
        return { frame, frame + length };
    }
} // namespace

TEST (FrameCrc, KnownValues)
{
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        std::uint16_t crc;
    };

    const std::vector<std::uint8_t> check{ '1', '2', '3', '4', '5', '6', '7', '8', '9' };

    // The empty input fixes the start value at zero with nothing mixed in at the end. From there
    // the CRC is linear under XOR: 01 gives 0x1021, 04 gives 0x4084, and 05 gives 0x1021 ^ 0x4084
    // = 0x50A5.
    const Case cases[] = {
        { check, 0x31C3 },           { {}, 0x0000 },
        { hexBytes ("01"), 0x1021 }, { hexBytes ("02"), 0x2042 },
        { hexBytes ("05"), 0x50A5 }, { hexBytes ("03 02 00 00 04 00 00 FA 02 00 00 04 1F C0 1B"), 0xE81F },
    };

    for (const auto& c : cases)
        EXPECT_EQ (BootProtocol::frameCrc (c.bytes.data(), c.bytes.size()), c.crc)
            << ::testing::PrintToString (c.bytes);
}

TEST (FrameCrc, MatchesBitwiseCrcOnRandomInput)
{
    std::mt19937 random (12345);

    for (int round = 0; round < 2000; ++round)
    {
        // Lengths run from 0 to 63, so empty input comes up too.
        std::vector<std::uint8_t> bytes (random() % 64);

        for (auto& b : bytes)
            b = static_cast<std::uint8_t> (random());

        ASSERT_EQ (BootProtocol::frameCrc (bytes.data(), bytes.size()), ReferenceFrames::crc (bytes))
            << ::testing::PrintToString (bytes);
    }
}

TEST (EncodeFrame, CommandExamples)
{
    struct Case
    {
        const char* body;
        const char* frame;
    };

    // The CRC goes out low byte first: body 02 has CRC 0x2042 and ends in 42 20 before the closing
    // 04. Values 01, 04 and 10 inside the body or CRC get a 10 in front, while the framing 01 and
    // 04 stay bare.
    const Case cases[] = {
        // The code equals SOH and the CRC's high byte equals DLE: both escaped, the low byte not.
        { "01", "00 01 10 01 21 10 10 04" },
        { "02", "00 01 02 42 20 04" },
        { "05", "00 01 05 A5 50 04" },
        // First program frame of an image starting with :020000040000fa and :020000041fc01b.
        { "03 02 00 00 04 00 00 FA 02 00 00 04 1F C0 1B",
          "00 01 03 02 00 00 10 04 00 00 FA 02 00 00 10 04 1F C0 1B 1F E8 04" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (encode (hexBytes (c.body)), hexBytes (c.frame)) << c.body;
}

TEST (EncodeFrame, EmptyBodyBuildsNoFrame)
{
    std::uint8_t frame[WireFormat::frameBufferSize];
    // The fill pattern makes a stray write visible, even one of zero.
    std::memset (frame, 0xAA, sizeof (frame));
    const std::uint8_t body[1] = { 0x01 };

    EXPECT_EQ (BootProtocol::encodeFrame (body, 0, frame), 0);
    EXPECT_EQ (BootProtocol::encodeFrame (nullptr, 0, frame), 0);
    EXPECT_TRUE (std::all_of (std::begin (frame), std::end (frame), [] (auto b) { return b == 0xAA; }));
}

TEST (EncodeFrame, BodyTooLongForTheFrameBufferBuildsNoFrameAndWritesNothing)
{
    // 523 bytes of control values escape to 1049 frame bytes: far past the buffer.
    const std::vector<std::uint8_t> body (523, 0x10);

    // Both members are byte arrays, so guard follows frame without padding and catches a write
    // that runs past the end.
    struct
    {
        std::uint8_t frame[WireFormat::frameBufferSize];
        std::uint8_t guard[64];
    } target;

    std::memset (&target, 0xAA, sizeof (target));

    EXPECT_EQ (BootProtocol::encodeFrame (body.data(), body.size(), target.frame), 0);
    EXPECT_TRUE (std::all_of (std::begin (target.frame), std::end (target.frame), [] (auto b) { return b == 0xAA; }));
    EXPECT_TRUE (std::all_of (std::begin (target.guard), std::end (target.guard), [] (auto b) { return b == 0xAA; }));
}

TEST (EncodeFrame, MatchesReferenceUpToTheBufferLimit)
{
    // Every length near the 1000-byte limit, with a varying share of bytes that need escaping, so
    // that both exactly-full frames and frames one byte too long come up.
    std::mt19937 random (777);
    int fullFrames = 0, rejected = 0;

    // Lengths go 1, 38, 75 and so on to 926, then rise one at a time to 1000.
    for (std::size_t length = 1; length <= 1000; length += length < 900 ? 37 : 1)
    {
        // Out of 64 bytes, 0 to 7 on average are control values. At share 0 the frame is five
        // bytes longer than the body unless the CRC needs escaping, so 995 bytes fill the buffer
        // and 996 are one too many.
        for (unsigned escapeShare = 0; escapeShare < 8; ++escapeShare)
        {
            std::vector<std::uint8_t> body (length);

            for (auto& b : body)
            {
                static constexpr std::uint8_t controls[] = { 0x01, 0x04, 0x10 };
                // The other bytes start at 0x20, so they never hit a control value by chance and
                // the share stays as chosen.
                b = random() % 64 < escapeShare ? controls[random() % 3]
                                                : static_cast<std::uint8_t> (0x20 + random() % 0xe0);
            }

            const auto expected = ReferenceFrames::outputReport (body);
            const auto actual = encode (body);

            if (expected.size() <= WireFormat::frameBufferSize)
            {
                ASSERT_EQ (actual, expected);
                fullFrames += expected.size() == WireFormat::frameBufferSize ? 1 : 0;
            }
            else
            {
                ASSERT_TRUE (actual.empty()) << "reference size " << expected.size();
                // Only frames exactly one byte over are counted, since these would expose an
                // off-by-one in the size check.
                rejected += expected.size() == WireFormat::frameBufferSize + 1 ? 1 : 0;
            }
        }
    }

    // The sweep must really have hit both sides of the limit exactly.
    EXPECT_GT (fullFrames, 0);
    EXPECT_GT (rejected, 0);
}

TEST (ProgramBody, TwoRecordsPerBodyAndNoneFromABadLine)
{
    // Each body: the bytes expected, or "-" for a body that cannot be built (length 0).
    struct Case
    {
        const char* name;
        std::string image;
        // One entry per buildProgramBody call, in order, all on the same reader.
        std::vector<const char*> bodies;
    };

    // The command scratch leaves 997 bytes for records: one byte for the code, two for the CRC.
    const auto longestRecord = ":" + std::string (2 * 997, '0');
    const auto tooLongRecord = ":" + std::string (2 * 998, '0');

    // A missing second record is fine only when the image has ended. In ":01\r\n\r\n" a blank line
    // is still left after 01, so it is read, gives no record and spoils the whole body.
    const Case cases[] = {
        { "first frame of the image",
          ":020000040000fa\r\n:020000041fc01b\r\n",
          { "03 02 00 00 04 00 00 FA 02 00 00 04 1F C0 1B" } },
        { "odd record count: the last body carries one record",
          ":0102\r\n:03\r\n:00000001ff\r\n",
          { "03 01 02 03", "03 00 00 00 01 FF" } },
        { "first line no record", "0200\r\n:01\r\n", { "-" } },
        { "second line no record while the image goes on", ":01\r\nxx\r\n:02\r\n", { "-" } },
        { "blank line after the last record", ":01\r\n\r\n", { "-" } },
        { "second record too long for the room left", ":01\r\n" + longestRecord, { "-" } },
        { "first record too long", tooLongRecord, { "-" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FirmwareImageReader reader (c.image.data(), c.image.size());
        reader.load();
        // Loading leaves the stream at its end, so without the rewind there would be nothing to
        // read.
        ASSERT_TRUE (reader.rewind());

        for (const auto* expected : c.bodies)
        {
            std::uint8_t body[WireFormat::commandScratchSize]{};
            const auto length = BootProtocol::buildProgramBody (reader, body);

            if (std::string (expected) == "-")
                EXPECT_EQ (length, 0u);
            else
                EXPECT_EQ (std::vector<std::uint8_t> (body, body + length), hexBytes (expected));
        }

        // Cases that build all their bodies must use up the image; after a failed body the
        // position is left unchecked. The std::string makes this compare text, not pointers.
        EXPECT_TRUE (reader.isExhausted() || c.bodies.back() == std::string ("-"));
    }

    // The longest record that fits fills the room exactly.
    FirmwareImageReader reader (longestRecord.data(), longestRecord.size());
    reader.load();
    ASSERT_TRUE (reader.rewind());
    std::uint8_t body[WireFormat::commandScratchSize]{};
    // One code byte plus 997 record bytes, leaving the last two bytes of the scratch for the CRC.
    EXPECT_EQ (BootProtocol::buildProgramBody (reader, body), 998u);
}
