/** What the simulated device saw, for its summary: reports and frames counted, the commands in the
    order they came, what programming wrote, the errors it found, the faults as they took effect, when
    things first happened, and which processes opened it and wrote to it. Builds the summary's JSON
    object and writes it to a file.

    Owned by the SimulatedDevice, replaced by a fresh one on every reset, and used under the device's
    lock only. Times are microseconds since the device was configured.
*/
#pragma once

#include "FlashMemory.h"
#include "SimulatorOptions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace znsim
{
    class SummaryRecorder
    {
    public:
        void addError (const std::string& text);
        void addFaultApplied (const std::string& text);

        void countRestartReport() { ++restartReports; }
        void countMultiPacketReport() { ++multiPacketReports; }
        void countDroppedInputReport() { ++inputReportsDropped; }
        void countFailedWrite() { ++failedWrites; }
        void countSplitAnswer() { ++splitAnswers; }
        void countJunkAnswer() { ++junkAnswers; }

        void countInvalidFrame() { ++frameCounts[0]; }

        /** A valid frame of a known command: counted, and added to the command runs. */
        void countFrame (Command command);

        /** Valid frames of this command so far. */
        int64_t frames (Command command) const { return frameCounts[static_cast<size_t> (command)]; }

        void noteFirstWrite (int64_t us);
        void noteErase (int64_t us);

        /** Every program frame that reaches the bootloader; the first one's report is kept as written. */
        void noteProgramFrame (const std::vector<uint8_t>& report, int64_t us);

        /** An accepted program frame; a repeat of the previous one is counted as such, not again. */
        void noteProgramAccepted (int records, uint64_t dataBytes, bool repeat, int64_t us);

        void noteFinish (int64_t us);

        /** A process that uses the device: this one, or one served by the meter process. Returns the
            index that the other client notes take. */
        int addClient (int64_t pid, const std::string& program);

        /** A handle of that client was opened. */
        void noteClientOpen (int client);

        /** hid_write accepted a report (as written, report id first) from that client: counted, and the
            frames it carries counted by the command code as written. */
        void noteClientWrite (int client, const unsigned char* report, size_t length);

        /** The client has ended (its connection to the meter process closed). */
        void noteClientGone (int client);

        /** The device took up what an earlier process left in the state file (described). */
        void noteCarriedOver (const std::string& description) { carriedOver = description; }

        /** The summary as a JSON object, its members in the documented order. What the recorder does
            not see itself (settings, the mode, the flash) comes from the caller.
        */
        nlohmann::ordered_json
            summaryObject (const SimulatorOptions& options, const char* mode, const FlashMemory& flash) const;

        /** A summary object as text: one JSON object on one line, with a newline. */
        static std::string text (const nlohmann::ordered_json& summary);

        /** Replaces the file at path with text, never leaving half a file there. */
        static bool writeFile (const std::string& path, const std::string& text);

        /** Bytes as upper-case hex pairs separated by spaces; past limit bytes, " ..." ends the text. */
        static std::string hexBytes (const std::vector<uint8_t>& bytes, size_t limit);

    private:
        struct Client
        {
            int64_t pid = 0;
            std::string program;
            bool connected = true;
            int64_t opens = 0;
            int64_t writes = 0;
            std::array<int64_t, 6> frames{}; // index 1..5: by command code as written
        };

        Client* clientAt (int client);

        std::vector<Client> clients;
        int64_t restartReports = 0;
        int64_t multiPacketReports = 0;
        int64_t inputReportsDropped = 0;
        std::array<int64_t, 6> frameCounts{}; // index 0: invalid frames, 1..5: by command
        std::vector<std::pair<std::string, int64_t>> commandRuns;
        int64_t recordsAccepted = 0;
        int64_t dataBytesWritten = 0;
        int64_t programRepeats = 0;
        bool finished = false;
        std::vector<std::string> errors;
        int64_t errorCount = 0;
        std::vector<std::string> faultsApplied;
        int64_t failedWrites = 0;
        int64_t splitAnswers = 0;
        int64_t junkAnswers = 0;
        std::string firstProgramFrame;
        std::string carriedOver;
        int64_t firstWriteUs = never;
        int64_t eraseUs = never;
        int64_t programStartUs = never;
        int64_t programEndUs = never;
        int64_t finishUs = never;
    };
} // namespace znsim
