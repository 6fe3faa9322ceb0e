// The embedded firmware image as the bootloader receives it. The BootLoader worker sends the
// image's records two to a program frame, in order from the first line, and the device takes one
// HID output report per frame: the report id and 64 bytes. Each program frame must stay within
// 56 bytes so that the image travels one report per frame with room to spare, escapes included.

#include "BinaryData.h"
#include "BootProtocol.h"
#include "FirmwareImageReader.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
    constexpr std::size_t programFrameLimitBytes = 56;
}

TEST (FirmwareImageFrames, EveryProgramFrameFitsIn56Bytes)
{
    // The BootLoader's program command: the body that buildProgramBody builds (code 3, the next
    // record, the one after it if any), then the encoder's CRC and escapes.
    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    reader.load();
    ASSERT_TRUE (reader.rewind());

    std::uint8_t body[WireFormat::commandScratchSize];
    std::uint8_t frame[WireFormat::frameBufferSize];
    std::vector<std::string> tooLong;
    std::size_t frames = 0, longest = 0;

    while (!reader.isExhausted())
    {
        const auto firstLineNumber = reader.getRecordsRead() + 1;
        const auto bodyLength = BootProtocol::buildProgramBody (reader, body);
        ASSERT_GT (bodyLength, 0u) << "line " << firstLineNumber << " or the one after it is not a record";
        ASSERT_EQ (body[0], WireFormat::toByte (WireFormat::BootCommand::program));

        const auto length = BootProtocol::encodeFrame (body, bodyLength, frame);
        ASSERT_GT (length, 0u);
        ++frames;
        longest = std::max (longest, static_cast<std::size_t> (length));

        if (length > programFrameLimitBytes)
            tooLong.push_back (std::to_string (length) + " bytes: lines " + std::to_string (firstLineNumber) + " and " +
                               std::to_string (firstLineNumber + 1) + ", ending " +
                               reader.getCurrentLine().toStdString());
    }

    // Every line was a record and went out in a frame, two lines to a frame.
    EXPECT_EQ (reader.getRecordsRead(), reader.getLineCount());
    EXPECT_EQ (frames, (static_cast<std::size_t> (reader.getLineCount()) + 1) / 2);
    EXPECT_LE (longest, programFrameLimitBytes);

    std::string list;
    for (const auto& entry : tooLong)
        list += "\n  " + entry;
    EXPECT_TRUE (tooLong.empty()) << tooLong.size() << " program frames too long:" << list;
}
