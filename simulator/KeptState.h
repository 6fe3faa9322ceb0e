/** What a Needlecast keeps while it stays plugged in and powered, from one host process to the next:
    the mode it runs in, its flash, the bootloader's working state (erased, end-of-file seen, the
    upper address of the records) and the input reports that no host has read yet, still waiting
    in its IN endpoint. A plain value, read from and written to the state file (JSON) that the
    `state` option names; the SimulatedDevice fills it from the model and restores the model from
    it, under its lock.
*/
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace znsim
{
    struct KeptState
    {
        bool bootloader = false; // the mode: bootloader, or else the main firmware
        bool erased = false;
        bool endOfFileSeen = false;
        uint32_t upperAddress = 0;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> flash; // programmed runs: address, values
        std::vector<std::vector<uint8_t>> waitingReports;             // oldest first

        /** Reads the file; false (and problem set) when it is missing or not a state file. */
        static bool readFile (const std::string& path, KeptState& state, std::string& problem);

        /** Replaces the file with the state, never leaving half a file there. */
        static bool writeFile (const std::string& path, const KeptState& state);

        /** A short description for the summary: mode, programmed bytes, waiting reports. */
        std::string describe() const;
    };
} // namespace znsim
