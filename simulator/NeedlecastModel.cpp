/*
 * Plays the device's side of a firmware update: the main firmware, which accepts only a restart
 * report, and the bootloader, which erases, programs and verifies a simulated flash. Packets enter
 * through take(), are put together into frames, carried out by takeCommand and answered through
 * answer() and sendFrame(), where the fault plan may lose, damage or split the answer. currentMode
 * decides what a packet or event means. No clock is read here: times come in as microseconds, and
 * the caller asks nextEventUs() and calls runEvent() when that moment comes.
 */
#include "NeedlecastModel.h"

#include <algorithm>
#include <string>
#include <utility>

namespace znsim
{
    // vanished leaves the switch for the final return, which a value outside the enumeration would
    // reach as well.
    const char* modeName (Mode mode)
    {
        switch (mode)
        {
            case Mode::main:
                return "main";
            case Mode::bootloader:
                return "bootloader";
            case Mode::restarting:
                return "restarting";
            case Mode::absent:
                return "absent";
            case Mode::vanished:
                break;
        }
        return "vanished";
    }

    // The starting mode is read from the member faults, so faults must be declared before
    // currentMode. If both faults are set, absent wins over bootloader.
    NeedlecastModel::NeedlecastModel (const SimulatorOptions& options,
                                      UsbLink& linkToHost,
                                      FaultPlan& faultPlan,
                                      SummaryRecorder& recorderToUse,
                                      std::function<void()> finishAccepted)
        : restartMs (options.restartMs)
        , eraseMs (options.eraseMs)
        , programMs (options.programMs)
        , link (linkToHost)
        , faults (faultPlan)
        , recorder (recorderToUse)
        , onFinish (std::move (finishAccepted))
        , currentMode (faults.has (Fault::absent)       ? Mode::absent
                       : faults.has (Fault::bootloader) ? Mode::bootloader
                                                        : Mode::main)
    {
        // Plugged in later: not there until then, and then in the mode it would have started in.
        if (options.plugInMs > 0 && currentMode != Mode::absent)
        {
            // A device that is absent by fault never gets here and keeps that mode. The widening
            // to 64 bits comes before the multiplication, since an int would overflow above
            // 2147483 ms, about 36 minutes.
            modeAfterPlugIn = currentMode;
            currentMode = Mode::absent;
            plugInUs = int64_t{ options.plugInMs } * 1000;
        }
    }

    //==============================================================================
    int64_t NeedlecastModel::nextEventUs() const
    {
        // Each mode has at most one event to wait for. main and vanished have none and give never.
        if (currentMode == Mode::restarting)
            return restartEndUs;
        if (currentMode == Mode::bootloader)
            return finishRestartUs;
        if (currentMode == Mode::absent)
            return plugInUs;
        return never;
    }

    // Does not compare atUs with the due time; the caller must call it only when the event is due.
    // The mode alone tells which event it is.
    void NeedlecastModel::runEvent (int64_t atUs)
    {
        if (currentMode == Mode::bootloader)
        {
            // Cleared first, or the old time would make the bootloader restart again as soon as it
            // was next entered.
            finishRestartUs = never;
            startRestart (atUs, Mode::main, restartMs);
        }
        else if (currentMode == Mode::restarting)
            finishRestart();
        else if (currentMode == Mode::absent)
        {
            currentMode = modeAfterPlugIn;
            plugInUs = never;
            link.replug();
        }
    }

    // Leaves the bus at once and comes back in the target mode after the delay. Clearing the
    // reader keeps half a frame from before the restart from being joined to bytes that arrive
    // after it. The erased and end-of-file flags are not touched.
    void NeedlecastModel::startRestart (int64_t atUs, Mode target, int delayMs)
    {
        currentMode = Mode::restarting;
        modeAfterRestart = target;
        restartEndUs = atUs + int64_t{ delayMs } * 1000;
        link.replug();
        frameReader.clear();
    }

    void NeedlecastModel::finishRestart()
    {
        currentMode = modeAfterRestart;
        restartEndUs = never;
        link.replug();
        frameReader.clear();
    }

    // With both times at never and take() ignoring this mode, neither an event nor a packet brings
    // the device back.
    void NeedlecastModel::vanish()
    {
        currentMode = Mode::vanished;
        restartEndUs = finishRestartUs = never;
        link.vanish();
    }

