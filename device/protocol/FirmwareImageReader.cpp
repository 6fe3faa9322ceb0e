#include "FirmwareImageReader.h"

#include <array>
#include <cstring>
#include <limits>

namespace
{
    constexpr std::int8_t notHexDigit = -1;

    constexpr std::array<std::int8_t, 256> makeHexDigitTable() noexcept
    {
        std::array<std::int8_t, 256> table{};

        for (auto& value : table)
            value = notHexDigit;

        for (int i = 0; i < 10; ++i)
            table[static_cast<std::size_t> ('0' + i)] = static_cast<std::int8_t> (i);

        for (int i = 0; i < 6; ++i)
        {
            table[static_cast<std::size_t> ('a' + i)] = static_cast<std::int8_t> (10 + i);
            table[static_cast<std::size_t> ('A' + i)] = static_cast<std::int8_t> (10 + i);
        }

        return table;
    }

    // Only the ASCII digits and letters a to f in either case; every other byte, including every
    // byte of a multi-byte character, is not a digit.
    constexpr auto hexDigitTable = makeHexDigitTable();

    int hexDigitValue (char c) noexcept
    {
        return hexDigitTable[static_cast<unsigned char> (c)];
    }

    // The text decoder turns some malformed UTF-8 bytes into ASCII characters (a stray 0xB0 reads
    // as '0', 0xBA as ':'), so characters are judged by their own first byte: no such byte may
    // pass for the colon or for a digit. Positions still count characters, as the line holds them.
    int takeHexDigit (juce::CharPointer_UTF8& text) noexcept
    {
        const auto raw = *text.getAddress();
        text.getAndAdvance();
        return hexDigitValue (raw);
    }

    struct LineBounds
    {
        std::size_t end;  // one past the line's last byte, terminator excluded
        std::size_t next; // where the following line starts
        bool ascii;       // no byte of the line is above 0x7F
    };

    // The line splitting of juce::InputStream::readNextLine (a line ends at LF, CR LF, a lone CR,
    // a zero byte or the end of the data), done on the stream's memory directly. readNextLine
    // takes one virtual call per byte and builds every line through a fresh output stream, which
    // made a pass over the image cost tens of milliseconds instead of a few.
    LineBounds findLine (juce::MemoryInputStream& stream) noexcept
    {
        const auto* data = static_cast<const unsigned char*> (stream.getData());
        const auto size = stream.getDataSize();
        auto i = static_cast<std::size_t> (stream.getPosition());
        std::uint64_t highBits = 0;

        // Eight bytes at a time while none of them can be a terminator (every terminator is at or
        // below CR; the digits and the colon are above it): a word has a byte below 0x0E exactly
        // when this test is non-zero.
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t tops = 0x8080808080808080u;

        for (; i + sizeof (std::uint64_t) <= size; i += sizeof (std::uint64_t))
        {
            std::uint64_t word;
            std::memcpy (&word, data + i, sizeof (word));

            if (((word - ones * 0x0e) & ~word & tops) != 0)
                break;

            highBits |= word;
        }

        for (; i < size; ++i)
        {
            const auto c = data[i];
            highBits |= c;

            if (c > '\r')
                continue;

            const bool ascii = (highBits & tops) == 0;

            if (c == '\n' || c == 0)
                return { i, i + 1, ascii };

            if (c == '\r')
                return { i, i + 1 < size && data[i + 1] == '\n' ? i + 2 : i + 1, ascii };
        }

        return { size, size, (highBits & tops) == 0 };
    }

    // Counts the pairs of two hex digits after the colon; a lone trailing character is ignored.
    // Returns -1 when a pair is not two digits.
    std::ptrdiff_t countPairs (const char* digits, std::size_t digitCount) noexcept
    {
        const auto pairs = digitCount / 2;

        for (std::size_t i = 0; i < 2 * pairs; ++i)
            if (hexDigitValue (digits[i]) == notHexDigit)
                return -1;

        return static_cast<std::ptrdiff_t> (pairs);
    }

    std::ptrdiff_t countPairs (juce::CharPointer_UTF8 text) noexcept
    {
        std::ptrdiff_t pairs = 0;

        while (!text.isEmpty())
        {
            const auto high = takeHexDigit (text);

            if (text.isEmpty())
                break;

            const auto low = takeHexDigit (text);

            if (high == notHexDigit || low == notHexDigit)
                return -1;

            ++pairs;
        }

        return pairs;
    }
} // namespace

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
        stream->setPosition (static_cast<juce::int64> (findLine (*stream).next));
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

    const auto start = static_cast<std::size_t> (stream->getPosition());
    const auto line = findLine (*stream);
    const auto* data = static_cast<const char*> (stream->getData());
    const auto lineLength = line.end - start;
    stream->setPosition (static_cast<juce::int64> (line.next));

    // A line this long cannot be a record; its length would not even fit the string's size type.
    if (lineLength > static_cast<std::size_t> (std::numeric_limits<int>::max()))
    {
        currentLine = {};
        return 0;
    }

    currentLine = juce::String::fromUTF8 (data + start, static_cast<int> (lineLength));

    if (lineLength == 0 || data[start] != ':')
        return 0;

    // Validate and count the pairs before writing anything: a line that is not a record, or one
    // that would not fit in `out`, leaves `out` as it was. An ASCII line (every line of a proper
    // image) is handled on its bytes; any other is walked character by character, so that a
    // trailing multi-byte character counts as the one character it is.
    const auto* digits = data + start + 1;
    const auto pairs = line.ascii ? countPairs (digits, lineLength - 1) : countPairs (currentLine.getCharPointer() + 1);

    if (pairs < 0)
        return 0;

    const auto byteCount = static_cast<std::size_t> (pairs);

    if (byteCount > capacity || byteCount > std::numeric_limits<std::uint16_t>::max() ||
        (byteCount > 0 && out == nullptr))
        return 0;

    // Every digit of a valid pair is a single ASCII byte, so the raw bytes serve for both cases.
    for (std::size_t i = 0; i < byteCount; ++i)
        out[i] = static_cast<std::uint8_t> ((hexDigitValue (digits[2 * i]) << 4) | hexDigitValue (digits[2 * i + 1]));

    ++recordsRead;
    return static_cast<std::uint16_t> (byteCount);
}
