// Several meters on one machine (the fake bench in place of the HID library): HidDevice opens only
// the meter it follows.

#include "DeviceIdentity.h"
#include "FakeMeterBench.h"
#include "HidDevice.h"
#include "MeterLock.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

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
            EXPECT_TRUE (MeterLock::findHolder (each.path).isNotEmpty());

            for (const auto& other : { first, behindHub, third })
            {
                if (other != each.path)
                {
                    EXPECT_TRUE (MeterLock::findHolder (other).isEmpty()) << other;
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
    bench.beforeNextOpen ([&bench] {
        bench.unplug ("1-1");
        bench.plug ("1-2", bootId, "B");
    });

    HidDevice device;
    EXPECT_FALSE (device.open (vendorId, static_cast<std::uint16_t> (bootId), { "1-1", "A" }));
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
    EXPECT_TRUE (MeterLock::findHolder (bootA).isEmpty());

    std::uint8_t report[2]{ WireFormat::reportId, 0x01 };
    EXPECT_EQ (device.write (report, 2), -1);
    EXPECT_TRUE (bench.writes().empty());
    device.close();
}
