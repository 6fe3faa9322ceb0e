/** The one simulated Needlecast of the process, as the hidapi functions see it: enumeration, handles,
    reads and writes, and the summary. In the meter process (zn-sim-meter) it is the meter that the
    MeterServer serves to other processes, each of them one of its clients.

    Composes the parts of the simulation, each replaced by a fresh one on every reset: the device model
    (NeedlecastModel: its modes, bootloader and flash), the USB link with its timing (UsbLink), the
    fault plan (FaultPlan) and the record of what the device saw (SummaryRecorder). Time comes from
    the monotonic clock: every call first brings the model up to "now" (reports taken at 1 ms USB
    frames, erase and restart times), so no thread of its own is needed.

    Owned by the library for the whole process (instance()). Every member may be called from any
    thread; all state is guarded by one mutex, and a blocking read waits on a condition variable
    without holding it. Handles are created by open and freed by close; a handle whose device has
    restarted, vanished or been reset stays valid memory, but writes fail, and reads fail once the
    reports already queued on it have been read.
*/
#pragma once

#include "FaultPlan.h"
#include "HidBackend.h"
#include "HidDeviceHandle.h"
#include "NeedlecastModel.h"
#include "SimulatorOptions.h"
#include "SummaryRecorder.h"
#include "UsbLink.h"

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace znsim
{
    class SimulatedDevice : public HidBackend
    {
    public:
        static constexpr unsigned short vendorId = 0x04D8;
        static constexpr unsigned short mainProductId = 0xF0A0;
        static constexpr unsigned short bootProductId = 0xF0A1;
        static constexpr size_t maxWriteBytes = 4097; // longer transfers are refused

        /** The client that stands for this process in its own calls. */
        static constexpr int ownProcess = -1;

        static SimulatedDevice& instance();

        /** options: "key=value;..." or nullptr for the environment. */
        void reset (const char* options);
        void reset (const SimulatorOptions& options);

        /** The device serves other processes (the meter process): their opens and writes name them
            as clients (addClient), and this process itself is no client. Call before the first reset. */
        void serveClients();

        /** A process served by this one, named in the summary by its pid and its program; returns
            the client for open and openPath. */
        int addClient (int64_t pid);

        /** That client has ended; the summary keeps it, marked as no longer connected. */
        void clientGone (int client);

        hid_device_info* enumerate (unsigned short vendor, unsigned short product) override;
        static void freeEnumeration (hid_device_info* list);

        /** One enumeration entry with copies of the identity's texts, to be freed by freeEnumeration. */
        static hid_device_info* newEnumerationEntry (const hid_device& identity);
        hid_device* openPath (const char* path) override { return openPath (path, ownProcess); }
        hid_device* open (unsigned short vendor, unsigned short product, const wchar_t* serial) override
        {
            return open (vendor, product, serial, ownProcess);
        }

        /** Opens on behalf of a client (addClient, or ownProcess). */
        hid_device* openPath (const char* path, int client);
        hid_device* open (unsigned short vendor, unsigned short product, const wchar_t* serial, int client);
        void close (hid_device* device) override;

        int write (hid_device* device, const unsigned char* data, size_t length) override;
        int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs) override;
        int setNonBlocking (hid_device* device, int nonBlocking) override;
        bool isNonBlocking (hid_device* device) override;
        bool isAlive (hid_device* device) override;
        const wchar_t* globalError() override { return lastOpenError.load(); }
        bool summary (std::string& text) override
        {
            text = summary();
            return true;
        }
        void exitCalled() override { writeConfiguredSummary(); }

        std::string summary();
        bool writeSummary (const std::string& path);

        /** Writes the summary to the configured path, if any (hid_exit and process exit). */
        void writeConfiguredSummary();

        /** Writes what the device keeps to the configured state file, if any, as the process ends:
            first the device takes what was written to it and answers, and the answers stay in it,
            since no handle reads any more. False when no state file is configured or it cannot be
            written; a device that is absent or vanished writes none. */
        bool saveState();

    private:
        using Clock = std::chrono::steady_clock;

        SimulatedDevice() = default;

        // All of these expect the mutex to be held.
        void ensureConfigured();
        void resetLocked (const SimulatorOptions& newOptions);
        int64_t nowUs() const;
        void advance (int64_t now);
        int64_t nextEventUs() const;
        bool isCurrent (const hid_device& handle) const;
        void fillIdentity (hid_device& handle) const;
        std::string summaryLocked();
        bool writeSummaryLocked (const std::string& path);
        void loadStateLocked();
        void makeNodesLocked();
        const std::string& pathOf (Mode mode) const;
        void settleLocked();

        static std::atomic<const wchar_t*> lastOpenError;

        std::mutex mutex;
        std::condition_variable changed;
        bool configured = false;
        bool servesClients = false;
        int ownClient = -1; // this process in the summary's clients, when it serves none
        SimulatorOptions options;
        Clock::time_point origin;
        std::string mainPath; // the enumerated path of each identity
        std::string bootPath;
        std::vector<hid_device*> openHandles; // kept across resets; each gets its own input reports

        std::unique_ptr<SummaryRecorder> recorder;
        std::unique_ptr<FaultPlan> faults;
        std::unique_ptr<UsbLink> link;
        std::unique_ptr<NeedlecastModel> model;
    };
} // namespace znsim
