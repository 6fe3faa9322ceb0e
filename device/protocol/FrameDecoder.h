#pragma once

#include "WireFormat.h"

#include <cstdint>

/** Receive decoder for the bootloader's response frames.

    Fed the result of one HID read at a time (a read of WireFormat::maxReadCount bytes or more,
    or an error result, is ignored whole); unescapes the bytes between SOH and EOT into `buffer`
    and sets `frameComplete` when a frame has passed its CRC test. Its state persists from one read
    to the next, so a frame may span several input reports.

    Owned by the BootLoader worker and used only on its worker thread. Allocates nothing.
*/
class FrameDecoder
{
public:
    /** Takes one HID read's result: the bytes and the count the read returned (negative on error).
        Bytes left in the read after a frame completes are dropped.
    */
    void feed (const std::uint8_t* bytes, int count) noexcept;

    /** Clears everything back to the state of a new decoder. */
    void reset() noexcept;

    /** Unescaped body of the frame being received: echo, response data, then the two CRC bytes. */
    std::uint8_t buffer[WireFormat::receiveBufferSize]{};

    /** Bytes in `buffer`. Returns to 0 only at an unescaped SOH, or at the next byte once it has
        reached WireFormat::receiveRestartLength. */
    std::uint16_t length = 0;

    /** Set when a frame has passed its CRC test; the consumer clears it before acting on it. */
    bool frameComplete = false;

    /** Set after an unescaped DLE; persists across reads. */
    bool escapePending = false;
};
