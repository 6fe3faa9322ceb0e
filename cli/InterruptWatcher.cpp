#include "InterruptWatcher.h"

#include <csignal>
#include <iterator>

#if !JUCE_WINDOWS
#include <pthread.h>
#include <signal.h>
#endif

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

InterruptWatcher::InterruptWatcher (std::function<void (ExitStatus)> onInterruptToCall,
                                    std::function<void()> onHangUpToCall)
    : onInterrupt (std::move (onInterruptToCall))
    , onHangUp (std::move (onHangUpToCall))
{
    caughtStop = 0;
    caughtHangUp = 0;

    for (std::size_t index = 0; index < std::size (stopSignals); ++index)
    {
        previousStopHandlers[index] = std::signal (stopSignals[index], noteStop);

        // Ignored by whoever started the program (a script's background job): it stays ignored.
        if (previousStopHandlers[index] == SIG_IGN)
            std::signal (stopSignals[index], SIG_IGN);
    }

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

ExitStatus InterruptWatcher::stopStatus() noexcept
{
    return caughtStop == SIGTERM ? ExitStatus::terminated : ExitStatus::interrupted;
}

void InterruptWatcher::endByCaughtSignal()
{
#if JUCE_WINDOWS
    // Windows' default action for these exits with status 3, which says less than the status does.
#else
    const int signalNumber = caughtStop;

    if (signalNumber != SIGINT && signalNumber != SIGTERM)
        return;

    std::signal (signalNumber, SIG_DFL);

    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, signalNumber);
    pthread_sigmask (SIG_UNBLOCK, &signals, nullptr);

    std::raise (signalNumber);
#endif
}

void InterruptWatcher::timerCallback()
{
    // A stop comes first: it ends everything, a hang-up noted at the same time included.
    if (caughtStop != 0 && !interruptReported)
    {
        interruptReported = true;
        stopTimer();

        if (onInterrupt)
            onInterrupt (stopStatus());

        return;
    }

    if (caughtHangUp != 0 && !hangUpReported)
    {
        hangUpReported = true;

        if (onHangUp)
            onHangUp();
    }
}
