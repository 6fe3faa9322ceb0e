#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** Turns Ctrl-C, SIGTERM and (where there is one) SIGHUP into a call on the message thread.

    The signal handler only notes the signal (all a handler may safely do) and puts the signal's
    default action back, so that a second Ctrl-C ends a program whose stop hangs. A timer on the
    message thread looks at the note every few milliseconds and makes the call once. While the
    watcher lives, a closed output pipe (SIGPIPE) no longer ends the process either: a write to it
    fails, and the update goes on.

    One watcher at a time. Owned by the entry point; created, used and destroyed on the message
    thread; the destructor puts the previous handlers back.
*/
class InterruptWatcher final : private juce::Timer
{
public:
    static constexpr int checkIntervalMs = 10;

    explicit InterruptWatcher (std::function<void()> onInterrupt);
    ~InterruptWatcher() override;

    /** True once a signal has been caught. */
    static bool wasInterrupted() noexcept;

private:
    void timerCallback() override;

    std::function<void()> onInterrupt;
    bool reported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterruptWatcher)
};
