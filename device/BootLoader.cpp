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

    // finish only while the program step that found the image sent is still the last one armed: a
    // checkDevice answer taken since has armed the erase, and the image goes out again first.
    if (command == BootCommand::finish && !(lastCommand == BootCommand::program && frameLength == 0))
        return false;

    lastCommand = command;
    frameLength = 0;

    std::size_t bodyLength = 1;
    commandScratch[0] = static_cast<std::uint8_t> (command);
    std::uint32_t firstRecord = 0;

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

            firstRecord = reader.getRecordsRead();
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

    armedFrame = AnswerLedger::frameOf (command, firstRecord);
    ledger.arm (armedFrame);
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
    nothingWaiting = count == 0;
    decoder.feed (input, count);

    if (decoder.frameComplete)
    {
        decoder.frameComplete = false;
        const auto echo = decoder.buffer[0];

        if (echo == static_cast<std::uint8_t> (BootCommand::verify))
            showVerifyResult(); // never asked for: it shows its result and answers nothing

        if (acceptAnswer (echo))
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

    // Once finish is armed the whole image has been answered: nothing that comes now may send the
    // meter anything more (an erase after finish would leave it starting an empty flash).
    if (lastCommand == BootCommand::finish)
        return false;

    if (ledger.answer (echo, nowMs()) != AnswerLedger::Verdict::accepted)
        return false;

    txState = TxState::idle;
    attemptsLeft = 0;
    return true;
}

void BootLoader::transmitStep()
{
    std::uint8_t toSend[WireFormat::frameBufferSize];
    int sendLength = 0;
    AnswerLedger::FrameId sendingFrame;
    std::uint16_t sendingInterval = 0;

    {
        const juce::ScopedLock lock (txLock);
        const auto now = nowMs();

        if (txState == TxState::idle)
        {
            // A new frame waits while answers may still come for copies of the frame before it.
            if (attemptsLeft > 0 && ledger.mayWrite (now, nothingWaiting))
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
            sendingFrame = armedFrame;
            sendingInterval = intervalMs;
        }
    }

    if (sendLength == 0)
        return;

    // The write may block for a while; it is made without the lock so that the message thread is
    // never held up by it. Once the worker is being stopped nothing more goes out.
    const auto written = writeReport (toSend, sendLength);

    if (!written)
        return;

    if (*written > 0)
    {
        // Only a copy that reached the device can be answered. The frame may have been re-armed while
        // the write was under way; the write counts for the frame that it carried.
        const juce::ScopedLock lock (txLock);
        ledger.written (sendingFrame, sendingInterval, nowMs());
    }

    // A lost write of any other command is covered by its next attempt. finish has only one, and
    // the update is complete only once it has reached the device.
    if (sendingFrame == AnswerLedger::frameOf (BootCommand::finish))
    {
        if (*written > 0)
            finishSent = true;
        else
            setStatus (StatusTexts::noResponse, WorkerOutcome::noResponse);
    }
}

void BootLoader::showVerifyResult()
{
    // The result is the two data bytes after the echo; an answer too short to carry them shows
    // nothing rather than its CRC bytes.
    if (decoder.length < WireFormat::verifyAnswerLength)
        return;

    const auto first = static_cast<std::int8_t> (decoder.buffer[1]);
    const auto second = static_cast<std::int8_t> (decoder.buffer[2]);
    setStatus ("CRC: " + juce::String (first) + "." + juce::String (second));

    if (first == 0 && second == 0)
        setStatus (StatusTexts::verificationPassed);
}

void BootLoader::handleResponse()
{
    // Only answers that the ledger accepts get here: checkDevice, erase and program.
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
