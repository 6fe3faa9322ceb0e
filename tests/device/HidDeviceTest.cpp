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

TEST (HidDevice, ListsTheVendorsDevicesWithWhetherEachMayBeOpenedAndSendsThemNothing)
{
    using Access = HidDevice::Access;

    struct Case
    {
        const char* options;
        std::uint16_t productId; // 0: any
        int expectedProductId;   // 0: nothing listed
        Access expectedAccess;
    } const cases[] = {
        { "timing=instant", 0, mainProductId, Access::openable },
        { "timing=instant", mainProductId, mainProductId, Access::openable },
        { "timing=instant", bootProductId, 0, Access::failed },
        { "fault=bootloader", 0, bootProductId, Access::openable },
        { "fault=denied", 0, mainProductId, Access::permissionDenied },
        { "fault=denied,bootloader", bootProductId, bootProductId, Access::permissionDenied },
        { "fault=absent", 0, 0, Access::failed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.options) + ", product " + juce::String (c.productId));
        SimulatedMeter::reset (c.options);

        const auto listings = HidDevice::list (vendorId, c.productId);
        const auto listed = c.expectedProductId != 0;
        EXPECT_EQ (
            HidDevice::isListed (vendorId, static_cast<std::uint16_t> (listed ? c.expectedProductId : bootProductId)),
            listed);

        if (!listed)
        {
            EXPECT_TRUE (listings.empty());
            continue;
        }

        ASSERT_EQ (listings.size(), 1u);
        EXPECT_EQ (listings[0].productId, c.expectedProductId);
        EXPECT_TRUE (listings[0].path.startsWith ("zn-hidsim:")) << listings[0].path;
        EXPECT_TRUE (listings[0].product.startsWith ("Needlecast"));
        EXPECT_EQ (listings[0].access, c.expectedAccess);
        EXPECT_EQ (listings[0].error.contains ("Permission denied"), c.expectedAccess == Access::permissionDenied)
            << listings[0].error;

        // Opened (tried, when refused) and closed again at once to learn the access; nothing read
        // or written, nothing held, and the library released as after a close.
        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.opens, 1);
        EXPECT_EQ (counts.closes, c.expectedAccess == Access::openable ? 1 : 0);
        EXPECT_EQ (counts.reads, 0);
        EXPECT_EQ (counts.writes, 0);
        EXPECT_GE (counts.exits, 1);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
    }
}

TEST (HidDevice, ListingWhileADeviceIsOpenLeavesTheLibraryToIt)
{
    SimulatedMeter::reset ("fault=bootloader;timing=instant");
    HidDevice worker;
    ASSERT_TRUE (worker.open (vendorId, bootProductId));

    EXPECT_EQ (HidDevice::list (vendorId, 0).size(), 1u);
    EXPECT_TRUE (HidDevice::isListed (vendorId, bootProductId));
    EXPECT_EQ (HidTraffic::counts().exits, 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    worker.close();
    EXPECT_EQ (HidTraffic::counts().exits, 1);
}
