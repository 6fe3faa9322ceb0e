/*
 * Encodes and decodes the framed wire format independently of the code under test. Sending runs
 * from body to CRC, then escaping, then the markers; AnswerDecoder undoes this byte by byte and
 * checks with the same crc. Its state lasts between calls to feed, so frames may be cut anywhere.
 */
#include "ReferenceFrames.h"

namespace ReferenceFrames
{
    std::uint16_t crc (const std::vector<std::uint8_t>& bytes)
    {
        std::uint16_t value = 0;

        for (auto b : bytes)
        {
            // Each byte enters at the top and is shifted out high bit first. The single byte 0x01
            // reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
            value = static_cast<std::uint16_t> (value ^ (b << 8));

            for (int bit = 0; bit < 8; ++bit)
                value = static_cast<std::uint16_t> ((value & 0x8000) != 0 ? (value << 1) ^ 0x1021 : value << 1);
        }

        return value;
    }

    std::vector<std::uint8_t> frame (const std::vector<std::uint8_t>& body)
    {
        auto withCrc = body;
        const auto check = crc (body);
        withCrc.push_back (static_cast<std::uint8_t> (check & 0xff));
        withCrc.push_back (static_cast<std::uint8_t> (check >> 8));

        std::vector<std::uint8_t> result{ 0x01 };

        for (auto b : withCrc)
        {
            // Escaping comes after the CRC, so check bytes that look like markers are covered too:
            // body 01 has CRC 0x1021 and becomes 01 10 01 21 10 10 04.
            if (b == 0x01 || b == 0x04 || b == 0x10)
                result.push_back (0x10);

            result.push_back (b);
        }

        result.push_back (0x04);
        return result;
    }

    std::vector<std::uint8_t> outputReport (const std::vector<std::uint8_t>& body)
    {
        auto report = frame (body);
        report.insert (report.begin(), 0x00);
        return report;
    }

    std::vector<std::vector<std::uint8_t>> AnswerDecoder::feed (const std::uint8_t* bytes, int count)
    {
        std::vector<std::vector<std::uint8_t>> frames;

        for (int i = 0; i < count; ++i)
        {
            const auto b = bytes[i];

            if (!inFrame)
            {
                if (b == 0x01)
                {
                    inFrame = true;
                    escaped = false;
                    body.clear();
                }

                continue;
            }

            // Must be tested before the markers, since an escaped 0x01, 0x04 or 0x10 is plain
            // data.
            if (escaped)
            {
                escaped = false;
                body.push_back (b);
            }
            else if (b == 0x10)
            {
                escaped = true;
            }
            else if (b == 0x01)
            {
                // A bare start marker inside a frame drops what was gathered and begins anew,
                // without counting a bad frame.
                body.clear();
            }
            else if (b == 0x04)
            {
                inFrame = false;

                // The smallest valid frame has one data byte and two CRC bytes, low byte first; a
                // shorter one counts as bad.
                if (body.size() >= 3)
                {
                    const std::vector<std::uint8_t> data (body.begin(), body.end() - 2);
                    const auto check = static_cast<std::uint16_t> (body[body.size() - 2] | (body.back() << 8));

                    if (check == crc (data))
                    {
                        frames.push_back (data);
                        continue;
                    }
                }

                ++badFrames;
            }
            else
            {
                body.push_back (b);
            }
        }

        return frames;
    }
} // namespace ReferenceFrames
