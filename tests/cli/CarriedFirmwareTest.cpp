// The firmware version and record count the command-line program announces are those of what it
// carries.

#include "CarriedFirmware.h"
#include "BinaryData.h"

#include <gtest/gtest.h>

TEST (CarriedFirmware, VersionIsTheNewestInTheCarriedChangelog)
{
    const auto firstLine = CarriedFirmware::changelog().upToFirstOccurrenceOf ("\n", false, false);

    EXPECT_TRUE (firstLine.startsWith (juce::String (">> firmware version ") + CarriedFirmware::version + " "))
        << firstLine;
}

TEST (CarriedFirmware, RecordsAreTheLinesOfTheCarriedImage)
{
    const auto image = juce::String::fromUTF8 (BinaryData::zn_needlecast_firmware_054_hex,
                                               BinaryData::zn_needlecast_firmware_054_hexSize);
    EXPECT_EQ (CarriedFirmware::countRecords(), juce::StringArray::fromLines (image.trimEnd()).size());
}
