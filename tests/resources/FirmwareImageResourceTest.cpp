// The embedded firmware image, parsed record by record from the compiled-in array: the program
// sends these records to the device unchanged, so the image must be a clean, complete Intel HEX
// text of the shape the updater's progress and the bootloader expect.

#include "BinaryData.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace
{
    struct Record
    {
        std::string line;                // without CR LF
        std::vector<std::uint8_t> bytes; // count, address high, address low, type, data, checksum

        int count() const { return bytes[0]; }
        int offset() const { return (bytes[1] << 8) | bytes[2]; }
        int type() const { return bytes[3]; }
        std::uint32_t upperWord() const { return static_cast<std::uint32_t> ((bytes[4] << 8) | bytes[5]); }
    };

    int hexDigit (char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1; // upper case counts as a fault too: the image is lower case throughout
    }

    // Splits the text at CR LF, insisting that no other CR or LF occurs and that the text ends
    // with CR LF, then decodes every line. Failures are reported through gtest and stop parsing.
    std::vector<Record> parseImage (const char* data, size_t size)
    {
        std::vector<Record> records;
        size_t start = 0;

        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] != '\r' && data[i] != '\n')
                continue;

            if (data[i] != '\r' || i + 1 >= size || data[i + 1] != '\n')
            {
                ADD_FAILURE() << "stray line terminator at byte " << i;
                return {};
            }

            Record record;
            record.line.assign (data + start, i - start);
            const auto& line = record.line;

            if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
            {
                ADD_FAILURE() << "malformed line " << records.size() + 1 << ": " << line;
                return {};
            }

            for (size_t p = 1; p < line.size(); p += 2)
            {
                const auto high = hexDigit (line[p]), low = hexDigit (line[p + 1]);

                if (high < 0 || low < 0)
                {
                    ADD_FAILURE() << "not lower-case hex on line " << records.size() + 1 << ": " << line;
                    return {};
                }

                record.bytes.push_back (static_cast<std::uint8_t> (high * 16 + low));
            }

            records.push_back (std::move (record));
            start = ++i + 1;
        }

        if (start != size)
            ADD_FAILURE() << "the text does not end with CR LF";

        return records;
    }

    class FirmwareImage : public testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            records = parseImage (BinaryData::zn_needlecast_firmware_054_hex,
                                  static_cast<size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
        }

        static std::vector<Record> records;
    };

    std::vector<Record> FirmwareImage::records;
} // namespace

TEST_F (FirmwareImage, IsCompleteAndEndsWithTheEndOfFileRecord)
{
    const auto size = static_cast<size_t> (BinaryData::zn_needlecast_firmware_054_hexSize);
    const std::string tail (BinaryData::zn_needlecast_firmware_054_hex + size - 13, 13);

    EXPECT_EQ (size, 1195647u);
    EXPECT_EQ (tail, ":00000001ff\r\n");
    ASSERT_EQ (records.size(), 26779u);
    EXPECT_EQ (records[0].line, ":020000040000fa");
    EXPECT_EQ (records[1].line, ":020000041fc01b");
    EXPECT_EQ (records.back().line, ":00000001ff");
}

TEST_F (FirmwareImage, EveryRecordIsWellFormedWithACorrectChecksum)
{
    ASSERT_FALSE (records.empty());

    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto& r = records[i];
        SCOPED_TRACE ("line " + std::to_string (i + 1) + ": " + r.line);

        ASSERT_EQ (r.bytes.size(), static_cast<size_t> (r.count()) + 5);

        unsigned sum = 0;
        for (auto b : r.bytes)
            sum += b;
        EXPECT_EQ (sum & 0xffu, 0u);

        switch (r.type())
        {
            case 0:
                EXPECT_TRUE (r.count() == 16 || r.count() == 12 || r.count() == 8 || r.count() == 4);
                break;
            case 4:
                EXPECT_EQ (r.count(), 2);
                EXPECT_EQ (r.offset(), 0);
                break;
            case 1:
                EXPECT_EQ (i, records.size() - 1) << "end-of-file record before the end";
                break;
            default:
                ADD_FAILURE() << "unexpected record type " << r.type();
        }
    }
}

