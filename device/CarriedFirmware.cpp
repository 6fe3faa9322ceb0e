#include "CarriedFirmware.h"

#include "BinaryData.h"
#include "CarriedFirmwareImage.h"
#include "FirmwareImageReader.h"

const char* const CarriedFirmware::version = CarriedFirmwareImage::version;

const void* CarriedFirmware::imageData() noexcept
{
    return CarriedFirmwareImage::data();
}

std::size_t CarriedFirmware::imageSize() noexcept
{
    return CarriedFirmwareImage::size;
}

int CarriedFirmware::recordCount()
{
    // Counted the way the BootLoader counts it, so that the two agree.
    static const int count = []
    {
        FirmwareImageReader reader (imageData(), imageSize());
        reader.load();
        return static_cast<int> (reader.getLineCount());
    }();

    return count;
}

juce::String CarriedFirmware::changelog()
{
    // The carried text has Windows line ends; an output stream adds the platform's own.
    return juce::String::fromUTF8 (BinaryData::Needlecast_changelog_txt, BinaryData::Needlecast_changelog_txtSize)
        .replace ("\r\n", "\n");
}
