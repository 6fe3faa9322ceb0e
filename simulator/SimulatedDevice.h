/** The one simulated Needlecast of the process: a model of the device behind the hidapi functions.

    In main-firmware mode (0x04D8:0xF0A0) it takes the 65-byte restart report and restarts into its
    bootloader (0x04D8:0xF0A1); the bootloader decodes command frames, erases and programs a flash
    model, answers with 64-byte input reports, and on finish restarts into the main firmware. Time
    comes from the monotonic clock: every call first brings the model up to "now" (reports taken at
    1 ms USB frames, erase and restart times), so no thread of its own is needed.

    Owned by the library for the whole process (instance()). Every member may be called from any
    thread; all state is guarded by one mutex, and a blocking read waits on a condition variable
    without holding it. Handles are created by open and freed by close; a handle whose device has
    restarted, vanished or been reset stays valid memory, but writes fail, and reads fail once the
    reports already queued on it have been read.
*/
#pragma once

#include "DeviceFrameReader.h"
#include "FlashMemory.h"
#include "RecordProgrammer.h"
#include "SimulatorOptions.h"

#include <hidapi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/** hidapi's opaque device handle, as this library defines it. */
struct hid_device_
{
    uint64_t incarnation = 0; // the device life it was opened on
    bool nonBlocking = false;
    std::string path;
    std::wstring serial;
    std::wstring manufacturer;
    std::wstring product;
    hid_device_info info{};                        // points into the strings above
    std::deque<std::vector<uint8_t>> inputReports; // delivered to this handle, not yet read
    std::atomic<const wchar_t*> lastError{ nullptr };
};

namespace znsim
{
    enum class Mode
    {
        main,
        bootloader,
        restarting,
        absent,
        gone
    };

    class SimulatedDevice
    {
    public:
        static constexpr unsigned short vendorId = 0x04D8;
        static constexpr unsigned short mainProductId = 0xF0A0;
        static constexpr unsigned short bootProductId = 0xF0A1;
        static constexpr size_t inputReportBytes = 64;
        static constexpr size_t outputReportBytes = 65; // with the report id
        static constexpr size_t packetBytes = 64;       // interrupt OUT endpoint size
        static constexpr size_t maxWriteBytes = 4097;   // longer transfers are refused
        static constexpr uint8_t bootloaderVersionMajor = 1;
        static constexpr uint8_t bootloaderVersionMinor = 4;

        static SimulatedDevice& instance();

        /** options: "key=value;..." or nullptr for the environment. */
        void reset (const char* options);

        hid_device_info* enumerate (unsigned short vendor, unsigned short product);
        static void freeEnumeration (hid_device_info* list);
        hid_device* openPath (const char* path);
        hid_device* open (unsigned short vendor, unsigned short product, const wchar_t* serial);
        void close (hid_device* device);

        int write (hid_device* device, const unsigned char* data, size_t length);

        /** timeoutMs: 0 returns at once, negative waits without limit. */
        int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs);
        int setNonBlocking (hid_device* device, int nonBlocking);
        bool isNonBlocking (hid_device* device);
        bool isAlive (hid_device* device);

        std::string summary();
        bool writeSummary (const std::string& path);

        /** Writes the summary to the configured path, if any (hid_exit and process exit). */
        void writeConfiguredSummary();

        static const wchar_t* lastGlobalError() { return globalError.load(); }

    private:
        using Clock = std::chrono::steady_clock;
        static constexpr int64_t never = INT64_MAX;

        /** One packet of an output report: a report longer than the endpoint's 64 bytes travels as
            several packets, one per frame, as an interrupt OUT transfer does. */
        struct Incoming
        {
            int64_t writeUs;
            uint64_t incarnation;
            std::vector<uint8_t> packet;                        // data bytes, without the report id
            std::shared_ptr<const std::vector<uint8_t>> report; // the whole report as written
            bool firstPacket;
        };

        struct Outgoing
        {
            int64_t readyUs;
            std::vector<uint8_t> bytes; // one input report
        };

