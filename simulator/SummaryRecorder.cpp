/*
 * Gathers counts, texts and times of what a device and its clients did, then renders them as one
 * JSON object. The note, count and add methods only update members; summaryObject reads them
 * together with the options and the flash, text turns the object into a line, and writeFile puts
 * it on disk. The code takes no lock, so calls from several threads need one outside.
 */
#include "SummaryRecorder.h"

#include "DeviceFrameReader.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace znsim
{
    namespace
    {
        // Limits each list of texts so that a long run cannot let the summary grow without end.
        constexpr size_t maxTextsKept = 200;

        // Replaces an existing target too; the C library's rename does not on Windows.
        bool replaceFile (const std::string& from, const std::string& to)
        {
#ifdef _WIN32
            return MoveFileExA (from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
            return std::rename (from.c_str(), to.c_str()) == 0;
#endif
        }
    } // namespace

    // The count goes on after the list is full: 250 errors leave 200 texts and an errorCount of
    // 250.
    void SummaryRecorder::addError (const std::string& text)
    {
        ++errorCount;
        if (errors.size() < maxTextsKept)
            errors.push_back (text);
    }

    void SummaryRecorder::addFaultApplied (const std::string& text)
    {
        if (faultsApplied.size() < maxTextsKept)
            faultsApplied.push_back (text);
    }

    // Keeps a total per command and the sequence as runs. Program, program, verify, program
    // becomes program 2, verify 1, program 1. Command::none lands in slot 0, which the summary
    // shows as "invalid", while its run is named "any".
    void SummaryRecorder::countFrame (Command command)
    {
        ++frameCounts[static_cast<size_t> (command)];
        const std::string name = commandName (command);
        if (!commandRuns.empty() && commandRuns.back().first == name)
            ++commandRuns.back().second;
        else
            commandRuns.emplace_back (name, 1);
    }

    // The index returned is the client's handle for the other calls. It stays valid because
    // clients are appended and, when they leave, only marked.
    int SummaryRecorder::addClient (int64_t pid, const std::string& program)
    {
        clients.push_back ({ pid, program });
        return static_cast<int> (clients.size()) - 1;
    }

    // Gives nullptr for an index out of range, including the -1 that can stand for no client,
    // which turns the calls below into no-ops. The pointer leads into the list itself, so use it
    // at once and do not keep it across addClient.
    SummaryRecorder::Client* SummaryRecorder::clientAt (int client)
    {
        return client >= 0 && static_cast<size_t> (client) < clients.size() ? &clients[static_cast<size_t> (client)]
                                                                            : nullptr;
    }

    void SummaryRecorder::noteClientOpen (int client)
    {
        if (auto* entry = clientAt (client))
            ++entry->opens;
    }

    // Counts each write, even one without a command. The first byte, which in hidapi is the report
    // ID, is skipped before decoding.
    void SummaryRecorder::noteClientWrite (int client, const unsigned char* report, size_t length)
    {
        auto* entry = clientAt (client);
        if (entry == nullptr)
            return;
        ++entry->writes;
        // Also keeps length - 1 from wrapping round to a huge size when the length is 0.
        if (length > 1)
            for (const auto code : DeviceFrameReader::commandCodesWritten (report + 1, length - 1))
                if (code >= 1 && code <= 5)
                    ++entry->frames[code];
    }

    // The entry stays so that its tallies still appear in the summary.
    void SummaryRecorder::noteClientGone (int client)
    {
        if (auto* entry = clientAt (client))
            entry->connected = false;
    }

    // The value never marks a time not yet set, so later writes leave the first one in place.
    void SummaryRecorder::noteFirstWrite (int64_t us)
    {
        if (firstWriteUs == never)
            firstWriteUs = us;
    }

    void SummaryRecorder::noteErase (int64_t us)
    {
        if (eraseUs == never)
            eraseUs = us;
    }

    // Keeps the first report as hex, in full since the limit is its own size, and the time of the
    // first frame. The two are guarded separately.
    void SummaryRecorder::noteProgramFrame (const std::vector<uint8_t>& report, int64_t us)
    {
        if (firstProgramFrame.empty())
            firstProgramFrame = hexBytes (report, report.size());
        if (programStartUs == never)
            programStartUs = us;
    }

    // A repeated frame is tallied apart so that its records and bytes do not count twice. The end
    // time moves in both cases and so marks the last frame accepted, repeat or not.
    void SummaryRecorder::noteProgramAccepted (int records, uint64_t dataBytes, bool repeat, int64_t us)
    {
        if (repeat)
            ++programRepeats;
        else
        {
            recordsAccepted += records;
            dataBytesWritten += static_cast<int64_t> (dataBytes);
        }
        programEndUs = us;
    }

    void SummaryRecorder::noteFinish (int64_t us)
    {
        finishUs = us;
        finished = true;
    }

    // Builds a fresh object from the members without changing them, so it can be called at any
    // point of a run and again later.
    nlohmann::ordered_json SummaryRecorder::summaryObject (const SimulatorOptions& options,
                                                           const char* mode,
                                                           const FlashMemory& flash) const
    {
        // Members keep this order in the text, so that a reader finds them as documented.
        using Json = nlohmann::ordered_json;
        Json summary;
        summary["simulated"] = true;
        summary["timing"] = options.timing == Timing::usb ? "usb" : "instant";
        summary["faults"] = options.faultNames();
        summary["mode"] = mode;
        summary["restartReports"] = restartReports;
        summary["multiPacketReports"] = multiPacketReports;
        summary["inputReportsDropped"] = inputReportsDropped;

        Json frames = Json::object();
        for (int code = 1; code <= 5; ++code)
            frames[commandName (static_cast<Command> (code))] = frameCounts[static_cast<size_t> (code)];
        frames["invalid"] = frameCounts[0];
        summary["frames"] = frames;

        Json runs = Json::array();
        for (const auto& [name, count] : commandRuns)
            runs.push_back (Json::array ({ name, count }));
        summary["commandRuns"] = runs;

        // Sixteen hex digits for 64 bits and the terminator. The digest goes out as text, since
        // many JSON readers hold numbers as doubles and would lose digits.
        char digest[17];
        std::snprintf (digest, sizeof digest, "%016llx", static_cast<unsigned long long> (flash.digest()));
        summary["recordsAccepted"] = recordsAccepted;
        summary["dataBytesWritten"] = dataBytesWritten;
        summary["programRepeats"] = programRepeats;
        summary["flashBytes"] = static_cast<int64_t> (flash.programmedCount());
        summary["flashDigest"] = digest;
        summary["finished"] = finished;
        summary["errors"] = errors;
        summary["errorCount"] = errorCount;

        // The tallies follow the faults that took effect once.
        Json applied = faultsApplied;
        // The tallies are added to the local copy; adding them to faultsApplied would repeat them
        // in the next summary.
        if (failedWrites > 0)
            applied.push_back ("failed writes: " + std::to_string (failedWrites));
        if (splitAnswers > 0)
            applied.push_back ("split answers: " + std::to_string (splitAnswers));
        if (junkAnswers > 0)
            applied.push_back ("answers wrapped in junk: " + std::to_string (junkAnswers));
        summary["faultsApplied"] = applied;

        summary["firstProgramFrame"] = firstProgramFrame;
        // An empty text becomes null.
        summary["carriedOver"] = carriedOver.empty() ? Json() : Json (carriedOver);

        Json timings = Json::object();
        const std::pair<const char*, int64_t> times[] = { { "firstWriteMs", firstWriteUs },
                                                          { "eraseMs", eraseUs },
                                                          { "programStartMs", programStartUs },
                                                          { "programEndMs", programEndUs },
                                                          { "finishMs", finishUs } };
        // A time that was never set becomes null rather than a huge number. Others turn from
        // microseconds into milliseconds: 1234567 gives 1234.567.
        for (const auto& [name, us] : times)
            timings[name] = us == never ? Json() : Json (static_cast<double> (us) / 1000.0);
        summary["timings"] = timings;

        summary["settings"] = { { "restartMs", int64_t{ options.restartMs } },
                                { "eraseMs", int64_t{ options.eraseMs } },
                                { "programMs", int64_t{ options.programMs } },
                                { "lateMs", int64_t{ options.lateMs } } };

        Json clientList = Json::array();
        for (const auto& client : clients)
        {
            Json written = Json::object();
            for (int code = 1; code <= 5; ++code)
                written[commandName (static_cast<Command> (code))] = client.frames[static_cast<size_t> (code)];
            clientList.push_back ({ { "pid", client.pid },
                                    { "program", client.program },
                                    { "connected", client.connected },
                                    { "opens", client.opens },
                                    { "writes", client.writes },
                                    { "frames", written } });
        }
        summary["clients"] = clientList;
        return summary;
    }

    std::string SummaryRecorder::text (const nlohmann::ordered_json& summary)
    {
        // Texts that are not UTF-8 are mended rather than thrown over.
        return summary.dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }

    // Returns false on any failure, with the temporary file removed and an earlier target left as
    // it was. The process ID in the name keeps processes that write to the same path from sharing
    // a temporary file.
    bool SummaryRecorder::writeFile (const std::string& path, const std::string& text)
    {
        // Written beside the target and renamed over it, so that a reader never sees half a file.
        const auto temporary = path + ".tmp." + std::to_string (static_cast<long> (getpid()));
        FILE* file = std::fopen (temporary.c_str(), "w");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite (text.data(), 1, text.size(), file) == text.size();
        // The close is checked too, because buffered bytes may reach the disk only then and a full
        // disk may show only here. It must also come before the rename, which Windows can refuse
        // for an open file.
        const bool closed = std::fclose (file) == 0;
        // The order of the tests matters: the target is replaced only after the write and the
        // close have both succeeded.
        if (!written || !closed || !replaceFile (temporary, path))
        {
            std::remove (temporary.c_str());
            return false;
        }
        return true;
    }

    // Shows at most limit bytes and marks a cut: 01 AB 10 with a limit of 2 gives "01 AB ...".
    std::string SummaryRecorder::hexBytes (const std::vector<uint8_t>& bytes, size_t limit)
    {
        std::string text;
        // Holds a space, two digits and the terminator.
        char pair[4];
        for (size_t i = 0; i < bytes.size() && i < limit; ++i)
        {
            std::snprintf (pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
            text += pair;
        }
        if (bytes.size() > limit)
            text += " ...";
        return text;
    }
} // namespace znsim
