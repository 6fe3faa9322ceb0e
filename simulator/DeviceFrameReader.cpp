/*
 * Decodes and encodes byte-stuffed frames: SOH, an escaped body with its CRC, then EOT. feed is a
 * state machine that keeps inFrame, escaped and body between calls, so a frame may arrive in
 * pieces, and clear drops a half-read one. Each call returns the frames finished and the errors
 * met, in stream order. The encoders build answers in the same format, while commandCodesWritten
 * scans one buffer on its own and neither reads nor changes that state.
 */
#include "DeviceFrameReader.h"

namespace znsim
{
    std::vector<DeviceFrameReader::Event> DeviceFrameReader::feed (const uint8_t* bytes, size_t count)
    {
        std::vector<Event> events;

        for (size_t i = 0; i < count; ++i)
        {
            const uint8_t b = bytes[i];

            if (!inFrame)
            {
                // Between frames the device waits for SOH; the zero fill of short reports lands here.
                if (b == soh)
                {
                    inFrame = true;
                    escaped = false;
                    body.clear();
                }
                continue;
            }

            if (escaped)
            {
                escaped = false;
                body.push_back (b);
            }
            else if (b == dle)
                escaped = true;
            else if (b == soh)
            {
                // inFrame stays true, so this SOH both ends the broken frame and opens the next
                // one.
                events.push_back ({ Outcome::invalid, body, "frame restarted by SOH before its EOT" });
                body.clear();
            }
            else if (b == eot)
            {
                inFrame = false;
                // Also keeps the subtraction below from wrapping round on a body of zero or one
                // byte.
                if (body.size() < 3)
                {
                    events.push_back ({ Outcome::invalid, body, "frame shorter than code and CRC" });
                    continue;
                }
                const size_t dataLength = body.size() - 2;
                const uint16_t received = static_cast<uint16_t> (body[dataLength] | (body[dataLength + 1] << 8));
                if (received != crc16 (body.data(), dataLength))
                    events.push_back ({ Outcome::invalid, body, "CRC mismatch" });
                else
                    events.push_back ({ Outcome::frame, body, "" });
            }
            else
                body.push_back (b);

            // Checked after each byte stored, so the body never passes the limit by more than one.
            // The rest of an overlong frame is then skipped up to the next SOH byte.
            if (inFrame && body.size() > maxBodyBytes)
            {
                events.push_back ({ Outcome::invalid, {}, "frame longer than the device's buffer" });
                inFrame = false;
                escaped = false;
                body.clear();
            }
        }

        return events;
    }

    void DeviceFrameReader::clear()
    {
        inFrame = false;
        escaped = false;
        body.clear();
    }

    std::vector<uint8_t> DeviceFrameReader::commandCodesWritten (const uint8_t* bytes, size_t count)
    {
        // Inside a frame every SOH, EOT and DLE of the body is escaped, so an SOH that no DLE
        // escapes starts a frame; the code follows it, itself escaped when it is 0x01, 0x04 or 0x10.
        std::vector<uint8_t> codes;
        for (size_t i = 0; i < count; ++i)
        {
            if (bytes[i] == dle)
                ++i;
            else if (bytes[i] == soh)
            {
                size_t at = i + 1;
                if (at < count && bytes[at] == dle)
                    ++at;
                if (at < count)
                    codes.push_back (bytes[at]);
                // Resumes after the code, so an escaped 0x01 used as a code is not taken for
                // another SOH. With no code left, the loop ends here.
                i = at;
            }
        }
        return codes;
    }

    uint16_t DeviceFrameReader::crc16 (const uint8_t* bytes, size_t count)
    {
        // Highest bit first, starting from zero: the single byte 0x01 gives 0x1021, and no bytes
        // give 0.
        uint16_t crc = 0;
        for (size_t i = 0; i < count; ++i)
        {
            crc = static_cast<uint16_t> (crc ^ (bytes[i] << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    }

    std::vector<uint8_t> DeviceFrameReader::encodeAnswer (const std::vector<uint8_t>& echoAndData)
    {
        return encodeWithCrc (echoAndData, crc16 (echoAndData.data(), echoAndData.size()));
    }

    std::vector<uint8_t> DeviceFrameReader::encodeDamagedAnswer (const std::vector<uint8_t>& echoAndData)
    {
        // XOR with a nonzero constant is certain to change the CRC, so the frame is well formed
        // but fails its check.
        return encodeWithCrc (echoAndData,
                              static_cast<uint16_t> (crc16 (echoAndData.data(), echoAndData.size()) ^ 0x5AA5));
    }

    std::vector<uint8_t> DeviceFrameReader::encodeWithCrc (const std::vector<uint8_t>& echoAndData, uint16_t crc)
    {
        std::vector<uint8_t> frame{ soh };
        auto put = [&frame] (uint8_t b)
        {
            // Body 0x04 has CRC 0x4084, sent low byte first, so the frame is 01 10 04 84 40 04;
            // CRC bytes are escaped by the same rule.
            if (b == soh || b == eot || b == dle)
                frame.push_back (dle);
            frame.push_back (b);
        };
        for (auto b : echoAndData)
            put (b);
        put (static_cast<uint8_t> (crc & 0xFF));
        put (static_cast<uint8_t> (crc >> 8));
        frame.push_back (eot);
        return frame;
    }
} // namespace znsim
