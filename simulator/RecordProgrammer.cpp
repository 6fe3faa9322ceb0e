#include "RecordProgrammer.h"

#include <cstdarg>
#include <cstdio>

namespace znsim
{
    namespace
    {
        __attribute__ ((format (printf, 1, 2))) std::string format (const char* pattern, ...)
        {
            char text[160];
            va_list arguments;
            va_start (arguments, pattern);
            std::vsnprintf (text, sizeof text, pattern, arguments);
            va_end (arguments);
            return text;
        }
    } // namespace

    RecordProgrammer::RecordProgrammer (FlashMemory& flashToWrite, Checks checksToMake)
        : flash (flashToWrite)
        , checks (checksToMake)
    {
    }

    bool RecordProgrammer::isInDeviceFlash (uint32_t address)
    {
        return (address >= programFlash.first && address <= programFlash.last) ||
               (address >= bootFlash.first && address <= bootFlash.last);
    }

    RecordProgrammer::Result RecordProgrammer::program (const uint8_t* payload, size_t length)
    {
        Result result;
        if (length == 0)
        {
            result.problem = "program payload holds no record";
            return result;
        }

        // Pass 1 checks everything against a copy of the addressing state; pass 2 writes. A rejected
        // batch therefore leaves both the flash and the upper address untouched.
        for (int pass = 0; pass < 2; ++pass)
        {
            uint32_t upper = upperAddress;
            size_t position = 0;
            int recordIndex = 0;

            while (position < length)
            {
                ++recordIndex;
                const uint8_t* record = payload + position;
                const size_t remaining = length - position;
                if (remaining < 5 || remaining < size_t{ record[0] } + 5u)
                {
                    result.problem = format ("record %u is cut short (%u bytes left)",
                                             static_cast<unsigned> (recordIndex),
                                             static_cast<unsigned> (remaining));
                    return result;
                }

                const unsigned count = record[0];
                const unsigned offset = static_cast<unsigned> ((record[1] << 8) | record[2]);
                const unsigned type = record[3];
                const uint8_t* data = record + 4;

                if (pass == 0)
                {
                    unsigned sum = 0;
                    for (unsigned i = 0; i < count + 5; ++i)
                        sum += record[i];
                    if ((sum & 0xFF) != 0)
                    {
                        result.problem = format ("record %u has a bad checksum (0x%02x, sum 0x%02x)",
                                                 static_cast<unsigned> (recordIndex),
                                                 record[count + 4],
                                                 sum & 0xFF);
                        return result;
                    }
                }

                switch (type)
                {
                    case 0x00:
                        for (unsigned i = 0; i < count; ++i)
                        {
                            // Offsets wrap within the 64 KiB segment, as the format defines.
                            const uint32_t address = upper + ((offset + i) & 0xFFFF);
                            if (pass == 1)
                            {
                                flash.write (address, data[i]);
                                continue;
                            }
                            if (checks != Checks::device)
                                continue;
                            if (!isInDeviceFlash (address))
                            {
                                result.problem = format ("record %u writes 0x%08x, outside program and boot flash",
                                                         static_cast<unsigned> (recordIndex),
                                                         address);
                                return result;
                            }
                            if (flash.isProgrammed (address) && flash.read (address) != data[i])
                            {
                                result.problem = format ("conflicting rewrite at 0x%08x: 0x%02x then 0x%02x",
                                                         address,
                                                         flash.read (address),
                                                         data[i]);
                                return result;
                            }
                        }
                        if (pass == 1)
                            result.dataBytes += count;
                        break;

                    case 0x01:
                        if (count != 0)
                        {
                            result.problem = format ("end-of-file record %u carries %u data bytes",
                                                     static_cast<unsigned> (recordIndex),
                                                     count);
                            return result;
                        }
                        if (pass == 1)
                            result.endOfFile = true;
                        break;

                    case 0x02:
                    case 0x04:
                        if (count != 2)
                        {
                            result.problem = format ("address record %u has %u data bytes instead of 2",
                                                     static_cast<unsigned> (recordIndex),
                                                     count);
                            return result;
                        }
                        upper = type == 0x04 ? (uint32_t{ data[0] } << 24) | (uint32_t{ data[1] } << 16)
                                             : ((uint32_t{ data[0] } << 8) | data[1]) << 4;
                        break;

                    case 0x03:
                    case 0x05:
                        // Start addresses: nothing to store in flash.
                        if (count != 4)
                        {
                            result.problem = format ("start address record %u has %u data bytes instead of 4",
                                                     static_cast<unsigned> (recordIndex),
                                                     count);
                            return result;
                        }
                        break;

                    default:
                        result.problem =
                            format ("record %u has unknown type 0x%02x", static_cast<unsigned> (recordIndex), type);
                        return result;
                }

                position += count + 5;
                if (pass == 1)
                    ++result.records;
            }

            if (pass == 1)
                upperAddress = upper;
        }

        result.accepted = true;
        return result;
    }
} // namespace znsim
