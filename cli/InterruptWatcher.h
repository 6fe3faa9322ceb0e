#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** Turns Ctrl-C, SIGTERM and (where there are such) SIGBREAK and SIGHUP into calls on the message
    thread: onInterrupt for the first three, which a person or a service manager sends to stop the
    program, and onHangUp for SIGHUP, which a terminal or an SSH session sends when it goes away.

    The signal handlers only note the signal (all a handler may safely do). A stop signal's handler
    also puts the signal's default action back, so that a second Ctrl-C ends a program whose stop
    hangs. SIGHUP's handler stays: a session that drops sends several hang-ups (the kernel to the
    foreground, the shell to its jobs), and the owner may decide to go on after the first; where
    hang-ups were ignored when the watcher came (nohup), they stay ignored. A timer
    on the message thread looks at the notes every few milliseconds and makes each call once. While
    the watcher lives, a closed output pipe (SIGPIPE) no longer ends the process either: a write to
    it fails, and the update goes on.

    One watcher at a time. Owned by the entry point; created, used and destroyed on the message
    thread; the destructor puts the previous handlers back.
*/
class InterruptWatcher final : private juce::Timer
{
public:
    static constexpr int checkIntervalMs = 10;

    InterruptWatcher (std::function<void()> onInterrupt, std::function<void()> onHangUp);
    ~InterruptWatcher() override;

    /** True once a stop signal (not a hang-up) has been caught. */
    static bool wasInterrupted() noexcept;

private:
    void timerCallback() override;

    std::function<void()> onInterrupt;
    std::function<void()> onHangUp;
    bool interruptReported = false;
    bool hangUpReported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterruptWatcher)
};
