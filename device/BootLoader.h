#pragma once

#include "AnswerLedger.h"
#include "BootProtocol.h"
#include "DeviceWorker.h"
#include "FirmwareImageReader.h"
#include "FrameDecoder.h"
#include "WireFormat.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/** Second stage of an update: opens the meter in its bootloader, checks that it answers, has it
    erase its program memory, sends every record of the firmware image two records per program
    command, and ends with the finish command.

    Owned through an UpdateWorkers by the window's wizard or the command line's session (its
    DeviceWorkerOwner), which creates it on the message thread and destroys it
    there, possibly from inside workerFinished. Two timers run on the message thread: the one-shot
    start delay (id 0, startDelayMs) starts the worker thread and the poll (id 1, pollIntervalMs),
    which counts the search down from searchTicks, arms checkDevice and finish, and makes the
    owner's showStatus, workerReported, workerFailed and workerFinished calls. The worker thread ("Zentrova
    bootloader") alone touches the device, the frame decoder and the image reader; it exchanges one
    frame at a time, retransmitting a command until it is answered or its attempts are used up, and
    reports progress through the owner's setProgress.

    Answers carry no sequence number, and the meter answers every copy of a frame it receives, so
    the worker keeps an AnswerLedger: only an answer that can belong to the armed frame moves the
    update on, the further answers owed for copies of a frame already answered are absorbed, and
    the next frame is held back while such answers may still come. Every checkDevice answer (once
    checkDevice has been written) and every owed erase answer load or erase again and start the
    image over. Anything else, such as an answer left waiting in the device by an earlier session, a
    duplicate or an answer to another command, is dropped and the armed command goes on waiting; a
    verify answer only shows its result.
    finish is armed only after this worker's own erase was answered and every record of the image
    was sent after it, each program frame answered; workerFinished follows the write of finish. A
    finish that cannot be written, a bad line of the image and a device that stops answering each
    leave their text and end the worker's reports.

    Threads: constructor, destructor and timerCallback on the message thread; run on the worker
    thread; sendCommand and setStatus on either (checkDevice and finish are armed from the message
    thread, erase and program from the worker thread).
*/
class BootLoader final : public DeviceWorker
{
public:
    static constexpr int cycleWaitMs = 1;

    static constexpr std::uint16_t checkDeviceAttempts = 30;
    static constexpr std::uint16_t checkDeviceIntervalMs = 200;
    static constexpr std::uint16_t eraseAttempts = 3;
    static constexpr std::uint16_t eraseIntervalMs = 5000;
    static constexpr std::uint16_t programAttempts = 3;
    static constexpr std::uint16_t programIntervalMs = 5000;
    static constexpr std::uint16_t finishAttempts = 1;
    static constexpr std::uint16_t finishIntervalMs = 10;

    /** Programs the image compiled into the program. Starts the start delay (startDelayMs); no thread and
        no device access until it has passed.
    */
    BootLoader (DeviceWorkerOwner& owner, int vendorId, int productId);

    /** Programs the given Intel HEX image instead (not copied; it must outlive the worker). */
    BootLoader (DeviceWorkerOwner& owner, int vendorId, int productId, const void* imageData, std::size_t imageSize);

    /** Stops both timers, then the thread (the thread closes the device on its way out). Waits
        for the thread to leave run, however long that takes; the thread is never killed.
    */
    ~BootLoader() override;

    void run() override;

private:
    void deviceFound() override;
    void pollTick() override;

    using BootCommand = WireFormat::BootCommand;

    enum class TxState : std::uint8_t
    {
        idle = 0,
        awaitingResponse = 1
    };

    /** Builds the command's frame and arms the transmitter with the given attempts and interval.
        False when no frame could be built; nothing is armed then. finish is always armed with one
        attempt.
    */
    bool sendCommand (BootCommand command, std::uint16_t attemptCount, std::uint16_t interval);

    void receiveStep();
    void transmitStep();

    /** Receive step, for a complete frame: true (and the transmitter idle) when the ledger accepts
        it, so that it is acted on. */
    bool acceptAnswer (std::uint8_t echo);

    void handleResponse();
    void showVerifyResult();
    static std::uint32_t nowMs() noexcept;

    // Transmit state, guarded by txLock.
    BootCommand lastCommand{}; // none until the first command
    std::uint16_t attempts = 0;
    std::uint16_t attemptsLeft = 0;
    std::uint16_t intervalMs = 0;
    std::uint8_t frame[WireFormat::frameBufferSize]{};
    std::uint16_t frameLength = 0;
    AnswerLedger::FrameId armedFrame; // what the armed frame carries
    AnswerLedger ledger;
    TxState txState = TxState::idle;
    std::uint32_t nextSendTime = 0;
    bool noResponse = false;
    std::uint8_t commandScratch[WireFormat::commandScratchSize]{}; // one frame's body while it is built
    juce::CriticalSection txLock;

    // Worker thread only: the receive step, the response handling and sendCommand for program.
    FrameDecoder decoder;
    bool nothingWaiting = true; // the last read found no input
    bool rewindBeforeProgram = true;
    bool imageEnded = false; // the last program command found the whole image sent
    FirmwareImageReader reader;

    std::atomic<bool> programmingDone{ false }; // finish is due: the poll tick arms it
    std::atomic<bool> finishSent{ false };      // finish has been written: workerFinished is due

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
