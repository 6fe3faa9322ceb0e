/** A sparse byte-addressed flash: which bytes have been programmed since the last erase, and their values.

    Unprogrammed bytes read as 0xFF. Pages of 4 KiB are created on first write, so a full image costs
    about its own size. Used by the SimulatedDevice under its lock, and on its own by the image digest.
*/
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace znsim
{
    class FlashMemory
    {
    public:
        static constexpr uint8_t erasedValue = 0xFF;

        void erase();

        bool isProgrammed (uint32_t address) const;
        uint8_t read (uint32_t address) const;
        void write (uint32_t address, uint8_t value);

        /** Bytes programmed since the last erase. */
        uint64_t programmedCount() const { return programmed; }

        /** FNV-1a 64 over every programmed byte in ascending address order, each given as its four
            address bytes (least significant first) and then its value.
        */
        uint64_t digest() const;

        /** CRC-16/XMODEM over length bytes from start (unprogrammed bytes count as 0xFF). */
        uint16_t crcOfRange (uint32_t start, uint32_t length) const;

        /** CRC-16/XMODEM over the values of every programmed byte in ascending address order. */
        uint16_t crcOfProgrammed() const;

        /** The programmed bytes as runs of consecutive addresses, in ascending order: each run's
            first address and its values. */
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> programmedRuns() const;

    private:
        static constexpr uint32_t pageBytes = 4096;

        struct Page
        {
            std::array<uint8_t, pageBytes> values;
            std::array<bool, pageBytes> written;
        };

        std::map<uint32_t, Page> pages; // keyed by address / pageBytes
        uint64_t programmed = 0;
    };
} // namespace znsim
