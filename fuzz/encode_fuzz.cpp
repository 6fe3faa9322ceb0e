// encodeFrame over arbitrary bodies, and the round trip through the decoder for bodies that fit
// its buffer.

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

    bool isControl (std::uint8_t b)
    {
        return b == WireFormat::soh || b == WireFormat::eot || b == WireFormat::dle;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    struct
    {
        std::uint8_t frame[WireFormat::frameBufferSize];
        std::uint8_t guard[64];
    } target;

    std::memset (&target, 0xA5, sizeof (target));

    const auto frameLength = BootProtocol::encodeFrame (data, size, target.frame);

    for (auto b : target.guard)
        check (b == 0xA5);

    const auto crc = BootProtocol::frameCrc (data, size);
    const std::uint8_t crcBytes[2] = { static_cast<std::uint8_t> (crc & 0xff), static_cast<std::uint8_t> (crc >> 8) };

    std::size_t expectedLength = 3;
    for (std::size_t i = 0; i < size; ++i)
        expectedLength += isControl (data[i]) ? 2 : 1;
    for (auto b : crcBytes)
        expectedLength += isControl (b) ? 2 : 1;

    if (size == 0 || expectedLength > WireFormat::frameBufferSize)
    {
        check (frameLength == 0);
        return 0;
    }

    check (frameLength == expectedLength);
    check (target.frame[0] == WireFormat::reportId && target.frame[1] == WireFormat::soh);
    check (target.frame[frameLength - 1] == WireFormat::eot);

    // Bodies up to 250 bytes (252 with the CRC) fit the receive buffer. Feed the frame without its
    // report id, in reads whose sizes come from the body itself.
    if (size <= WireFormat::receiveRestartLength - 1 - WireFormat::crcSize)
    {
        FrameDecoder decoder;
        std::size_t offset = 1;

        for (std::size_t i = 0; offset < frameLength && !decoder.frameComplete; ++i)
        {
            std::size_t count = 1 + data[i % size] % 99;
            if (count > frameLength - offset)
                count = frameLength - offset;
            decoder.feed (target.frame + offset, static_cast<int> (count));
            offset += count;
        }

        check (decoder.frameComplete);
        check (decoder.length == size + 2);
        check (std::memcmp (decoder.buffer, data, size) == 0);
        check (decoder.buffer[size] == crcBytes[0] && decoder.buffer[size + 1] == crcBytes[1]);
    }

    return 0;
}
