#pragma once

/** Stand-in for the program's generated resource header in the fuzz build: only the firmware
    image that the reader's default constructor names, as a tiny valid image.
*/
namespace BinaryData
{
    extern const char* zn_needlecast_firmware_054_hex;
    const int zn_needlecast_firmware_054_hexSize = 30;
} // namespace BinaryData