        SimulatedDevice() = default;

        // All of these expect the mutex to be held.
        void ensureConfigured();
        void resetLocked (const SimulatorOptions& newOptions);
        int64_t nowUs() const;
        void advance (int64_t now);
        int64_t takeTimeFor (const Incoming& report) const;
        int64_t nextEventUs() const;
        bool deviceListed() const;
        void fillIdentity (hid_device& handle) const;
        void startRestart (int64_t atUs, Mode target, int delayMs);
        void finishRestart();
        void deliver (std::vector<uint8_t> report);
        void vanish (const char* why);
        void takeReport (const Incoming& report, int64_t takeUs);
        /** True for the restart report; anything else is recorded as an error. */
        bool takeMainReport (const std::vector<uint8_t>& bytes);
        void takeCommand (const std::vector<uint8_t>& body, const std::vector<uint8_t>& report, int64_t takeUs);
        void takeProgram (const std::vector<uint8_t>& payload, const std::vector<uint8_t>& report, int64_t takeUs);
        void takeVerify (const std::vector<uint8_t>& payload, int64_t takeUs);
        void answer (Command command, const std::vector<uint8_t>& echoAndData, int64_t readyUs);
        void queueAnswerFrame (std::vector<uint8_t> frame, int64_t readyUs);
        void queueReport (std::vector<uint8_t> bytes, int64_t readyUs, bool pad);
        int64_t answerReadyUs (int64_t takeUs) const;
        void addError (const std::string& text);
        void addFaultApplied (const std::string& text);
        std::string summaryLocked();
        bool writeSummaryLocked (const std::string& path);
        double msSinceOrigin (int64_t us) const { return static_cast<double> (us) / 1000.0; }

        static std::atomic<const wchar_t*> globalError;

        std::mutex mutex;
        std::condition_variable changed;
        bool configured = false;
        SimulatorOptions options;
        Clock::time_point origin;

        Mode mode = Mode::absent;
        uint64_t incarnation = 0;
        uint64_t incarnationCounter = 0;
        int64_t restartEndUs = never;
        Mode modeAfterRestart = Mode::main;
        int64_t finishRestartUs = never;

        std::deque<Incoming> incoming;
        std::deque<Outgoing> outgoing;        // answers still inside the device
        std::vector<hid_device*> openHandles; // each gets its own copy of every input report
        int64_t lastTakeUs = -1000000;
        int64_t lastReadyUs = -1000000;
        int64_t busyUntilUs = 0;

        DeviceFrameReader frameReader;
        FlashMemory flash;
        RecordProgrammer programmer{ flash, RecordProgrammer::Checks::device };
        bool erased = false;
        bool endOfFileSeen = false;

        // What the device saw, for the summary.
        int64_t restartReports = 0;
        int64_t multiPacketReports = 0;
        int64_t inputReportsDropped = 0;
        std::array<int64_t, 6> frameCounts{}; // index 0: invalid frames, 1..5: by command
        std::vector<std::pair<std::string, int64_t>> commandRuns;
        int64_t recordsAccepted = 0;
        int64_t dataBytesWritten = 0;
        int64_t programRepeats = 0;
        std::vector<uint8_t> previousProgramPayload;
        bool finished = false;
        std::vector<std::string> errors;
        int64_t errorCount = 0;
        std::vector<std::string> faultsApplied;
        int64_t writeCalls = 0;
        int64_t failedWrites = 0;
        int64_t splitAnswers = 0;
        int64_t junkAnswers = 0;
        int64_t answersTotal = 0;
        std::array<int64_t, 6> answersByCommand{};
        bool lostDone = false;
        bool damagedDone = false;
        bool duplicateDone = false;
        bool silentNoted = false;
        std::string firstProgramFrame;
        int64_t firstWriteUs = never;
        int64_t eraseUs = never;
        int64_t programStartUs = never;
        int64_t programEndUs = never;
        int64_t finishUs = never;
    };
} // namespace znsim
