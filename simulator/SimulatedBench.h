/** The simulated hardware of the process, as the hidapi functions see it: one Needlecast as always,
    or a bench of several on USB ports (options `bench` and `meters`, read by BenchPlan). It follows
    the devices as they come onto the bus and leave it, in the order in which that happens: each
    device that appears gets the lowest hidraw number free, as the kernel's hidraw driver gives them,
    and in a bench directory its device node and sysfs files (BenchTree). It enumerates the devices
    in the order of their sysfs paths, opens them by path, passes each handle's calls to its device,
    and composes the summary. In the meter process (zn-sim-meter) it is what the MeterServer serves
    to other processes, each of them one of its clients.

    Owned by the library for the whole process (instance()). Every member may be called from any
    thread. The bench's mutex guards the devices, the node table and the files, and is held only
    while these are brought up to date: at enumeration, open, summary, reset. Reads and writes on a
    handle take only the lock of the handle's device, so threads that drive different meters do not
    wait for each other. Locks are taken in one order: the bench's, then one device's at a time (a
    device tells the unit that replaces it at its port under its own lock).
*/
#pragma once

#include "BenchPlan.h"
#include "BenchTree.h"
#include "HidBackend.h"
#include "HidDeviceHandle.h"
#include "SimulatedDevice.h"
#include "SimulatorOptions.h"

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace znsim
{
    class SimulatedBench : public HidBackend
    {
    public:
        /** The client that stands for this process in its own calls. */
        static constexpr int ownProcess = -1;

        static SimulatedBench& instance();

        /** options: "key=value;..." or nullptr for the environment. Every device of before leaves
            the bus for good, and the devices of the options take their place. */
        void reset (const char* options);
        void reset (const SimulatorOptions& options);

        /** The devices serve other processes (the meter process): their opens and writes name them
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

        /** Writes what each device with a state file keeps to that file, as the process ends
            (SimulatedDevice::saveState). False when no device has a state file or one could not
            write it. */
        bool saveState();

    private:
        using Clock = SimulatedDevice::Clock;

        struct BusEvent
        {
            int64_t atUs;
            bool appeared;
            bool bootloader;
            std::string path;
        };

        /** One device of the bench and where it is on the bus now. */
        struct Meter
        {
            std::shared_ptr<SimulatedDevice> device;
            UsbLocation location;
            bool present = false; // on the bus, with a node
            int node = -1;
            uint64_t life = 0; // the device's life since it appeared
            bool bootloader = false;
            std::string path;      // what enumeration lists
            std::string sysfsPath; // its hidraw directory below the host controller's
            std::vector<BusEvent> busEvents;
        };

        SimulatedBench() = default;

        // All of these expect the mutex to be held.
        void ensureConfigured();
        void resetLocked (const SimulatorOptions& newOptions);
        int64_t nowUs() const;
        void bringUpToDate();
        void appear (Meter& meter, int64_t atUs, bool bootloader, uint64_t life);
        void leave (Meter& meter, int64_t atUs);
        std::string summaryLocked();
        bool writeSummaryLocked (const std::string& path);
        void makeSingleNodes();

        /** After a call, without the lock: the summary that an accepted finish asked for. */
        void writeSummaryIfDue();

        static std::atomic<const wchar_t*> lastOpenError;

        std::mutex mutex;
        bool configured = false;
        bool servesClients = false;
        int clientCount = 0;
        SimulatorOptions options;
        BenchPlan plan;
        std::unique_ptr<BenchTree> tree;
        Clock::time_point origin;
        std::string mainPath; // the one device's paths, outside a bench
        std::string bootPath;
        std::vector<Meter> meters;
        std::vector<bool> nodesInUse;
        int hidDevicesAdded = 0;
        std::atomic<bool> summaryDue{ false };
    };
} // namespace znsim
