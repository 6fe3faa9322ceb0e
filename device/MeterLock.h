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
    device (a Windows mutex belongs to the thread that took it); findHolder and findHolderOrTry may
    be called from any thread.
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

    /** Who holds the lock on a device, as far as the system shows it without the lock being taken. */
    struct Holder
    {
        enum class State
        {
            free,   ///< nobody holds it
            held,   ///< another holds it
            unknown ///< the system does not show its locks (on Linux: /proc/locks cannot be read)
        };

        State state = State::free;
        juce::String name; ///< held: "zn-needlecast-updater (process 1234)", or "another program"
        int processId = 0; ///< held: the process that holds it now, where it can be named; else 0
    };

    /** Who holds the lock on the device at `path`. Never takes the lock, so that looking can never
        make another program find the meter busy.

        On Linux the kernel's list of locks names the process that took the lock; a process that
        inherited it (the taker forked and ended) holds it now, so the name is checked against the
        locks that each process's descriptors carry (/proc/PID/fdinfo), and another process that
        carries it is named instead. Where that cannot be seen (another user's processes), the taker
        is named while it lives, and "another program" said when it is gone. The name is the
        process's own text, made safe to print (ExternalText). On Windows the holder cannot be
        named: a meter's mutex exists only while a program holds it or is taking it.
    */
    static Holder findHolder (const juce::String& path);

    /** Whether another holds the lock, learnt by taking it for a moment where findHolder cannot
        tell (unknown); otherwise findHolder's answer. For an update, which takes the lock next
        anyway; a listing never calls it.
    */
    static Holder findHolderOrTry (const juce::String& path);

private:
#if JUCE_WINDOWS
    void* mutex = nullptr;
#else
    int descriptor = -1;
#endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeterLock)
};
