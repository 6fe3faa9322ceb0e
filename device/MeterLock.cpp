#include "MeterLock.h"

#if JUCE_WINDOWS
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace
{
    constexpr const char* unnamedHolder = "another program";

#if JUCE_WINDOWS
    // One name per device path, the same in every session and for every user. Device paths are not
    // valid object names and may be long; Windows compares them without case.
    juce::String mutexName (const juce::String& path)
    {
        return "Global\\zn-needlecast-meter-" + juce::String::toHexString (path.toLowerCase().hashCode64());
    }
#else
    int openForLock (const juce::String& path)
    {
        // Read and write, as the program uses the meter: a user who may not use it cannot lock it.
        return ::open (path.toRawUTF8(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }

    juce::String describeProcess (int processId)
    {
        const auto procDirectory = juce::File ("/proc/" + juce::String (processId));

        // The command line names the program in full (its first argument: the text stops at the first
        // zero byte); comm is cut to 15 characters.
        auto name = procDirectory.getChildFile ("cmdline").loadFileAsString().fromLastOccurrenceOf ("/", false, false);

        if (name.isEmpty())
            name = procDirectory.getChildFile ("comm").loadFileAsString().trim();

        if (name.isEmpty())
            return "process " + juce::String (processId);

        return name + " (process " + juce::String (processId) + ")";
    }

    /** The kernel's list of locks names each flock by the file's device and inode and the process
        that took it; reading it takes no lock. False when the list cannot be read. */
    bool findLockInKernelList (const juce::String& path, juce::String& holder)
    {
        struct stat status
        {
        };

        if (::stat (path.toRawUTF8(), &status) != 0)
        {
            holder = {};
            return true;
        }

        const auto locks = juce::File ("/proc/locks");

        if (!locks.existsAsFile())
            return false;

        juce::StringArray lines;
        locks.readLines (lines);

        if (lines.isEmpty())
            return false;

        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF": major and minor in hexadecimal.
        const auto file = juce::String::toHexString (static_cast<int> (major (status.st_dev))).paddedLeft ('0', 2) +
                          ":" +
                          juce::String::toHexString (static_cast<int> (minor (status.st_dev))).paddedLeft ('0', 2) +
                          ":" + juce::String (static_cast<juce::uint64> (status.st_ino));

        for (const auto& line : lines)
        {
            auto fields = juce::StringArray::fromTokens (line, " \t", "");
            fields.removeEmptyStrings();

            // A process waiting for a lock is listed with "->" before the type.
            if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file)
                continue;

            const auto processId = fields[4].getIntValue();
            holder = processId > 0 ? describeProcess (processId) : juce::String (unnamedHolder);
            return true;
        }

        holder = {};
        return true;
    }
#endif
} // namespace

MeterLock::~MeterLock()
{
    release();
}

#if JUCE_WINDOWS

MeterLock::Result MeterLock::acquire (const juce::String& path)
{
    jassert (mutex == nullptr);

    HANDLE handle = CreateMutexW (nullptr, FALSE, mutexName (path).toWideCharPointer());

    if (handle == nullptr)
        // A mutex made by another user's program that this user may not open: someone holds it.
        return GetLastError() == ERROR_ACCESS_DENIED ? Result::busy : Result::notLockable;

    const auto waited = WaitForSingleObject (handle, 0);

    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    {
        mutex = handle;
        return Result::locked;
    }

    CloseHandle (handle);
    return Result::busy;
}

void MeterLock::release()
{
    if (mutex == nullptr)
        return;

    ReleaseMutex (static_cast<HANDLE> (mutex));
    CloseHandle (static_cast<HANDLE> (mutex));
    mutex = nullptr;
}

bool MeterLock::isHeld() const noexcept
{
    return mutex != nullptr;
}

juce::String MeterLock::findHolder (const juce::String& path)
{
    HANDLE handle = OpenMutexW (SYNCHRONIZE, FALSE, mutexName (path).toWideCharPointer());

    if (handle == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED ? juce::String (unnamedHolder) : juce::String();

    // Windows cannot name the owner: take the mutex for a moment to learn whether it is held.
    const auto waited = WaitForSingleObject (handle, 0);
    const bool held = !(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);

    if (!held)
        ReleaseMutex (handle);

    CloseHandle (handle);
    return held ? juce::String (unnamedHolder) : juce::String();
}

#else

MeterLock::Result MeterLock::acquire (const juce::String& path)
{
    jassert (descriptor < 0);

    const int opened = openForLock (path);

    if (opened < 0)
        return Result::notLockable;

    if (::flock (opened, LOCK_EX | LOCK_NB) != 0)
    {
        const auto lockErrno = errno;
        ::close (opened);
        return lockErrno == EWOULDBLOCK ? Result::busy : Result::notLockable;
    }

    descriptor = opened;
    return Result::locked;
}

void MeterLock::release()
{
    if (descriptor < 0)
        return;

    // Closing the only descriptor of this open file drops the lock.
    ::close (descriptor);
    descriptor = -1;
}

bool MeterLock::isHeld() const noexcept
{
    return descriptor >= 0;
}

juce::String MeterLock::findHolder (const juce::String& path)
{
    juce::String holder;

    if (findLockInKernelList (path, holder))
        return holder;

    // Without the kernel's list: take the lock for a moment to learn whether it is held.
    MeterLock probe;

    switch (probe.acquire (path))
    {
        case Result::busy:
            return unnamedHolder;
        case Result::locked:
        case Result::notLockable:
        default:
            return {};
    }
}

#endif
