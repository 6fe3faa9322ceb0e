#include "FirmwareImageReader.h"

#include "BinaryData.h"

namespace
{
    int hexDigitValue (juce::juce_wchar c) noexcept
    {
        if (c >= '0' && c <= '9')
            return static_cast<int> (c - '0');

        if (c >= 'a' && c <= 'f')
            return static_cast<int> (c - 'a' + 10);

        if (c >= 'A' && c <= 'F')
            return static_cast<int> (c - 'A' + 10);

        return -1;
    }
} // namespace

FirmwareImageReader::FirmwareImageReader()
    : FirmwareImageReader (BinaryData::zn_needlecast_firmware_054_hex,
                           static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize))
{
}

FirmwareImageReader::FirmwareImageReader (const void* data, std::size_t size)
    : imageData (data)
    , imageSize (size)
{
}

void FirmwareImageReader::load()
{
    stream.reset();
    stream = std::make_unique<juce::MemoryInputStream> (imageData, imageSize, false);
    lineCount = 0;

    while (!stream->isExhausted())
    {
        stream->readNextLine();
        ++lineCount;
    }
}

bool FirmwareImageReader::rewind()
{
    if (stream == nullptr)
        return false;

    recordsRead = 0;
    stream->setPosition (0);
    return true;
}

bool FirmwareImageReader::isExhausted() const
{
    return stream == nullptr || stream->isExhausted();
}

std::uint16_t FirmwareImageReader::readRecord (std::uint8_t* out, std::size_t capacity)
{
    if (isExhausted())
        return 0;

    currentLine = stream->readNextLine();

    auto text = currentLine.getCharPointer();

    if (text.getAndAdvance() != ':')
        return 0;

    // Validate and count the pairs before writing anything: a line that is not a record, or one
    // that would not fit in `out`, leaves `out` as it was. A lone trailing character is ignored.
    std::size_t pairs = 0;

    for (auto p = text; !p.isEmpty();)
    {
        const auto high = p.getAndAdvance();

        if (p.isEmpty())
            break;

        const auto low = p.getAndAdvance();

        if (hexDigitValue (high) < 0 || hexDigitValue (low) < 0)
            return 0;

        ++pairs;
    }

    if (pairs > capacity || pairs > 0xffff || (pairs > 0 && out == nullptr))
        return 0;

    for (std::size_t i = 0; i < pairs; ++i)
    {
        const auto high = hexDigitValue (text.getAndAdvance());
        const auto low = hexDigitValue (text.getAndAdvance());
        out[i] = static_cast<std::uint8_t> ((high << 4) | low);
    }

    ++recordsRead;
    return static_cast<std::uint16_t> (pairs);
}
