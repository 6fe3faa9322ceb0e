#include "MeterLock.h"

#include "ExternalText.h"

#if JUCE_WINDOWS
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#endif

namespace
{
    constexpr const char* unnamedHolder = "another program";

    // A process's own name, however long its author made it, is cut to what fits on a line.
    constexpr int processNameLength = 100;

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

    /** The whole of a file under /proc, whose size says nothing of its contents. False when it cannot
        be opened (it does not exist, or it is not ours to read). */
    bool readWholeFile (const std::string& path, std::string& text)
    {
        const int descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);

        if (descriptor < 0)
            return false;

        text.clear();
        char buffer[4096];

        for (;;)
        {
            const auto count = ::read (descriptor, buffer, sizeof (buffer));

            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
                break;

            text.append (buffer, static_cast<std::size_t> (count));
        }

        ::close (descriptor);
        return true;
    }

    /** The kernel's words for a file in its lists of locks: device major and minor in hexadecimal,
        and the inode ("00:05:567"). */
    std::string fileIdentity (const struct stat& status)
    {
        return (juce::String::toHexString (static_cast<int> (major (status.st_dev))).paddedLeft ('0', 2) + ":" +
                juce::String::toHexString (static_cast<int> (minor (status.st_dev))).paddedLeft ('0', 2) + ":" +
                juce::String (static_cast<juce::uint64> (status.st_ino)))
            .toStdString();
    }

    /** The process id that a line of a lock list gives for a flock on the file, 0 when it gives none
        that this process can see, or -1 when the line is about something else. /proc/locks writes
        "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF", a descriptor's fdinfo the same after
        "lock:"; a process waiting for a lock is listed with "->" before the type.
    */
    int flockHolderIn (const std::string& line, const std::string& file)
    {
        std::istringstream words (line);
        std::vector<std::string> fields;

        for (std::string word; words >> word;)
            fields.push_back (word);

        if (!fields.empty() && fields[0] == "lock:")
            fields.erase (fields.begin());

        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file)
            return -1;

        return juce::jmax (0, juce::String (fields[4]).getIntValue());
    }

    enum class Carrying
    {
        yes,
        no,
        hidden, ///< its descriptors are not this user's to see
        gone
    };

    /** Whether one of the process's descriptors carries the flock on the file: a lock belongs to the
        open file, and every process that has a descriptor of it (one that forked, its children)
        holds it, whichever of them took it. */
    Carrying carriesLock (int processId, const std::string& file)
    {
        const auto directory = "/proc/" + std::to_string (processId) + "/fdinfo";
        DIR* const listing = ::opendir (directory.c_str());

        if (listing == nullptr)
            return errno == ENOENT ? Carrying::gone : Carrying::hidden;

        bool found = false;
        std::string text;

        while (!found)
        {
            const auto* entry = ::readdir (listing);

            if (entry == nullptr)
                break;

            if (entry->d_name[0] == '.' || !readWholeFile (directory + "/" + entry->d_name, text))
                continue;

            std::istringstream lines (text);

            for (std::string line; !found && std::getline (lines, line);)
                found = flockHolderIn (line, file) >= 0;
        }

        ::closedir (listing);
        return found ? Carrying::yes : Carrying::no;
    }

    /** The first process, in the order the system lists them, whose descriptors carry the flock on
        the file; 0 when none that this user may see does. */
    int findCarrier (const std::string& file)
    {
        DIR* const processes = ::opendir ("/proc");

        if (processes == nullptr)
            return 0;

        int carrier = 0;

        while (carrier == 0)
        {
            const auto* entry = ::readdir (processes);

            if (entry == nullptr)
                break;

            const auto processId = juce::String (entry->d_name).getIntValue();

            if (processId > 0 && juce::String (entry->d_name).containsOnly ("0123456789") &&
                carriesLock (processId, file) == Carrying::yes)
                carrier = processId;
        }

        ::closedir (processes);
        return carrier;
    }

    juce::String describeProcess (int processId)
    {
        const auto directory = "/proc/" + std::to_string (processId);

        // The command line names the program in full (its first argument, up to the first zero
        // byte); comm is cut to 15 characters. Both are whatever the process chose to put there.
        std::string text;
        auto name = readWholeFile (directory + "/cmdline", text)
                        ? juce::String::fromUTF8 (text.c_str()).fromLastOccurrenceOf ("/", false, false)
                        : juce::String();

        if (name.isEmpty() && readWholeFile (directory + "/comm", text))
            name = juce::String::fromUTF8 (text.c_str()).trimEnd();

        if (name.isEmpty())
            return "process " + juce::String (processId);

        return ExternalText::clean (name, processNameLength) + " (process " + juce::String (processId) + ")";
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

MeterLock::Holder MeterLock::findHolder (const juce::String& path)
{
    // The mutex exists only while a program holds it or is taking it (each closes its handle when
    // it fails to take it or gives it back): that it exists is the answer, and it is not waited on.
    HANDLE handle = OpenMutexW (SYNCHRONIZE, FALSE, mutexName (path).toWideCharPointer());

    if (handle == nullptr && GetLastError() != ERROR_ACCESS_DENIED)
        return {};

    if (handle != nullptr)
        CloseHandle (handle);

    return { Holder::State::held, unnamedHolder, 0 };
}

MeterLock::Holder MeterLock::findHolderOrTry (const juce::String& path)
{
    return findHolder (path);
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

MeterLock::Holder MeterLock::findHolder (const juce::String& path)
{
    struct stat status
    {
    };

    if (::stat (path.toRawUTF8(), &status) != 0)
        return {};

    // Reading the kernel's list takes no lock. An empty list is an answer (no locks at all); one
    // that cannot be read is none.
    std::string locks;

    if (!readWholeFile ("/proc/locks", locks))
        return { Holder::State::unknown, {}, 0 };

    const auto file = fileIdentity (status);
    std::istringstream lines (locks);
    int taker = -1;

    for (std::string line; taker < 0 && std::getline (lines, line);)
        taker = flockHolderIn (line, file);

    if (taker < 0)
        return {};

    // The taker still carries the lock unless it has gone or handed its descriptor on; where its
    // descriptors are hidden from this user, it is named while it lives.
    auto holder = 0;

    if (taker > 0)
    {
        switch (carriesLock (taker, file))
        {
            case Carrying::yes:
            case Carrying::hidden:
                holder = taker;
                break;
            case Carrying::no:
            case Carrying::gone:
                break;
        }
    }

    if (holder == 0)
        holder = findCarrier (file);

    return { Holder::State::held, holder > 0 ? describeProcess (holder) : juce::String (unnamedHolder), holder };
}

MeterLock::Holder MeterLock::findHolderOrTry (const juce::String& path)
{
    auto holder = findHolder (path);

    if (holder.state != Holder::State::unknown)
        return holder;

    // The system does not show its locks: the lock is taken for a moment to learn whether it is free.
    MeterLock probe;

    switch (probe.acquire (path))
    {
        case Result::busy:
            return { Holder::State::held, unnamedHolder, 0 };
        case Result::locked:
        case Result::notLockable:
            return {};
    }

    return {};
}

#endif
