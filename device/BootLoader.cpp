#include "BootLoader.h"

#include "CarriedFirmware.h"
#include "StatusTexts.h"

#include <chrono>
#include <cstring>

#if JUCE_LINUX
#include <sys/prctl.h>
#endif

BootLoader::BootLoader (DeviceWorkerOwner& ownerToUse, int vendorIdToOpen, int productIdToOpen)
    : BootLoader (ownerToUse,
                  vendorIdToOpen,
                  productIdToOpen,
                  CarriedFirmware::imageData(),
                  CarriedFirmware::imageSize())
{
}

BootLoader::BootLoader (DeviceWorkerOwner& ownerToUse,
                        int vendorIdToOpen,
                        int productIdToOpen,
                        const void* imageData,
                        std::size_t imageSize)
    : DeviceWorker (ownerToUse, vendorIdToOpen, productIdToOpen, StartOrder::threadFirst)
    , reader (imageData, imageSize)
{
}

BootLoader::~BootLoader()
{
    stopWorker();
}

std::uint32_t BootLoader::nowMs() noexcept
{
    // A monotonic clock, cut to 32 bits: every comparison below is made on the wrapped difference,
    // so a wrap of the counter neither fires a retransmission early nor delays it.
    using namespace std::chrono;
    return static_cast<std::uint32_t> (duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count());
}

bool BootLoader::sendCommand (BootCommand command, std::uint16_t attemptCount, std::uint16_t interval)
{
    // Held until the frame is complete and armed, so that the worker thread never writes a
    // half-built frame.
    const juce::ScopedLock lock (txLock);

    lastCommand = command;
    frameLength = 0;

    std::size_t bodyLength = 1;
    commandScratch[0] = static_cast<std::uint8_t> (command);

    switch (command)
    {
        case BootCommand::checkDevice:
        case BootCommand::erase:
            break;

        case BootCommand::finish:
            attemptCount = finishAttempts;
            interval = finishIntervalMs;
            break;

        case BootCommand::program:
        {
            imageEnded = false;

            if (rewindBeforeProgram)
            {
                if (!reader.rewind())
                {
                    setStatus (StatusTexts::imageRewindFailed, WorkerOutcome::imageInvalid);
                    return false;
                }
            }
            else if (reader.isExhausted())
            {
                // The whole image has been sent, provided that there was one: a reader that never
                // loaded the image counts as exhausted too.
                imageEnded = reader.isLoaded();
                return false;
            }

            bodyLength = BootProtocol::buildProgramBody (reader, commandScratch);

            if (bodyLength == 0)
            {
                setStatus (StatusTexts::invalidImage, WorkerOutcome::imageInvalid);
                return false;
            }

            break;
        }

        case BootCommand::verify: // never sent
        default:
            return false;
    }

    const auto length = BootProtocol::encodeFrame (commandScratch, bodyLength, frame);

    if (length == 0)
    {
        // Only program frames can be too long: records this long cannot be sent, so the image
        // cannot be programmed.
        setStatus (StatusTexts::invalidImage, WorkerOutcome::imageInvalid);
        return false;
    }

    frameCommand = command;
    ++frameGeneration;
    frameWritten = false;
    frameAnswered = false;
    attempts = attemptCount;
    attemptsLeft = attemptCount;
    intervalMs = interval;
    frameLength = length;
    return true;
}

void BootLoader::deviceFound()
{
    setStatus (StatusTexts::checkingDevice, WorkerOutcome::checkingDevice);
    sendCommand (BootCommand::checkDevice, checkDeviceAttempts, checkDeviceIntervalMs);
}

void BootLoader::pollTick()
{
    if (programmingDone.exchange (false))
    {
        sendCommand (BootCommand::finish, checkDeviceAttempts, checkDeviceIntervalMs);
        return;
    }

    // Only once finish has actually been written: until then the device is still in its bootloader.
    if (finishSent.exchange (false))
        owner->workerFinished (*this); // the owner may delete this worker here: nothing may follow
}

void BootLoader::run()
{
    // No separate drain of what may be waiting in the device: until the first poll tick after the
    // open arms checkDevice, every cycle reads, and whatever it finds answers nothing this worker
    // has written, so it is dropped.
    if (!openDevice())
        return;

#if JUCE_LINUX
    // Every cycle ends in a wait of cycleWaitMs, and a command's answer is picked up only by the
    // next cycle, so each late wake-up delays the next frame. The kernel may end a wait up to the
    // thread's timer slack late (50 us by default); the smallest slack makes it wake on time.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

    while (!threadShouldExit())
    {
        receiveStep();
        transmitStep();
        wait (cycleWaitMs);
    }

    device->close();
    connected = false;
}

