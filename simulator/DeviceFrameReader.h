/** The device's side of the bootloader wire format: reassembles host command frames from output
    reports, checks their CRC, and builds the device's answer frames.

    Written apart from the program's own codec so that one mistake cannot hide in both: the CRC here is
    computed bit by bit. Owned by the SimulatedDevice and used under its lock only.
*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace znsim
{
    class DeviceFrameReader
    {
    public:
        enum class Outcome
        {
            frame,  // body holds a frame whose CRC matched (code, payload, CRC)
            invalid // a frame ended but was unusable; problem says why
        };

        struct Event
        {
            Outcome outcome;
            std::vector<uint8_t> body;
            const char* problem = "";
        };

        /** Feeds the bytes of one output report after its report id. A frame may span reports. */
        std::vector<Event> feed (const uint8_t* bytes, size_t count);

        /** Forgets any partial frame (the device restarted). */
        void clear();

        /** The command code of each frame that starts in these bytes, as the host wrote them: the byte
            after each SOH that no DLE escapes, or the byte after the DLE that follows it. Nothing is
            checked (a frame need not end in these bytes). */
        static std::vector<uint8_t> commandCodesWritten (const uint8_t* bytes, size_t count);

        /** CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR), bit by bit. */
        static uint16_t crc16 (const uint8_t* bytes, size_t count);

        /** SOH, the escaped body (echo, data, CRC low, CRC high), EOT. */
        static std::vector<uint8_t> encodeAnswer (const std::vector<uint8_t>& echoAndData);

        /** Like encodeAnswer, but with the CRC deliberately wrong. */
        static std::vector<uint8_t> encodeDamagedAnswer (const std::vector<uint8_t>& echoAndData);

        static constexpr uint8_t soh = 0x01;
        static constexpr uint8_t eot = 0x04;
        static constexpr uint8_t dle = 0x10;
        static constexpr size_t maxBodyBytes = 1024;

    private:
        static std::vector<uint8_t> encodeWithCrc (const std::vector<uint8_t>& echoAndData, uint16_t crc);

        bool inFrame = false;
        bool escaped = false;
        std::vector<uint8_t> body;
    };
} // namespace znsim
