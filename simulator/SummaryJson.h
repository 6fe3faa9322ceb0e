/** A small JSON text builder for the simulator's summary: objects, arrays, strings, numbers, booleans
    and null, with correct string escaping. Commas are placed automatically. One instance per summary,
    used on one thread.
*/
#pragma once

#include <cstdint>
#include <string>

namespace znsim
{
    class SummaryJson
    {
    public:
        SummaryJson& beginObject();
        SummaryJson& endObject();
        SummaryJson& beginArray();
        SummaryJson& endArray();

        /** Starts a member of the current object; the next value belongs to it. */
        SummaryJson& key (const std::string& name);

        SummaryJson& value (const std::string& text);
        SummaryJson& value (const char* text);
        SummaryJson& value (int64_t number);
        SummaryJson& value (double number);
        SummaryJson& value (bool flag);
        SummaryJson& null();

        const std::string& text() const { return out; }

        static std::string quoted (const std::string& text);

    private:
        void separate();

        std::string out;
        bool needComma = false;
    };
} // namespace znsim
