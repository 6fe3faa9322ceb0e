// The JSON that scripts read (update --json, list --json, history --json) is valid for every text it
// carries: a meter's product string or a process name holding BEL, ESC, a line end or bytes that are
// not UTF-8 must not make jq or a JSON library refuse the line.

#include "JsonText.h"

#include <gtest/gtest.h>

namespace
{
    juce::String bytes (const std::string& raw)
    {
        return juce::String (juce::CharPointer_UTF8 (raw.data()), juce::CharPointer_UTF8 (raw.data() + raw.size()));
    }

    /** What RFC 8259 allows in a line of JSON text as this writer makes it: printable ASCII only, and
        a backslash only before one of its escapes. Empty when valid, else what is wrong. */
    std::string strictProblems (const juce::String& line)
    {
        const auto text = line.toStdString();

        for (std::size_t index = 0; index < text.size(); ++index)
        {
            const auto byte = static_cast<unsigned char> (text[index]);

            if (byte < 0x20 || byte > 0x7E)
                return "byte " + std::to_string (byte) + " at " + std::to_string (index);

            if (byte != '\\')
                continue;

            const auto next = index + 1 < text.size() ? text[index + 1] : '\0';

            if (next == 'u')
            {
                if (index + 5 >= text.size() ||
                    text.substr (index + 2, 4).find_first_not_of ("0123456789abcdefABCDEF") != std::string::npos)
                    return "a short \\u escape at " + std::to_string (index);

                index += 5;
            }
            else if (std::string ("\"\\/bfnrt").find (next) != std::string::npos)
            {
                ++index;
            }
            else
            {
                return std::string ("the escape \\") + next + " at " + std::to_string (index);
            }
        }

        return {};
    }
} // namespace

TEST (JsonText, WritesEveryTextAsAStringThatEveryParserTakes)
{
    struct Case
    {
        const char* what;
        std::string in;
        const char* out;
    } const cases[] = {
        { "plain", "zn-needlecast-cli", "\"zn-needlecast-cli\"" },
        { "quotes and backslashes", "a \"b\" \\c", "\"a \\\"b\\\" \\\\c\"" },
        { "BEL, which the framework writes as \\a", "\x07", "\"\\u0007\"" },
        { "the short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"" },
        { "ESC and DEL", "\x1B[0m\x7F", "\"\\u001b[0m\\u007f\"" },
        { "letters past ASCII", "Z\xC3\xA4hler \xE2\x82\xAC", "\"Z\\u00e4hler \\u20ac\"" },
        { "a character past U+FFFF, as a surrogate pair", "\xF0\x9F\x94\x8C", "\"\\ud83d\\udd0c\"" },
        { "bytes that are not UTF-8",
          "a\xFF"
          "b\xC0\xAF",
          "\"a\\ufffdb\\ufffd\\ufffd\"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto quoted = JsonText::quote (bytes (c.in));
        EXPECT_EQ (quoted.toStdString(), c.out);
        EXPECT_EQ (strictProblems (quoted), "");
    }

    // Every byte value, alone and in one string, in an object as the reporters write it.
    std::string all;
    for (int value = 1; value < 256; ++value)
        all += static_cast<char> (value);

    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("event", "end");
    object->setProperty ("text", bytes (all));
    object->setProperty ("count", 3);
    object->setProperty ("rate", 12.5);
    object->setProperty ("goesOn", true);
    const auto line = JsonText::toLine (juce::var (object.get()));
    EXPECT_EQ (strictProblems (line), "") << line;
    EXPECT_TRUE (line.startsWith ("{\"event\": \"end\", \"text\": \"\\u0001")) << line;
    EXPECT_TRUE (line.endsWith ("\", \"count\": 3, \"rate\": 12.5, \"goesOn\": true}")) << line;

    // What it writes reads back as it was, for valid text.
    const auto parsed = juce::JSON::fromString (JsonText::toLine (juce::var (bytes ("a\"b\\c\n\x07\x1B \xC3\xA4"))));
    EXPECT_EQ (parsed.toString(), bytes ("a\"b\\c\n\x07\x1B \xC3\xA4"));
}
