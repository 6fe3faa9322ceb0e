/** The USB link between the host's open handles and the simulated device, with its timing.

    Output reports travel to the device as 64-byte packets (the interrupt OUT endpoint's size); the
    timing model decides when the device takes each one (at the next 1 ms frame on full-speed USB, or
    at once) and when its answers, 64-byte input reports, reach the handles: like hidraw, every open
    handle of the current device life queues its own copy, up to 64 reports.

    As on a real bus, the host polls the device's IN endpoint only while some handle is open: an
    answer that is ready while no handle of this life is open stays in the device, and the next
    open (in this process or, through the state file, a later one) reads it first. Only a new
    life (a restart, a vanish, a reset) forgets it.

    A device life lasts from the moment the device appears on the bus until it leaves (a restart, a
    vanish, a reset of the simulator): handles opened in an earlier life are dead, and what was in
    flight is lost. A handle belongs to the device it was opened on (a reset makes new devices), and
    the link's lives tell whether it was opened in the present one.

    Owned by the SimulatedDevice, replaced by a fresh one on every reset, and used under the device's
    lock only. Times are microseconds since the device was configured.
*/
#pragma once

#include "HidDeviceHandle.h"
#include "SimulatorOptions.h"
#include "SummaryRecorder.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace znsim
{
    class UsbLink
    {
    public:
        static constexpr int64_t frameUs = 1000;         // one full-speed USB frame
        static constexpr size_t packetBytes = 64;        // interrupt OUT endpoint size
        static constexpr size_t inputReportBytes = 64;   // interrupt IN reports
        static constexpr size_t handleQueueReports = 64; // per handle, as hidraw keeps them

        /** One packet of an output report: a report longer than the endpoint's 64 bytes travels as
            several packets, one per frame, as an interrupt OUT transfer does. */
        struct Packet
        {
            int64_t writeUs;
            uint64_t life;
            std::vector<uint8_t> bytes;                         // data bytes, without the report id
            std::shared_ptr<const std::vector<uint8_t>> report; // the whole report as written
            bool firstPacket;
        };

        /** handles: the device's open handles, kept by its owner; lifeBefore: the last life used. */
        UsbLink (Timing timing, uint64_t lifeBefore, std::vector<hid_device*>& handles, SummaryRecorder& recorder);

        uint64_t life() const { return currentLife; }

        /** The device left the bus or came back: a new life; what was in flight is lost, and the
            device is no longer busy. */
        void replug();

        /** The device vanished for good: a new life that no handle can open. */
        void vanish();

        /** Queues an output report written at nowUs (data[0] is the report id, which is not sent). */
        void send (const unsigned char* data, size_t length, int64_t nowUs);

        /** When the device takes the next packet, or never. */
        int64_t nextTakeUs() const;

        /** Takes the next packet at atUs; empty when it was written in an earlier life. */
        std::optional<Packet> take (int64_t atUs);

        /** When the next input report reaches the handles, or never (also while no handle of this
            life is open: the report then waits in the device). */
        int64_t nextDeliveryUs() const;

        /** Gives the next input report to every open handle of this life. */
        void deliver();

        /** The device takes no packet before atUs (it is erasing). */
        void setBusyUntil (int64_t atUs) { busyUntilUs = atUs; }
        int64_t busyUntil() const { return busyUntilUs; }

        /** The earliest an answer to a packet taken at takeUs can be read. */
        int64_t answerReadyUs (int64_t takeUs) const;

        /** When the last queued input report reaches the host. */
        int64_t lastReportReadyUs() const { return lastReadyUs; }

        /** Sends a frame in full 64-byte input reports, zero-filled. */
        void queueFrame (const std::vector<uint8_t>& frame, int64_t readyUs);

        /** Sends one input report, zero-filled to 64 bytes when padded; one report per frame on USB. */
        void queueReport (std::vector<uint8_t> bytes, int64_t readyUs, bool padded);

        /** The input reports that no handle has received yet, oldest first. */
        std::vector<std::vector<uint8_t>> waitingReports() const;

    private:
        struct Outgoing
        {
            int64_t readyUs;
            std::vector<uint8_t> bytes; // one input report
        };

        void clearInFlight();
        bool hasOpenHandle() const;

        Timing timing;
        std::vector<hid_device*>& openHandles;
        SummaryRecorder& recorder;
        uint64_t currentLife;
        std::deque<Packet> incoming;
        std::deque<Outgoing> outgoing; // answers still inside the device
        int64_t lastTakeUs = -1000000;
        int64_t lastReadyUs = -1000000;
        int64_t busyUntilUs = 0;
    };
} // namespace znsim