    //==============================================================================
    void NeedlecastModel::take (const UsbLink::Packet& packet, int64_t takeUs)
    {
        if (currentMode == Mode::main)
        {
            // The main firmware looks at whole reports; the later packets of a long one add nothing.
            if (!packet.firstPacket || !takeMainReport (*packet.report))
                return;
            // The restart report was taken: the main firmware has left the bus until the bootloader appears.
            startRestart (takeUs, Mode::bootloader, faults.bootloaderRestartMs());
            return;
        }

        // While restarting, absent or vanished the device takes nothing; such packets are dropped
        // without a record.
        if (currentMode != Mode::bootloader)
            return;

        // A packet may complete no frame, one or several, as the reader keeps an unfinished frame
        // for the next call.
        for (auto& event : frameReader.feed (packet.bytes.data(), packet.bytes.size()))
        {
            // A damaged frame is recorded but gets no answer, and the frames after it in the same
            // packet are still handled.
            if (event.outcome == DeviceFrameReader::Outcome::invalid)
            {
                recorder.countInvalidFrame();
                recorder.addError (std::string ("invalid frame: ") + event.problem + " (" +
                                   SummaryRecorder::hexBytes (event.body, 24) + ")");
                continue;
            }
            takeCommand (event.body, *packet.report, takeUs);
            // A command can make the device vanish, and then the remaining frames must not be
            // carried out.
            if (currentMode != Mode::bootloader)
                return;
        }
    }

    bool NeedlecastModel::takeMainReport (const std::vector<uint8_t>& bytes)
    {
        // The size is tested first, so bytes[1] is not read from a shorter report. Byte 0 is not
        // looked at.
        const bool isRestart = bytes.size() == outputReportBytes && bytes[1] == 0xDD &&
                               std::all_of (bytes.begin() + 2, bytes.end(), [] (uint8_t b) { return b == 0; });
        if (!isRestart)
        {
            recorder.addError ("main firmware: unexpected output report of " + std::to_string (bytes.size()) +
                               " bytes (" + SummaryRecorder::hexBytes (bytes, 16) + ")");
            return false;
        }
        recorder.countRestartReport();
        return true;
    }

    void NeedlecastModel::takeCommand (const std::vector<uint8_t>& body,
                                       const std::vector<uint8_t>& report,
                                       int64_t takeUs)
    {
        const uint8_t code = body[0];
        // Checked before the cast, so that only codes 1 to 5 become a Command. Any other code
        // counts as an invalid frame and stays unanswered.
        if (code < 1 || code > 5)
        {
            recorder.countInvalidFrame();
            recorder.addError ("frame with unknown command code " + std::to_string (code));
            return;
        }

        const auto command = static_cast<Command> (code);
        // Asked before the frame is counted, so the number passed is that of the program frames
        // already taken: 5 when the sixth arrives. The frame that makes the device vanish is not
        // counted.
        if (command == Command::program && faults.vanishesBefore (recorder.frames (Command::program)))
        {
            vanish();
            return;
        }

        recorder.countFrame (command);
        // Placed after the count, so the summary still shows the frames. A silenced bootloader
        // does not carry them out either, and the flash stays as it was.
        if (faults.silencesBootloader())
            return;

        // Leaves out the code in front and the last two bytes. The body must hold at least three
        // bytes; with exactly three the payload is empty.
        const std::vector<uint8_t> payload (body.begin() + 1, body.end() - 2);

        switch (command)
        {
            case Command::checkDevice:
                answer (command, answerData (command), link.answerReadyUs (takeUs));
                break;

            case Command::erase:
                // Everything that depends on earlier programming starts over. Forgetting the
                // previous payload means that the first frame after an erase is not taken for a
                // repeat, even if it equals the last one before it.
                flash.erase();
                programmer.resetAddressing();
                erased = true;
                endOfFileSeen = false;
                previousProgramPayload.clear();
                recorder.noteErase (takeUs);
                // Set before the answer, which reads busyUntil() for its time.
                link.setBusyUntil (takeUs + int64_t{ eraseMs } * 1000);
                // The answer comes only when the erase is done.
                answer (command, { code }, std::max (link.busyUntil(), link.answerReadyUs (takeUs)));
                break;

            case Command::program:
                takeProgram (payload, report, takeUs);
                break;

            case Command::verify:
                takeVerify (payload, takeUs);
                break;

            case Command::finish:
            {
                recorder.noteFinish (takeUs);
                // A missing end-of-file record is only noted; the finish is carried out all the
                // same.
                if (!endOfFileSeen)
                    recorder.addError ("finish before the end-of-file record was programmed");
                // The answer is queued before lastReportReadyUs() is asked, so that its own
                // reports count. If the answer is lost, ready still gives a time. The mode remains
                // bootloader until runEvent(), so frames arriving before then are still handled.
                const auto ready = link.answerReadyUs (takeUs);
                answer (command, { code }, ready);
                // The new firmware starts once the answer has had its frame on the bus.
                finishRestartUs = std::max (ready, link.lastReportReadyUs()) + UsbLink::frameUs;
                if (onFinish)
                    onFinish();
                break;
            }

            case Command::none:
                break;
        }
    }

