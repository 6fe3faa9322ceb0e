/** One simulated Needlecast plugged into one port, as the host's handles see it: opens, reads and
    writes, when it appears on the bus and leaves it, and its record for the summary. The
    SimulatedBench holds one of these per meter (one in all, without a bench), decides their paths
    and serves the hidapi functions with them.

    Composes the parts of the simulation, made afresh with each device: the device model
    (NeedlecastModel: its modes, bootloader and flash), the USB link with its timing (UsbLink; each
    port has its own, as a high-speed hub's transaction translator gives every full-speed device its
    own frames), the fault plan (FaultPlan) and the record of what the device saw (SummaryRecorder).
    Time comes from the monotonic clock, counted from the origin that the bench gives: every call
    first brings the model up to "now" (reports taken at 1 ms USB frames, erase and restart times), so
    no thread of its own is needed.

    Owned by the SimulatedBench through shared pointers, which each open handle shares, so that a
    handle outlives a reset. Every member may be called from any thread; all state is guarded by the
    device's own mutex, so that threads driving different meters do not wait for each other, and a
    blocking read waits on a condition variable without holding it. Handles are created by open and
    freed by close; a handle whose device has restarted, vanished or been replaced by a reset stays
    valid memory, but writes fail, and reads fail once the reports already queued on it have been read.
*/
#pragma once

#include "FaultPlan.h"
#include "HidDeviceHandle.h"
#include "NeedlecastModel.h"
#include "SimulatorOptions.h"
#include "SummaryRecorder.h"
#include "UsbLink.h"

#include <hidapi.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace znsim
{
    class SimulatedDevice
    {
    public:
        using Clock = std::chrono::steady_clock;

        static constexpr unsigned short vendorId = 0x04D8;
        static constexpr unsigned short mainProductId = 0xF0A0;
        static constexpr unsigned short bootProductId = 0xF0A1;
        static constexpr size_t maxWriteBytes = 4097; // longer transfers are refused

        /** The device came onto the bus (in its bootloader or its main firmware, for the link's life
            given) or left it, at atUs. */
        struct BusChange
        {
            int64_t atUs;
            bool appeared;
            bool bootloader;
            uint64_t life;
        };

        /** Why an open failed. */
        enum class Refusal
        {
            none,
            noDevice,
            permissionDenied
        };

        /** Configures the device from its options: reads its state file, leaves the waiting answer.
            addOwnProcess: this process is the summary's first client. pluggedInLater: the device is
            not there until plugInAt. finishAccepted is called, under the device's lock, when a finish
            was accepted. The device's time starts at setOrigin. */
        SimulatedDevice (const SimulatorOptions& options,
                         bool addOwnProcess,
                         bool pluggedInLater,
                         std::function<void()> finishAccepted);

        /** Call once, before the device is used from other threads. */
        void setOrigin (Clock::time_point origin);

        /** The device that takes this one's port when it leaves at its restart (a unit swapped while
            it restarted). Call before the device is used from other threads. */
        void setSuccessor (std::shared_ptr<SimulatedDevice> next);

        const std::string& serialNumber() const { return serial; }

        /** A process served by the meter process: its index among the clients. */
        int addClient (int64_t pid, const std::string& program);
        void clientGone (int client);

        /** Brings the device up to nowUs and adds how it came and went since the last call. */
        void takeBusChanges (int64_t nowUs, std::vector<BusChange>& changes);

        /** Opens the device on behalf of a client, if it is still in the life given and listed at
            path; otherwise nullptr and refusal says why. */
        hid_device* open (int client, uint64_t life, const std::string& path, Refusal& refusal);
        void close (hid_device* device);
        int write (hid_device* device, const unsigned char* data, size_t length);
        int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs);
        int setNonBlocking (hid_device* device, int nonBlocking);
        bool isNonBlocking (hid_device* device);
        bool isAlive (hid_device* device);

        /** The summary's object of this device, brought up to now. */
        nlohmann::ordered_json summary();

        /** True when the device has a state file. */
        bool keepsState() const { return !options.statePath.empty(); }

        /** Writes what the device keeps to its state file, as the process ends: first the device
            takes what was written to it and answers, and the answers stay in it, since no handle
            reads any more. False when no state file is configured or it cannot be written; a device
            that is absent, vanished or unplugged writes none. */
        bool saveState();

        /** A reset has replaced the device: it leaves the bus for good, and every handle on it is dead. */
        void retire();

        /** The device before it at its port left at atUs: this one is plugged in then. */
        void plugInAt (int64_t atUs);

        /** A handle's identity: path, serial, the texts and the info of the mode. */
        static void
            fillIdentity (hid_device& handle, bool bootloader, const std::string& path, const std::wstring& serial);

    private:
        // All of these expect the mutex to be held.
        int64_t nowUs() const;
        void advance (int64_t now);
        void step (int64_t atUs, bool takePacket);
        int64_t nextEventUs() const;
        bool isCurrent (const hid_device& handle) const;
        void loadState();
        void settle();

        const SimulatorOptions options;
        const std::string serial;
        const std::wstring wideSerial;

        std::mutex mutex;
        std::condition_variable changed;
        Clock::time_point origin;
        bool retired = false;
        int ownClient = -1;                   // this process in the summary's clients, when it serves none
        std::vector<hid_device*> openHandles; // each gets its own input reports
        std::vector<BusChange> busChanges;    // not yet taken by the bench
        std::shared_ptr<SimulatedDevice> successor;

        std::unique_ptr<SummaryRecorder> recorder;
        std::unique_ptr<FaultPlan> faults;
        std::unique_ptr<UsbLink> link;
        std::unique_ptr<NeedlecastModel> model;
    };
} // namespace znsim
