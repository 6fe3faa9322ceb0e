/** hidapi's opaque device handle, as this library defines it: the host's end of the simulated link.

    A handle on one of the process's own devices is created by SimulatedDevice::open and freed by
    SimulatedDevice::close, and shares that device (owner), which it keeps alive after a reset; one
    on a meter process's device (remoteId not 0) by MeterClient, which asks the meter process for
    the rest. Its identity strings and its device are set once at open. The input report queue is
    written by the UsbLink and read by SimulatedDevice::read, both under the device's lock; lastError
    may be read from any thread.
*/
#pragma once

#include <hidapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace znsim
{
    class SimulatedDevice;
}

struct hid_device_
{
    uint64_t life = 0;     // the device life (UsbLink::life) it was opened on
    int client = -1;       // the process that opened it, among the summary's clients
    uint64_t remoteId = 0; // on a meter process's device: the meter's number for the handle
    uint64_t meterId = 0;  // and the meter process it was opened on (MeterClient)
    // The process's own device it was opened on.
    std::shared_ptr<znsim::SimulatedDevice> owner;
    bool nonBlocking = false;
    std::string path;
    std::wstring serial;
    std::wstring manufacturer;
    std::wstring product;
    hid_device_info info{};                        // points into the strings above
    std::deque<std::vector<uint8_t>> inputReports; // delivered to this handle, not yet read
    std::atomic<const wchar_t*> lastError{ nullptr };
};
