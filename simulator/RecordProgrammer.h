/** Writes Intel HEX records, given in byte form (count, address high, address low, type, data,
    checksum), into a FlashMemory the way the device's bootloader does.

    A batch of records (one program frame's payload) is checked whole before any byte is written:
    every record's checksum, its type and length, the extended address it lands at, the device's flash
    regions, and that no programmed byte would change to another value (an identical rewrite is
    accepted). The upper address set by type 02 and 04 records carries over from batch to batch.
    Owned by the SimulatedDevice (under its lock) or by a caller on one thread.
*/
#pragma once

#include "FlashMemory.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace znsim
{
    class RecordProgrammer
    {
    public:
        struct Region
        {
            uint32_t first;
            uint32_t last; // inclusive
            const char* name;
        };

        /** The device's writable regions: program flash and boot flash. */
        static constexpr Region programFlash{ 0x1D000000u, 0x1D07FFFFu, "program flash" };
        static constexpr Region bootFlash{ 0x1FC00000u, 0x1FC02FFFu, "boot flash" };

        struct Result
        {
            bool accepted = false;
            std::string problem; // set when not accepted
            int records = 0;
            uint64_t dataBytes = 0;
            bool endOfFile = false;
        };

        enum class Checks
        {
            device,   // regions and conflicting rewrites are faults
            imageOnly // any address; a later record may overwrite an earlier one
        };

        RecordProgrammer (FlashMemory& flashToWrite, Checks checksToMake);

        Result program (const uint8_t* payload, size_t length);

        /** The upper address goes back to 0, as after an erase. */
        void resetAddressing() { upperAddress = 0; }

        /** The upper address that the last 02 or 04 record set (kept between host sessions). */
        uint32_t getUpperAddress() const { return upperAddress; }
        void setUpperAddress (uint32_t address) { upperAddress = address; }

        static bool isInDeviceFlash (uint32_t address);

    private:
        /** One record of a batch, read and checked, with the upper address it lands under. */
        struct Record
        {
            unsigned index; // 1-based position in the batch
            unsigned count;
            unsigned offset;
            unsigned type;
            const uint8_t* data;
            uint32_t upper;
        };

        /** Reads the record at bytes (its length and checksum); returns the problem or "". */
        static std::string read (const uint8_t* bytes, size_t remaining, Record& record);

        /** The record's type, length and (for the device) the places it writes; returns the problem or "". */
        std::string check (const Record& record) const;

        FlashMemory& flash;
        Checks checks;
        uint32_t upperAddress = 0;
    };
} // namespace znsim
