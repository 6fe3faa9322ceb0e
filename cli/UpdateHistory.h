#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** This user's record of the last updates that reached a meter, so that the outcome of an update
    that nobody watched (its terminal hung up, it ran under nohup or from a script) can be read
    afterwards on every machine, with or without a system log: `zn-needlecast-cli history`.

    One JSON file, `$XDG_STATE_HOME/zn-needlecast-cli/history.json` (`~/.local/state/...` where
    XDG_STATE_HOME is unset or not absolute; `%LOCALAPPDATA%\zn-needlecast-cli\history.json` on
    Windows), holding at most maximumEntries entries, oldest first. append replaces the whole file at
    once (written beside it, then renamed over it), so that a reader never sees half of it, and
    appends of two processes are taken one after the other (a lock on a file beside it; not on
    Windows). A file that cannot be read or parsed counts as empty, and the next append replaces it.

    A value that names the file; load and append may be called from any thread, one at a time per
    object. Owned by whoever records or shows the history (the entry point, HistoryReporter).
*/
class UpdateHistory final
{
public:
    static constexpr int maximumEntries = 20;

    /** The version of the file's layout, written in it. */
    static constexpr int fileVersion = 1;

    /** How one update ended. */
    struct Entry
    {
        juce::String time;     ///< when it ended, ISO 8601 with the local offset
        juce::String result;   ///< the result's name, as in the JSON "end" event
        int exitStatus = 0;    ///< the status the update ended with
        juce::String message;  ///< the outcome's message, on one line
        juce::String path;     ///< the meter's device path
        juce::String mode;     ///< the mode the meter was found in: "main" or "bootloader"
        juce::String firmware; ///< the firmware version carried
        bool hungUp = false;   ///< the terminal or session had hung up: nobody saw the end
        int processId = 0;     ///< the process that made the update
    };

    explicit UpdateHistory (juce::File file);

    /** The history of this user on this machine (see the class comment). */
    static juce::File defaultFile();

    const juce::File& getFile() const noexcept { return file; }

    /** The entries, oldest first; none when the file is missing or cannot be read. Their texts are
        made safe to print (the file can be written by anything that runs as this user). */
    std::vector<Entry> load() const;

    /** Adds the entry after the others, keeps the last maximumEntries and writes the file; what
        went wrong when it could not. */
    juce::Result append (const Entry& entry) const;

    /** One entry as the JSON object of `history --json` and of the file. */
    static juce::var toJson (const Entry& entry);

private:
    static Entry fromJson (const juce::var& object);

    juce::File file;
};
