#pragma once

#include "FirmwareImageReader.h"
#include "UpdateEvent.h"
#include "WireFormat.h"

#include <cstddef>
#include <cstdint>

/** The program's side of one bootloader session as one conversation: which frame is armed, when each
    copy of it goes out, and what every answer means. checkDevice, then erase, then the image two
    records a program frame, then finish.

    An answer names only the command it answers (its echo) and carries no sequence number, while the
    meter answers every copy of a frame that it takes, in the order it took them. So which frame an
    answer belongs to is decided by order, never by time:
    - The next frame goes out only once every copy of the frames before it has been answered or lost,
      so the first answer with the armed frame's echo is that frame's.
    - When the frame just answered went out more than once (its answer came after the repeat interval,
      or a copy or an answer was lost), more answers to it may follow and would be taken for the next
      frame of the same command. The next frame then waits behind a marker: checkDevice, whose answer
      carries its own echo. The meter answers in order, so once the marker's answer is in, every copy
      before it has been answered or lost; the program and erase answers that come before it are the
      extra copies' and change nothing, and the marker's own extra answers (it may go out more than
      once too) can never be taken for a program answer.
    - Before the erase has been answered, every checkDevice answer loads the image and erases again, as
      the first one did (two copies of checkDevice answered, or an answer sent twice).
    A frame written once and answered once, the normal course, costs nothing more; a frame sent twice
    costs one marker's round trip.

    Every wait has a bound that no read can extend: a frame goes out at most its attempts, one interval
    apart; after the last one noResponse is reported at once, and answersOverdue once an interval has
    passed after it. An answer that comes later is still taken and the conversation goes on from it.
    finish goes out once, after the last program frame was answered; nothing is taken after it.

    Pure: no threads, no clock (times are milliseconds of a 32-bit clock that may wrap, passed in), no
    I/O, no allocation. Owned by the BootLoader and used on its worker thread only; the listener is
    called inside the calls that cause what it is told.
*/
class BootExchange
{
public:
    static constexpr std::uint16_t checkDeviceAttempts = 30;
    static constexpr std::uint32_t checkDeviceIntervalMs = 200;
    static constexpr std::uint16_t eraseAttempts = 3;
    static constexpr std::uint32_t eraseIntervalMs = 5000;
    static constexpr std::uint16_t programAttempts = 3;
    static constexpr std::uint32_t programIntervalMs = 5000;
    static constexpr std::uint16_t finishAttempts = 1;

    /** Where the conversation is. Changed in one place (enter). */
    enum class Step
    {
        waiting,     ///< nothing armed yet: the meter is open, checkDevice not yet asked for
        checking,    ///< checkDevice armed
        erasing,     ///< erase armed
        confirming,  ///< the marker armed: the frame answered last went out more than once
        programming, ///< a program frame armed
        finishing,   ///< the whole image answered: finish armed
        finished,    ///< finish went out: nothing more is sent, no answer is taken
        stopped      ///< the image cannot be sent whole, or finish could not be written: nothing more is sent
    };

    /** How the armed frame is doing. Changed in one place (becomes). */
    enum class Transmitter
    {
        idle,     ///< nothing armed
        due,      ///< armed; its first copy goes out at the next frameDue
        awaiting, ///< a copy is out; the next goes out once its interval has passed, while attempts are left
        silent,   ///< every attempt went out without an answer (noResponse reported)
        overdue   ///< and the interval after the last one has passed (answersOverdue reported)
    };

    /** What the conversation tells as it happens (on the caller's thread, inside the call that causes it). */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** checking, erasing, programming, noResponse, answersOverdue, imageNotLoaded, imageInvalid,
            verifyResult; each when it happens, in that order. */
        virtual void exchangeReported (const UpdateReport& report) = 0;

        /** A program frame was answered: the fraction of the image's lines confirmed. */
        virtual void progressed (double fraction) = 0;
    };

    /** Sends the given Intel HEX image (not copied: it must outlive the exchange). */
    BootExchange (const void* imageData, std::size_t imageSize, Listener& listener);

    /** The meter's bootloader is open: arms checkDevice. Only while waiting; nothing otherwise. */
    void begin();

    /** Bytes of one frame to write, valid until the next call that changes the exchange. */
    struct Frame
    {
        const std::uint8_t* bytes = nullptr;
        int length = 0;

        explicit operator bool() const noexcept { return length > 0; }
    };

    /** The frame to write at nowMs (a first copy or a repeat), or none. Also where the armed frame's
        attempts are found used up (noResponse) and the time for an answer to its last copy passed
        (answersOverdue). A frame given must be followed by written() before the next call. */
    Frame frameDue (std::uint32_t nowMs);

    /** What became of the frame that frameDue gave: reached when the write succeeded (the report went
        to the meter, which may still lose it). */
    void written (bool reached, std::uint32_t nowMs);

    /** A complete answer from the receive decoder: its body (echo, data, CRC), length bytes. */
    void answered (const std::uint8_t* body, std::uint16_t length);

    Step getStep() const noexcept { return step; }
    Transmitter getTransmitter() const noexcept { return transmitter; }

    /** Copies of the armed frame that reached the meter (a frame armed again with the same bytes
        keeps its count). */
    int getCopiesWritten() const noexcept { return copiesWritten; }

private:
    /** What an armed frame carries: two frames with equal ids are the same bytes. */
    struct FrameId
    {
        WireFormat::BootCommand command = WireFormat::BootCommand::checkDevice;
        std::uint32_t firstRecord = 0; ///< program frames: the index of their first record in the image

        bool operator== (const FrameId& other) const noexcept
        {
            return command == other.command && firstRecord == other.firstRecord;
        }
    };

    void enter (Step next) noexcept;
    void becomes (Transmitter next) noexcept;
    void report (UpdateEvent event);

    void arm (FrameId id, std::size_t bodyLength, std::uint16_t attempts, std::uint32_t intervalMs);
    void armBodyless (WireFormat::BootCommand command, std::uint16_t attempts, std::uint32_t intervalMs);

    void checkDeviceAnswered();
    void eraseAnswered();
    void programAnswered();
    void markerAnswered();

    /** After an answer credited to the armed frame: the marker if it went out more than once, else
        what follows it. */
    void confirmOrGoOn();
    void armNextProgramFrame();
    void stop (UpdateEvent why);

    static bool isLater (std::uint32_t timeMs, std::uint32_t thanMs) noexcept
    {
        return static_cast<std::int32_t> (timeMs - thanMs) > 0;
    }

    Listener& listener;
    FirmwareImageReader reader;

    Step step = Step::waiting;
    Transmitter transmitter = Transmitter::idle;

    // The armed frame and its copies.
    FrameId armed;
    std::uint8_t frame[WireFormat::frameBufferSize]{};
    std::uint16_t frameLength = 0;
    std::uint16_t attemptsLeft = 0;
    std::uint32_t intervalMs = 0;
    std::uint32_t nextSendMs = 0;
    std::uint32_t lastWriteMs = 0;
    int copiesWritten = 0;

    std::uint8_t commandScratch[WireFormat::commandScratchSize]{}; // one frame's body while it is built
};
