/*
 * Keeps a short JSON log of finished updates on disk and reads it back as entries. The path of an
 * entry is append, then toJson into the file, and later load, then fromJson back into an Entry.
 * append is a read-modify-write: it makes the folder, takes the lock, loads what is there, adds
 * the entry, drops the oldest surplus and swaps a new file in. Texts are cleaned on the way in
 * from disk, so entries that append carries over are written back in their cleaned form, while the
 * new one is written as it was given.
 */
#include "UpdateHistory.h"

#include "CommandLine.h"
#include "ExternalText.h"
#include "JsonText.h"

#if !JUCE_WINDOWS
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace
{
    // The limit fromJson gives to the message alone; the other texts get
    // ExternalText::maximumLength.
    constexpr int longestMessage = 2000;

    /** Holds an exclusive lock on a file beside the history while one process reads and rewrites
        it, so that two updates that end together both get their entry. Where it cannot be taken
        the history is written all the same: losing an entry to a race is better than losing it. */
    class AppendLock final
    {
    public:
        explicit AppendLock (const juce::File& history)
        {
#if !JUCE_WINDOWS
            // The lock needs a file of its own: append replaces the history by renaming, so a lock
            // on the history itself would stay with the old file and not hold back the next
            // process.
            const auto path = history.getSiblingFile (history.getFileName() + ".lock").getFullPathName();
            // O_CLOEXEC keeps a child process from inheriting the descriptor, which would hold the
            // lock for as long as the child ran.
            descriptor = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

            // Blocks until any other holder has let go; a failed open leaves descriptor negative
            // and the lock is skipped.
            if (descriptor >= 0)
                ::flock (descriptor, LOCK_EX);
#else
            juce::ignoreUnused (history);
#endif
        }

        ~AppendLock()
        {
#if !JUCE_WINDOWS
            // Closing the only descriptor releases the lock. The lock file itself stays on disk
            // for the next append.
            if (descriptor >= 0)
                ::close (descriptor);
#endif
        }

    private:
        int descriptor = -1;

        JUCE_DECLARE_NON_COPYABLE (AppendLock)
    };
} // namespace

UpdateHistory::UpdateHistory (juce::File fileToUse)
    : file (std::move (fileToUse))
{
}

juce::File UpdateHistory::defaultFile()
{
#if JUCE_WINDOWS
    const auto base = juce::File::getSpecialLocation (juce::File::windowsLocalAppData);
#else
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});

    // The base directory specification ignores a relative path.
    const auto base =
        juce::File::isAbsolutePath (stateHome)
            ? juce::File (stateHome)
            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
#endif

    return base.getChildFile (CommandLine::programName).getChildFile ("history.json");
}

juce::var UpdateHistory::toJson (const Entry& entry)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("time", entry.time);
    object->setProperty ("result", entry.result);
    object->setProperty ("exitStatus", entry.exitStatus);
    object->setProperty ("message", entry.message);
    object->setProperty ("path", entry.path);
    object->setProperty ("mode", entry.mode);
    object->setProperty ("firmware", entry.firmware);
    object->setProperty ("hungUp", entry.hungUp);
    object->setProperty ("pid", entry.processId);
    // The var takes its own reference, so the object outlives the Ptr that goes out of scope here.
    return juce::var (object.get());
}

UpdateHistory::Entry UpdateHistory::fromJson (const juce::var& object)
{
    // A missing key gives an empty text, so an entry with fewer fields still loads.
    const auto text = [&object] (const char* key, int length = ExternalText::maximumLength)
    { return ExternalText::clean (object.getProperty (key, {}).toString(), length); };

    Entry entry;
    entry.time = text ("time");
    entry.result = text ("result");
    entry.exitStatus = static_cast<int> (object.getProperty ("exitStatus", 0));
    entry.message = text ("message", longestMessage);
    entry.path = text ("path");
    entry.mode = text ("mode");
    entry.firmware = text ("firmware");
    entry.hungUp = static_cast<bool> (object.getProperty ("hungUp", false));
    entry.processId = static_cast<int> (object.getProperty ("pid", 0));
    return entry;
}

std::vector<UpdateHistory::Entry> UpdateHistory::load() const
{
    std::vector<Entry> entries;
    juce::var parsed;

    if (!file.existsAsFile() || !juce::JSON::parse (file.loadFileAsString(), parsed).wasOk())
        return entries;

    // getArray gives null when "updates" is missing or no array, and the result is then empty;
    // elements that are not objects are skipped, the rest keep their order.
    if (const auto* updates = parsed.getProperty ("updates", {}).getArray())
        for (const auto& update : *updates)
            if (update.isObject())
                entries.push_back (fromJson (update));

    return entries;
}

juce::Result UpdateHistory::append (const Entry& entry) const
{
    // The folder must exist before the lock is taken, since the lock file is created in it.
    if (const auto made = file.getParentDirectory().createDirectory(); made.failed())
        return juce::Result::fail ("cannot make " + file.getParentDirectory().getFullPathName() + " (" +
                                   made.getErrorMessage() + ")");

    // Held until append returns, so that it covers the load, the write and the rename.
    const AppendLock lock (file);

    auto entries = load();
    entries.push_back (entry);

    // Index of the oldest entry kept: with 21 entries and a maximum of 20 it is 1, and entry 0 is
    // dropped; with 20 or fewer it is 0.
    const auto first = entries.size() > static_cast<std::size_t> (maximumEntries)
                           ? entries.size() - static_cast<std::size_t> (maximumEntries)
                           : std::size_t{ 0 };

    juce::String text = "{\"history\": " + juce::String (fileVersion) + ", \"updates\": [\n";

    // One entry per line, with a comma after each but the last, as JSON allows none there.
    for (auto index = first; index < entries.size(); ++index)
        text << "  " << JsonText::toLine (toJson (entries[index])) << (index + 1 < entries.size() ? ",\n" : "\n");

    text << "]}\n";

    // Written beside the file and renamed over it: the file is always whole, old or new.
    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);

    // Written as UTF-8 without a byte order mark and with "\n" on every platform. On a failure the
    // history is untouched, and the TemporaryFile removes its own file when it goes out of scope.
    if (!temporary.getFile().replaceWithText (text, false, false, "\n"))
        return juce::Result::fail ("cannot write " + temporary.getFile().getFullPathName());

    if (!temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("cannot replace " + file.getFullPathName());

    return juce::Result::ok();
}
