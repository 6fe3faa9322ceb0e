#pragma once

#include <juce_core/juce_core.h>

/** Keeps two programs from driving one meter at the same time: a lock on the meter's device,
    machine-wide, that a HidDevice takes when it opens the meter and gives back when it closes it.
    Every program of ours (the window, the command line, any user, root included) takes it before it
    sends the meter anything, and one that finds it taken sends nothing.

    On Linux the lock is flock(2) on the meter's hidraw node, opened read and write: only a user who
    may use the meter can take it, and the kernel drops it when the descriptor closes, so with its
    process, however that ends. On Windows it is a named mutex in the global namespace named after
    the device's path, which Windows releases when its owner ends. A path that names no file (another
    HID back end, a simulated meter without device nodes) cannot be locked; nothing is locked then.

    The lock covers the time that one HidDevice holds one identity of the meter open. A meter that
    restarts into its bootloader comes back as another device; until the next stage opens it there,
    another program may take it, and the next stage then finds it held and sends nothing.

    Owned by a HidDevice. acquire and release are called on the thread that opens and closes the
    device (a Windows mutex belongs to the thread that took it); findHolder may be called from any
    thread.
*/
class MeterLock final
{
public:
    MeterLock() = default;
    ~MeterLock();

    enum class Result
    {
        locked,     ///< this object holds the lock now
        busy,       ///< another holds it
        notLockable ///< the path names nothing that can be locked; nothing is held
    };

    /** Takes the lock on the device at `path` without waiting. Must not hold one already. */
    Result acquire (const juce::String& path);

    /** Gives the lock back, if held. */
    void release();

    bool isHeld() const noexcept;

    /** Who holds the lock on the device at `path`, without taking it where the system can tell
        (Linux: the kernel's list of locks). Empty when nobody does; otherwise a description such as
        "zn-needlecast-updater (process 1234)", or "another program" where the holder cannot be named.
    */
    static juce::String findHolder (const juce::String& path);

private:
#if JUCE_WINDOWS
    void* mutex = nullptr;
#else
    int descriptor = -1;
#endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeterLock)
};
