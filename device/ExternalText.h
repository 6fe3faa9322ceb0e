#pragma once

#include <juce_core/juce_core.h>

#include <utility>

/** Makes a text that this program did not write safe to print and to put in JSON: the name of the
    process that holds a meter, the device's product and serial strings, a device path, an error
    text of the system, an argument it refuses.

    Such a text may carry anything its author chose: escape sequences that retitle or recolour a
    terminal, line ends that forge a line of this program's own, bytes that are not UTF-8, or a
    hundred kilobytes of one line. clean keeps every printable character and replaces each control
    character (C0, DEL, C1), each character that breaks or reorders a line (the Unicode line and
    paragraph separators, the bidirectional controls) and each byte that is not part of valid UTF-8
    with '?', and cuts the result to a length, marked with "...".

    Pure functions without state, callable from any thread.
*/
class ExternalText final
{
public:
    ExternalText() = delete;

    /** Characters (code points) kept by default: room for a device path or a process name on a line. */
    static constexpr int maximumLength = 200;

    static constexpr juce::juce_wchar replacement = '?';

    /** The text with every unsafe character and invalid byte replaced, at most maximumCharacters long
        (at least 3); a text that had to be cut ends with "...".
    */
    static juce::String clean (const juce::String& text, int maximumCharacters = maximumLength);

    /** The code point of the UTF-8 sequence at bytes[0..available), with its length in bytes; -1 and
        1 for a byte that does not begin a valid sequence (overlong forms, surrogates and values past
        U+10FFFF included), so that each such byte can be replaced on its own. available > 0.
    */
    static std::pair<int, int> decode (const juce::uint8* bytes, std::size_t available) noexcept;

    /** True for a code point that clean replaces although it is valid Unicode. */
    static bool isUnsafe (juce::juce_wchar character) noexcept;
};
