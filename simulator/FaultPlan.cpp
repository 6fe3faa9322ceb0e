/*
 * Decides, event by event, which faults take effect, by comparing running counts with the
 * configured settings. The counting methods change state on every call, so each must be asked
 * exactly once per write, report or answer. One-time faults also set a flag that keeps them from
 * striking again. answerFate settles what becomes of an answer, while wrapInJunk and splitAnswer
 * work on the finished frame bytes and leave the counts alone.
 */
#include "FaultPlan.h"

#include "DeviceFrameReader.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace znsim
{
    namespace
    {
        // Junk that the "junk" fault wraps around answers: no SOH, EOT or DLE among it, so a host
        // decoder that follows the frame rules must skip it.
        constexpr uint8_t junkBefore[] = { 0x55, 0xAA, 0x00, 0x7F, 0x20 };
        constexpr uint8_t junkAfter[] = { 0xEE, 0x99, 0x42 };
    } // namespace

    FaultPlan::FaultPlan (const SimulatorOptions& options, SummaryRecorder& recorderToUse)
        : settings (options)
        , recorder (recorderToUse)
    {
        // With both faults set, only the absence is recorded, because a missing device cannot
        // start in any mode.
        if (has (Fault::absent))
            recorder.addFaultApplied ("no device attached");
        else if (has (Fault::bootloader))
            recorder.addFaultApplied ("device started in its bootloader");
    }

    bool FaultPlan::failsWrite()
    {
        // Counts even when the fault is off.
        ++writeCalls;
        // With writeFailAfter 2 and writeFailEvery 3, writes 5, 8 and 11 fail; with writeFailEvery
        // 0, every write from the third on does. The zero test must come before the remainder,
        // which would otherwise divide by zero.
        const bool fails =
            has (Fault::writefail) && writeCalls > settings.writeFailAfter &&
            (settings.writeFailEvery == 0 || (writeCalls - settings.writeFailAfter) % settings.writeFailEvery == 0);
        if (fails)
            recorder.countFailedWrite();
        return fails;
    }

    bool FaultPlan::dropsReport (const unsigned char* report, size_t length)
    {
        // A report with nothing after its id carries no frame, and the length test also keeps
        // length - 1 below from wrapping. Once a report has been dropped, counting stops.
        if (!has (Fault::dropped) || droppedDone || length < 2)
            return false;

        // A report is counted once, for the first frame in it of the chosen command (or of any).
        const auto codes = DeviceFrameReader::commandCodesWritten (report + 1, length - 1);
        const auto wanted = settings.droppedCommand;
        // The 1 to 5 limit keeps the code a valid index into the six-slot reportsByCommand, as
        // codes taken from unchecked bytes can have any value.
        const auto found = std::find_if (codes.begin(),
                                         codes.end(),
                                         [wanted] (uint8_t code) {
                                             return code >= 1 && code <= 5 &&
                                                    (wanted == Command::none || code == static_cast<uint8_t> (wanted));
                                         });
        if (found == codes.end())
            return false;

        const auto command = static_cast<Command> (*found);
        const auto count = ++reportsByCommand[*found];
        ++reportsWithFrames;
        // For any command the total decides, but the note gives the command's own count. With
        // droppedNth 3 and reports carrying commands 1, 2, 1, the third is dropped and noted as #2
        // of command 1.
        if ((wanted == Command::none ? reportsWithFrames : count) != settings.droppedNth)
            return false;
        droppedDone = true;
        recorder.addFaultApplied (std::string ("dropped ") + commandName (command) + " report #" +
                                  std::to_string (count));
        return true;
    }

    int FaultPlan::bootloaderRestartMs()
    {
        // Keeps no flag, so each call under the fault makes a note; ask once per restart.
        if (!has (Fault::late))
            return settings.restartMs;
        recorder.addFaultApplied ("late bootloader: appeared " + std::to_string (settings.lateMs) +
                                  " ms after the restart report");
        return settings.lateMs;
    }

    bool FaultPlan::refusesOpen()
    {
        if (!has (Fault::denied))
            return false;
        // Every open is refused, but only the first refusal is noted, so a host that keeps
        // retrying does not fill the summary.
        if (!deniedNoted)
            recorder.addFaultApplied ("open refused: permission denied");
        deniedNoted = true;
        return true;
    }

    bool FaultPlan::vanishesBefore (int64_t programFramesTaken)
    {
        // With a limit of 10, the eleventh frame triggers this. No flag is kept: every later call
        // at or above the limit returns true and notes it again.
        if (!has (Fault::vanish) || programFramesTaken < settings.vanishAfterProgramFrames)
            return false;
        recorder.addFaultApplied ("vanished after " + std::to_string (settings.vanishAfterProgramFrames) +
                                  " program frames");
        return true;
    }

    int FaultPlan::slowProgramMs (int64_t programFramesTaken, bool repeat)
    {
        if (!has (Fault::slow))
            return -1;

        // The count excludes the frame being taken now, so with 4 taken this is frame 5,
        // comparable with the one-based slowNth.
        const auto frameNumber = programFramesTaken + 1;

        if (frameNumber == settings.slowNth)
        {
            slowedFrame = frameNumber;
            recorder.addFaultApplied ("slow program frame #" + std::to_string (frameNumber) + ": " +
                                      std::to_string (settings.slowMs) + " ms");
            return settings.slowMs;
        }

        // A repeat counts as a frame of its own. If frame 5 was slowed, only frame 6 qualifies,
        // and only when it repeats frame 5; a further repeat as frame 7 runs at normal speed.
        if (repeat && slowedFrame >= 0 && frameNumber == slowedFrame + 1)
        {
            recorder.addFaultApplied ("slow repeat, program frame #" + std::to_string (frameNumber) + ": " +
                                      std::to_string (settings.slowRepeatMs) + " ms");
            return settings.slowRepeatMs;
        }

        // Negative, so that a configured delay of 0 ms remains distinct from no fault.
        return -1;
    }

    bool FaultPlan::silencesBootloader()
    {
        if (!has (Fault::silent))
            return false;
        if (!silentNoted)
            recorder.addFaultApplied ("silent bootloader: no command answered");
        silentNoted = true;
        return true;
    }

    FaultPlan::AnswerFate FaultPlan::answerFate (Command command)
    {
        // Indexes the six-slot answersByCommand, so a new command with a value above 5 needs a
        // larger array.
        const auto code = static_cast<size_t> (command);
        ++answersTotal;
        ++answersByCommand[code];

        // Command::none in the settings stands for any command: then N counts every answer.
        auto isNth = [&] (Command wanted, int nth)
        {
            if (wanted != Command::none && wanted != command)
                return false;
            return (wanted == Command::none ? answersTotal : answersByCommand[code]) == nth;
        };
        const auto label = std::string (commandName (command)) + " answer #" + std::to_string (answersByCommand[code]);

        AnswerFate fate;
        // A lost answer returns at once, leaving the other faults unspent: if the first
        // checkDevice answer is lost, the second is the one duplicated. A damage setting that
        // names the same answer never fires, as the counts have moved past it.
        if (has (Fault::lost) && !lostDone && isNth (settings.lostCommand, settings.lostNth))
        {
            lostDone = true;
            recorder.addFaultApplied ("lost " + label);
            fate.lost = true;
            return fate;
        }
        if (has (Fault::damaged) && !damagedDone && isNth (settings.damagedCommand, settings.damagedNth))
        {
            damagedDone = true;
            recorder.addFaultApplied ("damaged " + label);
            fate.damaged = true;
        }
        // Not an alternative to damage: one answer can be both damaged and duplicated.
        if (has (Fault::duplicate) && !duplicateDone && command == Command::checkDevice)
        {
            duplicateDone = true;
            recorder.addFaultApplied ("duplicate " + label);
            fate.duplicated = true;
        }
        return fate;
    }

    void FaultPlan::wrapInJunk (std::vector<uint8_t>& frame)
    {
        // Changes the frame in place, adding five bytes in front and three behind, so anything
        // that needs the bare frame must use it before this call.
        if (!has (Fault::junk))
            return;
        recorder.countJunkAnswer();
        frame.insert (frame.begin(), std::begin (junkBefore), std::end (junkBefore));
        frame.insert (frame.end(), std::begin (junkAfter), std::end (junkAfter));
    }

    std::vector<FaultPlan::Piece> FaultPlan::splitAnswer (const std::vector<uint8_t>& frame)
    {
        if (!has (Fault::split) || frame.size() < 3)
            return {};

        // Short reports, so that the zero fill of a full report does not land inside the frame. The
        // first cut falls right after the first DLE when there is one, so that an escape sequence
        // straddles two reports; the rest is halved once more when long enough.
        recorder.countSplitAnswer();
        auto at = [&frame] (size_t index) { return frame.begin() + static_cast<std::ptrdiff_t> (index); };
        // Leaves out the first and last byte, so the cut lies between 1 and size - 1 and no piece
        // is empty.
        const auto dle = std::find (frame.begin() + 1, frame.end() - 1, DeviceFrameReader::dle);
        // In a 10-byte frame with its first DLE at index 3, the cut is 4. The remaining 6 bytes
        // are halved at index 7, giving pieces of 4, 3 and 3 bytes.
        size_t cut = dle != frame.end() - 1 ? static_cast<size_t> (dle - frame.begin()) + 1 : frame.size() / 2;

        std::vector<Piece> pieces;
        pieces.push_back ({ { frame.begin(), at (cut) }, false });
        const size_t rest = frame.size() - cut;
        if (rest >= 4)
        {
            const size_t second = cut + rest / 2;
            pieces.push_back ({ { at (cut), at (second) }, false });
            cut = second;
        }
        pieces.push_back ({ { at (cut), frame.end() }, true });
        return pieces;
    }
} // namespace znsim
