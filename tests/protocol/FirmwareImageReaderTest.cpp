#include "FirmwareImageReader.h"
#include "BinaryData.h"
#include "HexBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using namespace std::string_literals;

namespace
{
    constexpr std::size_t recordCapacity = 260; // 5 + 255 data bytes: the longest record there is

    struct Record
    {
        std::uint16_t size = 0;
        std::vector<std::uint8_t> bytes;
        std::uint32_t recordsRead = 0;
    };

    Record read (FirmwareImageReader& reader, std::size_t capacity = recordCapacity)
    {
        std::uint8_t out[recordCapacity]{};
        Record r;
        r.size = reader.readRecord (out, capacity);
        r.bytes.assign (out, out + r.size);
        r.recordsRead = reader.getRecordsRead();
        return r;
    }
} // namespace

TEST (FirmwareImageReader, SmallImages)
{
    struct Case
    {
        std::string image;
        std::uint32_t lines;
        // One entry per line: the record's bytes, or "-" for a line that gives no record.
        std::vector<const char*> records;
    };

    const Case cases[] = {
        { ":00000001ff", 1, { "00 00 00 01 FF" } },
        { ":020000040000fa\r\n:020000041fc01b\r\n", 2, { "02 00 00 04 00 00 FA", "02 00 00 04 1F C0 1B" } },
        { ":020000041FC01B\r\n:aBcD\r\n", 2, { "02 00 00 04 1F C0 1B", "AB CD" } },
        // Line endings: LF, lone CR, CR LF, zero byte, none at the end.
        { ":0102\n:03\n", 2, { "01 02", "03" } },
        { ":0102\r:03\r", 2, { "01 02", "03" } },
        { ":01\r\n:02\n:03\r:04\0:05"s, 5, { "01", "02", "03", "04", "05" } },
        { "\r\r\n:01", 3, { "-", "-", "01" } },
        // Blank lines are lines, but not records.
        { ":01\r\n\r\n\n:02\r\n", 4, { "01", "-", "-", "02" } },
        { "\r\n", 1, { "-" } },
        { "", 0, {} },
        // No colon: no record, and the next line is still read.
        { "0200\r\n:01\r\n", 2, { "-", "01" } },
        { " :01\r\n", 1, { "-" } },
        // A colon alone is a record of no bytes.
        { ":\r\n", 1, { "" } },
        // A lone trailing character is ignored, whatever it is.
        { ":0A1", 1, { "0A" } },
        { ":01 ", 1, { "01" } },
        { ":01\xc3\xa9", 1, { "01" } },
        // A pair that is not two hexadecimal digits spoils the whole line.
        { ":0G\r\n:01\r\n", 2, { "-", "01" } },
        { ":01zz", 1, { "-" } },
        { ":01  ", 1, { "-" } },
        { ": 01", 1, { "-" } },
        { ":0x01", 1, { "-" } },
        { ":01\xc3\xa9"
          "0",
          1,
          { "-" } },
        // Malformed UTF-8 bytes never pass for the colon or for digits (0xBA would read as ':',
        // 0xB0 0xB1 as "01").
        { ":\xb0\xb1", 1, { "-" } },
        { "\xba"
          "01",
          1,
          { "-" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.image));
        FirmwareImageReader reader (c.image.data(), c.image.size());
        reader.load();
        EXPECT_EQ (reader.getLineCount(), c.lines);
        ASSERT_TRUE (reader.rewind());

        std::uint32_t expectedRecords = 0;

        for (auto expected : c.records)
        {
            ASSERT_FALSE (reader.isExhausted());
            const auto r = read (reader);

            if (std::string (expected) == "-")
            {
                EXPECT_EQ (r.size, 0);
            }
            else
            {
                ++expectedRecords;
                EXPECT_EQ (r.bytes, hexBytes (expected));
            }

            EXPECT_EQ (r.recordsRead, expectedRecords);
        }

        EXPECT_TRUE (reader.isExhausted());
        EXPECT_EQ (read (reader).size, 0);
        EXPECT_EQ (reader.getRecordsRead(), expectedRecords);
    }
}

TEST (FirmwareImageReader, SplitsLinesExactlyAsTheFrameworkLineReader)
{
    // Random images built from terminators, digits, colons and stray UTF-8 bytes: the lines the
    // reader hands out, and the count load makes, must match juce::InputStream::readNextLine.
    // Terminators come in varying density, so that lines from empty to long enough for word-wide
    // scanning come up, with terminators and stray bytes at every offset.
    const char terminators[] = { '\r', '\n', '\0' };
    const char others[] = { ':', '0', 'a', 'F', 'g', ' ', '\x0e', '\x0c', '\x0b', '\x7f', '\xc3', '\xa9', '\xb0' };
    std::mt19937 random (4242);

    for (int round = 0; round < 3000; ++round)
    {
        const auto terminatorShare = 1 + random() % 40;
        std::string image (random() % 120, ' ');

        for (auto& c : image)
            c = random() % 100 < terminatorShare ? terminators[random() % sizeof (terminators)]
                                                 : others[random() % sizeof (others)];

        std::vector<juce::String> expected;
        juce::MemoryInputStream lines (image.data(), image.size(), false);
        while (!lines.isExhausted())
            expected.push_back (lines.readNextLine());

        FirmwareImageReader reader (image.data(), image.size());
        reader.load();
        ASSERT_EQ (reader.getLineCount(), expected.size()) << ::testing::PrintToString (image);
        reader.rewind();

        std::uint8_t out[recordCapacity];
        for (const auto& line : expected)
        {
            reader.readRecord (out, sizeof (out));
            ASSERT_EQ (reader.getCurrentLine(), line) << ::testing::PrintToString (image);
        }

        ASSERT_TRUE (reader.isExhausted()) << ::testing::PrintToString (image);
    }
}

