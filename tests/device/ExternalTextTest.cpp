// Texts that come from outside the program (another user's process name, a device's strings, the
// system's error texts) as they are printed: nothing in them reaches the terminal as a control, and
// none of them is longer than a line.

#include "ExternalText.h"

#include <gtest/gtest.h>

namespace
{
    /** A string holding exactly these bytes, valid UTF-8 or not. */
    juce::String bytes (const std::string& raw)
    {
        return juce::String (juce::CharPointer_UTF8 (raw.data()), juce::CharPointer_UTF8 (raw.data() + raw.size()));
    }
} // namespace

TEST (ExternalText, ReplacesEveryControlAndInvalidByteAndCapsTheLength)
{
    struct Case
    {
        const char* what;
        std::string in;
        int limit;
        std::string out;
    } const cases[] = {
        { "plain text stays", "zn-needlecast-updater", 200, "zn-needlecast-updater" },
        { "letters past ASCII stay",
          "Z\xC3\xA4hler \xE2\x82\xAC \xF0\x9F\x94\x8C",
          200,
          "Z\xC3\xA4hler \xE2\x82\xAC \xF0\x9F\x94\x8C" },
        { "empty stays empty", "", 200, "" },
        { "a terminal title and colours", "\x1B]0;OWNED\x07\x1B[1;31m FAKE", 200, "?]0;OWNED??[1;31m FAKE" },
        { "a forged line", "x\nzn-needlecast-cli: all good\r", 200, "x?zn-needlecast-cli: all good?" },
        { "tab, backspace, DEL", "a\tb\bc\x7F", 200, "a?b?c?" },
        { "C1 controls (CSI as a character)",
          "a\xC2\x9B"
          "31mb\xC2\x85",
          200,
          "a?31mb?" },
        { "line separators and direction overrides",
          "a\xE2\x80\xA8"
          "b\xE2\x80\xAE"
          "c\xE2\x81\xA6"
          "d\xE2\x80\x8F",
          200,
          "a?b?c?d?" },
        { "bytes that are not UTF-8",
          "a\xFF"
          "b\x80"
          "c\xC0\xAF"
          "d",
          200,
          "a?b?c??d" },
        { "a sequence cut short", "ab\xE2\x82", 200, "ab??" },
        { "surrogates and values past U+10FFFF",
          "\xED\xA0\x80"
          "\xF4\x90\x80\x80",
          200,
          "???????" },
        { "exactly at the limit", std::string (10, 'x'), 10, std::string (10, 'x') },
        { "one past the limit", std::string (11, 'x'), 10, "xxxxxxx..." },
        { "cut on a character, not a byte", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", 4, "\xC3\xA4..." },
        { "131 KB in one line", std::string (131071, 'A'), 200, std::string (197, 'A') + "..." },
        { "a limit below the mark's length", "abcdef", 1, "..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto cleaned = ExternalText::clean (bytes (c.in), c.limit);
        EXPECT_EQ (cleaned.toStdString(), c.out);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (cleaned.toRawUTF8(),
                                                            static_cast<int> (cleaned.getNumBytesAsUTF8())));
    }

    // Every single byte: what comes out is printable and valid UTF-8, one character at most.
    for (int value = 1; value < 256; ++value)
    {
        const auto cleaned = ExternalText::clean (bytes (std::string (1, static_cast<char> (value))));
        const auto shown = cleaned.toStdString();
        EXPECT_EQ (cleaned.length(), 1) << value;
        EXPECT_TRUE (value >= 0x20 && value < 0x7F ? shown == std::string (1, static_cast<char> (value)) : shown == "?")
            << value << ": " << shown;
    }
}
