/*
 * Writes a juce::var as JSON on a single line, walking arrays and objects by recursion and
 * appending to one string. Text and property names both go through quote, which decodes UTF-8 and
 * escapes whatever is not printable ASCII, so no line break or raw control character from a value
 * can split the line.
 */
#include "JsonText.h"

#include "ExternalText.h"

#include <cmath>
#include <cstring>

namespace
{
    void appendEscaped (juce::String& out, int unit)
    {
        out << "\\u" << juce::String::toHexString (unit).paddedLeft ('0', 4);
    }

    // Recurses once per level of nesting, so a value must not contain itself. A kind that no
    // branch takes, such as a void var, ends as null.
    void write (juce::String& out, const juce::var& value)
    {
        if (value.isString())
        {
            out << JsonText::quote (value.toString());
        }
        else if (value.isBool())
        {
            out << (static_cast<bool> (value) ? "true" : "false");
        }
        else if (value.isInt() || value.isInt64())
        {
            out << juce::String (static_cast<juce::int64> (value));
        }
        else if (value.isDouble())
        {
            const auto number = static_cast<double> (value);
            // JSON has no notation for infinity or NaN.
            out << (std::isfinite (number) ? value.toString() : juce::String ("null"));
        }
        else if (const auto* array = value.getArray())
        {
            out << "[";

            for (int index = 0; index < array->size(); ++index)
            {
                if (index > 0)
                    out << ", ";

                write (out, array->getReference (index));
            }

            out << "]";
        }
        else if (auto* object = value.getDynamicObject())
        {
            out << "{";
            const auto& properties = object->getProperties();

            for (int index = 0; index < properties.size(); ++index)
            {
                if (index > 0)
                    out << ", ";

                out << JsonText::quote (properties.getName (index).toString()) << ": ";
                write (out, properties.getValueAt (index));
            }

            out << "}";
        }
        else
        {
            out << "null";
        }
    }
} // namespace

juce::String JsonText::toLine (const juce::var& value)
{
    juce::String out;
    write (out, value);
    return out;
}

juce::String JsonText::quote (const juce::String& text)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
    const auto size = std::strlen (text.toRawUTF8()); // the bytes as they are, valid UTF-8 or not

    juce::String out;
    // Room for the text and its two quotes; escapes make the string grow beyond this.
    out.preallocateBytes (size + 2);
    out << "\"";

    // The step is the decoded length, so decode has to return at least 1 for the loop to end.
    for (std::size_t offset = 0; offset < size;)
    {
        const auto [character, length] = ExternalText::decode (bytes + offset, size - offset);
        offset += static_cast<std::size_t> (length);

        // In these cases continue moves on to the next character of the for loop; default breaks
        // out of the switch to the general handling below.
        switch (character)
        {
            case '"':
                out << "\\\"";
                continue;
            case '\\':
                out << "\\\\";
                continue;
            case '\b':
                out << "\\b";
                continue;
            case '\f':
                out << "\\f";
                continue;
            case '\n':
                out << "\\n";
                continue;
            case '\r':
                out << "\\r";
                continue;
            case '\t':
                out << "\\t";
                continue;
            default:
                break;
        }

        if (character < 0)
        {
            // U+FFFD is the replacement character: a negative result from decode still leaves a
            // visible mark in the text.
            appendEscaped (out, 0xFFFD);
        }
        else if (character >= 0x20 && character < 0x7F)
        {
            out << juce::String::charToString (static_cast<juce::juce_wchar> (character));
        }
        else if (character > 0xFFFF)
        {
            // JSON escapes hold 16 bits, so a higher character takes a surrogate pair. For
            // 0x1F600, above is 0xF600: its upper bits give 0xD83D, its lower ten 0xDE00.
            const auto above = character - 0x10000;
            appendEscaped (out, 0xD800 + (above >> 10));
            appendEscaped (out, 0xDC00 + (above & 0x3FF));
        }
        else
        {
            appendEscaped (out, character);
        }
    }

    out << "\"";
    return out;
}
