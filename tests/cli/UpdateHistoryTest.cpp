// The record of the last updates, where the outcome of an update that nobody watched is found: kept
// small, replaced whole, read back safe to print, and never in the way of the update it records.

#include "UpdateHistory.h"
#include "HistoryReporter.h"
#include "JsonReporter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    /** A directory of its own for each test, removed afterwards. */
    struct Scratch
    {
        // getNonexistentChildFile picks a free name but creates nothing, so the directory still
        // has to be made in the body.
        Scratch()
            : directory (juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getNonexistentChildFile ("zn-history-test", ""))
        {
            directory.createDirectory();
        }

        // The destructor also runs when a failed ASSERT leaves the test early, so no directory is
        // left behind.
        ~Scratch() { directory.deleteRecursively(); }

        juce::File directory;
    };

    // The number goes into the message, the path and the process id, so that a loaded entry shows
    // which one it was and whether its fields stayed together.
    UpdateHistory::Entry entryNumbered (int number)
    {
        UpdateHistory::Entry entry;
        entry.time = "2026-01-01T00:00:00.000+00:00";
        entry.result = "updated";
        entry.message = "update " + juce::String (number);
        entry.path = "/dev/hidraw" + juce::String (number);
        entry.mode = "main";
        entry.firmware = "0.54";
        entry.processId = number;
        return entry;
    }

    // A meter already in its bootloader, so that the recorded mode differs from the "main" of
    // entryNumbered.
    MeterScan::Meter meterAt (const juce::String& path)
    {
        HidDevice::Listing listing;
        listing.productId = 0xF0A1;
        listing.path = path;
        listing.access = HidDevice::Access::openable;
        return { MeterScan::Mode::bootLoader, listing };
    }
} // namespace

TEST (UpdateHistory, KeepsTheLastEntriesOldestFirstInAFileThatIsAlwaysWhole)
{
    Scratch scratch;
    // Neither of the two parent directories exists yet, so the first append has to create them.
    const UpdateHistory history (scratch.directory.getChildFile ("state/zn-needlecast-cli/history.json"));
    EXPECT_TRUE (history.load().empty()) << "no file yet";

    // Five more than are kept: entries 1 to 5 drop out and "update 6" becomes the oldest, whatever
    // the maximum is.
    const int appended = UpdateHistory::maximumEntries + 5;

    for (int number = 1; number <= appended; ++number)
        ASSERT_TRUE (history.append (entryNumbered (number)).wasOk()) << number;

    const auto entries = history.load();
    ASSERT_EQ (entries.size(), static_cast<std::size_t> (UpdateHistory::maximumEntries));
    EXPECT_EQ (entries.front().message, "update 6");
    EXPECT_EQ (entries.back().message, "update " + juce::String (appended));
    EXPECT_EQ (entries.back().path, "/dev/hidraw" + juce::String (appended));
    EXPECT_EQ (entries.back().processId, appended);

    // One JSON document, and nothing left beside it but the lock (none on Windows).
    juce::var parsed;
    ASSERT_TRUE (juce::JSON::parse (history.getFile().loadFileAsString(), parsed).wasOk());
    EXPECT_EQ (static_cast<int> (parsed["history"]), UpdateHistory::fileVersion);
    // Hidden files are listed too, so a temporary file left over from replacing the history would
    // raise the count.
    const auto left = history.getFile().getParentDirectory().findChildFiles (juce::File::findFiles, false, "*");
#if JUCE_WINDOWS
    EXPECT_EQ (left.size(), 1);
#else
    EXPECT_EQ (left.size(), 2);
#endif
}

TEST (UpdateHistory, ReadsAnyFileSafelyAndReplacesOneItCannotRead)
{
    Scratch scratch;
    const auto file = scratch.directory.getChildFile ("history.json");
    const UpdateHistory history (file);

    struct Case
    {
        const char* what;
        const char* contents;
        // How many entries a load must give; the append further down then adds one to that.
        std::size_t entries;
    } const cases[] = {
        { "not JSON", "{\"history\": 1, \"updates\": [", 0 },
        { "no updates", "[1, 2, 3]", 0 },
        { "a hostile entry",
          "{\"history\": 1, \"updates\": [{\"message\": \"\\u001b]0;OWNED\\u0007\\nforged\", \"path\": "
          "\"\\u001b[2J\"}]}",
          1 },
    };

    // The cases share one file, and each writes its own contents over what the case before
    // appended.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (file.replaceWithText (c.contents));
        const auto entries = history.load();
        ASSERT_EQ (entries.size(), c.entries);

        if (c.entries > 0)
        {
            // Each control character becomes one question mark: ESC gives the first, BEL and the
            // line end the two in the middle. The rest of the text stays, but a terminal no longer
            // takes it for a command, nor does it start a forged line. The entry also has no time
            // or result, and it is loaded all the same.
            EXPECT_EQ (entries[0].message, "?]0;OWNED??forged");
            EXPECT_EQ (entries[0].path, "?[2J");
        }

        // Contents that cannot be read do not block the record: a new list is begun, giving 0 + 1
        // entries, while the readable entry is kept, giving 1 + 1.
        ASSERT_TRUE (history.append (entryNumbered (1)).wasOk());
        EXPECT_EQ (history.load().size(), c.entries + 1);
    }
}

