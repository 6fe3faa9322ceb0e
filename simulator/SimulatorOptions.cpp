/*
 * Turns text settings into a SimulatorOptions value and known settings back into names. Both
 * factories start from the defaults and pass one key with its raw value at a time to apply, which
 * trims the value, picks the field by the key and parses it with the helpers in the unnamed
 * namespace. A bad item does not end the parse: it is reported and the next one is taken. Items
 * are applied in order, so in a text that gives a key twice the later valid value wins.
 */
#include "SimulatorOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace znsim
{
    namespace
    {
        // Ties a fault's bit to its spelling. The table is read in both directions, by apply from
        // name to bit and by faultNames from bit to name, so a fault without a row could be
        // neither switched on by name nor listed.
        struct FaultName
        {
            Fault fault;
            const char* name;
        };

        // The order of the rows is the order in which faultNames lists the faults, whatever order
        // the user gave them in.
        constexpr FaultName faultNameTable[] = {
            { Fault::absent, "absent" },       { Fault::bootloader, "bootloader" },
            { Fault::silent, "silent" },       { Fault::split, "split" },
            { Fault::junk, "junk" },           { Fault::damaged, "damaged" },
            { Fault::lost, "lost" },           { Fault::duplicate, "duplicate" },
            { Fault::late, "late" },           { Fault::vanish, "vanish" },
            { Fault::writefail, "writefail" }, { Fault::denied, "denied" },
            { Fault::dropped, "dropped" },     { Fault::slow, "slow" },
        };

        // Every key that zn_sim_reset takes; the environment variable is ZN_SIM_ plus the key in capitals.
        constexpr const char* knownKeys[] = {
            "timing",       "fault",           "summary",         "restart_ms",  "erase_ms",     "program_ms",
            "late_ms",      "plug_in_ms",      "damaged_command", "damaged_nth", "lost_command", "lost_nth",
            "vanish_after", "writefail_after", "writefail_every", "state",       "waiting",      "dropped_command",
            "dropped_nth",  "nodes",           "meter",           "slow_nth",    "slow_ms",      "slow_repeat_ms"
        };

        // Moves two indexes inwards past white space; for a blank text they meet and the result is
        // empty. The casts are needed because isspace is undefined for negative char values other
        // than EOF.
        std::string trimmed (const std::string& text)
        {
            size_t first = 0;
            size_t last = text.size();
            while (first < last && std::isspace (static_cast<unsigned char> (text[first])))
                ++first;
            while (last > first && std::isspace (static_cast<unsigned char> (text[last - 1])))
                --last;
            return text.substr (first, last - first);
        }

        void warn (const std::string& key, const std::string& value, const char* why)
        {
            std::fprintf (stderr, "zn-hidsim: ignoring %s=\"%s\": %s\n", key.c_str(), value.c_str(), why);
        }

        // Accepts a decimal number only when it fills the whole text and lies between minimum and
        // maximum, both included. The result is written on success alone, so a caller can pass the
        // field itself and keep its old value on failure.
        bool parseInt (const std::string& text, int minimum, int maximum, int& result)
        {
            if (text.empty())
                return false;
            char* end = nullptr;
            // strtol reports overflow only through errno and does not clear it on success, so a
            // value left by an earlier call would look like a failure here.
            errno = 0;
            const long value = std::strtol (text.c_str(), &end, 10);
            // The end pointer catches trailing text: "12ms" stops at the "m" and is refused, and a
            // text without digits stops at its first character. The range is checked while the
            // value is still a long, before the cast to int could change it.
            if (errno != 0 || end == nullptr || *end != '\0' || value < minimum || value > maximum)
                return false;
            result = static_cast<int> (value);
            return true;
        }
    } // namespace

    // Also the source of the spellings that parseCommandName accepts, and of the member names in
    // the summary, so changing a text here changes all of them.
    const char* commandName (Command command)
    {
        switch (command)
        {
            case Command::checkDevice:
                return "checkDevice";
            case Command::erase:
                return "erase";
            case Command::program:
                return "program";
            case Command::verify:
                return "verify";
            case Command::finish:
                return "finish";
            case Command::none:
                break;
        }
        // Reached for Command::none and for a value outside the enumeration.
        return "any";
    }

    // Compares the text with commandName of each command, case included. "any" therefore yields
    // Command::none with a result of true, and callers for which "any" makes no sense must check
    // for it themselves, as the waiting key does. On false, result is untouched.
    bool parseCommandName (const std::string& text, Command& result)
    {
        for (auto command : { Command::checkDevice,
                              Command::erase,
                              Command::program,
                              Command::verify,
                              Command::finish,
                              Command::none })
        {
            if (text == commandName (command))
            {
                result = command;
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> SimulatorOptions::faultNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : faultNameTable)
            if (has (entry.fault))
                names.emplace_back (entry.name);
        return names;
    }

    void SimulatorOptions::apply (const std::string& key, const std::string& rawValue)
    {
        const auto value = trimmed (rawValue);
        // Ten minutes, the upper limit of the durations.
        constexpr int maxMs = 600000;

        // Relies on parseInt leaving the field alone on failure, so a refused value keeps what was
        // there before, be it the default or an earlier setting.
        auto setInt = [&] (int& field, int minimum, int maximum)
        {
            if (!parseInt (value, minimum, maximum, field))
                warn (key, value, "not a whole number in range");
        };

        auto setCommand = [&] (Command& field)
        {
            if (!parseCommandName (value, field))
                warn (key, value, "not checkDevice, erase, program, verify, finish or any");
        };

        if (key == "timing")
        {
            if (value == "instant")
                timing = Timing::instant;
            else if (value == "usb")
                timing = Timing::usb;
            else
                warn (key, value, "timing is instant or usb");
        }
        else if (key == "fault")
        {
            // A comma-separated list; "none" or an empty text switches every fault off.
            uint32_t chosen = 0;
            // With "split, late" the first comma is at 5, giving "split"; the search goes on at 6,
            // finds none and takes the rest, trimmed to "late". The start is then 12, past the
            // size of 11, and the loop ends with bits 3 and 8 set, which is 264.
            size_t start = 0;
            while (start <= value.size())
            {
                auto comma = value.find (',', start);
                if (comma == std::string::npos)
                    comma = value.size();
                const auto name = trimmed (value.substr (start, comma - start));
                start = comma + 1;
                // "none" is merely skipped and does not clear its neighbours: "split,none" still
                // chooses split. Empty names, as after a trailing comma, pass without a warning.
                if (name.empty() || name == "none")
                    continue;
                bool known = false;
                for (const auto& entry : faultNameTable)
                {
                    if (name == entry.name)
                    {
                        chosen |= static_cast<uint32_t> (entry.fault);
                        known = true;
                    }
                }
                if (!known)
                    warn (key, name, "unknown fault");
            }
            // The list replaces the earlier set instead of adding to it. Unknown names are left
            // out while the known ones still count.
            faults = chosen;
        }
        else if (key == "summary")
            summaryPath = value;
        else if (key == "restart_ms")
            setInt (restartMs, 0, maxMs);
        else if (key == "erase_ms")
            setInt (eraseMs, 0, maxMs);
        else if (key == "program_ms")
            setInt (programMs, 0, maxMs);
        else if (key == "late_ms")
            setInt (lateMs, 0, maxMs);
        else if (key == "plug_in_ms")
            setInt (plugInMs, 0, maxMs);
        else if (key == "damaged_command")
            setCommand (damagedCommand);
        else if (key == "damaged_nth")
            setInt (damagedNth, 1, 1 << 30);
        else if (key == "lost_command")
            setCommand (lostCommand);
        else if (key == "lost_nth")
            setInt (lostNth, 1, 1 << 30);
        else if (key == "dropped_command")
            setCommand (droppedCommand);
        else if (key == "dropped_nth")
            setInt (droppedNth, 1, 1 << 30);
        else if (key == "vanish_after")
            setInt (vanishAfterProgramFrames, 0, 1 << 30);
        else if (key == "slow_nth")
            setInt (slowNth, 1, 1 << 30);
        else if (key == "slow_ms")
            setInt (slowMs, 0, 600000);
        else if (key == "slow_repeat_ms")
            setInt (slowRepeatMs, 0, 600000);
        else if (key == "writefail_after")
            setInt (writeFailAfter, 0, 1 << 30);
        else if (key == "writefail_every")
            setInt (writeFailEvery, 0, 1 << 30);
        else if (key == "state")
            statePath = value;
        else if (key == "nodes")
            nodesDir = value;
        else if (key == "meter")
        {
#ifdef _WIN32
            warn (key, value, "meter processes are not available on Windows");
#else
            meterDir = value;
#endif
        }
        else if (key == "waiting")
        {
            // "any" names no command here; "none" (or nothing) leaves nothing waiting.
            Command command = Command::none;
            // The explicit test for Command::none in the second branch is what refuses "any",
            // which parseCommandName would otherwise let through as if nothing were to wait.
            if (value.empty() || value == "none")
                waitingAnswer = Command::none;
            else if (parseCommandName (value, command) && command != Command::none)
                waitingAnswer = command;
            else
                warn (key, value, "not checkDevice, erase, program, verify, finish or none");
        }
        else
            warn (key, value, "unknown key");
    }

    // Splits at each semicolon, so a value cannot contain one. Blank items are skipped, which
    // permits a trailing semicolon.
    SimulatorOptions SimulatorOptions::fromText (const std::string& text)
    {
        SimulatorOptions options;
        size_t start = 0;
        while (start < text.size())
        {
            auto end = text.find (';', start);
            if (end == std::string::npos)
                end = text.size();
            const auto item = text.substr (start, end - start);
            start = end + 1;
            if (trimmed (item).empty())
                continue;
            // Only the first equals sign divides key from value, so later ones, for instance in a
            // path, stay part of the value.
            const auto equals = item.find ('=');
            if (equals == std::string::npos)
            {
                warn (trimmed (item), "", "expected key=value");
                continue;
            }
            options.apply (trimmed (item.substr (0, equals)), item.substr (equals + 1));
        }
        return options;
    }

    SimulatorOptions SimulatorOptions::fromEnvironment()
    {
        SimulatorOptions options;
        // The environment is asked for each listed key, not searched, so a key that apply knows
        // but the list lacks would work in a text only, and a misspelt variable goes unnoticed.
        // For example, restart_ms is looked up as ZN_SIM_RESTART_MS.
        for (const auto* key : knownKeys)
        {
            std::string name = "ZN_SIM_";
            for (const char* c = key; *c != '\0'; ++c)
                name += static_cast<char> (std::toupper (static_cast<unsigned char> (*c)));
            // A variable that is set but empty is still applied: it clears the faults, while a
            // numeric key warns and keeps its default.
            if (const char* value = std::getenv (name.c_str()))
                options.apply (key, value);
        }
        return options;
    }
} // namespace znsim
