// FirmwareImageReader over arbitrary images.
//
// The first byte sets the room the caller gives each record (0 to 63 bytes), the rest is the
// image. Each record goes into a heap block of exactly that room followed by a guard region, so
// that a write past the room is caught both by the address sanitizer and by the guard check.

#include "FirmwareImageReader.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{
    constexpr std::size_t guardSize = 32;
    constexpr std::uint8_t guardValue = 0xA5;

    void check (bool condition)
    {
        if (!condition)
            std::abort();
    }

    int hexValue (char c)
    {
        // Only the ASCII digits and letters: no other byte may pass for one.
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
                   ? juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (c))
                   : -1;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;

    const std::size_t capacity = data[0] % 64;
    const auto* image = data + 1;
    const auto imageSize = size - 1;

    FirmwareImageReader reader (image, imageSize);
    check (!reader.rewind());
    check (reader.isExhausted());

    reader.load();
    check (reader.isExhausted());
    check (reader.rewind());

    // The framework's own line reader over the same bytes: the reader must split lines as it does.
    juce::MemoryInputStream lines (image, imageSize, false);

    auto block = std::make_unique<std::uint8_t[]> (capacity + guardSize);
    std::uint32_t linesRead = 0;

    while (!reader.isExhausted())
    {
        check (linesRead < reader.getLineCount());

        for (std::size_t i = 0; i < guardSize; ++i)
            block[capacity + i] = guardValue;

        const auto recordsBefore = reader.getRecordsRead();
        const auto n = reader.readRecord (block.get(), capacity);
        ++linesRead;

        check (n <= capacity);
        check (reader.getCurrentLine() == lines.readNextLine());

        for (std::size_t i = 0; i < guardSize; ++i)
            check (block[capacity + i] == guardValue);

        const auto counted = reader.getRecordsRead() - recordsBefore;
        check (counted <= 1);

        // A record's bytes are exactly the line's pairs after the colon.
        if (counted == 1)
        {
            auto text = reader.getCurrentLine().getCharPointer();
            check (*text.getAddress() == ':');
            text.getAndAdvance();

            for (std::size_t i = 0; i < n; ++i)
            {
                const auto high = hexValue (*text.getAddress());
                text.getAndAdvance();
                const auto low = hexValue (*text.getAddress());
                text.getAndAdvance();
                check (high >= 0 && low >= 0 && block[i] == ((high << 4) | low));
            }

            // At most one character is left over after the last pair.
            if (!text.isEmpty())
                text.getAndAdvance();

            check (text.isEmpty());
        }
        else
        {
            check (n == 0);
        }
    }

    // Each readRecord consumes exactly one of the lines that load counted.
    check (linesRead == reader.getLineCount());
    check (lines.isExhausted());
    check (reader.readRecord (block.get(), capacity) == 0);
    return 0;
}
