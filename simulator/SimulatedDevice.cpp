#include "SimulatedDevice.h"

#include "SummaryJson.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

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
    std::atomic<const wchar_t*> SimulatedDevice::globalError{ nullptr };

    namespace
    {
        constexpr size_t maxErrorsKept = 200;
        constexpr int64_t frameUs = 1000; // one full-speed USB frame

        const char* const mainPath = "zn-hidsim:04d8:f0a0";
        const char* const bootPath = "zn-hidsim:04d8:f0a1";

        // Junk that the "junk" fault wraps around answers: no SOH, EOT or DLE among it, so a host
        // decoder that follows the frame rules must skip it.
        constexpr uint8_t junkBefore[] = { 0x55, 0xAA, 0x00, 0x7F, 0x20 };
        constexpr uint8_t junkAfter[] = { 0xEE, 0x99, 0x42 };

        std::string hexBytes (const std::vector<uint8_t>& bytes, size_t limit)
        {
            std::string text;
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

        int64_t roundUpToFrame (int64_t us)
        {
            return ((us + frameUs - 1) / frameUs) * frameUs;
        }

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
                case Mode::gone:
                    break;
            }
            return "gone";
        }

        wchar_t* copyWide (const std::wstring& text)
        {
            auto* copy = static_cast<wchar_t*> (std::calloc (text.size() + 1, sizeof (wchar_t)));
            if (copy != nullptr)
                std::wmemcpy (copy, text.c_str(), text.size());
            return copy;
        }

        bool matchesCommand (Command wanted, Command actual)
        {
            return wanted == Command::none || wanted == actual;
        }
    } // namespace

    SimulatedDevice& SimulatedDevice::instance()
    {
        // Never destroyed: other libraries' exit handlers and late threads may still call hidapi.
        static SimulatedDevice* device = new SimulatedDevice();
        return *device;
    }

    //==============================================================================
    void SimulatedDevice::reset (const char* optionsText)
    {
        const auto newOptions =
            optionsText == nullptr ? SimulatorOptions::fromEnvironment() : SimulatorOptions::fromText (optionsText);
        std::lock_guard<std::mutex> lock (mutex);
        resetLocked (newOptions);
        configured = true;
        changed.notify_all();
    }

    void SimulatedDevice::ensureConfigured()
    {
        if (configured)
            return;
        configured = true;
        resetLocked (SimulatorOptions::fromEnvironment());
    }

    void SimulatedDevice::resetLocked (const SimulatorOptions& newOptions)
    {
        options = newOptions;
        origin = Clock::now();

        // Handles from before the reset carry an older incarnation and are dead from now on.
        incarnation = ++incarnationCounter;
        restartEndUs = never;
        finishRestartUs = never;
        incoming.clear();
        outgoing.clear();
        lastTakeUs = -1000000;
        lastReadyUs = -1000000;
        busyUntilUs = 0;
        frameReader.clear();
        flash.erase();
        programmer.resetAddressing();
        erased = false;
        endOfFileSeen = false;

        restartReports = 0;
        multiPacketReports = 0;
        inputReportsDropped = 0;
        for (auto* handle : openHandles)
            handle->inputReports.clear();
        frameCounts.fill (0);
        commandRuns.clear();
        recordsAccepted = 0;
        dataBytesWritten = 0;
        programRepeats = 0;
        previousProgramPayload.clear();
        finished = false;
        errors.clear();
        errorCount = 0;
        faultsApplied.clear();
        writeCalls = 0;
        failedWrites = 0;
        splitAnswers = 0;
        junkAnswers = 0;
        answersTotal = 0;
        answersByCommand.fill (0);
        lostDone = damagedDone = duplicateDone = silentNoted = false;
        firstProgramFrame.clear();
        firstWriteUs = eraseUs = programStartUs = programEndUs = finishUs = never;

        if (options.has (Fault::absent))
        {
            mode = Mode::absent;
            addFaultApplied ("no device attached");
        }
        else if (options.has (Fault::bootloader))
        {
            mode = Mode::bootloader;
            addFaultApplied ("device started in its bootloader");
        }
        else
            mode = Mode::main;
    }

    int64_t SimulatedDevice::nowUs() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - origin).count();
    }

    //==============================================================================
    int64_t SimulatedDevice::takeTimeFor (const Incoming& report) const
    {
        // One output report per frame, taken at the frame boundary after it was written, and none
        // while the bootloader is busy erasing.
        if (options.timing == Timing::usb)
        {
            int64_t take = (report.writeUs / frameUs + 1) * frameUs;
            take = std::max (take, lastTakeUs + frameUs);
            if (busyUntilUs > take)
                take = roundUpToFrame (busyUntilUs);
            return take;
        }
        return std::max (report.writeUs, busyUntilUs);
    }

    int64_t SimulatedDevice::answerReadyUs (int64_t takeUs) const
    {
        return options.timing == Timing::usb ? takeUs + frameUs : takeUs;
    }

    int64_t SimulatedDevice::nextEventUs() const
    {
        int64_t next = never;
        if (mode == Mode::restarting)
            next = std::min (next, restartEndUs);
        if (mode == Mode::bootloader)
            next = std::min (next, finishRestartUs);
        if (!incoming.empty())
            next = std::min (next, takeTimeFor (incoming.front()));
        if (!outgoing.empty())
            next = std::min (next, outgoing.front().readyUs);
        return next;
    }

    void SimulatedDevice::advance (int64_t now)
    {
        // Events in time order; at equal times an answer reaches the host before anything else
        // happens, so an answer sent just before a restart is still read from the host's queue.
        for (;;)
        {
            const int64_t deliverAt = outgoing.empty() ? never : outgoing.front().readyUs;
            const int64_t takeAt = incoming.empty() ? never : takeTimeFor (incoming.front());
            const int64_t finishAt = mode == Mode::bootloader ? finishRestartUs : never;
            const int64_t restartAt = mode == Mode::restarting ? restartEndUs : never;
            const int64_t first = std::min ({ deliverAt, takeAt, finishAt, restartAt });
            if (first == never || first > now)
                return;

            if (deliverAt == first)
            {
                auto report = std::move (outgoing.front().bytes);
                outgoing.pop_front();
                deliver (std::move (report));
            }
            else if (takeAt == first)
            {
                const auto report = std::move (incoming.front());
                incoming.pop_front();
                lastTakeUs = takeAt;
                if (report.incarnation == incarnation)
                    takeReport (report, takeAt);
            }
            else if (finishAt == first)
            {
                finishRestartUs = never;
                startRestart (finishAt, Mode::main, options.restartMs);
            }
            else
                finishRestart();
        }
    }

    void SimulatedDevice::deliver (std::vector<uint8_t> report)
    {
        // Like hidraw: every open handle of the device queues its own copy, up to 64 reports; a
        // report that finds a queue full is lost for that handle.
        constexpr size_t queueLimit = 64;
        for (auto* handle : openHandles)
        {
            if (handle->incarnation != incarnation)
                continue;
            if (handle->inputReports.size() >= queueLimit)
                ++inputReportsDropped;
            else
                handle->inputReports.push_back (report);
        }
    }

    void SimulatedDevice::startRestart (int64_t atUs, Mode target, int delayMs)
    {
        mode = Mode::restarting;
        modeAfterRestart = target;
        restartEndUs = atUs + int64_t{ delayMs } * 1000;
        incarnation = ++incarnationCounter;
        incoming.clear();
        outgoing.clear();
        frameReader.clear();
        busyUntilUs = 0;
    }

    void SimulatedDevice::finishRestart()
    {
        mode = modeAfterRestart;
        restartEndUs = never;
        incarnation = ++incarnationCounter;
        incoming.clear();
        outgoing.clear();
        frameReader.clear();
        busyUntilUs = 0;
    }

    void SimulatedDevice::vanish (const char* why)
    {
        mode = Mode::gone;
        incarnation = ++incarnationCounter;
        restartEndUs = finishRestartUs = never;
        incoming.clear();
        outgoing.clear();
        addFaultApplied (why);
    }

    //==============================================================================
    void SimulatedDevice::takeReport (const Incoming& report, int64_t takeUs)
    {
        if (mode == Mode::main)
        {
            // The main firmware looks at whole reports; the later packets of a long one add nothing.
            if (!report.firstPacket)
                return;
            if (!takeMainReport (*report.report))
                return;
            // The restart report was taken: the main firmware is gone until the bootloader appears.
            const bool late = options.has (Fault::late);
            startRestart (takeUs, Mode::bootloader, late ? options.lateMs : options.restartMs);
            if (late)
                addFaultApplied ("late bootloader: appeared " + std::to_string (options.lateMs) +
                                 " ms after the restart report");
            return;
        }

        if (mode != Mode::bootloader)
            return;

        for (auto& event : frameReader.feed (report.packet.data(), report.packet.size()))
        {
            if (event.outcome == DeviceFrameReader::Outcome::invalid)
            {
                ++frameCounts[0];
                addError (std::string ("invalid frame: ") + event.problem + " (" + hexBytes (event.body, 24) + ")");
                continue;
            }
            takeCommand (event.body, *report.report, takeUs);
            if (mode != Mode::bootloader)
                return;
        }
    }

    bool SimulatedDevice::takeMainReport (const std::vector<uint8_t>& bytes)
    {
        const bool isRestart = bytes.size() == outputReportBytes && bytes[1] == 0xDD &&
                               std::all_of (bytes.begin() + 2, bytes.end(), [] (uint8_t b) { return b == 0; });
        if (!isRestart)
        {
            addError ("main firmware: unexpected output report of " + std::to_string (bytes.size()) + " bytes (" +
                      hexBytes (bytes, 16) + ")");
            return false;
        }
        ++restartReports;
        return true;
    }

    void SimulatedDevice::takeCommand (const std::vector<uint8_t>& body,
                                       const std::vector<uint8_t>& report,
                                       int64_t takeUs)
    {
        const uint8_t code = body[0];
        if (code < 1 || code > 5)
        {
            ++frameCounts[0];
            addError ("frame with unknown command code " + std::to_string (code));
            return;
        }

        const auto command = static_cast<Command> (code);
        if (command == Command::program && options.has (Fault::vanish) &&
            frameCounts[code] >= options.vanishAfterProgramFrames)
        {
            vanish (
                ("vanished after " + std::to_string (options.vanishAfterProgramFrames) + " program frames").c_str());
            return;
        }

        const std::string name = commandName (command);
        ++frameCounts[code];
        if (!commandRuns.empty() && commandRuns.back().first == name)
            ++commandRuns.back().second;
        else
            commandRuns.emplace_back (name, 1);

        if (options.has (Fault::silent))
        {
            if (!silentNoted)
                addFaultApplied ("silent bootloader: no command answered");
            silentNoted = true;
            return;
        }

        const std::vector<uint8_t> payload (body.begin() + 1, body.end() - 2);

        switch (command)
        {
            case Command::checkDevice:
                answer (command, { code, bootloaderVersionMajor, bootloaderVersionMinor }, answerReadyUs (takeUs));
                break;

            case Command::erase:
                flash.erase();
                programmer.resetAddressing();
                erased = true;
                endOfFileSeen = false;
                previousProgramPayload.clear();
                if (eraseUs == never)
                    eraseUs = takeUs;
                busyUntilUs = takeUs + int64_t{ options.eraseMs } * 1000;
                // The answer comes only when the erase is done.
                answer (command, { code }, std::max (busyUntilUs, answerReadyUs (takeUs)));
                break;

            case Command::program:
                takeProgram (payload, report, takeUs);
                break;

            case Command::verify:
                takeVerify (payload, takeUs);
                break;

            case Command::finish:
            {
                finishUs = takeUs;
                if (!endOfFileSeen)
                    addError ("finish before the end-of-file record was programmed");
                finished = true;
                const auto ready = answerReadyUs (takeUs);
                answer (command, { code }, ready);
                // The new firmware starts once the answer has had its frame on the bus.
                finishRestartUs = std::max (ready, lastReadyUs) + frameUs;
                if (!options.summaryPath.empty())
                    writeSummaryLocked (options.summaryPath);
                break;
            }

            case Command::none:
                break;
        }
    }

    void SimulatedDevice::takeProgram (const std::vector<uint8_t>& payload,
                                       const std::vector<uint8_t>& report,
                                       int64_t takeUs)
    {
        const auto programFrames = frameCounts[static_cast<size_t> (Command::program)];

        if (firstProgramFrame.empty())
            firstProgramFrame = hexBytes (report, report.size());
        if (programStartUs == never)
            programStartUs = takeUs;

        if (!erased)
        {
            addError ("program frame #" + std::to_string (programFrames) + " before any erase: not written");
            return;
        }

        const bool repeat = payload == previousProgramPayload;
        const auto result = programmer.program (payload.data(), payload.size());
        if (!result.accepted)
        {
            addError ("program frame #" + std::to_string (programFrames) + " rejected: " + result.problem);
            return;
        }

        if (repeat)
            ++programRepeats;
        else
        {
            recordsAccepted += result.records;
            dataBytesWritten += static_cast<int64_t> (result.dataBytes);
        }
        previousProgramPayload = payload;
        if (result.endOfFile)
            endOfFileSeen = true;
        programEndUs = takeUs;
        answer (Command::program, { static_cast<uint8_t> (Command::program) }, answerReadyUs (takeUs));
    }

    void SimulatedDevice::takeVerify (const std::vector<uint8_t>& payload, int64_t takeUs)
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
            auto word = [&payload] (size_t at)
            {
                return uint32_t{ payload[at] } | (uint32_t{ payload[at + 1] } << 8) |
                       (uint32_t{ payload[at + 2] } << 16) | (uint32_t{ payload[at + 3] } << 24);
            };
            const uint32_t start = word (0);
            const uint32_t length = word (4);
            expected = static_cast<uint16_t> (payload[8] | (payload[9] << 8));
            if (length > 0x00100000u)
            {
                addError ("verify range of " + std::to_string (length) + " bytes is longer than the flash");
                return;
            }
            crc = flash.crcOfRange (start, length);
        }
        else
        {
            addError ("verify payload of " + std::to_string (payload.size()) + " bytes (expected 0 or 10)");
            return;
        }

        const auto difference = static_cast<uint16_t> (crc ^ expected);
        answer (Command::verify,
                { static_cast<uint8_t> (Command::verify),
                  static_cast<uint8_t> (difference & 0xFF),
                  static_cast<uint8_t> (difference >> 8),
                  static_cast<uint8_t> (crc & 0xFF),
                  static_cast<uint8_t> (crc >> 8) },
                answerReadyUs (takeUs));
    }

    //==============================================================================
    void SimulatedDevice::answer (Command command, const std::vector<uint8_t>& echoAndData, int64_t readyUs)
    {
        const auto code = static_cast<size_t> (command);
        ++answersTotal;
        ++answersByCommand[code];

        auto isNth = [&] (Command wanted, int nth)
        {
            if (!matchesCommand (wanted, command))
                return false;
            return (wanted == Command::none ? answersTotal : answersByCommand[code]) == nth;
        };
        const auto label = std::string (commandName (command)) + " answer #" + std::to_string (answersByCommand[code]);

        if (options.has (Fault::lost) && !lostDone && isNth (options.lostCommand, options.lostNth))
        {
            lostDone = true;
            addFaultApplied ("lost " + label);
            return;
        }

        if (options.has (Fault::damaged) && !damagedDone && isNth (options.damagedCommand, options.damagedNth))
        {
            damagedDone = true;
            addFaultApplied ("damaged " + label);
            queueAnswerFrame (DeviceFrameReader::encodeDamagedAnswer (echoAndData), readyUs);
        }
        else
            queueAnswerFrame (DeviceFrameReader::encodeAnswer (echoAndData), readyUs);

        if (options.has (Fault::duplicate) && !duplicateDone && command == Command::checkDevice)
        {
            duplicateDone = true;
            addFaultApplied ("duplicate " + label);
            queueAnswerFrame (DeviceFrameReader::encodeAnswer (echoAndData), readyUs);
        }
    }

    void SimulatedDevice::queueAnswerFrame (std::vector<uint8_t> frame, int64_t readyUs)
    {
        if (options.has (Fault::junk))
        {
            ++junkAnswers;
            frame.insert (frame.begin(), std::begin (junkBefore), std::end (junkBefore));
            frame.insert (frame.end(), std::begin (junkAfter), std::end (junkAfter));
        }

        if (options.has (Fault::split) && frame.size() >= 3)
        {
            // Short reports, so that the zero fill of a full report does not land inside the frame.
            // The first cut falls right after the first DLE when there is one, so that an escape
            // sequence straddles two reports; the rest is halved once more when long enough.
            ++splitAnswers;
            const auto dle = std::find (frame.begin() + 1, frame.end() - 1, DeviceFrameReader::dle);
            size_t cut = dle != frame.end() - 1 ? static_cast<size_t> (dle - frame.begin()) + 1 : frame.size() / 2;
            queueReport ({ frame.begin(), frame.begin() + static_cast<std::ptrdiff_t> (cut) }, readyUs, false);
            const size_t rest = frame.size() - cut;
            if (rest >= 4)
            {
                const size_t second = cut + rest / 2;
                queueReport ({ frame.begin() + static_cast<std::ptrdiff_t> (cut),
                               frame.begin() + static_cast<std::ptrdiff_t> (second) },
                             readyUs,
                             false);
                cut = second;
            }
            queueReport ({ frame.begin() + static_cast<std::ptrdiff_t> (cut), frame.end() }, readyUs, true);
            return;
        }

        for (size_t at = 0; at < frame.size(); at += inputReportBytes)
        {
            const auto end = std::min (frame.size(), at + inputReportBytes);
            queueReport (
                { frame.begin() + static_cast<std::ptrdiff_t> (at), frame.begin() + static_cast<std::ptrdiff_t> (end) },
                readyUs,
                true);
        }
    }

    void SimulatedDevice::queueReport (std::vector<uint8_t> bytes, int64_t readyUs, bool pad)
    {
        if (pad)
            bytes.resize (inputReportBytes, 0);
        // One input report per frame on the USB model.
        if (options.timing == Timing::usb)
            readyUs = std::max (readyUs, lastReadyUs + frameUs);
        else
            readyUs = std::max (readyUs, lastReadyUs);
        lastReadyUs = readyUs;
        outgoing.push_back ({ readyUs, std::move (bytes) });
    }

    void SimulatedDevice::addError (const std::string& text)
    {
        ++errorCount;
        if (errors.size() < maxErrorsKept)
            errors.push_back (text);
    }

    void SimulatedDevice::addFaultApplied (const std::string& text)
    {
        if (faultsApplied.size() < maxErrorsKept)
            faultsApplied.push_back (text);
    }

    //==============================================================================
    bool SimulatedDevice::deviceListed() const
    {
        return mode == Mode::main || mode == Mode::bootloader;
    }

    void SimulatedDevice::fillIdentity (hid_device& handle) const
    {
        const bool boot = mode == Mode::bootloader;
        handle.path = boot ? bootPath : mainPath;
        handle.serial = L"SIM-NC-000054";
        handle.manufacturer = L"Zentrova";
        handle.product = boot ? L"Needlecast Bootloader" : L"Needlecast";
        handle.info = {};
        handle.info.path = handle.path.data();
        handle.info.vendor_id = vendorId;
        handle.info.product_id = boot ? bootProductId : mainProductId;
        handle.info.serial_number = handle.serial.data();
        handle.info.release_number = boot ? 0x0104 : 0x0054;
        handle.info.manufacturer_string = handle.manufacturer.data();
        handle.info.product_string = handle.product.data();
        handle.info.usage_page = 0xFF00;
        handle.info.usage = 0x0001;
        handle.info.interface_number = 0;
        handle.info.next = nullptr;
        handle.info.bus_type = HID_API_BUS_USB;
    }

    hid_device_info* SimulatedDevice::enumerate (unsigned short vendor, unsigned short product)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        if (!deviceListed())
            return nullptr;

        hid_device identity;
        fillIdentity (identity);
        if ((vendor != 0 && vendor != identity.info.vendor_id) || (product != 0 && product != identity.info.product_id))
            return nullptr;

        auto* entry = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
        if (entry == nullptr)
            return nullptr;
        *entry = identity.info;
        entry->path = strdup (identity.path.c_str());
        entry->serial_number = copyWide (identity.serial);
        entry->manufacturer_string = copyWide (identity.manufacturer);
        entry->product_string = copyWide (identity.product);
        return entry;
    }

    void SimulatedDevice::freeEnumeration (hid_device_info* list)
    {
        while (list != nullptr)
        {
            auto* next = list->next;
            std::free (list->path);
            std::free (list->serial_number);
            std::free (list->manufacturer_string);
            std::free (list->product_string);
            std::free (list);
            list = next;
        }
    }

    hid_device* SimulatedDevice::openPath (const char* path)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        const char* current = mode == Mode::main ? mainPath : mode == Mode::bootloader ? bootPath : nullptr;
        if (path == nullptr || current == nullptr || std::strcmp (path, current) != 0)
        {
            globalError = L"zn-hidsim: no such device";
            return nullptr;
        }
        auto* handle = new hid_device();
        handle->incarnation = incarnation;
        fillIdentity (*handle);
        openHandles.push_back (handle);
        globalError = nullptr;
        return handle;
    }

    hid_device* SimulatedDevice::open (unsigned short vendor, unsigned short product, const wchar_t* serial)
    {
        auto* list = enumerate (vendor, product);
        hid_device* handle = nullptr;
        for (auto* entry = list; entry != nullptr; entry = entry->next)
        {
            if (serial != nullptr &&
                (entry->serial_number == nullptr || std::wcscmp (serial, entry->serial_number) != 0))
                continue;
            handle = openPath (entry->path);
            break;
        }
        freeEnumeration (list);
        if (handle == nullptr)
            globalError = L"zn-hidsim: no such device";
        return handle;
    }

    void SimulatedDevice::close (hid_device* device)
    {
        if (device == nullptr)
            return;
        std::lock_guard<std::mutex> lock (mutex);
        openHandles.erase (std::remove (openHandles.begin(), openHandles.end(), device), openHandles.end());
        delete device;
    }

    bool SimulatedDevice::isAlive (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return device != nullptr && device->incarnation == incarnation && deviceListed();
    }

    //==============================================================================
    int SimulatedDevice::write (hid_device* device, const unsigned char* data, size_t length)
    {
        if (device == nullptr)
            return -1;
        std::unique_lock<std::mutex> lock (mutex);
        ensureConfigured();
        const auto now = nowUs();
        advance (now);

        if (device->incarnation != incarnation || !deviceListed())
        {
            device->lastError = L"zn-hidsim: device is gone";
            return -1;
        }

        ++writeCalls;
        if (options.has (Fault::writefail) && writeCalls > options.writeFailAfter &&
            (options.writeFailEvery == 0 || (writeCalls - options.writeFailAfter) % options.writeFailEvery == 0))
        {
            ++failedWrites;
            device->lastError = L"zn-hidsim: simulated write failure";
            return -1;
        }

        if (data == nullptr || length == 0)
        {
            device->lastError = L"zn-hidsim: empty report";
            return -1;
        }
        if (length > maxWriteBytes)
        {
            addError ("output report of " + std::to_string (length) + " bytes refused");
            device->lastError = L"zn-hidsim: report too long";
            return -1;
        }
        if (data[0] != 0)
        {
            addError ("output report with report id " + std::to_string (data[0]) + " (the device has only report 0)");
            device->lastError = L"zn-hidsim: unknown report id";
            return -1;
        }

        if (firstWriteUs == never)
            firstWriteUs = now;
        // The report id is not sent; the rest goes in 64-byte packets.
        auto report = std::make_shared<const std::vector<uint8_t>> (data, data + length);
        if (length > outputReportBytes)
            ++multiPacketReports;
        size_t at = 1;
        do
        {
            const auto end = std::min (length, at + packetBytes);
            incoming.push_back ({ now, incarnation, std::vector<uint8_t> (data + at, data + end), report, at == 1 });
            at = end;
        } while (at < length);
        advance (now);
        changed.notify_all();
        device->lastError = nullptr;
        return static_cast<int> (length);
    }

    int SimulatedDevice::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        if (device == nullptr || data == nullptr)
            return -1;
        std::unique_lock<std::mutex> lock (mutex);
        ensureConfigured();
        const auto start = nowUs();
        const int64_t deadline = timeoutMs < 0 ? never : start + int64_t{ timeoutMs } * 1000;
        auto now = start;

        for (;;)
        {
            advance (now);
            // Reports that reached the handle stay readable after the device has gone.
            if (!device->inputReports.empty())
            {
                const auto& report = device->inputReports.front();
                const auto count = std::min (length, report.size());
                std::memcpy (data, report.data(), count);
                device->inputReports.pop_front();
                device->lastError = nullptr;
                return static_cast<int> (count);
            }
            if (device->incarnation != incarnation || !deviceListed())
            {
                device->lastError = L"zn-hidsim: device is gone";
                return -1;
            }
            if (now >= deadline)
                return 0;

            const int64_t wakeUs = std::min (deadline, nextEventUs());
            if (wakeUs == never)
                changed.wait (lock);
            else
                changed.wait_until (lock, origin + std::chrono::microseconds (wakeUs));
            now = nowUs();
        }
    }

    int SimulatedDevice::setNonBlocking (hid_device* device, int nonBlocking)
    {
        if (device == nullptr)
            return -1;
        std::lock_guard<std::mutex> lock (mutex);
        device->nonBlocking = nonBlocking != 0;
        return 0;
    }

    bool SimulatedDevice::isNonBlocking (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return device != nullptr && device->nonBlocking;
    }

    //==============================================================================
    std::string SimulatedDevice::summary()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return summaryLocked();
    }

    std::string SimulatedDevice::summaryLocked()
    {
        SummaryJson json;
        json.beginObject();
        json.key ("simulated").value (true);
        json.key ("timing").value (options.timing == Timing::usb ? "usb" : "instant");
        json.key ("faults").beginArray();
        for (const auto& name : options.faultNames())
            json.value (name);
        json.endArray();
        json.key ("mode").value (modeName (mode));
        json.key ("restartReports").value (restartReports);
        json.key ("multiPacketReports").value (multiPacketReports);
        json.key ("inputReportsDropped").value (inputReportsDropped);

        json.key ("frames").beginObject();
        for (int code = 1; code <= 5; ++code)
            json.key (commandName (static_cast<Command> (code))).value (frameCounts[static_cast<size_t> (code)]);
        json.key ("invalid").value (frameCounts[0]);
        json.endObject();

        json.key ("commandRuns").beginArray();
        for (const auto& run : commandRuns)
            json.beginArray().value (run.first).value (run.second).endArray();
        json.endArray();

        char digest[17];
        std::snprintf (digest, sizeof digest, "%016llx", static_cast<unsigned long long> (flash.digest()));
        json.key ("recordsAccepted").value (recordsAccepted);
        json.key ("dataBytesWritten").value (dataBytesWritten);
        json.key ("programRepeats").value (programRepeats);
        json.key ("flashBytes").value (static_cast<int64_t> (flash.programmedCount()));
        json.key ("flashDigest").value (digest);
        json.key ("finished").value (finished);

        json.key ("errors").beginArray();
        for (const auto& text : errors)
            json.value (text);
        json.endArray();
        json.key ("errorCount").value (errorCount);

        json.key ("faultsApplied").beginArray();
        for (const auto& text : faultsApplied)
            json.value (text);
        if (failedWrites > 0)
            json.value ("failed writes: " + std::to_string (failedWrites));
        if (splitAnswers > 0)
            json.value ("split answers: " + std::to_string (splitAnswers));
        if (junkAnswers > 0)
            json.value ("answers wrapped in junk: " + std::to_string (junkAnswers));
        json.endArray();

        json.key ("firstProgramFrame").value (firstProgramFrame);

        json.key ("timings").beginObject();
        const std::pair<const char*, int64_t> timings[] = { { "firstWriteMs", firstWriteUs },
                                                            { "eraseMs", eraseUs },
                                                            { "programStartMs", programStartUs },
                                                            { "programEndMs", programEndUs },
                                                            { "finishMs", finishUs } };
        for (const auto& [name, us] : timings)
        {
            json.key (name);
            if (us == never)
                json.null();
            else
                json.value (msSinceOrigin (us));
        }
        json.endObject();

        json.key ("settings").beginObject();
        json.key ("restartMs").value (int64_t{ options.restartMs });
        json.key ("eraseMs").value (int64_t{ options.eraseMs });
        json.key ("lateMs").value (int64_t{ options.lateMs });
        json.endObject();

        json.endObject();
        return json.text() + "\n";
    }

    bool SimulatedDevice::writeSummary (const std::string& path)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return writeSummaryLocked (path);
    }

    namespace
    {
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

    bool SimulatedDevice::writeSummaryLocked (const std::string& path)
    {
        // Written beside the target and renamed over it, so that a reader never sees half a file.
        const auto text = summaryLocked();
        const auto temporary = path + ".tmp." + std::to_string (static_cast<long> (getpid()));
        FILE* file = std::fopen (temporary.c_str(), "w");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite (text.data(), 1, text.size(), file) == text.size();
        const bool closed = std::fclose (file) == 0;
        if (!written || !closed || !replaceFile (temporary, path))
        {
            std::remove (temporary.c_str());
            return false;
        }
        return true;
    }

    void SimulatedDevice::writeConfiguredSummary()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        if (!options.summaryPath.empty())
            if (!writeSummaryLocked (options.summaryPath))
                std::fprintf (stderr, "zn-hidsim: cannot write the summary to %s\n", options.summaryPath.c_str());
    }
} // namespace znsim
