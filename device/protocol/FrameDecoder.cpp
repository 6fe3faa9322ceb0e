#include "FrameDecoder.h"

#include "BootProtocol.h"

void FrameDecoder::feed (const std::uint8_t* bytes, int count) noexcept
{
    // Error results and reads that cannot be an input report are dropped whole. Testing the
    // signed count (rather than its low 16 bits) keeps every negative result out, however large.
    if (count <= 0 || count >= static_cast<int> (WireFormat::maxReadCount) || bytes == nullptr)
        return;

    for (int i = 0; i < count && !frameComplete; ++i)
    {
        const auto b = bytes[i];

        // A frame that never ends must not run off the buffer: start over, then handle the byte.
        if (length >= WireFormat::receiveRestartLength)
            length = 0;

        if (escapePending)
        {
            buffer[length++] = b;
            escapePending = false;
            continue;
        }

        switch (b)
        {
            case WireFormat::soh:
                length = 0;
                break;

            case WireFormat::eot:
                // A failed test leaves the bytes in place: a later EOT tests everything
                // accumulated since the last SOH again.
                if (length > 1)
                {
                    const auto bodyLength = static_cast<std::size_t> (length - WireFormat::crcSize);
                    const auto received = static_cast<std::uint16_t> (buffer[length - 2] | (buffer[length - 1] << 8));

                    if (BootProtocol::frameCrc (buffer, bodyLength) == received && length > 2)
                        frameComplete = true;
                }
                break;

            case WireFormat::dle:
                escapePending = true;
                break;

            default:
                buffer[length++] = b;
                break;
        }
    }
}

void FrameDecoder::reset() noexcept
{
    for (auto& b : buffer)
        b = 0;

    length = 0;
    frameComplete = false;
    escapePending = false;
}
