/** The hidapi calls of a process that uses a meter process's device (option `meter`, zn-sim-meter):
    each call is a request over the meter's Unix socket (DIR/meter.sock) and waits for its reply, so
    the process sees the meter as if it were attached to the machine, and models nothing itself.

    Each call takes a connection of its own from a pool, so that a read that waits in one thread does
    not hold up a write from another. The connections stay open while the process runs; the meter
    process knows the process by them, and closes its handles when the last one closes (the process
    ended or died). Without a meter process there is no device: enumeration is empty, and the process
    says so once on stderr. A handle opened on a meter process that has since ended is dead.

    Owned by the library for the whole process (instance()); every member may be called from any
    thread. Linux only.
*/
#pragma once

#include "HidBackend.h"
#include "MeterMessage.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace znsim
{
    class MeterClient : public HidBackend
    {
    public:
        static MeterClient& instance();

        /** True when the process uses a meter process: the directory comes from ZN_SIM_METER at the
            first call, or from the last useMeter. */
        bool isActive();

        /** Uses the meter process serving directory from now on; an empty text ends that (the process
            models its own device again). Handles opened before are dead either way. */
        void useMeter (const std::string& directory);

        hid_device_info* enumerate (unsigned short vendor, unsigned short product) override;
        hid_device* openPath (const char* path) override;
        hid_device* open (unsigned short vendor, unsigned short product, const wchar_t* serial) override;
        void close (hid_device* device) override;
        int write (hid_device* device, const unsigned char* data, size_t length) override;
        int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs) override;
        int setNonBlocking (hid_device* device, int nonBlocking) override;
        bool isNonBlocking (hid_device* device) override;
        bool isAlive (hid_device* device) override;
        const wchar_t* globalError() override { return lastOpenError.load(); }
        bool summary (std::string& text) override;
        void exitCalled() override;

    private:
        MeterClient() = default;

        /** Sends the request on a connection of the pool (made when none is free) and receives the
            reply; false when there is no meter process or it has gone. meterUsed: the meter process
            that answered. */
        bool call (const MeterMessage& request, MeterMessage& reply, uint64_t* meterUsed = nullptr);
        void decideLocked();
        void dropConnectionsLocked();
        hid_device* finishOpen (const MeterMessage& request);

        /** A handle opened on the meter process that the pool's connections go to now. */
        bool isCurrent (const hid_device& device);

        /** A stable copy of an error text from the meter process, for hid_error. */
        const wchar_t* keep (const std::wstring& text);

        std::mutex mutex; // guards what follows
        bool decided = false;
        std::string directory;
        std::vector<int> idle;     // connections that no call uses now
        uint64_t generation = 0;   // connections of an earlier generation are not taken back
        uint64_t currentMeter = 0; // the meter process the connections go to, 0 when none
        int64_t owner = 0;         // the process the connections belong to (a forked child makes its own)
        uint64_t token = 0;        // tells this process apart from an earlier one of the same pid
        bool toldAbsent = false;
        std::set<std::wstring> errorTexts;

        std::atomic<const wchar_t*> lastOpenError{ nullptr };
    };
} // namespace znsim
