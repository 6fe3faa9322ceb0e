// The update as fast as the meter and its bus allow: the yardstick for the command-line updater's
// time (scripts/bench-cli). It sends what the workers send, built by the same protocol code (the
// restart report; checkDevice, erase, the embedded image two records per program command, finish),
// but waits for nothing else: no start delays, no poll ticks, no 1 ms cycle. Each command is written
// as soon as the answer to the one before has been read, with a blocking read; the bootloader is
// looked for every millisecond after the restart. Run it with the simulated meter preloaded in
// place of hidapi, as the command-line updater is run. Exits 0 when the finish command was written.

#include "BinaryData.h"
#include "BootProtocol.h"
#include "DeviceIdentity.h"
#include "FirmwareImageReader.h"
#include "FrameDecoder.h"
#include "WireFormat.h"

#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
    using WireFormat::BootCommand;

    constexpr int answerTimeoutMs = 6000;
    constexpr int attemptsPerCommand = 3;
    constexpr int bootLoaderSearchMs = 20000;

    hid_device* openFirst (int productId)
    {
        hid_device* opened = nullptr;
        hid_device_info* const devices = hid_enumerate (static_cast<unsigned short> (DeviceIdentity::vendorId),
                                                        static_cast<unsigned short> (productId));

        if (devices != nullptr && devices->path != nullptr)
            opened = hid_open_path (devices->path);

        hid_free_enumeration (devices);
        return opened;
    }

    /** Writes one command frame and reads until its answer is complete; false when none came. */
    bool exchange (hid_device* device, const std::uint8_t* body, std::size_t bodyLength, FrameDecoder& decoder)
    {
        std::uint8_t frame[WireFormat::frameBufferSize];
        const auto length = BootProtocol::encodeFrame (body, bodyLength, frame);

        if (length == 0)
            return false;

        for (int attempt = 0; attempt < attemptsPerCommand; ++attempt)
        {
            if (hid_write (device, frame, length) < 0)
                return false;

            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (answerTimeoutMs);

            while (std::chrono::steady_clock::now() < deadline)
            {
                std::uint8_t input[WireFormat::readSize]{};
                const auto count = hid_read_timeout (device, input, WireFormat::readSize, answerTimeoutMs);

                if (count < 0)
                    return false;

                decoder.feed (input, count);

                if (decoder.frameComplete)
                {
                    decoder.frameComplete = false;

                    if (decoder.buffer[0] == body[0])
                        return true;
                }
            }
        }

        return false;
    }

    bool command (hid_device* device, BootCommand code, FrameDecoder& decoder)
    {
        const auto byte = static_cast<std::uint8_t> (code);
        return exchange (device, &byte, 1, decoder);
    }
} // namespace

int main()
{
    // Running its firmware: one restart report, as MainFirmware sends it. A meter already in its
    // bootloader is programmed straight away.
    if (auto* running = openFirst (DeviceIdentity::mainFirmwareProductId))
    {
        std::uint8_t report[WireFormat::restartReportSize]{};
        report[0] = WireFormat::reportId;
        report[1] = WireFormat::restartCommand;
        hid_write (running, report, WireFormat::restartReportSize);
        hid_close (running);
    }

    hid_device* device = nullptr;
    const auto searchEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds (bootLoaderSearchMs);

    while (device == nullptr && std::chrono::steady_clock::now() < searchEnd)
    {
        device = openFirst (DeviceIdentity::bootLoaderProductId);

        if (device == nullptr)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    if (device == nullptr)
    {
        std::fprintf (stderr, "ideal host: no meter in its bootloader\n");
        return 1;
    }

    FrameDecoder decoder;
    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    bool done = command (device, BootCommand::checkDevice, decoder) && command (device, BootCommand::erase, decoder);

    reader.load();
    done = done && reader.rewind();

    while (done && !reader.isExhausted())
    {
        std::uint8_t body[WireFormat::commandScratchSize];
        const auto bodyLength = BootProtocol::buildProgramBody (reader, body);
        done = bodyLength > 0 && exchange (device, body, bodyLength, decoder);
    }

    if (done)
    {
        // finish is not answered: the meter starts its new firmware.
        const auto finish = WireFormat::toByte (BootCommand::finish);
        std::uint8_t frame[WireFormat::frameBufferSize];
        const auto length = BootProtocol::encodeFrame (&finish, 1, frame);
        done = length > 0 && hid_write (device, frame, length) >= 0;
    }

    hid_close (device);
    hid_exit();

    if (!done)
        std::fprintf (stderr, "ideal host: the update did not complete\n");

    return done ? 0 : 1;
}