TEST_F (FirmwareImage, RecordCountsAndDataTotals)
{
    int dataRecords = 0, fullRecords = 0, addressRecords = 0, endRecords = 0;
    long dataBytes = 0;
    std::set<int> shortSizes;

    for (const auto& r : records)
    {
        if (r.type() == 0)
        {
            ++dataRecords;
            dataBytes += r.count();
            if (r.count() == 16)
                ++fullRecords;
            else
                shortSizes.insert (r.count());
        }
        addressRecords += r.type() == 4;
        endRecords += r.type() == 1;
    }

    EXPECT_EQ (dataRecords, 26506);
    EXPECT_EQ (fullRecords, 26392);
    EXPECT_EQ (shortSizes, (std::set<int>{ 4, 8, 12 }));
    EXPECT_EQ (addressRecords, 272);
    EXPECT_EQ (endRecords, 1);
    EXPECT_EQ (dataBytes, 423216);
}

TEST_F (FirmwareImage, AddressLayout)
{
    // Walk the image as a loader would: the upper address word comes from the last type 04 record.
    std::uint32_t upper = 0;
    std::set<std::uint32_t> uppers, uppersWithData;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans; // [start, end) of every data record
    std::vector<std::uint8_t> flash;

    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto& r = records[i];

        if (r.type() == 4)
        {
            upper = r.upperWord();
            uppers.insert (upper);
            if (upper == 0)
            {
                ASSERT_LT (i + 1, records.size());
                EXPECT_EQ (records[i + 1].type(), 4) << "line " << i + 2 << " should follow an address of zero";
            }
        }
        else if (r.type() == 0)
        {
            const auto start = (upper << 16) | static_cast<std::uint32_t> (r.offset());
            spans.emplace_back (start, start + static_cast<std::uint32_t> (r.count()));
            uppersWithData.insert (upper);
            if (upper != 0x1fc0)
                flash.insert (flash.end(), r.bytes.begin() + 4, r.bytes.end() - 1);
        }
    }

    EXPECT_EQ (uppers,
               (std::set<std::uint32_t>{ 0, 0x1d00, 0x1d01, 0x1d02, 0x1d03, 0x1d04, 0x1d05, 0x1d06, 0x1d07, 0x1fc0 }));
    EXPECT_EQ (uppersWithData,
               (std::set<std::uint32_t>{ 0x1fc0, 0x1d01, 0x1d02, 0x1d03, 0x1d04, 0x1d05, 0x1d06, 0x1d07 }));
    ASSERT_GT (spans.size(), 2u);

    // The four boot words come first, then program flash in ascending order without overlaps.
    EXPECT_EQ (spans[0].first, 0x1fc02ff0u);
    EXPECT_EQ (spans[0].second, 0x1fc03000u);
    EXPECT_EQ (spans[1].first, 0x1d010180u);
    EXPECT_EQ (spans.back().second, 0x1d078684u);

    for (size_t i = 2; i < spans.size(); ++i)
    {
        ASSERT_GE (spans[i].first, spans[i - 1].second) << "record " << i << " overlaps or goes backwards";
        ASSERT_LT (spans[i].first, 0x1d078684u);
    }

    // Firmware-like content rather than one repeated value: code and tables, some erased flash.
    std::set<std::uint8_t> distinct (flash.begin(), flash.end());
    const auto erased = std::count (flash.begin(), flash.end(), std::uint8_t{ 0xff });
    EXPECT_EQ (distinct.size(), 256u);
    EXPECT_GT (erased, 0);
    EXPECT_LT (erased, static_cast<long> (flash.size() / 2));
}

TEST (FirmwareImageStream, LineCountDependsOnlyOnTheByteCount)
{
    // The program reads the image through a stream bounded by the count. A copy with no zero after
    // it, and one followed by more text, read through the same count, give the same lines.
    const auto* data = BinaryData::zn_needlecast_firmware_054_hex;
    const auto size = static_cast<size_t> (BinaryData::zn_needlecast_firmware_054_hexSize);

    const auto countLines = [] (const void* bytes, size_t count)
    {
        juce::MemoryInputStream stream (bytes, count, false);
        int lines = 0;
        juce::String last;
        while (!stream.isExhausted())
        {
            last = stream.readNextLine();
            ++lines;
        }
        return std::make_pair (lines, last);
    };

    std::vector<char> exact (data, data + size);
    std::vector<char> followed (exact);
    const std::string junk = ":0400000001020304f2\r\nnot hex at all\r\n";
    followed.insert (followed.end(), junk.begin(), junk.end());

    const auto expected = std::make_pair (26779, juce::String (":00000001ff"));
    EXPECT_EQ (countLines (data, size), expected);
    EXPECT_EQ (countLines (exact.data(), exact.size()), expected);
    EXPECT_EQ (countLines (followed.data(), size), expected);
}
