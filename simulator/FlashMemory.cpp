/*
 * Keeps the flash in pages made on demand, where the written flags, not the values, say what is
 * programmed. Only write creates pages, and erase drops them all; reading an untouched address
 * adds nothing. The digest, the CRC of programmed bytes and the runs depend on the map's ascending
 * keys, which yield addresses in order without sorting.
 */
#include "FlashMemory.h"

namespace znsim
{
    namespace
    {
        // Takes in one byte, highest bit first, carrying the state in crc. From 0, the byte 0x01
        // gives 0x0100, seven shifts make it 0x8000, and the eighth pushes the top bit out and
        // leaves 0x1021.
        void crcStep (uint16_t& crc, uint8_t value)
        {
            crc = static_cast<uint16_t> (crc ^ (value << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    } // namespace

    void FlashMemory::erase()
    {
        // The count must be reset together with the pages, since write only ever adds to it.
        pages.clear();
        programmed = 0;
    }

    bool FlashMemory::isProgrammed (uint32_t address) const
    {
        // Address 0x1234 is offset 0x234 in page 1.
        const auto page = pages.find (address / pageBytes);
        return page != pages.end() && page->second.written[address % pageBytes];
    }

    uint8_t FlashMemory::read (uint32_t address) const
    {
        const auto page = pages.find (address / pageBytes);
        if (page == pages.end() || !page->second.written[address % pageBytes])
            return erasedValue;
        return page->second.values[address % pageBytes];
    }

    void FlashMemory::write (uint32_t address, uint8_t value)
    {
        auto found = pages.find (address / pageBytes);
        if (found == pages.end())
        {
            // Page{} starts with zeros, so the values need filling to read as erased.
            found = pages.emplace (address / pageBytes, Page{}).first;
            found->second.values.fill (erasedValue);
            found->second.written.fill (false);
        }
        auto& page = found->second;
        const auto offset = address % pageBytes;
        // Counts an address once, however often it is rewritten; the newest value replaces the old
        // one. A byte written as 0xFF counts as programmed too.
        if (!page.written[offset])
        {
            page.written[offset] = true;
            ++programmed;
        }
        page.values[offset] = value;
    }

    uint64_t FlashMemory::digest() const
    {
        uint64_t hash = 0xcbf29ce484222325ull;
        auto mix = [&hash] (uint8_t b)
        {
            hash ^= b;
            hash *= 0x100000001b3ull;
        };

        for (const auto& [pageIndex, page] : pages)
        {
            for (uint32_t offset = 0; offset < pageBytes; ++offset)
            {
                if (!page.written[offset])
                    continue;
                // Mixing in the address makes equal data at different places give different
                // digests.
                const uint32_t address = pageIndex * pageBytes + offset;
                for (int shift = 0; shift < 32; shift += 8)
                    mix (static_cast<uint8_t> (address >> shift));
                mix (page.values[offset]);
            }
        }
        return hash;
    }

    uint16_t FlashMemory::crcOfRange (uint32_t start, uint32_t length) const
    {
        uint16_t crc = 0;
        // The 64-bit counter cannot wrap: from 0xFFFFFFF0 with length 0x20, it stops after 16
        // bytes at the top of the address space. A length of 0 gives 0.
        for (uint64_t address = start; address < uint64_t{ start } + length && address <= 0xFFFFFFFFull; ++address)
            crcStep (crc, read (static_cast<uint32_t> (address)));
        return crc;
    }

    uint16_t FlashMemory::crcOfProgrammed() const
    {
        uint16_t crc = 0;
        // Gaps are skipped, not read as 0xFF, so the result can differ from crcOfRange over the
        // same span.
        for (const auto& entry : pages)
            for (uint32_t offset = 0; offset < pageBytes; ++offset)
                if (entry.second.written[offset])
                    crcStep (crc, entry.second.values[offset]);
        return crc;
    }

    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> FlashMemory::programmedRuns() const
    {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> runs;
        for (const auto& [pageIndex, page] : pages)
        {
            for (uint32_t offset = 0; offset < pageBytes; ++offset)
            {
                if (!page.written[offset])
                    continue;
                const uint32_t address = pageIndex * pageBytes + offset;
                // A run continues while the next address is its start plus its size, even across
                // pages: 0xFFF and 0x1000 share one run. Any gap starts a new one.
                if (runs.empty() || runs.back().first + runs.back().second.size() != address)
                    runs.emplace_back (address, std::vector<uint8_t>{});
                runs.back().second.push_back (page.values[offset]);
            }
        }
        return runs;
    }
} // namespace znsim
