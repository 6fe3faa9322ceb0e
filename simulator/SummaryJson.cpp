/*
 * Appends JSON to one string as the calls come in, with a single flag deciding whether a comma is
 * due before the next item. The caller must balance each begin with its end and follow each key
 * with one value, as nothing here checks the nesting.
 */
#include "SummaryJson.h"

#include <cmath>
#include <cstdio>

namespace znsim
{
    // Runs before each item. One flag is enough without a stack, since a container that has just
    // closed is itself an item of its parent, so a comma is due there. Array, 1, 2, end gives "[1,
    // 2]".
    void SummaryJson::separate()
    {
        if (needComma)
            out += ", ";
        needComma = true;
    }

    SummaryJson& SummaryJson::beginObject()
    {
        separate();
        out += '{';
        needComma = false;
        return *this;
    }

    SummaryJson& SummaryJson::endObject()
    {
        out += '}';
        needComma = true;
        return *this;
    }

    SummaryJson& SummaryJson::beginArray()
    {
        separate();
        out += '[';
        needComma = false;
        return *this;
    }

    SummaryJson& SummaryJson::endArray()
    {
        out += ']';
        needComma = true;
        return *this;
    }

    SummaryJson& SummaryJson::key (const std::string& name)
    {
        separate();
        out += quoted (name);
        out += ": ";
        // Keeps the member's value from being parted from its key by a comma.
        needComma = false;
        return *this;
    }

    SummaryJson& SummaryJson::value (const std::string& text)
    {
        separate();
        out += quoted (text);
        return *this;
    }

    // Without this overload a string literal would choose the bool one, as pointer to bool is a
    // standard conversion and std::string is not. The pointer must not be null.
    SummaryJson& SummaryJson::value (const char* text)
    {
        return value (std::string (text));
    }

    SummaryJson& SummaryJson::value (int64_t number)
    {
        separate();
        out += std::to_string (number);
        return *this;
    }

    SummaryJson& SummaryJson::value (double number)
    {
        // JSON has no infinity or NaN. This returns before separate, because null calls it itself
        // and a second call would add another comma.
        if (!std::isfinite (number))
            return null();
        separate();
        char text[48];
        std::snprintf (text, sizeof text, "%.3f", number);
        out += text;
        return *this;
    }

    SummaryJson& SummaryJson::value (bool flag)
    {
        separate();
        out += flag ? "true" : "false";
        return *this;
    }

    SummaryJson& SummaryJson::null()
    {
        separate();
        out += "null";
        return *this;
    }

    std::string SummaryJson::quoted (const std::string& text)
    {
        std::string result = "\"";
        for (const char c : text)
        {
            // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
            // character below 0x20; unsigned, it is copied unchanged.
            const auto u = static_cast<unsigned char> (c);
            if (c == '"' || c == '\\')
            {
                result += '\\';
                result += c;
            }
            else if (c == '\n')
                result += "\\n";
            else if (c == '\t')
                result += "\\t";
            else if (c == '\r')
                result += "\\r";
            else if (u < 0x20)
            {
                char escape[8];
                std::snprintf (escape, sizeof escape, "\\u%04x", u);
                result += escape;
            }
            else
                result += c;
        }
        result += '"';
        return result;
    }
} // namespace znsim
