#pragma once

#include <cstdint>
#include <vector>

/** The tests' own reference for the bootloader wire format, written plainly from its description
    and kept apart from the program's codec and from the simulator's, so that a fault in either
    cannot hide behind the same mistake here: CRC-16/XMODEM computed bit by bit, and frames built
    with no size limit.

    Plain functions of their arguments; any thread may call them.
*/
namespace ReferenceFrames
{
    /** CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR). */
    std::uint16_t crc (const std::vector<std::uint8_t>& bytes);

    /** A frame as it travels: SOH, then the body and its CRC (low byte first) with each SOH, EOT and
        DLE byte preceded by DLE, then EOT. Answers from the device look like this.
    */
    std::vector<std::uint8_t> frame (const std::vector<std::uint8_t>& body);

    /** The output report that carries a command frame: report id 0, then frame (body). */
    std::vector<std::uint8_t> outputReport (const std::vector<std::uint8_t>& body);
} // namespace ReferenceFrames
