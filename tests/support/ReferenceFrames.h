#pragma once

#include <cstdint>
#include <vector>

/** The tests' own reference for the bootloader wire format, written plainly from its description
    and kept apart from the program's codec and from the simulator's, so that a fault in either
    cannot hide behind the same mistake here: CRC-16/XMODEM computed bit by bit, frames built with
    no size limit, and the device's answers taken apart again (AnswerDecoder).

    The functions are plain functions of their arguments, which any thread may call; an
    AnswerDecoder belongs to one thread at a time.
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

    /** Reassembles the device's answer frames from the input reports it sends, as frame() builds
        them: bytes before SOH are skipped, DLE takes the next byte as it is, a SOH inside a frame
        starts it over, EOT ends it, and a frame whose CRC fails (or that is too short to hold one)
        is dropped and counted.
    */
    class AnswerDecoder
    {
    public:
        /** Feeds the bytes of one read; returns the bodies (without the CRC) of the frames that they
            complete, in order. */
        std::vector<std::vector<std::uint8_t>> feed (const std::uint8_t* bytes, int count);

        /** The frames dropped so far. */
        int badFrames = 0;

    private:
        bool inFrame = false;
        bool escaped = false;
        std::vector<std::uint8_t> body;
    };
} // namespace ReferenceFrames
