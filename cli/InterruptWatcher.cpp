#include "InterruptWatcher.h"

#include <csignal>
#include <iterator>

namespace
{
    volatile std::sig_atomic_t caughtStop = 0;
    volatile std::sig_atomic_t caughtHangUp = 0;

    extern "C" void noteStop (int signalNumber)
    {
        caughtStop = signalNumber;
        std::signal (signalNumber, SIG_DFL);
    }

#ifdef SIGHUP
    extern "C" void noteHangUp (int signalNumber)
    {
        caughtHangUp = 1;

        // Installed again where the C library takes a handler away once it has run.
        std::signal (signalNumber, noteHangUp);
    }
#endif

    // The signals a person or a service manager sends to stop a program.
    constexpr int stopSignals[] = {
        SIGINT,
        SIGTERM,
#ifdef SIGBREAK
        SIGBREAK,
#endif
    };

    using Handler = void (*) (int);
    Handler previousStopHandlers[std::size (stopSignals)]{};

#ifdef SIGHUP
    Handler previousHangUpHandler = SIG_DFL;
#endif

#ifdef SIGPIPE
    Handler previousPipeHandler = SIG_DFL;
#endif
} // namespace

InterruptWatcher::InterruptWatcher (std::function<void()> onInterruptToCall, std::function<void()> onHangUpToCall)
    : onInterrupt (std::move (onInterruptToCall))
    , onHangUp (std::move (onHangUpToCall))
{
    caughtStop = 0;
    caughtHangUp = 0;

    for (std::size_t index = 0; index < std::size (stopSignals); ++index)
        previousStopHandlers[index] = std::signal (stopSignals[index], noteStop);

#ifdef SIGHUP
    // A program started under nohup has hang-ups ignored: it was asked to outlive its terminal
    // whatever stage it is at, so they stay ignored.
    previousHangUpHandler = std::signal (SIGHUP, noteHangUp);

    if (previousHangUpHandler == SIG_IGN)
        std::signal (SIGHUP, SIG_IGN);
#endif

#ifdef SIGPIPE
    previousPipeHandler = std::signal (SIGPIPE, SIG_IGN);
#endif

    startTimer (checkIntervalMs);
}

InterruptWatcher::~InterruptWatcher()
{
    stopTimer();

    for (std::size_t index = 0; index < std::size (stopSignals); ++index)
        if (previousStopHandlers[index] != SIG_ERR)
            std::signal (stopSignals[index], previousStopHandlers[index]);

#ifdef SIGHUP
    if (previousHangUpHandler != SIG_ERR)
        std::signal (SIGHUP, previousHangUpHandler);
#endif

#ifdef SIGPIPE
    if (previousPipeHandler != SIG_ERR)
        std::signal (SIGPIPE, previousPipeHandler);
#endif
}

bool InterruptWatcher::wasInterrupted() noexcept
{
    return caughtStop != 0;
}

void InterruptWatcher::timerCallback()
{
    // A stop comes first: it ends everything, a hang-up noted at the same time included.
    if (caughtStop != 0 && !interruptReported)
    {
        interruptReported = true;
        stopTimer();

        if (onInterrupt)
            onInterrupt();

        return;
    }

    if (caughtHangUp != 0 && !hangUpReported)
    {
        hangUpReported = true;

        if (onHangUp)
            onHangUp();
    }
}
