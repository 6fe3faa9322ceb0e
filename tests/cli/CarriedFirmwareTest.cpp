// The carried firmware's one definition: the version that the window's title and the command line
// name is the newest in the carried changelog, and the record count is that of the carried image.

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
    EXPECT_EQ (CarriedFirmware::recordCount(), juce::StringArray::fromLines (image.trimEnd()).size());
}
