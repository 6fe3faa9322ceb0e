#include "InterruptWatcher.h"

#include <csignal>
#include <iterator>

namespace
{
    volatile std::sig_atomic_t caughtSignal = 0;

    extern "C" void noteSignal (int signalNumber)
    {
        caughtSignal = signalNumber;
        std::signal (signalNumber, SIG_DFL);
    }

    // The signals a person or a service manager sends to stop a program; SIGHUP is what an SSH
    // session that drops sends.
    constexpr int watchedSignals[] = {
        SIGINT,
        SIGTERM,
#ifdef SIGHUP
        SIGHUP,
#endif
#ifdef SIGBREAK
        SIGBREAK,
#endif
    };

    using Handler = void (*) (int);
    Handler previousHandlers[std::size (watchedSignals)]{};

#ifdef SIGPIPE
    Handler previousPipeHandler = SIG_DFL;
#endif
} // namespace

InterruptWatcher::InterruptWatcher (std::function<void()> onInterruptToCall)
    : onInterrupt (std::move (onInterruptToCall))
{
    caughtSignal = 0;

    for (std::size_t index = 0; index < std::size (watchedSignals); ++index)
        previousHandlers[index] = std::signal (watchedSignals[index], noteSignal);

#ifdef SIGPIPE
    previousPipeHandler = std::signal (SIGPIPE, SIG_IGN);
#endif

    startTimer (checkIntervalMs);
}

InterruptWatcher::~InterruptWatcher()
{
    stopTimer();

    for (std::size_t index = 0; index < std::size (watchedSignals); ++index)
        if (previousHandlers[index] != SIG_ERR)
            std::signal (watchedSignals[index], previousHandlers[index]);

#ifdef SIGPIPE
    if (previousPipeHandler != SIG_ERR)
        std::signal (SIGPIPE, previousPipeHandler);
#endif
}

bool InterruptWatcher::wasInterrupted() noexcept
{
    return caughtSignal != 0;
}

void InterruptWatcher::timerCallback()
{
    if (caughtSignal == 0 || reported)
        return;

    reported = true;
    stopTimer();

    if (onInterrupt)
        onInterrupt();
}
