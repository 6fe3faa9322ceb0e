#pragma once

#include <functional>

/** The tests' one way of letting the framework's message loop run while a test waits: posted
    clicks, timers, repaints and the workers' reports happen inside these calls. The loop runs in
    short slices, so a condition is checked every few milliseconds.

    Plain functions; message thread only (the thread that brought the framework up, which in the
    tests is the main thread).
*/
namespace MessageLoop
{
    /** How long pumpUntil waits when no time-out is given, in ms. */
    constexpr int defaultTimeoutMs = 5000;

    /** Runs the message loop for the given time, in ms. */
    void pumpFor (int milliseconds);

    /** Runs the message loop until the condition holds or the time-out (ms) passes; true if it
        held. The condition is checked first, so one that holds already returns at once. */
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = defaultTimeoutMs);
} // namespace MessageLoop
