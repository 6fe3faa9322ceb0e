/*
 * Turns a kept device state into one JSON object and back, with flash values and waiting reports
 * spelled as hex text. Reading checks types before it converts and fills a local value that
 * replaces the caller's only at the end, so a rejected file leaves the caller's state as it was.
 * Writing uses the same keys that reading looks up: a key renamed on one side must be renamed on
 * the other, or it reads as missing.
 */
#include "KeptState.h"

#include "SummaryRecorder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace znsim
{
    namespace
    {
        // Two lower-case digits per byte, high half first: 0x3A becomes "3a".
        std::string toHex (const std::vector<uint8_t>& bytes)
        {
            static constexpr char digits[] = "0123456789abcdef";
            std::string text;
            text.reserve (bytes.size() * 2);
            for (const auto byte : bytes)
            {
                text += digits[byte >> 4];
                text += digits[byte & 0x0F];
            }
            return text;
        }

        // Takes digits of either case. A bad digit leaves the bytes decoded before it in the
        // output, so use that only after true; empty text is valid and gives no bytes.
        bool fromHex (const std::string& text, std::vector<uint8_t>& bytes)
        {
            if (text.size() % 2 != 0)
                return false;
            auto digit = [] (char c) -> int
            {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                return -1;
            };
            bytes.clear();
            for (size_t at = 0; at < text.size(); at += 2)
            {
                const int high = digit (text[at]);
                const int low = digit (text[at + 1]);
                if (high < 0 || low < 0)
                    return false;
                // "3a" gives 3 * 16 + 10 = 58; the largest pair, "ff", gives 255, so the cast
                // loses nothing.
                bytes.push_back (static_cast<uint8_t> (high * 16 + low));
            }
            return true;
        }
    } // namespace

    bool KeptState::readFile (const std::string& path, KeptState& state, std::string& problem)
    {
        std::ifstream in (path, std::ios::binary);
        if (!in)
        {
            problem = "no state file";
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();

        // The false turns exceptions off: malformed text gives a discarded value, which is no
        // object and is refused by the next test.
        const auto json = nlohmann::json::parse (text.str(), nullptr, false);
        if (!json.is_object() || !json.contains ("mode") || !json["mode"].is_string())
        {
            problem = "not a state file";
            return false;
        }

        KeptState read;
        const auto mode = json["mode"].get<std::string>();
        if (mode != "bootloader" && mode != "main")
        {
            problem = "unknown mode \"" + mode + "\"";
            return false;
        }
        read.bootloader = mode == "bootloader";
        // Missing fields keep their defaults. (Plain lookups: the library's value() with a default
        // trips a false null-dereference warning in optimised sanitizer builds.)
        const nlohmann::json none;
        // The json is const, where operator[] needs the key to exist; find copes with a missing
        // one and yields null instead.
        auto field = [&json, &none] (const char* key) -> const nlohmann::json&
        {
            const auto found = json.find (key);
            return found != json.end() ? *found : none;
        };
        // Comparing with true, rather than converting, makes a missing field or one of another
        // type read as false without throwing.
        read.erased = field ("erased") == true;
        read.endOfFileSeen = field ("endOfFileSeen") == true;
        if (field ("upperAddress").is_number_unsigned())
            read.upperAddress = static_cast<uint32_t> (field ("upperAddress").get<uint64_t>());

        const auto& runs = field ("flash");
        const auto& reports = field ("waitingReports");
        // Null passes, so a file without these lists reads as having no flash and no reports: the
        // loops below run zero times over null.
        if ((!runs.is_null() && !runs.is_array()) || (!reports.is_null() && !reports.is_array()))
        {
            problem = "flash and waitingReports are not lists";
            return false;
        }

        for (const auto& run : runs)
        {
            std::vector<uint8_t> values;
            // Tested left to right, so run[0] and run[1] are touched only once the run is known to
            // hold two elements.
            if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() || !run[1].is_string() ||
                !fromHex (run[1].get<std::string>(), values))
            {
                problem = "a flash run is not [address, hex values]";
                return false;
            }
            read.flash.emplace_back (run[0].get<uint32_t>(), std::move (values));
        }

        for (const auto& report : reports)
        {
            std::vector<uint8_t> bytes;
            if (!report.is_string() || !fromHex (report.get<std::string>(), bytes))
            {
                problem = "a waiting report is not hex bytes";
                return false;
            }
            read.waitingReports.push_back (std::move (bytes));
        }

        state = std::move (read);
        return true;
    }

    bool KeptState::writeFile (const std::string& path, const KeptState& state)
    {
        // The ordered variant keeps keys in the order they are added here; the plain one would
        // sort them by name.
        nlohmann::ordered_json json;
        json["mode"] = state.bootloader ? "bootloader" : "main";
        json["erased"] = state.erased;
        json["endOfFileSeen"] = state.endOfFileSeen;
        json["upperAddress"] = state.upperAddress;

        auto runs = nlohmann::ordered_json::array();
        // A run at 4096 holding 0x3A and 0xFF becomes [4096, "3aff"], the pair that readFile
        // expects.
        for (const auto& [address, values] : state.flash)
            runs.push_back (nlohmann::ordered_json::array ({ address, toHex (values) }));
        json["flash"] = std::move (runs);

        auto reports = nlohmann::ordered_json::array();
        for (const auto& report : state.waitingReports)
            reports.push_back (toHex (report));
        json["waitingReports"] = std::move (reports);

        return SummaryRecorder::writeFile (path, json.dump() + "\n");
    }

    std::string KeptState::describe() const
    {
        // Adds up run lengths, so an address covered by two runs would count twice.
        size_t flashBytes = 0;
        for (const auto& run : flash)
            flashBytes += run.second.size();
        return std::string (bootloader ? "bootloader" : "main firmware") + ", " + std::to_string (flashBytes) +
               " flash bytes, " + std::to_string (waitingReports.size()) + " input reports waiting";
    }
} // namespace znsim
