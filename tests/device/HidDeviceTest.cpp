#include "HidDevice.h"
#include "DeviceIdentity.h"
#include "HidTraffic.h"
#include "SimulatedMeter.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

namespace
{
    constexpr auto vendorId = static_cast<std::uint16_t> (DeviceIdentity::vendorId);
    constexpr auto mainProductId = static_cast<std::uint16_t> (DeviceIdentity::mainFirmwareProductId);
    constexpr auto bootProductId = static_cast<std::uint16_t> (DeviceIdentity::bootLoaderProductId);
} // namespace

TEST (HidDevice, OpensTheListedDeviceReadsWithoutBlockingAndOpensAgainAfterClose)
{
    SimulatedMeter::reset ("timing=instant");
    HidDevice device;

    ASSERT_TRUE (device.open (vendorId, mainProductId));
    EXPECT_TRUE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    std::uint8_t buffer[WireFormat::readSize]{};
    const auto start = HidTraffic::nowMs();
    EXPECT_EQ (device.read (buffer), 0);
    EXPECT_LT (HidTraffic::nowMs() - start, 50.0);

    EXPECT_TRUE (device.close());
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 0);

    ASSERT_TRUE (device.open (vendorId, mainProductId));
    device.close();

    const auto counts = HidTraffic::counts();
    EXPECT_EQ (counts.opens, 2);
    EXPECT_EQ (counts.closes, 2);
    EXPECT_EQ (counts.exits, 2);
}

TEST (HidDevice, FailedOpenHoldsNothingAndCloseStillReleasesTheLibrary)
{
    for (const auto* options : { "fault=absent", "timing=instant" })
    {
        SCOPED_TRACE (options);
        SimulatedMeter::reset (options);
        HidDevice device;

        // Absent meter; or present, but in its main firmware while the bootloader is asked for.
        EXPECT_FALSE (device.open (vendorId, bootProductId));
        EXPECT_FALSE (device.isOpen());
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        std::uint8_t buffer[WireFormat::readSize]{};
        EXPECT_EQ (device.read (buffer), -1);
        EXPECT_EQ (device.write (buffer, 65), -1);

        EXPECT_TRUE (device.close());
        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.opens, 0);
        EXPECT_EQ (counts.closes, 0);
        EXPECT_EQ (counts.exits, 1);
    }
}

TEST (HidDevice, LibraryIsReleasedOnlyWhenNoDeviceIsOpenAnyMore)
{
    SimulatedMeter::reset ("timing=instant");
    HidDevice holder;
    HidDevice other;

    ASSERT_TRUE (holder.open (vendorId, mainProductId));

    // Another worker's close while this device is still open must not release the library.
    other.close();
    EXPECT_EQ (HidTraffic::counts().exits, 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    holder.close();
    EXPECT_EQ (HidTraffic::counts().exits, 1);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}
