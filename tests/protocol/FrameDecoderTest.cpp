#include "FrameDecoder.h"
#include "BootProtocol.h"
#include "HexBytes.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace
{
    void feed (FrameDecoder& decoder, const std::vector<std::uint8_t>& bytes)
    {
        decoder.feed (bytes.data(), static_cast<int> (bytes.size()));
    }

    std::vector<std::uint8_t> received (const FrameDecoder& decoder)
    {
        return { decoder.buffer, decoder.buffer + decoder.length };
    }
} // namespace

TEST (FrameDecoder, SingleReadInputs)
{
    struct Case
    {
        const char* input;
        bool complete;
        const char* buffer; // the first `length` bytes afterwards
        bool escapePending;
    };

    const Case cases[] = {
        { "01 02 42 20 04", true, "02 42 20", false },
        // Escaped SOH and DLE inside the body.
        { "01 10 01 21 10 10 04", true, "01 21 10", false },
        // Escaped EOT inside the body does not end it.
        { "01 10 04 84 40 04", true, "04 84 40", false },
        // Bad CRC: no frame, the bytes stay.
        { "01 02 42 21 04", false, "02 42 21", false },
        // Two body bytes whose CRC (0x0000) matches: too short to be a frame.
        { "01 00 00 04", false, "00 00", false },
        { "01 05 04", false, "05", false },
        { "04", false, "", false },
        // An early EOT fails its test; the next one tests everything since the SOH again.
        { "01 02 04 42 20 04", true, "02 42 20", false },
        // Junk before SOH is discarded.
        { "55 66 04 77 01 02 42 20 04", true, "02 42 20", false },
        // Junk ending in a lone DLE turns the SOH into data.
        { "55 10 01 02 42 20 04", false, "55 01 02 42 20", false },
        // Bytes after the EOT in the same read are dropped: `length` stays that of the frame.
        { "01 02 42 20 04 01 05 06", true, "02 42 20", false },
        // A DLE at the end of the read stays pending.
        { "01 02 10", false, "02", true },
    };

    for (const auto& c : cases)
    {
        FrameDecoder decoder;
        feed (decoder, hexBytes (c.input));
        EXPECT_EQ (decoder.frameComplete, c.complete) << c.input;
        EXPECT_EQ (received (decoder), hexBytes (c.buffer)) << c.input;
        EXPECT_EQ (decoder.escapePending, c.escapePending) << c.input;
    }
}

TEST (FrameDecoder, BadCrcThenGoodFrameInLaterReads)
{
    FrameDecoder decoder;
    feed (decoder, hexBytes ("01 02 42 21 04"));
    EXPECT_FALSE (decoder.frameComplete);

    feed (decoder, hexBytes ("01 02 42 20 04"));
    EXPECT_TRUE (decoder.frameComplete);
    EXPECT_EQ (received (decoder), hexBytes ("02 42 20"));
}

TEST (FrameDecoder, CompletedFrameBlocksFurtherInputUntilCleared)
{
    FrameDecoder decoder;
    feed (decoder, hexBytes ("01 02 42 20 04"));
    ASSERT_TRUE (decoder.frameComplete);

    // Not yet consumed: the next read is not looked at.
    feed (decoder, hexBytes ("01 05 A5 50 04"));
    EXPECT_EQ (received (decoder), hexBytes ("02 42 20"));

    // Consumed: `length` was not reset by the completion, so new bytes append to the old body...
    decoder.frameComplete = false;
    feed (decoder, hexBytes ("33"));
    EXPECT_FALSE (decoder.frameComplete);
    EXPECT_EQ (received (decoder), hexBytes ("02 42 20 33"));

    // ...until the next SOH starts a new frame.
    feed (decoder, hexBytes ("01 05 A5 50 04"));
    EXPECT_TRUE (decoder.frameComplete);
    EXPECT_EQ (received (decoder), hexBytes ("05 A5 50"));
}

