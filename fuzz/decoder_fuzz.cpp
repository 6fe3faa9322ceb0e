// FrameDecoder::feed over arbitrary sequences of reads.
//
// The input is a series of reads: a count byte (taken as a signed value, so that error results
// and reads of 100 bytes or more come up), then that many bytes when the count is positive. The
// consumer is played too: a completed frame is checked and then cleared, as the worker does.

#include "BootProtocol.h"
#include "FrameDecoder.h"
#include "WireFormat.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
    void check (bool condition)
    {
        if (!condition)
            std::abort();
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FrameDecoder decoder;
    std::size_t offset = 0;

    while (offset < size)
    {
        auto count = static_cast<int> (static_cast<std::int8_t> (data[offset++]));

        // Stretch some counts to the far ends of what a read can return.
        if (count == -128)
            count = -65535;
        else if (count == 127)
            count = WireFormat::readSize;

        std::uint8_t read[WireFormat::readSize];
        std::memset (read, 0x10, sizeof (read));

        if (count > 0)
        {
            const auto available = static_cast<int> (size - offset);
            const auto n = count < available ? count : available;
            std::memcpy (read, data + offset, static_cast<std::size_t> (n));
            offset += static_cast<std::size_t> (n);

            // A count of 100 or more must be ignored whatever its bytes; below that it is the
            // number of bytes the read returned.
            if (count < WireFormat::maxReadCount)
                count = n;
        }

        const auto lengthBefore = decoder.length;
        const auto escapeBefore = decoder.escapePending;
        const auto completeBefore = decoder.frameComplete;

        decoder.feed (read, count);

        check (decoder.length < WireFormat::receiveBufferSize);

        if (count <= 0 || count >= WireFormat::maxReadCount || completeBefore)
            check (decoder.length == lengthBefore && decoder.escapePending == escapeBefore &&
                   decoder.frameComplete == completeBefore);

        if (decoder.frameComplete)
        {
            check (decoder.length > WireFormat::crcSize);
            const auto bodyLength = static_cast<std::size_t> (decoder.length) - WireFormat::crcSize;
            const auto crc = BootProtocol::frameCrc (decoder.buffer, bodyLength);
            check (decoder.buffer[bodyLength] == (crc & 0xff) && decoder.buffer[bodyLength + 1] == (crc >> 8));

            // The consumer usually takes the frame at once; now and then it leaves it for a read.
            if (offset % 3 != 0)
                decoder.frameComplete = false;
        }
    }

    return 0;
}
