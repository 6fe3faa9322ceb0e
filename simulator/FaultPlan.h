/** The faults one simulated device shows, and when: decides as things happen whether a write fails
    or its report is lost on the bus, whether an answer is lost, damaged or sent twice, how it travels
    (wrapped in junk, split into short reports), whether the bootloader appears late, stays silent or
    vanishes. Each fault is recorded in
    the SummaryRecorder as it takes effect.

    Owned by the SimulatedDevice, replaced by a fresh one on every reset (which starts the counts
    again), and used under the device's lock only.
*/
#pragma once

#include "SimulatorOptions.h"
#include "SummaryRecorder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace znsim
{
    class FaultPlan
    {
    public:
        /** Records the faults that take effect at once (no device, started in the bootloader). */
        FaultPlan (const SimulatorOptions& options, SummaryRecorder& recorder);

        bool has (Fault fault) const { return settings.has (fault); }

        /** Counts a write that reached a live device; true when this one is to fail. */
        bool failsWrite();

        /** Under the dropped fault, counts an output report (as written, report id first) that carries
            a frame of the chosen command; true when this is the one lost on the way to the device. */
        bool dropsReport (const unsigned char* report, size_t length);

        /** How long the restart from main firmware into the bootloader takes. */
        int bootloaderRestartMs();

        /** Under the denied fault, counts an open that is refused (the device stays listed); true then. */
        bool refusesOpen();

        /** True when the program frame that arrives after programFramesTaken of them makes the device vanish. */
        bool vanishesBefore (int64_t programFramesTaken);

        /** Under the slow fault, how long the meter is busy with the program frame it takes now
            (programFramesTaken were taken before it; repeat: it is the same frame as the one before),
            or -1 when the fault does not slow this one: the chosen frame, and its repeat right after. */
        int slowProgramMs (int64_t programFramesTaken, bool repeat);

        /** True when the bootloader takes frames without acting on them. */
        bool silencesBootloader();

        struct AnswerFate
        {
            bool lost = false;
            bool damaged = false;
            bool duplicated = false;
        };

        /** Counts an answer the bootloader is about to send and says what becomes of it. */
        AnswerFate answerFate (Command command);

        /** Under the junk fault, surrounds an answer frame with bytes a host decoder must skip. */
        void wrapInJunk (std::vector<uint8_t>& frame);

        /** One short input report of a split answer; only the last piece is padded to a full report. */
        struct Piece
        {
            std::vector<uint8_t> bytes;
            bool padded;
        };

        /** Under the split fault, the pieces that carry the frame; empty when it travels whole. */
        std::vector<Piece> splitAnswer (const std::vector<uint8_t>& frame);

    private:
        SimulatorOptions settings;
        SummaryRecorder& recorder;

        int64_t writeCalls = 0;
        int64_t reportsWithFrames = 0;
        std::array<int64_t, 6> reportsByCommand{};
        int64_t answersTotal = 0;
        std::array<int64_t, 6> answersByCommand{};
        bool lostDone = false;
        bool droppedDone = false;
        bool damagedDone = false;
        bool duplicateDone = false;
        bool silentNoted = false;
        int64_t slowedFrame = -1; // the frame the slow fault slowed, counted as taken
        bool deniedNoted = false;
    };
} // namespace znsim