    void NeedlecastModel::takeProgram (const std::vector<uint8_t>& payload,
                                       const std::vector<uint8_t>& report,
                                       int64_t takeUs)
    {
        // takeCommand has already counted this frame, so the first one is #1.
        const auto programFrames = recorder.frames (Command::program);
        // Noted before the checks, so frames that are not written are recorded too.
        recorder.noteProgramFrame (report, takeUs);

        if (!erased)
        {
            recorder.addError ("program frame #" + std::to_string (programFrames) + " before any erase: not written");
            return;
        }

        // Compared before previousProgramPayload is replaced below. Only accepted frames replace
        // it, so a rejected one does not affect what counts as a repeat. A repeat is programmed
        // again like any other frame.
        const bool repeat = payload == previousProgramPayload;
        const auto result = programmer.program (payload.data(), payload.size());
        // A rejected frame gets no answer; the host sees only silence.
        if (!result.accepted)
        {
            recorder.addError ("program frame #" + std::to_string (programFrames) + " rejected: " + result.problem);
            return;
        }

        recorder.noteProgramAccepted (result.records, result.dataBytes, repeat, takeUs);
        previousProgramPayload = payload;
        if (result.endOfFile)
            endOfFileSeen = true;
        // Like the erase, writing the flash keeps the bootloader busy, and it answers when done. Each
        // copy of a frame costs the same work again (the slow fault can make a repeat cost more).
        int64_t readyUs = link.answerReadyUs (takeUs);
        const auto slowMs = faults.slowProgramMs (programFrames - 1, repeat); // taken before this one
        // A negative slowMs means that the fault does not apply. With programMs at 2, a slowMs of
        // -1 gives 2 ms, 300 gives 300 ms, and 0 leaves the bootloader free at once.
        const auto busyMs = slowMs >= 0 ? slowMs : programMs;
        if (busyMs > 0)
        {
            link.setBusyUntil (takeUs + int64_t{ busyMs } * 1000);
            readyUs = std::max (readyUs, link.busyUntil());
        }
        answer (Command::program, { static_cast<uint8_t> (Command::program) }, readyUs);
    }

    void NeedlecastModel::takeVerify (const std::vector<uint8_t>& payload, int64_t takeUs)
    {
        // Either no payload (CRC over every programmed byte, expected 0), or start address, length and
        // expected CRC, each least significant byte first. The answer carries the difference between
        // computed and expected CRC first (0 0 when they match), then the computed CRC.
        uint16_t crc = 0;
        uint16_t expected = 0;
        if (payload.empty())
            crc = flash.crcOfProgrammed();
        else if (payload.size() == 10)
        {
            // The bytes 00 20 01 00 give 0x00012000.
            auto word = [&payload] (size_t at)
            {
                return uint32_t{ payload[at] } | (uint32_t{ payload[at + 1] } << 8) |
                       (uint32_t{ payload[at + 2] } << 16) | (uint32_t{ payload[at + 3] } << 24);
            };
            const uint32_t start = word (0);
            const uint32_t length = word (4);
            expected = static_cast<uint16_t> (payload[8] | (payload[9] << 8));
            // The limit is 1048576 bytes, and a length of exactly that still passes. A longer one
            // is recorded and left unanswered.
            if (length > 0x00100000u)
            {
                recorder.addError ("verify range of " + std::to_string (length) + " bytes is longer than the flash");
                return;
            }
            crc = flash.crcOfRange (start, length);
        }
        else
        {
            recorder.addError ("verify payload of " + std::to_string (payload.size()) + " bytes (expected 0 or 10)");
            return;
        }

        // XOR gives 0 exactly when the two are equal. A computed 0x1234 against an expected 0x1230
        // gives 0x0004, so the bytes after the code are 04 00 34 12.
        const auto difference = static_cast<uint16_t> (crc ^ expected);
        answer (Command::verify,
                { static_cast<uint8_t> (Command::verify),
                  static_cast<uint8_t> (difference & 0xFF),
                  static_cast<uint8_t> (difference >> 8),
                  static_cast<uint8_t> (crc & 0xFF),
                  static_cast<uint8_t> (crc >> 8) },
                link.answerReadyUs (takeUs));
    }