TEST (FrameDecoder, ReadsOfAHundredBytesOrMoreAndErrorResultsAreIgnored)
{
    // A valid frame near the start of the bytes: any count that is looked at completes it. Its
    // first byte takes the escape left pending by the earlier read.
    std::vector<std::uint8_t> bytes (245, 0x55);
    const auto frame = hexBytes ("88 01 02 42 20 04");
    std::copy (frame.begin(), frame.end(), bytes.begin());

    struct Case
    {
        int count;
        bool complete;
    };

    const Case cases[] = {
        { 99, true },
        { 6, true },
        { 100, false },
        { 245, false },
        { 0, false },
        { -1, false },
        { -100, false },
        // Negative results whose low 16 bits look like a small count are still errors.
        { -65535, false },
        { -65536 + 5, false },
        { INT_MIN, false },
    };

    for (const auto& c : cases)
    {
        FrameDecoder decoder;
        feed (decoder, hexBytes ("01 77 10"));
        decoder.feed (bytes.data(), c.count);

        EXPECT_EQ (decoder.frameComplete, c.complete) << c.count;

        if (!c.complete)
        {
            // Nothing changed: the earlier partial frame and its pending escape are intact.
            EXPECT_EQ (received (decoder), hexBytes ("77")) << c.count;
            EXPECT_TRUE (decoder.escapePending) << c.count;
        }
    }
}

TEST (FrameDecoder, RestartsAfter253BodyBytes)
{
    FrameDecoder decoder;
    const std::vector<std::uint8_t> fill (50, 0x20);

    feed (decoder, hexBytes ("01"));
    for (int i = 0; i < 5; ++i)
        feed (decoder, fill);
    feed (decoder, hexBytes ("21 22 23"));
    ASSERT_EQ (decoder.length, 253);

    // The next byte starts the buffer over and is then stored as usual.
    feed (decoder, hexBytes ("24"));
    EXPECT_EQ (received (decoder), hexBytes ("24"));

    // An escaped byte at the guard behaves the same.
    decoder.reset();
    feed (decoder, hexBytes ("01"));
    for (int i = 0; i < 5; ++i)
        feed (decoder, fill);
    feed (decoder, hexBytes ("21 22 23 10"));
    feed (decoder, hexBytes ("04"));
    EXPECT_EQ (received (decoder), hexBytes ("04"));
    EXPECT_FALSE (decoder.frameComplete);

    // A frame still decodes after a long run of bytes without any SOH.
    decoder.reset();
    const std::vector<std::uint8_t> junk (90, 0x42);
    for (int i = 0; i < 7; ++i)
        feed (decoder, junk);
    feed (decoder, hexBytes ("01 02 42 20 04"));
    EXPECT_TRUE (decoder.frameComplete);
    EXPECT_EQ (received (decoder), hexBytes ("02 42 20"));
}

TEST (FrameDecoder, LongestFrameThatFitsDecodesAndOneByteMoreDoesNot)
{
    // A body with its CRC of 252 bytes is the longest that survives the restart guard.
    for (std::size_t bodyLength : { std::size_t (250), std::size_t (251) })
    {
        std::vector<std::uint8_t> body (bodyLength, 0x30);
        std::uint8_t frame[WireFormat::frameBufferSize];
        const auto frameLength = BootProtocol::encodeFrame (body.data(), body.size(), frame);
        ASSERT_GT (frameLength, 0);

        FrameDecoder decoder;
        for (std::size_t offset = 1; offset < frameLength; offset += 60)
            decoder.feed (frame + offset, static_cast<int> (std::min<std::size_t> (60, frameLength - offset)));

        EXPECT_EQ (decoder.frameComplete, bodyLength == 250) << bodyLength;
    }
}

