/** What answers this library's hidapi functions: the process's own simulated device
    (SimulatedDevice), or on Linux the device of a meter process that other processes share
    (MeterClient, option `meter`). The hidapi functions (HidApiShim.cpp) take the one the process
    is configured for, and for a call on a handle the one that opened it.

    The implementations live for the whole process. Every member may be called from any thread.
*/
#pragma once

#include "HidDeviceHandle.h"

#include <string>

namespace znsim
{
    class HidBackend
    {
    public:
        virtual ~HidBackend() = default;

        virtual hid_device_info* enumerate (unsigned short vendor, unsigned short product) = 0;
        virtual hid_device* openPath (const char* path) = 0;
        virtual hid_device* open (unsigned short vendor, unsigned short product, const wchar_t* serial) = 0;
        virtual void close (hid_device* device) = 0;
        virtual int write (hid_device* device, const unsigned char* data, size_t length) = 0;

        /** timeoutMs: 0 returns at once, negative waits without limit. */
        virtual int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs) = 0;
        virtual int setNonBlocking (hid_device* device, int nonBlocking) = 0;
        virtual bool isNonBlocking (hid_device* device) = 0;

        /** True while the handle's device is on the bus (the string getters and device info need it). */
        virtual bool isAlive (hid_device* device) = 0;

        /** What hid_error (NULL) says: the last failed open or enumeration's reason, or nullptr. */
        virtual const wchar_t* globalError() = 0;

        /** The summary text; false when there is none to give (no meter process). */
        virtual bool summary (std::string& text) = 0;

        /** hid_exit: the configured summary is written. */
        virtual void exitCalled() = 0;
    };
} // namespace znsim