    //==============================================================================
    KeptState NeedlecastModel::keep() const
    {
        KeptState state;
        // A restart under way is kept as if it were complete. An absent or vanished device is kept
        // with bootloader false, so restore() brings it back in main.
        const auto mode = currentMode == Mode::restarting ? modeAfterRestart : currentMode;
        state.bootloader = mode == Mode::bootloader;
        state.erased = erased;
        state.endOfFileSeen = endOfFileSeen;
        state.upperAddress = programmer.getUpperAddress();
        state.flash = flash.programmedRuns();
        // A restart forgets what the endpoint held.
        if (currentMode != Mode::restarting)
            state.waitingReports = link.waitingReports();
        return state;
    }

    void NeedlecastModel::restore (const KeptState& state)
    {
        currentMode = state.bootloader ? Mode::bootloader : Mode::main;
        erased = state.erased;
        endOfFileSeen = state.endOfFileSeen;
        // Only programmed runs are kept, so the flash must be blank before they are written back.
        // A run at 0x1000 with three values fills 0x1000 to 0x1002.
        flash.erase();
        for (const auto& [address, values] : state.flash)
            for (size_t i = 0; i < values.size(); ++i)
                flash.write (address + static_cast<uint32_t> (i), values[i]);
        programmer.setUpperAddress (state.upperAddress);
        // The ready time of 0 makes the reports available from the start, and false adds no
        // padding to them.
        for (const auto& report : state.waitingReports)
            link.queueReport (report, 0, false);
    }

    // Goes straight to the link instead of through answer(), so no answer fault applies, and is
    // ready at time 0 like a leftover from an earlier session. Outside the bootloader nothing is
    // queued.
    bool NeedlecastModel::leaveWaitingAnswer (Command command)
    {
        if (currentMode != Mode::bootloader)
            return false;
        link.queueFrame (DeviceFrameReader::encodeAnswer (answerData (command)), 0);
        return true;
    }

    std::vector<uint8_t> NeedlecastModel::answerData (Command command)
    {
        const auto code = static_cast<uint8_t> (command);
        if (command == Command::checkDevice)
            return { code, bootloaderVersionMajor, bootloaderVersionMinor };
        // The zeros stand for a CRC that matched. takeVerify() does not use this and builds its
        // answer from the computed values.
        if (command == Command::verify)
            return { code, 0, 0, 0, 0 };
        return { code };
    }

    // Called after the command has taken effect, so a lost answer leaves the host without a reply
    // to work that was done. The duplicate is always intact: a fate both damaged and duplicated
    // sends a bad frame and then a good one with the same ready time.
    void NeedlecastModel::answer (Command command, const std::vector<uint8_t>& echoAndData, int64_t readyUs)
    {
        const auto fate = faults.answerFate (command);
        if (fate.lost)
            return;
        sendFrame (fate.damaged ? DeviceFrameReader::encodeDamagedAnswer (echoAndData)
                                : DeviceFrameReader::encodeAnswer (echoAndData),
                   readyUs);
        if (fate.duplicated)
            sendFrame (DeviceFrameReader::encodeAnswer (echoAndData), readyUs);
    }

    // The frame is a copy, as the junk is added in place. That happens before the split, so the
    // pieces carry the junk too. No pieces means that the frame is not split and the link queues
    // it whole.
    void NeedlecastModel::sendFrame (std::vector<uint8_t> frame, int64_t readyUs)
    {
        faults.wrapInJunk (frame);
        const auto pieces = faults.splitAnswer (frame);
        if (pieces.empty())
            link.queueFrame (frame, readyUs);
        for (const auto& piece : pieces)
            link.queueReport (piece.bytes, readyUs, piece.padded);
    }
} // namespace znsim
