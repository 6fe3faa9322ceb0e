#include "ExternalText.h"

#include <cstring>
#include <vector>

namespace
{
    constexpr const char* cutMark = "...";
    constexpr int cutMarkLength = 3;
} // namespace

std::pair<int, int> ExternalText::decode (const juce::uint8* bytes, std::size_t available) noexcept
{
    const auto first = bytes[0];

    if (first < 0x80)
        return { first, 1 };

    int length = 0;
    juce::uint32 value = 0;
    juce::uint32 smallest = 0;

    if ((first & 0xE0) == 0xC0)
    {
        length = 2;
        value = first & 0x1Fu;
        smallest = 0x80;
    }
    else if ((first & 0xF0) == 0xE0)
    {
        length = 3;
        value = first & 0x0Fu;
        smallest = 0x800;
    }
    else if ((first & 0xF8) == 0xF0)
    {
        length = 4;
        value = first & 0x07u;
        smallest = 0x10000;
    }
    else
    {
        return { -1, 1 };
    }

    if (available < static_cast<std::size_t> (length))
        return { -1, 1 };

    for (int index = 1; index < length; ++index)
    {
        if ((bytes[index] & 0xC0) != 0x80)
            return { -1, 1 };

        value = (value << 6) | (bytes[index] & 0x3Fu);
    }

    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return { -1, 1 };

    return { static_cast<int> (value), length };
}

bool ExternalText::isUnsafe (juce::juce_wchar character) noexcept
{
    const auto value = static_cast<juce::uint32> (character);

    return value < 0x20                             // C0 controls: ESC, BEL, line ends, tabs
           || (value >= 0x7F && value <= 0x9F)      // DEL and the C1 controls (0x9B is a CSI on some terminals)
           || value == 0x061C                       // Arabic letter mark
           || value == 0x200E || value == 0x200F    // left-to-right and right-to-left marks
           || (value >= 0x2028 && value <= 0x202E)  // line and paragraph separators, embeddings, overrides
           || (value >= 0x2066 && value <= 0x2069); // isolates
}

juce::String ExternalText::clean (const juce::String& text, int maximumCharacters)
{
    const auto limit = juce::jmax (cutMarkLength, maximumCharacters);
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
    const auto size = std::strlen (text.toRawUTF8()); // the bytes as they are, valid UTF-8 or not

    // Decoded first, so that the cut can be made on a character and the mark still fit the limit.
    std::vector<juce::juce_wchar> characters;
    characters.reserve (juce::jmin (size, static_cast<std::size_t> (limit) + 1));

    for (std::size_t offset = 0; offset < size && characters.size() <= static_cast<std::size_t> (limit);)
    {
        const auto [character, length] = decode (bytes + offset, size - offset);
        characters.push_back (character < 0 || isUnsafe (static_cast<juce::juce_wchar> (character))
                                  ? replacement
                                  : static_cast<juce::juce_wchar> (character));
        offset += static_cast<std::size_t> (length);
    }

    const bool cut = characters.size() > static_cast<std::size_t> (limit);

    if (cut)
        characters.resize (static_cast<std::size_t> (limit - cutMarkLength));

    characters.push_back (0);
    auto result = juce::String (juce::CharPointer_UTF32 (characters.data()));

    return cut ? result + cutMark : result;
}
