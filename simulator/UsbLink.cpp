/*
 * Runs two first-in, first-out queues: send cuts written reports into packets that take hands to
 * the device, and queueFrame and queueReport line up answers that deliver copies to the open
 * handles. Nothing here keeps a clock; the caller asks nextTakeUs or nextDeliveryUs when something
 * is due and passes the times in. take and deliver read the front of their queue without a check,
 * so call them only after the matching time was not never.
 */
#include "UsbLink.h"

#include <algorithm>

namespace znsim
{
    namespace
    {
        // A time already on a boundary stays there: 2000 gives 2000, 2001 gives 3000.
        int64_t roundUpToFrame (int64_t us)
        {
            return ((us + UsbLink::frameUs - 1) / UsbLink::frameUs) * UsbLink::frameUs;
        }
    } // namespace

    UsbLink::UsbLink (Timing timingToUse,
                      uint64_t lifeBefore,
                      std::vector<hid_device*>& handles,
                      SummaryRecorder& recorderToUse)
        : timing (timingToUse)
        , openHandles (handles)
        , recorder (recorderToUse)
        , currentLife (lifeBefore + 1)
    {
    }

    // lastTakeUs and lastReadyUs are kept, so on the USB model the first packet and answer of the
    // new life still stay a frame behind the last ones of the old.
    void UsbLink::replug()
    {
        ++currentLife;
        clearInFlight();
        busyUntilUs = 0;
    }

    void UsbLink::vanish()
    {
        ++currentLife;
        clearInFlight();
    }

    void UsbLink::clearInFlight()
    {
        incoming.clear();
        outgoing.clear();
    }

    void UsbLink::send (const unsigned char* data, size_t length, int64_t nowUs)
    {
        // The report id is not sent; the rest goes in 64-byte packets.
        auto report = std::make_shared<const std::vector<uint8_t>> (data, data + length);
        if (length > packetBytes + 1)
            recorder.countMultiPacketReport();
        // Starts behind the report id, so length must be at least 1. A report of 130 bytes becomes
        // packets of 64, 64 and 1 data bytes, with firstPacket set on the first alone; an id
        // without data still makes one empty packet.
        size_t at = 1;
        do
        {
            const auto end = std::min (length, at + packetBytes);
            incoming.push_back ({ nowUs, currentLife, std::vector<uint8_t> (data + at, data + end), report, at == 1 });
            at = end;
        } while (at < length);
    }

    int64_t UsbLink::nextTakeUs() const
    {
        if (incoming.empty())
            return never;

        // One output packet per frame, taken at the frame boundary after it was written, and none
        // while the bootloader is busy erasing.
        const auto& packet = incoming.front();
        if (timing == Timing::usb)
        {
            // Adding one after the division gives the boundary strictly after the write: 2000 and
            // 2300 both give 3000.
            int64_t takeUs = (packet.writeUs / frameUs + 1) * frameUs;
            takeUs = std::max (takeUs, lastTakeUs + frameUs);
            if (busyUntilUs > takeUs)
                takeUs = roundUpToFrame (busyUntilUs);
            return takeUs;
        }
        return std::max (packet.writeUs, busyUntilUs);
    }

    std::optional<UsbLink::Packet> UsbLink::take (int64_t atUs)
    {
        auto packet = std::move (incoming.front());
        incoming.pop_front();
        lastTakeUs = atUs;
        if (packet.life != currentLife)
            return std::nullopt;
        return packet;
    }

    int64_t UsbLink::nextDeliveryUs() const
    {
        // An answer that waited for a handle keeps its old readyUs, so the time returned may
        // already have passed.
        if (outgoing.empty() || !hasOpenHandle())
            return never;
        return outgoing.front().readyUs;
    }

    bool UsbLink::hasOpenHandle() const
    {
        return std::any_of (openHandles.begin(),
                            openHandles.end(),
                            [this] (const hid_device* handle) { return handle->life == currentLife; });
    }

    std::vector<std::vector<uint8_t>> UsbLink::waitingReports() const
    {
        std::vector<std::vector<uint8_t>> reports;
        for (const auto& report : outgoing)
            reports.push_back (report.bytes);
        return reports;
    }

    void UsbLink::deliver()
    {
        const auto report = std::move (outgoing.front().bytes);
        outgoing.pop_front();

        // A report that finds a handle's queue full is lost for that handle only.
        for (auto* handle : openHandles)
        {
            if (handle->life != currentLife)
                continue;
            if (handle->inputReports.size() >= handleQueueReports)
                recorder.countDroppedInputReport();
            else
                handle->inputReports.push_back (report);
        }
    }

    int64_t UsbLink::answerReadyUs (int64_t takeUs) const
    {
        return timing == Timing::usb ? takeUs + frameUs : takeUs;
    }

    void UsbLink::queueFrame (const std::vector<uint8_t>& frame, int64_t readyUs)
    {
        // A frame of 130 bytes makes three reports, the last holding 2 bytes and 62 zeros; an
        // empty frame queues nothing.
        for (size_t at = 0; at < frame.size(); at += inputReportBytes)
        {
            const auto end = std::min (frame.size(), at + inputReportBytes);
            queueReport (
                { frame.begin() + static_cast<std::ptrdiff_t> (at), frame.begin() + static_cast<std::ptrdiff_t> (end) },
                readyUs,
                true);
        }
    }

    // No report becomes ready before the one queued ahead of it, which lets nextDeliveryUs look at
    // the front alone. On USB, three reports asked for at 5000 are ready at 5000, 6000 and 7000
    // when the link was idle before.
    void UsbLink::queueReport (std::vector<uint8_t> bytes, int64_t readyUs, bool padded)
    {
        if (padded)
            bytes.resize (inputReportBytes, 0);
        // One input report per frame on the USB model.
        if (timing == Timing::usb)
            readyUs = std::max (readyUs, lastReadyUs + frameUs);
        else
            readyUs = std::max (readyUs, lastReadyUs);
        lastReadyUs = readyUs;
        outgoing.push_back ({ readyUs, std::move (bytes) });
    }
} // namespace znsim
