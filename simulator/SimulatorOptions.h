/** The settings of one simulated device: timing model, faults and their parameters.

    Built from the ZN_SIM_* environment variables or from a "key=value;key=value" text (zn_sim_reset).
    Unknown keys and bad values are reported on stderr and leave the default in place. A plain value
    type: the SimulatedDevice copies it under its lock; parsing touches no shared state.
*/
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace znsim
{
    /** A time (microseconds since the device was configured) that never comes. */
    constexpr int64_t never = INT64_MAX;

    enum class Timing
    {
        instant,
        usb
    };

    /** Faults that can be switched on together (fault=a,b,c). */
    enum class Fault : uint32_t
    {
        absent = 1u << 0,
        bootloader = 1u << 1,
        silent = 1u << 2,
        split = 1u << 3,
        junk = 1u << 4,
        damaged = 1u << 5,
        lost = 1u << 6,
        duplicate = 1u << 7,
        late = 1u << 8,
        vanish = 1u << 9,
        writefail = 1u << 10,
        denied = 1u << 11,
        dropped = 1u << 12,
        slow = 1u << 13
    };

    /** Command codes of the bootloader's frames. */
    enum class Command : uint8_t
    {
        none = 0,
        checkDevice = 1,
        erase = 2,
        program = 3,
        verify = 4,
        finish = 5
    };

    const char* commandName (Command command);

    /** Takes a command name ("checkDevice", ... or "any"); Command::none stands for "any". */
    bool parseCommandName (const std::string& text, Command& result);

    struct SimulatorOptions
    {
        Timing timing = Timing::usb;
        uint32_t faults = 0;
        std::string summaryPath;

        int restartMs = 700;
        int eraseMs = 300;
        int programMs = 0; // time the bootloader takes to write one program frame's records
        int lateMs = 6000;
        int plugInMs = 0; // > 0: the device is not there at first and is plugged in this much later

        Command damagedCommand = Command::program; // Command::none: the Nth answer of any command
        int damagedNth = 1;
        Command lostCommand = Command::program;
        int lostNth = 1;
        Command droppedCommand = Command::program; // the output report that the dropped fault loses
        int droppedNth = 1;
        int vanishAfterProgramFrames = 1000;
        int slowNth = 1;         // the program frame (counted as taken, repeats included) that the slow fault slows
        int slowMs = 5500;       // how long the meter takes over it
        int slowRepeatMs = 6000; // and over the next frame when that is the same frame again (its repeat)
        int writeFailAfter = 0;  // writes before failures start
        int writeFailEvery = 0;  // 0: every write after writeFailAfter fails; N: every Nth of them

        // What the meter keeps between processes (its mode, flash, bootloader state and unread
        // answers): read from this file when the device is configured, written when the process ends.
        std::string statePath;

        // The device's paths are files in this directory, one per identity, made when the device is
        // configured; empty: the paths are names that only this library knows.
        std::string nodesDir;

        // The process uses the device of the meter process (zn-sim-meter) serving this directory
        // instead of one of its own; Linux only.
        std::string meterDir;

        // An answer to this command waits in the bootloader's IN endpoint from the start, as one that
        // an interrupted session never read; Command::none: nothing waits.
        Command waitingAnswer = Command::none;

        bool has (Fault fault) const { return (faults & static_cast<uint32_t> (fault)) != 0; }

        /** The configured faults' names in a fixed order. */
        std::vector<std::string> faultNames() const;

        /** Applies one key (lower case, no prefix) and its value; reports problems on stderr. */
        void apply (const std::string& key, const std::string& value);

        /** Options from a "key=value;key=value" text; keys not given keep their defaults. */
        static SimulatorOptions fromText (const std::string& text);

        /** Options from the ZN_SIM_* environment variables. */
        static SimulatorOptions fromEnvironment();
    };
} // namespace znsim
