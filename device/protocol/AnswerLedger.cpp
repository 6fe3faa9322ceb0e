#include "AnswerLedger.h"

namespace
{
    bool isAnswered (std::uint8_t command) noexcept
    {
        using BootCommand = WireFormat::BootCommand;
        return command == static_cast<std::uint8_t> (BootCommand::checkDevice) ||
               command == static_cast<std::uint8_t> (BootCommand::erase) ||
               command == static_cast<std::uint8_t> (BootCommand::program);
    }

    bool isLater (std::uint32_t timeMs, std::uint32_t thanMs) noexcept
    {
        return static_cast<std::int32_t> (timeMs - thanMs) > 0;
    }
} // namespace

void AnswerLedger::reset() noexcept
{
    *this = AnswerLedger();
}

void AnswerLedger::arm (FrameId frame) noexcept
{
    armed = frame;
    armedAnswered = false;
}

void AnswerLedger::forget (int index) noexcept
{
    for (int i = index + 1; i < count; ++i)
        copies[static_cast<std::size_t> (i - 1)] = copies[static_cast<std::size_t> (i)];

    --count;
}

bool AnswerLedger::mayWrite (std::uint32_t nowMs, bool nothingWaiting) noexcept
{
    // The copies that hold the armed frame back: those of another frame of the same command. The
    // rule keeps them to one frame, written in order, so the last of them is the latest write.
    int blocking = 0;
    const Copy* last = nullptr;

    for (int i = 0; i < count; ++i)
    {
        const auto& copy = copies[static_cast<std::size_t> (i)];

        if (copy.frame.command == armed.command && copy.frame != armed)
        {
            ++blocking;
            last = &copy;
        }
    }

    if (blocking == 0)
        return true;

    const bool answeredBefore = answered == last->frame;
    const auto perCopyMs = static_cast<std::uint64_t> (answeredBefore ? answerTookMs : last->intervalMs);
    const auto sinceMs = answeredBefore && isLater (lastAnswerMs, last->writeMs) ? lastAnswerMs : last->writeMs;
    const auto waitedMs = static_cast<std::uint64_t> (static_cast<std::uint32_t> (nowMs - sinceMs));
    const auto allowedMs = static_cast<std::uint64_t> (blocking) * perCopyMs + quietMarginMs;

    // An answer that has been read but not decoded yet would otherwise be taken for the armed frame.
    if (waitedMs <= allowedMs || !nothingWaiting)
        return false;

    const auto givenUp = last->frame;

    for (int i = count - 1; i >= 0; --i)
        if (copies[static_cast<std::size_t> (i)].frame == givenUp)
            forget (i);

    return true;
}

void AnswerLedger::written (FrameId frame, std::uint32_t intervalMs, std::uint32_t nowMs) noexcept
{
    // verify and finish are not answered (or their answers are not waited for): nothing is owed.
    if (!isAnswered (frame.command))
        return;

    if (frame.command == static_cast<std::uint8_t> (BootCommand::checkDevice))
        checkDeviceWritten = true;

    if (count == capacity)
        forget (0);

    copies[static_cast<std::size_t> (count++)] = { frame, nowMs, intervalMs };
}

AnswerLedger::Verdict AnswerLedger::answer (std::uint8_t echo, std::uint32_t nowMs) noexcept
{
    const bool isCheckDevice = echo == static_cast<std::uint8_t> (BootCommand::checkDevice);

    if (!isAnswered (echo) || (isCheckDevice && !checkDeviceWritten))
        return Verdict::dropped;

    int match = 0;

    while (match < count && copies[static_cast<std::size_t> (match)].frame.command != echo)
        ++match;

    if (match == count)
        return isCheckDevice ? Verdict::accepted : Verdict::dropped;

    const auto copy = copies[static_cast<std::size_t> (match)];

    if (answered != copy.frame)
    {
        answered = copy.frame;
        answerTookMs = nowMs - copy.writeMs;
    }

    lastAnswerMs = nowMs;

    // The meter answers in order: every copy written before this one was answered or lost.
    for (int i = match; i >= 0; --i)
        forget (i);

    if (copy.frame == armed && !armedAnswered)
    {
        armedAnswered = true;
        return Verdict::accepted;
    }

    return isCheckDevice || echo == static_cast<std::uint8_t> (BootCommand::erase) ? Verdict::accepted
                                                                                   : Verdict::absorbed;
}
