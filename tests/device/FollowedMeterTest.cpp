// Several meters on one machine (the fake bench in place of the HID library): HidDevice opens only
// the meter it follows, and an update sequence follows the meter it restarted to that meter's
// bootloader, whatever else appears on the bus meanwhile.

#include "DeviceIdentity.h"
#include "DeviceWorker.h"
#include "FakeMeterBench.h"
#include "HidDevice.h"
#include "MessageLoop.h"
#include "MeterLock.h"
#include "UpdateSequence.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <functional>

// Readable failures.
static void PrintTo (const MeterMatch::Meter& meter, std::ostream* stream)
{
    *stream << "{ \"" << meter.location << "\", \"" << meter.serial << "\" }";
}

namespace
{
    constexpr auto vendorId = static_cast<std::uint16_t> (DeviceIdentity::vendorId);
    constexpr int mainId = DeviceIdentity::mainFirmwareProductId;
    constexpr int bootId = DeviceIdentity::bootLoaderProductId;

    // Long enough for a stage's start delay and its whole search, twice over.
    constexpr int stageTimeoutMs =
        4 * DeviceWorker::startDelayMs + 2 * DeviceWorker::searchTicks * DeviceWorker::pollIntervalMs;

    juce::StringArray pathsWritten (const FakeMeterBench& bench)
    {
        juce::StringArray paths;

        for (const auto& write : bench.writes())
            paths.add (write.path);

        return paths;
    }

    bool wroteTo (const FakeMeterBench& bench, const juce::String& path)
    {
        return pathsWritten (bench).contains (path);
    }

    /** Records the sequence's events by name and each search that found no meter; starts nothing. */
    class Listener final : public UpdateSequence::Listener
    {
    public:
        void updateReported (const UpdateReport& report) override
        {
            events.add (nameOf (report.event));

            if (onEvent)
                onEvent (report.event);
        }

        void meterNotFound (UpdateSequence::Stage failedSearch) override
        {
            events.add (failedSearch == UpdateSequence::Stage::bootLoader ? "notFound(bootLoader)"
                                                                          : "notFound(mainFirmware)");
        }

        static juce::String nameOf (UpdateEvent event)
        {
            switch (event)
            {
                case UpdateEvent::searchingMainFirmware:
                    return "searchingMainFirmware";
                case UpdateEvent::mainFirmwareConnected:
                    return "mainFirmwareConnected";
                case UpdateEvent::restarting:
                    return "restarting";
                case UpdateEvent::searchingBootLoader:
                    return "searchingBootLoader";
                case UpdateEvent::bootLoaderConnected:
                    return "bootLoaderConnected";
                case UpdateEvent::checking:
                    return "checking";
                case UpdateEvent::erasing:
                    return "erasing";
                case UpdateEvent::programming:
                    return "programming";
                case UpdateEvent::upToDate:
                    return "upToDate";
                case UpdateEvent::noResponse:
                    return "noResponse";
                case UpdateEvent::answersOverdue:
                    return "answersOverdue";
                case UpdateEvent::imageNotLoaded:
                    return "imageNotLoaded";
                case UpdateEvent::imageInvalid:
                    return "imageInvalid";
                case UpdateEvent::verifyResult:
                    return "verifyResult";
            }

            return {};
        }

        juce::StringArray events;
        std::function<void (UpdateEvent)> onEvent;
    };

    juce::StringArray firstEvents (const Listener& listener, int count)
    {
        juce::StringArray first (listener.events);
        first.removeRange (count, first.size());
        return first;
    }
} // namespace

TEST (HidDevice, OpensOnlyTheFollowedMeter)
{
    FakeMeterBench bench;
    const auto first = bench.plug ("1-1", mainId, "A");
    const auto behindHub = bench.plug ("1-4.2", mainId, "B");
    const auto third = bench.plug ("1-3", mainId, "C");

    struct Case
    {
        const char* name;
        MeterMatch::Meter follow;
        juce::String path; ///< the device opened; empty: none
        MeterMatch::Meter opened;
        MeterMatch::Outcome outcome;
    };

    using Outcome = MeterMatch::Outcome;
    const Case cases[]{
        { "nothing followed: the first in the bus's order", {}, first, { "1-1", "A" }, Outcome::chosen },
        { "a port behind a hub", { "1-4.2", "" }, behindHub, { "1-4.2", "B" }, Outcome::chosen },
        { "location and serial number", { "1-3", "C" }, third, { "1-3", "C" }, Outcome::chosen },
        { "nothing at that port", { "1-2", "" }, {}, {}, Outcome::noneAtLocation },
        { "another unit at that port", { "1-3", "B" }, {}, {}, Outcome::anotherUnit },
    };

    juce::StringArray expectedOpens;

    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.name);
        HidDevice device;

        EXPECT_EQ (device.open (vendorId, static_cast<std::uint16_t> (mainId), each.follow), each.path.isNotEmpty());
        EXPECT_EQ (device.getLastMatch(), each.outcome);
        EXPECT_EQ (device.getOpenedMeter(), each.opened);

        if (each.path.isNotEmpty())
        {
            expectedOpens.add (each.path);

            // The lock is on the device opened and on no other.
            EXPECT_EQ (MeterLock::findHolder (each.path).state, MeterLock::Holder::State::held);

            for (const auto& other : { first, behindHub, third })
            {
                if (other != each.path)
                {
                    EXPECT_EQ (MeterLock::findHolder (other).state, MeterLock::Holder::State::free) << other;
                }
            }
        }

        device.close();
        EXPECT_EQ (device.getOpenedMeter(), MeterMatch::Meter{});
    }

    EXPECT_EQ (bench.opens(), expectedOpens);
}

