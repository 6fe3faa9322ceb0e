/*
 * Applies a batch of Intel HEX records to the flash in two passes. The first parses each record
 * with read, judges it with check and follows the upper address in a local copy; the second writes
 * the data and counts records and bytes. Between batches the object carries nothing but the upper
 * address, so the batches of one image must come in the order of its records.
 */
#include "RecordProgrammer.h"

#include <cstdarg>
#include <cstdio>

namespace znsim
{
    namespace
    {
        __attribute__ ((format (printf, 1, 2))) std::string format (const char* pattern, ...)
        {
            // vsnprintf cuts a longer message to 159 characters and still ends it with a zero.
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
        // Both ends of a region belong to it: 0x1D07FFFF is program flash, 0x1D080000 is not.
        return (address >= programFlash.first && address <= programFlash.last) ||
               (address >= bootFlash.first && address <= bootFlash.last);
    }

    RecordProgrammer::Result RecordProgrammer::program (const uint8_t* payload, size_t length)
    {
        Result result;
        // Without this test an empty batch would skip both loops and count as accepted.
        if (length == 0)
        {
            result.problem = "program payload holds no record";
            return result;
        }

        // Every record is read and checked before any byte is written, against a copy of the
        // addressing state: a rejected batch leaves both the flash and the upper address untouched.
        std::vector<Record> records;
        uint32_t upper = upperAddress;
        for (size_t position = 0; position < length;)
        {
            Record record{};
            record.index = static_cast<unsigned> (records.size() + 1);
            // Each record keeps the upper address in force at its place in the batch, so an
            // address record affects those after it and none before.
            record.upper = upper;
            result.problem = read (payload + position, length - position, record);
            if (result.problem.empty())
                result.problem = check (record);
            if (!result.problem.empty())
                return result;

            // Type 04 gives the top 16 bits: data 1D 00 makes 0x1D000000. Type 02 gives a segment
            // in units of 16 bytes: data 12 34 makes 0x12340. Both data bytes exist, because check
            // has refused any other count.
            if (record.type == 0x04)
                upper = (uint32_t{ record.data[0] } << 24) | (uint32_t{ record.data[1] } << 16);
            else if (record.type == 0x02)
                upper = ((uint32_t{ record.data[0] } << 8) | record.data[1]) << 4;
            // The five extra bytes are count, two address bytes, type and checksum, so a record
            // with 16 data bytes takes 21.
            position += record.count + 5;
            records.push_back (record);
        }

        for (const auto& record : records)
        {
            if (record.type == 0x00)
            {
                // Offsets wrap within the 64 KiB segment, as the format defines.
                for (unsigned i = 0; i < record.count; ++i)
                    flash.write (record.upper + ((record.offset + i) & 0xFFFF), record.data[i]);
                result.dataBytes += record.count;
            }
            else if (record.type == 0x01)
                result.endOfFile = true;
            ++result.records;
        }
        // Stored only here, after the whole batch has passed, so an early return leaves the old
        // value in force for the next batch.
        upperAddress = upper;
        result.accepted = true;
        return result;
    }

    std::string RecordProgrammer::read (const uint8_t* bytes, size_t remaining, Record& record)
    {
        // The test for 5 bytes comes first, so that bytes[0] is read only when it exists.
        if (remaining < 5 || remaining < size_t{ bytes[0] } + 5u)
            return format ("record %u is cut short (%u bytes left)", record.index, static_cast<unsigned> (remaining));

        record.count = bytes[0];
        record.offset = static_cast<unsigned> ((bytes[1] << 8) | bytes[2]);
        record.type = bytes[3];
        // Points into the caller's payload rather than at a copy, so a Record is usable only while
        // program runs.
        record.data = bytes + 4;

        // The checksum byte is part of the sum, which must end in 00: the end-of-file record 00 00
        // 00 01 FF adds up to 0x100.
        unsigned sum = 0;
        for (unsigned i = 0; i < record.count + 5; ++i)
            sum += bytes[i];
        if ((sum & 0xFF) != 0)
            return format (
                "record %u has a bad checksum (0x%02x, sum 0x%02x)", record.index, bytes[record.count + 4], sum & 0xFF);
        return {};
    }

    std::string RecordProgrammer::check (const Record& record) const
    {
        switch (record.type)
        {
            case 0x00:
                if (checks != Checks::device)
                    return {};
                for (unsigned i = 0; i < record.count; ++i)
                {
                    // Every byte is placed on its own, because a record can wrap: offset 0xFFFE
                    // with four bytes lands at FFFE, FFFF, 0000 and 0001 under the same upper
                    // address.
                    const uint32_t address = record.upper + ((record.offset + i) & 0xFFFF);
                    if (!isInDeviceFlash (address))
                        return format (
                            "record %u writes 0x%08x, outside program and boot flash", record.index, address);
                    if (flash.isProgrammed (address) && flash.read (address) != record.data[i])
                        return format ("conflicting rewrite at 0x%08x: 0x%02x then 0x%02x",
                                       address,
                                       flash.read (address),
                                       record.data[i]);
                }
                return {};

            case 0x01:
                if (record.count != 0)
                    return format ("end-of-file record %u carries %u data bytes", record.index, record.count);
                return {};

            case 0x02:
            case 0x04:
                // program reads exactly data[0] and data[1] of these records and relies on this
                // test.
                if (record.count != 2)
                    return format ("address record %u has %u data bytes instead of 2", record.index, record.count);
                return {};

            case 0x03:
            case 0x05:
                // Start addresses: nothing to store in flash.
                if (record.count != 4)
                    return format (
                        "start address record %u has %u data bytes instead of 4", record.index, record.count);
                return {};

            default:
                return format ("record %u has unknown type 0x%02x", record.index, record.type);
        }
    }
} // namespace znsim