TEST (FirmwareImageReader, CurrentLineIsTheLastLineReadWithoutItsTerminator)
{
    const std::string image = ":0102\r\nnot a record\n";
    FirmwareImageReader reader (image.data(), image.size());
    reader.load();
    reader.rewind();

    read (reader);
    EXPECT_EQ (reader.getCurrentLine(), ":0102");
    read (reader);
    EXPECT_EQ (reader.getCurrentLine(), "not a record");
}

TEST (FirmwareImageReader, RecordLongerThanTheRoomInOutGivesNoRecordAndWritesNothing)
{
    const std::string image = ":0102030405\r\n:0102030405\r\n:06\r\n";
    FirmwareImageReader reader (image.data(), image.size());
    reader.load();
    reader.rewind();

    struct
    {
        std::uint8_t out[4];
        std::uint8_t guard[16];
    } target;
    std::memset (&target, 0xAA, sizeof (target));

    // Five pairs, room for four: the line is consumed, nothing is written, nothing counted.
    EXPECT_EQ (reader.readRecord (target.out, sizeof (target.out)), 0);
    EXPECT_FALSE (reader.isExhausted());
    EXPECT_EQ (reader.getRecordsRead(), 0u);
    EXPECT_TRUE (std::all_of (reinterpret_cast<std::uint8_t*> (&target),
                              reinterpret_cast<std::uint8_t*> (&target) + sizeof (target),
                              [] (auto b) { return b == 0xAA; }));

    // Exactly enough room is enough.
    std::uint8_t exact[5];
    EXPECT_EQ (reader.readRecord (exact, sizeof (exact)), 5);
    EXPECT_EQ (exact[4], 0x05);

    // No room at all still reads a record that has no pairs... and refuses one that has.
    std::uint8_t none[1] = { 0xAA };
    EXPECT_EQ (reader.readRecord (none, 0), 0);
    EXPECT_EQ (none[0], 0xAA);
    EXPECT_EQ (reader.getRecordsRead(), 1u);
}

TEST (FirmwareImageReader, LifecycleOfTheStream)
{
    const std::string image = ":01\r\n:02\r\n:00000001ff\r\n";
    FirmwareImageReader reader (image.data(), image.size());

    // Before the first load there is no stream: exhausted, nothing to read, nothing to rewind.
    EXPECT_TRUE (reader.isExhausted());
    EXPECT_FALSE (reader.rewind());
    EXPECT_EQ (read (reader).size, 0);
    EXPECT_EQ (reader.getLineCount(), 0u);

    // load counts the lines and leaves the stream at its end.
    reader.load();
    EXPECT_EQ (reader.getLineCount(), 3u);
    EXPECT_TRUE (reader.isExhausted());

    ASSERT_TRUE (reader.rewind());
    EXPECT_EQ (read (reader).bytes, hexBytes ("01"));
    EXPECT_EQ (read (reader).bytes, hexBytes ("02"));
    EXPECT_EQ (reader.getRecordsRead(), 2u);

    // A further load replaces the stream and recounts, but keeps recordsRead until a rewind.
    reader.load();
    EXPECT_EQ (reader.getLineCount(), 3u);
    EXPECT_EQ (reader.getRecordsRead(), 2u);
    EXPECT_TRUE (reader.isExhausted());

    ASSERT_TRUE (reader.rewind());
    EXPECT_EQ (reader.getRecordsRead(), 0u);
    EXPECT_EQ (read (reader).bytes, hexBytes ("01"));
}

TEST (FirmwareImageReader, ReadsTheImageInPlace)
{
    // The reader holds no copy: a change to the image after load shows in the records it reads.
    std::string image = ":0102\r\n:0304\r\n";
    FirmwareImageReader reader (image.data(), image.size());
    reader.load();
    reader.rewind();

    image[1] = 'f';
    EXPECT_EQ (read (reader).bytes, hexBytes ("F1 02"));
}

TEST (FirmwareImageReader, EmbeddedImage)
{
    const auto* data = reinterpret_cast<const char*> (BinaryData::zn_needlecast_firmware_054_hex);
    const std::string text (data, static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));

    // The image is CR LF text, every line a record: split it here independently of the reader.
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t start = 0; start < text.size();)
    {
        const auto end = text.find ("\r\n", start);
        ASSERT_NE (end, std::string::npos) << "every line, the last one too, ends with CR LF";
        ASSERT_EQ (text[start], ':');
        expected.push_back (hexBytes (text.substr (start + 1, end - start - 1)));
        start = end + 2;
    }
    ASSERT_GE (expected.size(), 2u);

    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    reader.load();
    EXPECT_EQ (reader.getLineCount(), expected.size());
    EXPECT_TRUE (reader.isExhausted());

    for (int pass = 0; pass < 2; ++pass)
    {
        ASSERT_TRUE (reader.rewind());
        EXPECT_EQ (read (reader).bytes, hexBytes ("02 00 00 04 00 00 FA"));

        for (std::size_t i = 1; i < expected.size(); ++i)
        {
            ASSERT_FALSE (reader.isExhausted()) << "line " << i + 1;
            const auto r = read (reader);
            ASSERT_EQ (r.bytes, expected[i]) << "line " << i + 1;
            ASSERT_EQ (r.recordsRead, i + 1);
        }

        EXPECT_EQ (expected.back(), hexBytes ("00 00 00 01 FF"));
        EXPECT_TRUE (reader.isExhausted());
        EXPECT_EQ (read (reader).size, 0);
        EXPECT_EQ (reader.getRecordsRead(), expected.size());
    }
}