TEST (HidDevice, FollowsTheMeterToItsBootloaderUnderAnotherNodeNumber)
{
    FakeMeterBench bench;
    bench.plug ("1-1", mainId, "A"); // hidraw0
    bench.plug ("1-2", mainId, "B"); // hidraw1

    // Both restart; B's bootloader comes back first and takes the number A had.
    bench.unplug ("1-1");
    bench.unplug ("1-2");
    const auto bootB = bench.plug ("1-2", bootId, "B");
    const auto bootA = bench.plug ("1-1", bootId, "A");
    ASSERT_TRUE (bootB.endsWith ("/dev/hidraw0"));

    // B, followed, is opened under the number A had, although A's is listed first.
    HidDevice device;
    ASSERT_TRUE (device.open (vendorId, static_cast<std::uint16_t> (bootId), { "1-2", "B" }));
    EXPECT_EQ (bench.opens(), juce::StringArray (bootB));
    device.close();

    // The list tells each device's place and serial number, in the bus's order.
    const auto listings = HidDevice::list (vendorId, 0);
    ASSERT_EQ (listings.size(), 2u);
    EXPECT_EQ (listings[0].path, bootA);
    EXPECT_EQ (listings[0].location, "1-1");
    EXPECT_EQ (listings[0].serial, "A");
    EXPECT_EQ (listings[1].path, bootB);
    EXPECT_EQ (listings[1].location, "1-2");
    EXPECT_EQ (listings[1].serial, "B");
}

TEST (HidDevice, ANodeTakenByAnotherMeterBetweenListingAndOpenIsLetGo)
{
    FakeMeterBench bench;
    const auto bootA = bench.plug ("1-1", bootId, "A");

    // Listed as A's bootloader, but by the time it is opened A has left and B's bootloader has
    // taken its node.
    bench.beforeNextOpen (
        [&bench]
        {
            bench.unplug ("1-1");
            bench.plug ("1-2", bootId, "B");
        });

    HidDevice device;
    EXPECT_FALSE (device.open (vendorId, static_cast<std::uint16_t> (bootId), { "1-1", "A" }));
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
    EXPECT_EQ (MeterLock::findHolder (bootA).state, MeterLock::Holder::State::free);

    std::uint8_t report[2]{ WireFormat::reportId, 0x01 };
    EXPECT_EQ (device.write (report, 2), -1);
    EXPECT_TRUE (bench.writes().empty());
    device.close();
}

TEST (UpdateSequence, FollowsTheMeterItRestartedToItsBootloader)
{
    FakeMeterBench bench;
    const auto stale = bench.plug ("1-1", bootId, "S"); // left in its bootloader by an update cut off
    const auto mainA = bench.plug ("1-2", mainId, "A");
    bench.plug ("1-3", mainId, "B");

    Listener listener;
    UpdateSequence sequence (listener);
    juce::String bootA;

    listener.onEvent = [&] (UpdateEvent event)
    {
        if (event != UpdateEvent::searchingBootLoader)
            return;

        // Meanwhile another program restarts B, whose bootloader comes first and takes the node A
        // had; A's comes back on its own port under B's old number.
        bench.unplug ("1-3");
        bench.plug ("1-3", bootId, "B");
        bootA = bench.plug ("1-2", bootId, "A");
    };

    sequence.searchMainFirmware();
    ASSERT_TRUE (MessageLoop::pumpUntil ([&] { return wroteTo (bench, bootA); }, stageTimeoutMs))
        << listener.events.joinIntoString (", ").toStdString();
    sequence.stop();

    EXPECT_EQ (firstEvents (listener, 5),
               juce::StringArray ({ "searchingMainFirmware",
                                    "mainFirmwareConnected",
                                    "restarting",
                                    "searchingBootLoader",
                                    "bootLoaderConnected" }));
    EXPECT_EQ (sequence.getFollowedMeter(), (MeterMatch::Meter{ "1-2", "A" }));
    EXPECT_FALSE (sequence.isLocationUnknown());

    // The restart went to A, and everything after it to A's bootloader: the stale one, listed first,
    // and B's were never opened.
    EXPECT_EQ (bench.opens(), juce::StringArray (mainA, bootA));
    auto paths = pathsWritten (bench);
    ASSERT_GE (paths.size(), 2);
    EXPECT_EQ (paths[0], mainA);
    paths.remove (0);
    paths.removeString (bootA);
    EXPECT_TRUE (paths.isEmpty()) << paths.joinIntoString (", ").toStdString();
    EXPECT_FALSE (wroteTo (bench, stale));
}

