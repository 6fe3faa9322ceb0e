/** Which meters the simulation holds and where they are plugged in, read from the options: the one
    meter of old (no bench, no meters), or a bench (options `bench` and `meters`): meters at USB
    locations, each with settings of its own. A meter's settings start from the options given outside
    `meters` (all but serial and state, which belong to one unit) and then take its own. Meters
    listed at one location are units that follow each other at that port: each later one is plugged
    in when the one before leaves at its restart.

    A plain value made by fromOptions, which reports problems on stderr and leaves out what it cannot
    use.
*/
#pragma once

#include "SimulatorOptions.h"
#include "UsbLocation.h"

#include <string>
#include <vector>

namespace znsim
{
    struct BenchPlan
    {
        struct Meter
        {
            UsbLocation location; // not valid for the one meter outside a bench
            SimulatorOptions options;
            int successor = -1;          // the next meter listed at the same location
            bool followsAnother = false; // plugged in only when the one before at its location leaves
        };

        bool isBench = false;  // bench or meters given: several meters, each with a location
        std::string directory; // the bench directory, absolute; empty: no device nodes or sysfs tree
        std::vector<Meter> meters;

        /** The serial number of the Nth meter listed (from 1) that names none: SIM-NC-000101, ... */
        static std::string defaultSerial (size_t listedNumber);

        static BenchPlan fromOptions (const SimulatorOptions& options);
    };
} // namespace znsim
