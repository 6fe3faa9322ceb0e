#pragma once

#include "WireFormat.h"

#include <array>
#include <cstdint>

/** Tells which frame an answer of the bootloader belongs to, and when the next frame may go out.

    An answer names only the command it answers (its echo); it carries no sequence number. The meter
    takes frames one at a time in the order they reach it and answers every copy it takes, so a frame
    written n times may be answered up to n times, and an answer that comes after the frame was
    written again (late, not lost) is followed by another one. The ledger keeps the copies written
    and not yet answered in the order of their writes. An answer with echo X belongs to the oldest
    copy of command X still listed; every copy listed before it was answered or lost, since the
    meter answers in order, and is forgotten.

    One rule makes that unambiguous: a frame is not written while a copy of another frame of the same
    command may still be answered. Every listed copy of one command then carries the same bytes, and
    no answer to an earlier frame is taken for a later one. Copies whose answers never come (the
    output report or the answer was lost) would hold the next frame for ever, so they are given up
    once their answers are overdue: from the later of their frame's last write and last answer, each
    copy is allowed the time that the first answer to that frame took (the meter does the same work
    for every copy of one frame, and that time includes the bus), or the frame's retransmission
    interval while none has come, plus quietMarginMs, and the read before must have found nothing
    waiting. A frame written once and answered once, the normal course, is never held.

    The verdict on an answer:
    - accepted: the first answer to the armed frame; any checkDevice answer once this worker has
      written checkDevice (owed or not: it can only lead to a full erase and the whole image again);
      any owed erase answer (it starts the image over, as the first one did);
    - absorbed: an owed answer to a program frame that was answered already;
    - dropped: it answers nothing listed (an answer left in the meter by an earlier session, a
      duplicate, an answer to verify or finish, an unknown echo).

    Pure bookkeeping with a fixed list: no threads, no clock (times are milliseconds of a 32-bit
    clock that may wrap), no allocation. Owned by the BootLoader and used under its transmit lock,
    from either thread.
*/
class AnswerLedger
{
public:
    using BootCommand = WireFormat::BootCommand;

    /** Added to the time that each owed answer is allowed, for the bus and the host's scheduling. */
    static constexpr std::uint32_t quietMarginMs = 250;

    /** Copies listed at most; a write beyond that forgets the oldest copy as lost. More than all the
        attempts of checkDevice, erase and a program frame together. */
    static constexpr int capacity = 64;

    /** What a frame carries: two frames with equal ids are the same bytes. */
    struct FrameId
    {
        std::uint8_t command = 0;      ///< the command code; 0 for none
        std::uint32_t firstRecord = 0; ///< program frames: the index of their first record in the image

        bool operator== (const FrameId& other) const noexcept
        {
            return command == other.command && firstRecord == other.firstRecord;
        }

        bool operator!= (const FrameId& other) const noexcept { return !(*this == other); }
    };

    static FrameId frameOf (BootCommand command, std::uint32_t firstRecord = 0) noexcept
    {
        return { static_cast<std::uint8_t> (command), firstRecord };
    }

    enum class Verdict
    {
        accepted,
        absorbed,
        dropped
    };

    /** Forgets everything: nothing armed, nothing written. */
    void reset() noexcept;

    /** A frame is armed, in place of the one before. */
    void arm (FrameId frame) noexcept;

    /** Whether the armed frame may be written at nowMs. False while a copy of another frame of the
        same command may still be answered; once such copies are overdue and `nothingWaiting` (the
        last read found no input), they are given up and the answer is true.
    */
    bool mayWrite (std::uint32_t nowMs, bool nothingWaiting) noexcept;

    /** A copy of `frame` has reached the device (its write succeeded) at nowMs; intervalMs is the
        time after which that frame would be written again. */
    void written (FrameId frame, std::uint32_t intervalMs, std::uint32_t nowMs) noexcept;

    /** The verdict on a complete answer with this echo, received at nowMs. */
    Verdict answer (std::uint8_t echo, std::uint32_t nowMs) noexcept;

    /** Copies written and not yet answered (nor given up). */
    int getCopiesListed() const noexcept { return count; }

private:
    struct Copy
    {
        FrameId frame;
        std::uint32_t writeMs = 0;
        std::uint32_t intervalMs = 0;
    };

    void forget (int index) noexcept;

    FrameId armed;
    bool armedAnswered = false;
    bool checkDeviceWritten = false;

    std::array<Copy, capacity> copies{}; // oldest first
    int count = 0;

    // The frame answered last, and how long its first answer took.
    FrameId answered;
    std::uint32_t answerTookMs = 0;
    std::uint32_t lastAnswerMs = 0;
};