TEST (UpdateSequence, AFollowedPortWithAnotherUnitOnItFindsNoMeter)
{
    FakeMeterBench bench;
    bench.plug ("1-1", mainId, "A");
    const auto mainB = bench.plug ("1-2", mainId, "B");

    Listener listener;
    UpdateSequence sequence (listener);
    sequence.follow ({ "1-2", "" });

    juce::String other, moved;
    listener.onEvent = [&] (UpdateEvent event)
    {
        if (event != UpdateEvent::searchingBootLoader)
            return;

        // Another unit's bootloader at B's port, and one with B's serial number at another port: the
        // port is the key, the serial number only a check.
        other = bench.plug ("1-2", bootId, "X");
        moved = bench.plug ("1-3", bootId, "B");
    };

    sequence.searchMainFirmware();
    ASSERT_TRUE (
        MessageLoop::pumpUntil ([&] { return listener.events.contains ("notFound(bootLoader)"); }, stageTimeoutMs))
        << listener.events.joinIntoString (", ").toStdString();

    EXPECT_EQ (sequence.getFollowedMeter(), (MeterMatch::Meter{ "1-2", "B" }));
    EXPECT_EQ (sequence.getFailedSearchMatch(), MeterMatch::Outcome::anotherUnit);
    EXPECT_EQ (sequence.getStage(), UpdateSequence::Stage::held);
    EXPECT_EQ (bench.opens(), juce::StringArray (mainB));
    EXPECT_EQ (pathsWritten (bench), juce::StringArray (mainB));
    sequence.stop();
}

TEST (UpdateSequence, WithoutAPlaceItFollowsNothingAndOpensTheFirstBootloader)
{
    FakeMeterBench bench;
    const auto mainU = bench.plugUnplaced (mainId, "U");

    Listener listener;
    UpdateSequence sequence (listener);
    juce::String first;

    listener.onEvent = [&] (UpdateEvent event)
    {
        if (event != UpdateEvent::searchingBootLoader)
            return;

        first = bench.plug ("1-1", bootId, "S");
        bench.plugUnplaced (bootId, "U");
    };

    sequence.searchMainFirmware();
    ASSERT_TRUE (
        MessageLoop::pumpUntil ([&] { return listener.events.contains ("bootLoaderConnected"); }, stageTimeoutMs))
        << listener.events.joinIntoString (", ").toStdString();
    sequence.stop();

    // As before locations were read: the first bootloader listed. The sequence tells that it could
    // not follow the meter, and follows nothing.
    EXPECT_TRUE (sequence.isLocationUnknown());
    EXPECT_EQ (sequence.getFollowedMeter(), MeterMatch::Meter{});
    EXPECT_EQ (bench.opens(), juce::StringArray (mainU, first));
}

TEST (UpdateSequence, StartedAtTheBootloaderItOpensTheFirstAndFollowsIt)
{
    FakeMeterBench bench;
    const auto first = bench.plug ("1-1", bootId, "S");
    bench.plug ("1-2", bootId, "A");

    Listener listener;
    UpdateSequence sequence (listener);
    sequence.searchBootLoader();
    ASSERT_TRUE (
        MessageLoop::pumpUntil ([&] { return listener.events.contains ("bootLoaderConnected"); }, stageTimeoutMs))
        << listener.events.joinIntoString (", ").toStdString();
    sequence.stop();

    EXPECT_EQ (bench.opens(), juce::StringArray (first));
    EXPECT_EQ (sequence.getFollowedMeter(), (MeterMatch::Meter{ "1-1", "S" }));
    EXPECT_FALSE (sequence.isLocationUnknown());
}
