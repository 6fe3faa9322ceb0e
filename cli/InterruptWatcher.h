#pragma once

#include "ExitStatus.h"

#include <juce_events/juce_events.h>

#include <functional>

/** Turns Ctrl-C, SIGTERM and (where there are such) SIGBREAK and SIGHUP into calls on the message
    thread: onInterrupt for the first three, which a person or a service manager sends to stop the
    program, and onHangUp for SIGHUP, which a terminal or an SSH session sends when it goes away.

    The signal handlers only note the signal (all a handler may safely do). A stop signal's handler
    also puts the signal's default action back, so that a second Ctrl-C ends a program whose stop
    hangs. SIGHUP's handler stays: a session that drops sends several hang-ups (the kernel to the
    foreground, the shell to its jobs), and the owner may decide to go on after the first. A signal
    that was ignored when the watcher came stays ignored: hang-ups under nohup, Ctrl-C for a job
    that a script started in the background (the shell ignores it there, so that Ctrl-C stops the
    script and not its jobs). A timer on the message thread looks at the notes every few
    milliseconds and makes each call once. While the watcher lives, a closed output pipe (SIGPIPE)
    no longer ends the process either: a write to it fails, and the update goes on.

    Once the program has cleaned up after a stop, endByCaughtSignal ends it by that signal, as a
    shell expects of a program that a signal stopped: a shell running a script goes on with the
    script when its child exits, however it exits, and stops only when the child died by the signal.

    One watcher at a time. Owned by the entry point; created, used and destroyed on the message
    thread; the destructor puts the previous handlers back. endByCaughtSignal is called on the main
    thread after the watcher has gone.
*/
class InterruptWatcher final : private juce::Timer
{
public:
    static constexpr int checkIntervalMs = 10;

    /** onInterrupt receives the status that the stop gives the update: terminated for SIGTERM,
        interrupted for the others. */
    InterruptWatcher (std::function<void (ExitStatus)> onInterrupt, std::function<void()> onHangUp);
    ~InterruptWatcher() override;

    /** True once a stop signal (not a hang-up) has been caught. */
    static bool wasInterrupted() noexcept;

    /** The status that the stop signal caught gives: terminated for SIGTERM, interrupted for the
        others (and when none was caught). */
    static ExitStatus stopStatus() noexcept;

    /** Ends the process by the stop signal caught, SIGINT or SIGTERM, with its default action (no
        handler runs; nothing more is written). Returns when none was caught, or where the system
        ends no process by a signal this way (Windows, where the exit status says it instead).
    */
    static void endByCaughtSignal();

private:
    void timerCallback() override;

    std::function<void (ExitStatus)> onInterrupt;
    std::function<void()> onHangUp;
    bool interruptReported = false;
    bool hangUpReported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterruptWatcher)
};
