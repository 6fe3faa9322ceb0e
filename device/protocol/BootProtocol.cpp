#include "BootProtocol.h"

#include "FirmwareImageReader.h"

namespace BootProtocol
{
    namespace
    {
        // Entry i is the register after shifting nibble i in from the top: 32 bytes instead of the
        // 512 a byte-wide table would take.
        constexpr std::uint16_t crcNibbleTable[16] = { 0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                                                       0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF };

        constexpr bool needsEscape (std::uint8_t b) noexcept
        {
            return b == WireFormat::soh || b == WireFormat::eot || b == WireFormat::dle;
        }
    } // namespace

    std::uint16_t frameCrc (const std::uint8_t* bytes, std::size_t count) noexcept
    {
        std::uint16_t crc = 0;

        for (std::size_t i = 0; i < count; ++i)
        {
            const auto b = bytes[i];
            auto index = ((b >> 4) ^ (crc >> 12)) & 0x0f;
            crc = static_cast<std::uint16_t> ((crc << 4) ^ crcNibbleTable[index]);
            index = ((crc >> 12) ^ b) & 0x0f;
            crc = static_cast<std::uint16_t> ((crc << 4) ^ crcNibbleTable[index]);
        }

        return crc;
    }

    std::uint16_t encodeFrame (const std::uint8_t* body,
                               std::size_t bodyLength,
                               std::uint8_t (&frame)[WireFormat::frameBufferSize]) noexcept
    {
        if (body == nullptr || bodyLength == 0)
            return 0;

        const auto crc = frameCrc (body, bodyLength);
        const std::uint8_t crcBytes[WireFormat::crcSize] = { static_cast<std::uint8_t> (crc & 0xff),
                                                             static_cast<std::uint8_t> (crc >> 8) };

        // Size the escaped frame before writing anything, so that a body too long for the buffer
        // leaves it untouched instead of running off its end. Counting stops as soon as the
        // frame is known not to fit, whatever the body's length.
        std::size_t needed = 3; // report id, SOH, EOT

        for (std::size_t i = 0; i < bodyLength + WireFormat::crcSize && needed <= WireFormat::frameBufferSize; ++i)
        {
            const auto b = i < bodyLength ? body[i] : crcBytes[i - bodyLength];
            needed += needsEscape (b) ? 2 : 1;
        }

        if (needed > WireFormat::frameBufferSize)
            return 0;

        std::size_t length = 0;
        frame[length++] = WireFormat::reportId;
        frame[length++] = WireFormat::soh;

        for (std::size_t i = 0; i < bodyLength + WireFormat::crcSize; ++i)
        {
            const auto b = i < bodyLength ? body[i] : crcBytes[i - bodyLength];

            if (needsEscape (b))
                frame[length++] = WireFormat::dle;

            frame[length++] = b;
        }

        frame[length++] = WireFormat::eot;
        return static_cast<std::uint16_t> (length);
    }

    std::size_t buildProgramBody (FirmwareImageReader& reader, std::uint8_t (&body)[WireFormat::commandScratchSize])
    {
        constexpr auto capacity = WireFormat::commandScratchSize - 1 - WireFormat::crcSize;

        body[0] = WireFormat::toByte (WireFormat::BootCommand::program);
        const auto first = reader.readRecord (body + 1, capacity);

        if (first == 0)
            return 0;

        // The image may end after the first record: the last frame then carries only that one.
        const bool linesLeft = !reader.isExhausted();
        const auto second = reader.readRecord (body + 1 + first, capacity - first);

        if (second == 0 && linesLeft)
            return 0;

        return 1u + first + second;
    }
} // namespace BootProtocol
