#include "FirmwareImageReader.h"

#include "BinaryData.h"

namespace
{
    int hexDigitValue (char c) noexcept
    {
        if (c >= '0' && c <= '9')
            return c - '0';

        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;

        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;

        return -1;
    }

    // The text decoder turns some malformed UTF-8 bytes into ASCII characters (a stray 0xB0 reads
    // as '0', 0xBA as ':'), so characters are judged by their own first byte: no such byte may
    // pass for the colon or for a digit. Positions still count characters, as the line holds them.
    char takeCharacterByte (juce::CharPointer_UTF8& text) noexcept
    {
        const auto raw = *text.getAddress();
        text.getAndAdvance();
        return raw;
    }

    int takeHexDigit (juce::CharPointer_UTF8& text) noexcept
    {
        return hexDigitValue (takeCharacterByte (text));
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

    if (text.isEmpty() || takeCharacterByte (text) != ':')
        return 0;

    // Validate and count the pairs before writing anything: a line that is not a record, or one
    // that would not fit in `out`, leaves `out` as it was. A lone trailing character is ignored.
    std::size_t pairs = 0;

    for (auto p = text; !p.isEmpty();)
    {
        const auto high = takeHexDigit (p);

        if (p.isEmpty())
            break;

        const auto low = takeHexDigit (p);

        if (high < 0 || low < 0)
            return 0;

        ++pairs;
    }

    if (pairs > capacity || pairs > 0xffff || (pairs > 0 && out == nullptr))
        return 0;

    for (std::size_t i = 0; i < pairs; ++i)
    {
        const auto high = takeHexDigit (text);
        const auto low = takeHexDigit (text);
        out[i] = static_cast<std::uint8_t> ((high << 4) | low);
    }

    ++recordsRead;
    return static_cast<std::uint16_t> (pairs);
}