TEST (FrameDecoder, FrameSplitAtEveryPosition)
{
    const char* inputs[] = {
        "01 02 42 20 04",
        "01 10 01 21 10 10 04",
        "55 10 10 01 10 04 84 40 04 99",
        "01 03 02 00 00 10 04 00 00 FA 02 00 00 10 04 1F C0 1B 1F E8 04",
    };

    for (auto input : inputs)
    {
        const auto bytes = hexBytes (input);

        FrameDecoder whole;
        feed (whole, bytes);
        ASSERT_TRUE (whole.frameComplete) << input;

        for (std::size_t split = 0; split <= bytes.size(); ++split)
        {
            FrameDecoder decoder;
            feed (decoder, { bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (split) });

            // A split right after a DLE leaves the escape pending for the next read.
            const bool afterDle = split > 0 && bytes[split - 1] == 0x10 && decoder.escapePending;

            if (!decoder.frameComplete)
                feed (decoder, { bytes.begin() + static_cast<std::ptrdiff_t> (split), bytes.end() });

            EXPECT_TRUE (decoder.frameComplete) << input << " split at " << split << (afterDle ? " (after DLE)" : "");
            EXPECT_EQ (received (decoder), received (whole)) << input << " split at " << split;
        }
    }
}

TEST (FrameDecoder, RandomBodiesSurviveEncodingAndRandomSplits)
{
    std::mt19937 random (20261215);

    for (int round = 0; round < 3000; ++round)
    {
        // Bodies up to 250 bytes (252 with the CRC) fit the receive buffer; bias towards control bytes.
        std::vector<std::uint8_t> body (1 + random() % 250);
        for (auto& b : body)
        {
            static constexpr std::uint8_t controls[] = { 0x01, 0x04, 0x10 };
            b = random() % 4 == 0 ? controls[random() % 3] : static_cast<std::uint8_t> (random());
        }

        std::uint8_t frame[WireFormat::frameBufferSize];
        const auto frameLength = BootProtocol::encodeFrame (body.data(), body.size(), frame);
        ASSERT_GT (frameLength, 0);

        // Junk before the frame (free of DLE and EOT, so it can neither escape the SOH nor end a
        // frame of its own) and junk after it, in the same stream.
        std::vector<std::uint8_t> stream;
        for (auto n = random() % 20; n > 0; --n)
        {
            auto b = static_cast<std::uint8_t> (random());
            stream.push_back (b == 0x10 || b == 0x04 ? 0x20 : b);
        }
        stream.insert (stream.end(), frame + 1, frame + frameLength); // without the report id
        for (auto n = random() % 20; n > 0; --n)
            stream.push_back (static_cast<std::uint8_t> (random()));

        FrameDecoder decoder;
        for (std::size_t offset = 0; offset < stream.size() && !decoder.frameComplete;)
        {
            const auto count = std::min<std::size_t> (1 + random() % 99, stream.size() - offset);
            decoder.feed (stream.data() + offset, static_cast<int> (count));
            offset += count;
        }

        ASSERT_TRUE (decoder.frameComplete) << "round " << round;

        auto expected = body;
        const auto crc = BootProtocol::frameCrc (body.data(), body.size());
        expected.push_back (static_cast<std::uint8_t> (crc & 0xff));
        expected.push_back (static_cast<std::uint8_t> (crc >> 8));
        ASSERT_EQ (received (decoder), expected) << "round " << round;
        ASSERT_FALSE (decoder.escapePending);
    }
}

TEST (FrameDecoder, ResetReturnsToANewDecoder)
{
    FrameDecoder decoder;
    feed (decoder, hexBytes ("01 02 10"));
    decoder.frameComplete = true;
    decoder.reset();

    EXPECT_EQ (decoder.length, 0);
    EXPECT_FALSE (decoder.frameComplete);
    EXPECT_FALSE (decoder.escapePending);
    EXPECT_EQ (decoder.buffer[0], 0);

    feed (decoder, hexBytes ("01 02 42 20 04"));
    EXPECT_TRUE (decoder.frameComplete);
}
