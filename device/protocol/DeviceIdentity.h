#pragma once

/** USB identities of the Zentrova Needlecast. Plain constants, usable from any thread. */
namespace DeviceIdentity
{
    constexpr int vendorId = 0x04D8;
    constexpr int mainFirmwareProductId = 0xF0A0; ///< while the device runs its main firmware
    constexpr int bootLoaderProductId = 0xF0A1;   ///< while the device runs its bootloader
} // namespace DeviceIdentity
