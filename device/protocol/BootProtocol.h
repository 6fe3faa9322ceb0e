#pragma once

#include "WireFormat.h"

#include <cstddef>
#include <cstdint>

class FirmwareImageReader;

/** The bootloader's frame codec: the frame CRC, the command frame encoder and the body of the
    program command. The sizes and byte values they work with are those of WireFormat.

    Functions over caller-owned buffers: no allocation, no state of their own. frameCrc and
    encodeFrame may be called from any thread; the BootLoader worker calls them on its worker
    thread (and on the message thread for the commands it arms from its poll timer).
    buildProgramBody advances the reader it is given and runs on that reader's thread.
*/
namespace BootProtocol
{
    /** CRC-16/XMODEM: width 16, polynomial 0x1021, initial value 0x0000, input and output not
        reflected, no final XOR. Check value over the ASCII bytes "123456789" is 0x31C3; an empty
        range gives 0x0000. Computed a nibble at a time with a 16-entry table.
    */
    std::uint16_t frameCrc (const std::uint8_t* bytes, std::size_t count) noexcept;

    /** Builds a command frame from an unescaped body (command code and payload, without CRC).

        Writes into `frame`: the report id, SOH, the body followed by its CRC (low byte, then high
        byte) with every 0x01, 0x04 and 0x10 preceded by DLE, then EOT.

        Returns the frame length (3 plus the escaped body length), or 0 when no frame was built:
        an empty body, or a frame that would not fit WireFormat::frameBufferSize bytes. Nothing is written
        past the end of `frame` in any case.
    */
    std::uint16_t encodeFrame (const std::uint8_t* body,
                               std::size_t bodyLength,
                               std::uint8_t (&frame)[WireFormat::frameBufferSize]) noexcept;

    /** Builds the body of a program command in `body`: the code, the reader's next record and,
        unless the image ends after it, the record after that, each in byte form. Room is left
        for the CRC that encodeFrame appends.

        Returns the body length, or 0 when a line gives no record: the first line read, or the
        second while the image goes on (skipping it would leave part of the firmware unwritten).
        A record too long for the room left is no record either. The reader must have a stream
        (FirmwareImageReader::load); the lines read are consumed whatever the result.
    */
    std::size_t buildProgramBody (FirmwareImageReader& reader, std::uint8_t (&body)[WireFormat::commandScratchSize]);
} // namespace BootProtocol
