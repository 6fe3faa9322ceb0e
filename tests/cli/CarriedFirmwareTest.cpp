// The firmware version and record count the command-line program announces are those of what it
// carries.

#include "BinaryData.h"
#include "UpdateSession.h"

#include <gtest/gtest.h>

TEST (CarriedFirmware, VersionIsTheNewestInTheCarriedChangelog)
{
    const auto changelog =
        juce::String::fromUTF8 (BinaryData::Needlecast_changelog_txt, BinaryData::Needlecast_changelog_txtSize);
    const auto firstLine = changelog.upToFirstOccurrenceOf ("\n", false, false).trim();

    EXPECT_TRUE (firstLine.startsWith (juce::String (">> firmware version ") + UpdateSession::firmwareVersion + " "))
        << firstLine;
}

TEST (CarriedFirmware, RecordsAreTheLinesOfTheCarriedImage)
{
    const auto image = juce::String::fromUTF8 (BinaryData::zn_needlecast_firmware_054_hex,
                                               BinaryData::zn_needlecast_firmware_054_hexSize);
    EXPECT_EQ (UpdateSession::countImageRecords(), juce::StringArray::fromLines (image.trimEnd()).size());
}
