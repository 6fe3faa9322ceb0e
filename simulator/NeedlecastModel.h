/** The simulated Needlecast itself: the main firmware, which takes the 65-byte restart report and
    restarts into the bootloader; the bootloader, which decodes command frames, erases and programs
    its flash, answers, and on finish restarts into the main firmware; and the times these take.

    It hears the host and answers through the UsbLink, asks the FaultPlan how to misbehave, and tells
    the SummaryRecorder what it saw. Owned by the SimulatedDevice, replaced by a fresh one on every
    reset, and used under the device's lock only. Times are microseconds since the device was
    configured.
*/
#pragma once

#include "DeviceFrameReader.h"
#include "FaultPlan.h"
#include "FlashMemory.h"
#include "KeptState.h"
#include "RecordProgrammer.h"
#include "SimulatorOptions.h"
#include "SummaryRecorder.h"
#include "UsbLink.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace znsim
{
    enum class Mode
    {
        main,
        bootloader,
        restarting,
        absent,
        vanished,
        unplugged // taken off its port at a restart, another unit in its place
    };

    const char* modeName (Mode mode);

    class NeedlecastModel
    {
    public:
        static constexpr size_t outputReportBytes = 65; // with the report id
        static constexpr uint8_t bootloaderVersionMajor = 1;
        static constexpr uint8_t bootloaderVersionMinor = 4;

        /** finishAccepted is called, under the device's lock, right after a finish was accepted and
            answered. pluggedInLater: the device is not there until plugInAt says when it is plugged in. */
        NeedlecastModel (const SimulatorOptions& options,
                         UsbLink& link,
                         FaultPlan& faults,
                         SummaryRecorder& recorder,
                         std::function<void()> finishAccepted,
                         bool pluggedInLater = false);

        /** At its first restart report the device is taken off its port, and another unit is plugged
            in there when this one would have come back: replaced is told that time, under the
            device's lock. */
        void setReplacement (std::function<void (int64_t)> replaced) { onReplaced = std::move (replaced); }

        /** A device that waits to be plugged in (pluggedInLater) is plugged in at atUs, in the mode it
            starts in; a device under the absent fault stays away. */
        void plugInAt (int64_t atUs);

        Mode mode() const { return currentMode; }

        /** True while the device is on the bus (main firmware or bootloader) and can be opened. */
        bool isListed() const { return currentMode == Mode::main || currentMode == Mode::bootloader; }

        /** When the device next acts on its own (a restart starts or ends), or never. */
        int64_t nextEventUs() const;

        /** Acts on the event due at atUs (nextEventUs). */
        void runEvent (int64_t atUs);

        /** Takes one packet of an output report at takeUs. */
        void take (const UsbLink::Packet& packet, int64_t takeUs);

        const FlashMemory& flashMemory() const { return flash; }

        /** What the device keeps while it stays powered, for the next host process. A device that is
            restarting is kept in the mode it restarts into. */
        KeptState keep() const;

        /** Takes up what an earlier process left: mode, flash, bootloader state, and the waiting
            input reports (readable by the first handle that opens). */
        void restore (const KeptState& state);

        /** Leaves an answer to the command waiting in the IN endpoint, as a session that was cut off
            before it read it would. Only in the bootloader; false (nothing done) otherwise. */
        bool leaveWaitingAnswer (Command command);

    private:
        void startRestart (int64_t atUs, Mode target, int delayMs);
        void finishRestart();
        void vanish();
        void restartAfterReport (int64_t takeUs);

        /** True for the restart report; anything else is recorded as an error. */
        bool takeMainReport (const std::vector<uint8_t>& bytes);
        void takeCommand (const std::vector<uint8_t>& body, const std::vector<uint8_t>& report, int64_t takeUs);
        void takeProgram (const std::vector<uint8_t>& payload, const std::vector<uint8_t>& report, int64_t takeUs);
        void takeVerify (const std::vector<uint8_t>& payload, int64_t takeUs);
        void answer (Command command, const std::vector<uint8_t>& echoAndData, int64_t readyUs);
        static std::vector<uint8_t> answerData (Command command);
        void sendFrame (std::vector<uint8_t> frame, int64_t readyUs);

        const int restartMs;
        const int eraseMs;
        const int programMs;
        UsbLink& link;
        FaultPlan& faults;
        SummaryRecorder& recorder;
        std::function<void()> onFinish;
        std::function<void (int64_t)> onReplaced;

        Mode currentMode;
        int64_t restartEndUs = never;
        Mode modeAfterRestart = Mode::main;
        int64_t finishRestartUs = never;
        int64_t plugInUs = never; // while absent: when the device is plugged in (plug_in_ms)
        Mode modeAfterPlugIn = Mode::main;

        DeviceFrameReader frameReader;
        FlashMemory flash;
        RecordProgrammer programmer{ flash, RecordProgrammer::Checks::device };
        bool erased = false;
        bool endOfFileSeen = false;
        std::vector<uint8_t> previousProgramPayload;
    };
} // namespace znsim
