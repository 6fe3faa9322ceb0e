#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

/** What travels between the program and the Needlecast, in one place: the restart report that the
    main firmware takes, the size of one HID read, and the bootloader's frames (control bytes,
    command codes, buffer sizes and the receive decoder's limits).

    Plain constants, usable from any thread. The codec (BootProtocol, FrameDecoder) and the workers
    (MainFirmware, BootLoader, HidDevice) take their sizes from here.
*/
namespace WireFormat
{
    /** HID report id that starts every output report (never escaped). */
    constexpr std::uint8_t reportId = 0x00;

    /** Bytes of the restart report: the report id, restartCommand, then zero bytes. */
    constexpr int restartReportSize = 65;

    /** Second byte of the restart report: makes the main firmware restart into the bootloader. */
    constexpr std::uint8_t restartCommand = 0xDD;

    /** Bytes that one HID read may store; every read buffer holds at least this many. */
    constexpr int readSize = 245;

    /** Control bytes of a bootloader frame. */
    enum ControlByte : std::uint8_t
    {
        soh = 0x01, ///< start of a frame
        eot = 0x04, ///< end of a frame
        dle = 0x10  ///< escape: the next byte is data, whatever its value
    };

    /** Bootloader command codes. A response echoes the code of the command it answers. */
    enum class BootCommand : std::uint8_t
    {
        checkDevice = 1,
        erase = 2,
        program = 3,
        verify = 4,
        finish = 5
    };

    /** The byte that carries a command code on the wire (and the echo that answers it). The one
        conversion from the command to its byte. */
    constexpr std::uint8_t toByte (BootCommand command) noexcept
    {
        return static_cast<std::uint8_t> (command);
    }

    /** The command a byte names (a frame's first body byte, an answer's echo), or nothing for a byte
        that names none. The one conversion from a byte to the command. */
    constexpr std::optional<BootCommand> commandFromByte (std::uint8_t byte) noexcept
    {
        for (const auto command : { BootCommand::checkDevice,
                                    BootCommand::erase,
                                    BootCommand::program,
                                    BootCommand::verify,
                                    BootCommand::finish })
            if (toByte (command) == byte)
                return command;

        return std::nullopt;
    }

    /** Number of CRC bytes at the end of every frame body, least significant byte first. */
    constexpr std::size_t crcSize = 2;

    /** Bytes of a verify answer's body that carry its result: the echo, two data bytes (each a signed
        value; both 0 when the check passed) and the CRC. */
    constexpr std::uint16_t verifyAnswerLength = 1 + 2 + crcSize;

    /** Bytes of the command scratch (unescaped body: code, payload and CRC). */
    constexpr std::size_t commandScratchSize = 1000;

    /** Bytes of the frame buffer (escaped frame with report id, SOH and EOT). */
    constexpr std::size_t frameBufferSize = 1000;

    /** Bytes of the receive buffer: the unescaped body of a response frame. */
    constexpr std::uint16_t receiveBufferSize = 255;

    /** A received body of this many bytes or more makes the next byte start the buffer over. */
    constexpr std::uint16_t receiveRestartLength = receiveBufferSize - 2;

    /** A read of this many bytes or more (including any negative error result) is ignored. */
    constexpr std::uint16_t maxReadCount = 100;
} // namespace WireFormat