#if !JUCE_WINDOWS
TEST (UpdateHistory, LivesUnderTheStateDirectory)
{
    // The environment belongs to the whole test process, so the old value is kept here and put
    // back at the end.
    const auto previous = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    struct Case
    {
        const char* stateHome; // nullptr: unset
        juce::File expected;
    } const cases[] = {
        { "/var/tmp/state", juce::File ("/var/tmp/state/zn-needlecast-cli/history.json") },
        { nullptr, home.getChildFile (".local/state/zn-needlecast-cli/history.json") },
        { "relative/state", home.getChildFile (".local/state/zn-needlecast-cli/history.json") },
    };

    // The relative path gives the same file as no value at all: it is ignored, because it would
    // make the history depend on the directory the program was started in.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stateHome != nullptr ? c.stateHome : "unset");

        if (c.stateHome != nullptr)
            setenv ("XDG_STATE_HOME", c.stateHome, 1);
        else
            unsetenv ("XDG_STATE_HOME");

        // The variable changes between the cases, so defaultFile has to read it at each call and
        // must not keep an earlier answer. An EXPECT does not leave the test, so the restoring
        // below is reached.
        EXPECT_EQ (UpdateHistory::defaultFile(), c.expected);
    }

    // A variable that was set but empty looks the same as an unset one here and is put back as
    // unset.
    if (previous.isNotEmpty())
        setenv ("XDG_STATE_HOME", previous.toRawUTF8(), 1);
    else
        unsetenv ("XDG_STATE_HOME");
}
#endif

TEST (HistoryReporter, RecordsEachUpdateOfAMeterAndNeverChangesItsOutcome)
{
    Scratch scratch;
    // A regular file where the history's directory should be: nothing can be written there.
    const auto blocker = scratch.directory.getChildFile ("blocked");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    struct Case
    {
        const char* what;
        // Each case has a file of its own, so the number of entries below counts that case alone.
        juce::File file;
        bool meterFound;
        bool hangUp;
        ExitStatus status;
        // False for two different reasons: there was no meter to record, or the file could not be
        // written. The check on failures tells them apart.
        bool recorded;
    } const cases[] = {
        { "updated after a hang-up",
          scratch.directory.getChildFile ("a/history.json"),
          true,
          true,
          ExitStatus::success,
          true },
        { "stopped while programming",
          scratch.directory.getChildFile ("b/history.json"),
          true,
          false,
          ExitStatus::interrupted,
          true },
        { "no meter to update",
          scratch.directory.getChildFile ("c/history.json"),
          false,
          false,
          ExitStatus::busy,
          false },
        { "a history that cannot be written",
          blocker.getChildFile ("history.json"),
          true,
          true,
          ExitStatus::noResponse,
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray lines;
        juce::StringArray failures;
        // The wrapped JSON reporter shows what became of the update's own report, while the last
        // callback receives the reason when the record cannot be written.
        HistoryReporter reporter (
            std::make_unique<JsonReporter> ([&lines] (const juce::String& line) { lines.add (line); }, nullptr),
            UpdateHistory (c.file),
            [&failures] (const juce::String& reason) { failures.add (reason); });

        reporter.started ("0.54", 100);

        if (c.meterFound)
            reporter.meterFound (meterAt ("/dev/hidraw7"), 1);

        if (c.hangUp)
            reporter.hungUp (true, 40);

        // The message has two lines, to show how the record joins them.
        reporter.ended (c.status, "Done.\nRun it again.");

        // The update's own report is whole, whatever became of its record.
        const auto end = juce::JSON::parse (lines[lines.size() - 1]);
        EXPECT_EQ (end["event"], "end");
        EXPECT_EQ (static_cast<int> (end["exitStatus"]), toExitCode (c.status));

        // A new object reads the file again, so this sees what reached the disk and not something
        // held by the reporter.
        const auto entries = UpdateHistory (c.file).load();
        ASSERT_EQ (entries.size(), c.recorded ? 1u : 0u);
        // A failure is told once, and just where a meter was found and its record could not be
        // written; an update without a meter leaves neither an entry nor a failure.
        EXPECT_EQ (failures.size(), c.meterFound && !c.recorded ? 1 : 0) << failures.joinIntoString ("|");

        if (!c.recorded)
            continue;

        EXPECT_EQ (entries[0].result, resultName (c.status));
        EXPECT_EQ (entries[0].exitStatus, toExitCode (c.status));
        // The line end was turned into a space before the message was stored; had it been left in
        // the file, load would have given a question mark.
        EXPECT_EQ (entries[0].message, "Done. Run it again.");
        EXPECT_EQ (entries[0].path, "/dev/hidraw7");
        // The mode and the path come from the meterFound call, so they are those of the meter when
        // it was found.
        EXPECT_EQ (entries[0].mode, "bootloader");
        EXPECT_EQ (entries[0].firmware, "0.54");
        EXPECT_EQ (entries[0].hungUp, c.hangUp);
        EXPECT_GT (entries[0].processId, 0);
        // A text that cannot be parsed gives a time of zero, so a value above zero shows that the
        // stored time is valid ISO 8601.
        EXPECT_TRUE (juce::Time::fromISO8601 (entries[0].time).toMilliseconds() > 0) << entries[0].time;
    }
}
