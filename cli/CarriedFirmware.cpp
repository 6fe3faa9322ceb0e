#include "CarriedFirmware.h"

#include "BinaryData.h"
#include "FirmwareImageReader.h"

int CarriedFirmware::countRecords()
{
    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    reader.load();
    return static_cast<int> (reader.getLineCount());
}

juce::String CarriedFirmware::changelog()
{
    // The carried text has Windows line ends; an output stream adds the platform's own.
    return juce::String::fromUTF8 (BinaryData::Needlecast_changelog_txt, BinaryData::Needlecast_changelog_txtSize)
        .replace ("\r\n", "\n");
}
