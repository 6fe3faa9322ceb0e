/*
 * Defines the small firmware image text and checks its declared size at compile time.
 */
#include "BinaryData.h"

namespace
{
    const char standInImage[] = ":020000040000fa\r\n:00000001ff\r\n";
    static_assert (sizeof (standInImage) - 1 == BinaryData::zn_needlecast_firmware_054_hexSize);
} // namespace

const char* BinaryData::zn_needlecast_firmware_054_hex = standInImage;
