/*
 * Turns the simulator's options into a list of meters: a single one without a location, a bench
 * with one meter at 1-1, or a bench with the meters listed. The list is cut at each bar into
 * entries, and each entry into words, the location first and then key=value settings. A bad
 * setting costs only itself, while a bad or clashing location costs the whole meter. Entries are
 * checked against those already accepted, so the order of the list decides which one stays.
 */
#include "BenchPlan.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace znsim
{
    namespace
    {
        void warn (const std::string& what, const std::string& why)
        {
            std::fprintf (stderr, "zn-hidsim: ignoring %s in meters: %s\n", what.c_str(), why.c_str());
        }

        std::vector<std::string> entriesOf (const std::string& text)
        {
            std::vector<std::string> entries;
            size_t start = 0;
            // A bar at the very end leaves start equal to the size, which still gives one last
            // empty entry; fromOptions passes over blank entries.
            while (start <= text.size())
            {
                auto bar = text.find ('|', start);
                if (bar == std::string::npos)
                    bar = text.size();
                entries.push_back (text.substr (start, bar - start));
                start = bar + 1;
            }
            return entries;
        }
    } // namespace

    std::string BenchPlan::defaultSerial (size_t listedNumber)
    {
        // Meter 1 gives 101, padded to SIM-NC-000101; a number of six digits or more is left as it
        // is.
        auto digits = std::to_string (100 + listedNumber);
        if (digits.size() < 6)
            digits.insert (0, 6 - digits.size(), '0');
        return "SIM-NC-" + digits;
    }

    BenchPlan BenchPlan::fromOptions (const SimulatorOptions& options)
    {
        BenchPlan plan;
        plan.isBench = !options.benchDir.empty() || !options.metersText.empty();
        if (!plan.isBench)
        {
            plan.meters.push_back ({ UsbLocation(), options });
            return plan;
        }

        if (!options.benchDir.empty())
        {
            namespace fs = std::filesystem;
            std::error_code error;
            auto directory = fs::absolute (fs::path (options.benchDir), error).lexically_normal();
            // If the absolute path cannot be had, the path is kept as given. Trailing slashes go,
            // since BenchTree appends parts that begin with their own slash, but a lone slash
            // stays.
            plan.directory = (error ? fs::path (options.benchDir) : directory).string();
            while (plan.directory.size() > 1 && plan.directory.back() == '/')
                plan.directory.pop_back();
        }

        // A bench without a list holds the one meter at 1-1, configured as it would be alone.
        if (options.metersText.find_first_not_of (" \t") == std::string::npos)
        {
            Meter meter{ UsbLocation(), options };
            std::string problem;
            UsbLocation::parse ("1-1", meter.location, problem);
            plan.meters.push_back (meter);
            return plan;
        }

        if (!options.statePath.empty())
            std::fprintf (stderr, "zn-hidsim: ignoring state outside meters: each meter names its own state file\n");
        if (options.serial != SimulatorOptions().serial)
            std::fprintf (stderr, "zn-hidsim: ignoring serial outside meters: each meter has its own serial number\n");

        size_t listed = 0;
        for (const auto& entry : entriesOf (options.metersText))
        {
            std::istringstream words (entry);
            std::string locationText;
            if (!(words >> locationText))
                continue;

            Meter meter{ UsbLocation(), options };
            // An entry counts here before its location is checked, so one rejected later still
            // uses up its number, while a blank entry does not.
            meter.options.serial = defaultSerial (++listed);
            meter.options.statePath.clear();
            std::string problem;
            if (!UsbLocation::parse (locationText, meter.location, problem))
            {
                warn ("\"" + locationText + "\"", problem);
                continue;
            }

            for (std::string setting; words >> setting;)
            {
                const auto equals = setting.find ('=');
                const auto key = setting.substr (0, equals);
                if (equals == std::string::npos || !SimulatorOptions::isMeterKey (key))
                {
                    warn ("\"" + setting + "\" of " + locationText,
                          equals == std::string::npos ? "expected key=value" : "not a setting of one meter");
                    continue;
                }
                // Runs after the defaults above are set, so that a serial or state in the entry
                // replaces them.
                meter.options.apply (key, setting.substr (equals + 1));
            }

            // A port holds a meter or a hub, never both.
            bool clash = false;
            for (const auto& other : plan.meters)
                clash = clash || other.location.isHubOf (meter.location) || meter.location.isHubOf (other.location);
            if (clash)
            {
                warn (locationText, "a hub on the way to another meter, or behind one, cannot also be a meter");
                continue;
            }

            // Units at one port follow each other in the order listed.
            for (int at = static_cast<int> (plan.meters.size()) - 1; at >= 0; --at)
            {
                // Searching from the back finds the latest unit at this port, so three at one
                // location chain as first to second to third. The successor is an index, and stays
                // right because meters are only appended.
                auto& before = plan.meters[static_cast<size_t> (at)];
                if (before.location == meter.location)
                {
                    before.successor = static_cast<int> (plan.meters.size());
                    meter.followsAnother = true;
                    break;
                }
            }
            plan.meters.push_back (meter);
        }
        return plan;
    }
} // namespace znsim
