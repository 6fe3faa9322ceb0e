#pragma once

#include <juce_core/juce_core.h>

/** Writes a value as one line of JSON that every parser takes (RFC 8259), whatever its strings hold:
    the framework's own writer escapes BEL as "\a", which JSON does not have, and passes on bytes
    that are not UTF-8.

    Strings are written in ASCII: '"' and '\' escaped, the control characters as \b, \f, \n, \r, \t
    or \u00XX, DEL and every character past ASCII as \uXXXX (a surrogate pair above U+FFFF), and a
    byte that is not part of valid UTF-8 as \ufffd. Objects keep the order of their properties and
    are written as `{"key": value, "key": value}`; numbers that are not finite, and values that
    JSON has no word for, as null.

    Pure functions without state, callable from any thread.
*/
class JsonText final
{
public:
    JsonText() = delete;

    /** The value (an object, array, string, number, bool or void) as JSON, without a line end. */
    static juce::String toLine (const juce::var& value);

    /** The text as a JSON string, quotes included. */
    static juce::String quote (const juce::String& text);
};
