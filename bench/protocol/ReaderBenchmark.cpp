// How long the update's reading of the embedded image takes: one pass is a load (which counts the
// lines), a rewind, then readRecord until the image is exhausted, as the bootloader worker does it
// over an update. Prints min/median/max milliseconds per pass and records per second.
//
//   zn-bench-reader [passes]   (default 50)

#include "BinaryData.h"
#include "FirmwareImageReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main (int argc, char** argv)
{
    const int passes = argc > 1 ? std::max (1, std::atoi (argv[1])) : 50;

    FirmwareImageReader reader (BinaryData::zn_needlecast_firmware_054_hex,
                                static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
    std::vector<double> passMs, loadMs;
    std::uint32_t records = 0;
    std::uint32_t lines = 0;
    unsigned checksum = 0; // keeps the work observable

    for (int pass = 0; pass < passes; ++pass)
    {
        std::uint8_t out[260];
        const auto start = std::chrono::steady_clock::now();

        reader.load();
        const auto loaded = std::chrono::steady_clock::now();

        if (!reader.rewind())
            return 1;

        while (!reader.isExhausted())
        {
            const auto n = reader.readRecord (out, sizeof (out));
            checksum += n > 0 ? out[n - 1] : 0u;
        }

        const auto end = std::chrono::steady_clock::now();
        passMs.push_back (std::chrono::duration<double, std::milli> (end - start).count());
        loadMs.push_back (std::chrono::duration<double, std::milli> (loaded - start).count());
        records = reader.getRecordsRead();
        lines = reader.getLineCount();
    }

    std::sort (passMs.begin(), passMs.end());
    std::sort (loadMs.begin(), loadMs.end());
    const auto median = passMs[passMs.size() / 2];

    std::printf ("image: %u lines, %u records per pass (checksum %u)\n", lines, records, checksum);
    std::printf ("passes: %d\n", passes);
    std::printf ("ms per pass: min %.3f  median %.3f  max %.3f\n", passMs.front(), median, passMs.back());
    std::printf ("of which load (line count): min %.3f  median %.3f  max %.3f\n",
                 loadMs.front(),
                 loadMs[loadMs.size() / 2],
                 loadMs.back());
    std::printf ("records/s at the median: %.0f\n", median > 0 ? records / (median / 1000.0) : 0.0);
    return 0;
}