void BootLoader::receiveStep()
{
    std::uint8_t input[WireFormat::readSize]{};
    const auto count = device->read (input);
    decoder.feed (input, count);

    if (decoder.frameComplete)
    {
        decoder.frameComplete = false;

        if (acceptAnswer (decoder.buffer[0]))
        {
            handleResponse(); // outside txLock: it arms the next command itself
            return;
        }
    }

    bool reportSilence = false;

    {
        const juce::ScopedLock lock (txLock);

        if (noResponse)
        {
            noResponse = false;
            reportSilence = lastCommand >= BootCommand::checkDevice && lastCommand <= BootCommand::verify;
        }
    }

    if (reportSilence)
        setStatus (StatusTexts::noResponse, WorkerOutcome::noResponse);
}

bool BootLoader::acceptAnswer (std::uint8_t echo)
{
    const juce::ScopedLock lock (txLock);
    const auto command = static_cast<BootCommand> (echo);
    bool accepted = false;

    if (command == BootCommand::checkDevice)
    {
        // Every checkDevice that this worker wrote may be answered, also once erase is armed: the
        // image is then loaded and erased again, which is harmless.
        if (checkDeviceAnswersOwed > 0)
        {
            --checkDeviceAnswersOwed;
            frameAnswered = frameAnswered || frameCommand == BootCommand::checkDevice;
            accepted = true;
        }
    }
    else if (command == frameCommand && frameWritten && !frameAnswered)
    {
        frameAnswered = true;
        accepted = true;

        // The device answers frames in the order it takes them, so no answer to an earlier
        // checkDevice can follow this one: none may restart the update from here on.
        checkDeviceAnswersOwed = 0;
    }

    if (accepted)
    {
        txState = TxState::idle;
        attemptsLeft = 0;
    }

    return accepted;
}

void BootLoader::transmitStep()
{
    std::uint8_t toSend[WireFormat::frameBufferSize];
    int sendLength = 0;
    BootCommand sendingCommand{};
    std::uint32_t sendingGeneration = 0;

    {
        const juce::ScopedLock lock (txLock);
        const auto now = nowMs();

        if (txState == TxState::idle)
        {
            if (attemptsLeft > 0)
            {
                sendLength = frameLength;
                --attemptsLeft;
                txState = TxState::awaitingResponse;
                nextSendTime = now + intervalMs;
            }
        }
        else if (attemptsLeft == 0)
        {
            noResponse = true;
            txState = TxState::idle;
        }
        else if (static_cast<std::int32_t> (now - nextSendTime) > 0)
        {
            nextSendTime = now + intervalMs;
            sendLength = frameLength;
            --attemptsLeft;
        }

        if (sendLength > 0)
        {
            std::memcpy (toSend, frame, static_cast<std::size_t> (sendLength));
            sendingCommand = frameCommand;
            sendingGeneration = frameGeneration;
        }
    }

    if (sendLength == 0)
        return;

    // The write may block for a while; it is made without the lock so that the message thread is
    // never held up by it.
    const auto written = device->write (toSend, sendLength);

    if (written > 0)
    {
        // Only a frame that reached the device can be answered. The frame may have been replaced
        // while the write was under way; the write counts for the frame that it carried.
        const juce::ScopedLock lock (txLock);

        if (sendingGeneration == frameGeneration)
            frameWritten = true;

        if (sendingCommand == BootCommand::checkDevice)
            ++checkDeviceAnswersOwed;
    }

    // A lost write of any other command is covered by its next attempt. finish has only one, and
    // the update is complete only once it has reached the device.
    if (sendingCommand == BootCommand::finish)
    {
        if (written > 0)
            finishSent = true;
        else
            setStatus (StatusTexts::noResponse, WorkerOutcome::noResponse);
    }
}

void BootLoader::handleResponse()
{
    // Only answers to frames of this worker get here (acceptAnswer). verify is never sent, and
    // finish is not waited for: their answers change nothing.
    switch (static_cast<BootCommand> (decoder.buffer[0]))
    {
        case BootCommand::checkDevice:
            reader.load();
            setStatus (StatusTexts::erasing, WorkerOutcome::erasing);
            sendCommand (BootCommand::erase, eraseAttempts, eraseIntervalMs);
            break;

        case BootCommand::erase:
            setStatus (StatusTexts::programming, WorkerOutcome::programming);
            sendCommand (BootCommand::program, programAttempts, programIntervalMs);
            break;

        case BootCommand::program:
        {
            rewindBeforeProgram = false;

            const auto lines = reader.getLineCount();
            owner->setProgress (lines > 0 ? static_cast<double> (reader.getRecordsRead()) / static_cast<double> (lines)
                                          : 0.0);

            std::uint16_t repeatAttempts = 0;
            std::uint16_t repeatInterval = 0;

            {
                const juce::ScopedLock lock (txLock);
                repeatAttempts = attempts;
                repeatInterval = intervalMs;
            }

            // finish only after the last record: a bad line or a frame that cannot be built ends
            // programming with its text, and nothing more is sent.
            if (!sendCommand (BootCommand::program, repeatAttempts, repeatInterval) && imageEnded)
                programmingDone = true;

            rewindBeforeProgram = true;
            break;
        }

        default:
            break;
    }
}
