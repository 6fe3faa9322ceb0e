#include "BootExchange.h"

#include "BootProtocol.h"

using WireFormat::BootCommand;

BootExchange::BootExchange (const void* imageData, std::size_t imageSize, Listener& listenerToUse)
    : listener (listenerToUse)
    , reader (imageData, imageSize)
{
}

void BootExchange::enter (Step next) noexcept
{
    step = next;
}

void BootExchange::becomes (Transmitter next) noexcept
{
    transmitter = next;
}

void BootExchange::report (UpdateEvent event)
{
    listener.exchangeReported ({ event });
}

void BootExchange::begin()
{
    if (step != Step::waiting)
        return;

    report (UpdateEvent::checking);
    armBodyless (BootCommand::checkDevice, checkDeviceAttempts, checkDeviceIntervalMs);
    enter (Step::checking);
}

void BootExchange::arm (FrameId id, std::size_t bodyLength, std::uint16_t attempts, std::uint32_t interval)
{
    const auto length = BootProtocol::encodeFrame (commandScratch, bodyLength, frame);

    if (length == 0)
    {
        // Only a program body can be too long: records this long cannot be sent, so neither can the image.
        stop (UpdateEvent::imageInvalid);
        return;
    }

    // Copies of the same bytes armed again (erase, after another checkDevice answer) are still copies
    // of this frame, and their answers still to be counted with it.
    if (!(id == armed) || transmitter == Transmitter::idle)
        copiesWritten = 0;

    armed = id;
    frameLength = length;
    attemptsLeft = attempts;
    intervalMs = interval;
    becomes (Transmitter::due);
}

void BootExchange::armBodyless (BootCommand command, std::uint16_t attempts, std::uint32_t interval)
{
    commandScratch[0] = WireFormat::toByte (command);
    arm ({ command, 0 }, 1, attempts, interval);
}

BootExchange::Frame BootExchange::frameDue (std::uint32_t nowMs)
{
    switch (transmitter)
    {
        case Transmitter::due:
            return { frame, frameLength };

        case Transmitter::awaiting:
            if (attemptsLeft == 0)
            {
                becomes (Transmitter::silent);
                report (UpdateEvent::noResponse);
                return {};
            }

            if (isLater (nowMs, nextSendMs))
                return { frame, frameLength };

            return {};

        case Transmitter::silent:
            if (isLater (nowMs, lastWriteMs + intervalMs))
            {
                becomes (Transmitter::overdue);
                report (UpdateEvent::answersOverdue);
            }

            return {};

        case Transmitter::idle:
        case Transmitter::overdue:
            return {};
    }

    return {};
}

void BootExchange::written (bool reached, std::uint32_t nowMs)
{
    --attemptsLeft;
    lastWriteMs = nowMs;
    nextSendMs = nowMs + intervalMs;

    if (reached)
        ++copiesWritten;

    if (armed.command != BootCommand::finish)
    {
        becomes (Transmitter::awaiting);
        return;
    }

    // finish has one attempt and no answer: the update is complete once it has reached the meter.
    becomes (Transmitter::idle);

    if (reached)
        enter (Step::finished);
    else
        stop (UpdateEvent::noResponse);
}

void BootExchange::answered (const std::uint8_t* body, std::uint16_t length)
{
    if (length == 0)
        return;

    const auto command = WireFormat::commandFromByte (body[0]);

    if (!command.has_value())
        return; // answers no command

    if (*command == BootCommand::verify)
    {
        // Never asked for: it shows its result and answers nothing. An answer too short to carry the
        // two result bytes shows nothing rather than its CRC bytes.
        if (length >= WireFormat::verifyAnswerLength)
            listener.exchangeReported (
                { UpdateEvent::verifyResult, static_cast<std::int8_t> (body[1]), static_cast<std::int8_t> (body[2]) });
        return;
    }

    // What an answer means depends on the step alone: the meter answers in order, so in each step
    // only the answers listed can come from what this exchange has written.
    switch (step)
    {
        case Step::checking:
            // Only once a checkDevice has reached the meter: an answer before that, like anything else
            // here, was left in the meter by an earlier session or is another program's.
            if (*command == BootCommand::checkDevice && copiesWritten > 0)
                checkDeviceAnswered();
            break;

        case Step::erasing:
            if (*command == BootCommand::checkDevice)
                checkDeviceAnswered(); // another checkDevice copy was answered: load and erase again
            else if (*command == BootCommand::erase)
                eraseAnswered();
            break;

        case Step::confirming:
            if (*command == BootCommand::checkDevice)
                markerAnswered();
            break; // program and erase answers here are the extra copies' of the frame answered last

        case Step::programming:
            if (*command == BootCommand::program)
                programAnswered();
            break; // checkDevice answers here are the marker's extra copies'

        case Step::waiting:
        case Step::finishing:
        case Step::finished:
        case Step::stopped:
            break;
    }
}

void BootExchange::checkDeviceAnswered()
{
    reader.load();
    report (UpdateEvent::erasing);
    armBodyless (BootCommand::erase, eraseAttempts, eraseIntervalMs);
    enter (Step::erasing);
}

void BootExchange::eraseAnswered()
{
    if (!reader.rewind())
    {
        stop (UpdateEvent::imageNotLoaded);
        return;
    }

    report (UpdateEvent::programming);
    confirmOrGoOn();
}

void BootExchange::programAnswered()
{
    const auto lines = reader.getLineCount();
    listener.progressed (lines > 0 ? static_cast<double> (reader.getRecordsRead()) / static_cast<double> (lines) : 0.0);
    confirmOrGoOn();
}

void BootExchange::markerAnswered()
{
    // Every copy written before the marker has been answered or lost.
    armNextProgramFrame();
}

void BootExchange::confirmOrGoOn()
{
    // finish answers nothing, so answers owed for the last program frame cannot be taken for it: no
    // marker before it.
    const bool imageSent = armed.command == BootCommand::program && reader.isExhausted();

    if (copiesWritten > 1 && !imageSent)
    {
        // The marker waits behind the extra copies as long as they may take, so it has their frame's
        // attempts and interval.
        const auto attempts = armed.command == BootCommand::erase ? eraseAttempts : programAttempts;
        const auto interval = intervalMs;
        armBodyless (BootCommand::checkDevice, attempts, interval);
        enter (Step::confirming);
        return;
    }

    armNextProgramFrame();
}

void BootExchange::armNextProgramFrame()
{
    // The first frame after the erase always reads: an image without a single record is invalid,
    // not sent.
    if (reader.getRecordsRead() > 0 && reader.isExhausted())
    {
        armBodyless (BootCommand::finish, finishAttempts, 0);
        enter (Step::finishing);
        return;
    }

    const auto firstRecord = reader.getRecordsRead();
    const auto bodyLength = BootProtocol::buildProgramBody (reader, commandScratch);

    if (bodyLength == 0)
    {
        // Skipping the line, or finishing as if the image had ended, would leave part of the firmware
        // unwritten behind an up-to-date meter.
        stop (UpdateEvent::imageInvalid);
        return;
    }

    arm ({ BootCommand::program, firstRecord }, bodyLength, programAttempts, programIntervalMs);

    if (transmitter == Transmitter::due)
        enter (Step::programming);
}

void BootExchange::stop (UpdateEvent why)
{
    becomes (Transmitter::idle);
    enter (Step::stopped);
    report (why);
}
