// Several simulated meters on one bench programmed at once, one host thread per meter, timed: the
// figures show whether the threads wait for each other inside the simulator.
//
// - USB timing: each meter's port has its own 1 ms frames, so every meter alone and every meter of
//   four at once should take its program frames at the bus floor (one frame to take the command,
//   one to answer: 2 ms per frame). Run once with a thread that enumerates every millisecond beside
//   them, as a program that waits for bootloaders does.
// - Instant timing: the exchanges cost only the simulator's own work, so the total rate of four
//   threads on four meters against one thread on one meter shows how far the work runs side by
//   side (at most the number of cores) rather than under one lock.
//
// Usage: zn-bench-meters-at-once [PROGRAM_FRAMES] [INSTANT_EXCHANGES]   (defaults 1000 and 200000)
// Every meter must end with the frames it was sent, or the program exits with 1.

#include "BinaryData.h"
#include "BootProtocol.h"
#include "FirmwareImageReader.h"
#include "FrameDecoder.h"
#include "HidSimulatorControl.h"
#include "WireFormat.h"

#include <hidapi.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    using WireFormat::BootCommand;

    double msBetween (Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::milli> (to - from).count();
    }

    double processCpuMs()
    {
        rusage usage{};
        getrusage (RUSAGE_SELF, &usage);
        const auto toMs = [] (const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        return toMs (usage.ru_utime) + toMs (usage.ru_stime);
    }

    /** One meter's host: its handle, found by its index in the enumeration (the order of the ports). */
    struct Host
    {
        hid_device* device = nullptr;
        FrameDecoder decoder;
        std::vector<double> exchangeMs;
        bool failed = false;

        bool exchange (const std::uint8_t* body, std::size_t length)
        {
            std::uint8_t frame[WireFormat::frameBufferSize];
            const auto frameLength = BootProtocol::encodeFrame (body, length, frame);
            const auto start = Clock::now();
            if (frameLength == 0 || hid_write (device, frame, frameLength) < 0)
                return false;
            for (;;)
            {
                std::uint8_t input[WireFormat::readSize]{};
                const auto count = hid_read_timeout (device, input, WireFormat::readSize, 2000);
                if (count <= 0)
                    return false;
                decoder.feed (input, count);
                if (decoder.frameComplete)
                {
                    decoder.frameComplete = false;
                    exchangeMs.push_back (msBetween (start, Clock::now()));
                    return decoder.buffer[0] == body[0];
                }
            }
        }

        bool command (BootCommand code)
        {
            const auto byte = WireFormat::toByte (code);
            return exchange (&byte, 1);
        }
    };

    std::vector<std::string> bootloaderPaths()
    {
        std::vector<std::string> paths;
        auto* list = hid_enumerate (0x04D8, 0xF0A1);
        for (auto* entry = list; entry != nullptr; entry = entry->next)
            paths.emplace_back (entry->path);
        hid_free_enumeration (list);
        return paths;
    }

    std::string benchDirectory()
    {
        char name[] = "/tmp/zn-bench-meters-XXXXXX";
        return mkdtemp (name) != nullptr ? name : "/tmp";
    }

    /** Programs the first `frames` program frames of the carried image into `meters` meters at
        once; returns false when a meter did not take every frame. */
    bool programAtOnce (const char* title, int meters, int frames, bool enumerating)
    {
        std::string list;
        const char* ports[] = { "1-1", "1-2", "1-3", "1-4" };
        for (int m = 0; m < meters; ++m)
            list += std::string (m == 0 ? "" : " | ") + ports[m];
        const auto directory = benchDirectory();
        zn_sim_reset (("timing=usb;erase_ms=5;fault=bootloader;bench=" + directory + ";meters=" + list).c_str());
        const auto paths = bootloaderPaths();

        std::vector<Host> hosts (static_cast<size_t> (meters));
        std::vector<std::thread> threads;
        std::vector<double> programMs (hosts.size());
        for (size_t m = 0; m < hosts.size(); ++m)
        {
            threads.emplace_back (
                [&, m]
                {
                    auto& host = hosts[m];
                    host.device = hid_open_path (paths.at (m).c_str());
                    FirmwareImageReader reader (
                        BinaryData::zn_needlecast_firmware_054_hex,
                        static_cast<std::size_t> (BinaryData::zn_needlecast_firmware_054_hexSize));
                    reader.load();
                    host.failed = host.device == nullptr || !reader.rewind() ||
                                  !host.command (BootCommand::checkDevice) || !host.command (BootCommand::erase);
                    host.exchangeMs.clear();
                    const auto start = Clock::now();
                    for (int i = 0; i < frames && !host.failed; ++i)
                    {
                        std::uint8_t body[WireFormat::commandScratchSize];
                        const auto length = BootProtocol::buildProgramBody (reader, body);
                        host.failed = length == 0 || !host.exchange (body, length);
                    }
                    programMs[m] = msBetween (start, Clock::now());
                    hid_close (host.device);
                });
        }

        // An enumeration holds the bench's lock (the one lock that the meters share) for about as
        // long as it takes: its times bound how long it can hold up the other threads.
        std::atomic<bool> running{ enumerating };
        std::vector<double> enumerationMs;
        std::thread watcher (
            [&running, &enumerationMs]
            {
                while (running)
                {
                    const auto start = Clock::now();
                    hid_free_enumeration (hid_enumerate (0x04D8, 0));
                    enumerationMs.push_back (msBetween (start, Clock::now()));
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            });
        for (auto& thread : threads)
            thread.join();
        running = false;
        watcher.join();

        std::string text (1 << 20, '\0');
        text.resize (std::min (text.size() - 1, zn_sim_summary (text.data(), text.size())));
        const auto summary = nlohmann::json::parse (text, nullptr, false);

        bool exact = true;
        std::printf ("  %s\n", title);
        for (size_t m = 0; m < hosts.size(); ++m)
        {
            auto sorted = hosts[m].exchangeMs;
            std::sort (sorted.begin(), sorted.end());
            const auto& meter = summary["meters"][m];
            const bool taken = !hosts[m].failed && meter["frames"]["program"] == frames && meter["errorCount"] == 0;
            exact = exact && taken;
            std::printf ("    %s  %.3f ms per program frame; exchange median %.3f, 99th percentile %.3f, longest "
                         "%.3f ms%s\n",
                         meter["location"].get<std::string>().c_str(),
                         programMs[m] / frames,
                         sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
                         sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100],
                         sorted.empty() ? 0.0 : sorted.back(),
                         taken ? "" : "  FAILED: not every frame was taken");
        }
        if (!enumerationMs.empty())
        {
            std::sort (enumerationMs.begin(), enumerationMs.end());
            std::printf ("    %zu enumerations: median %.3f, 99th percentile %.3f, longest %.3f ms\n",
                         enumerationMs.size(),
                         enumerationMs[enumerationMs.size() / 2],
                         enumerationMs[enumerationMs.size() * 99 / 100],
                         enumerationMs.back());
        }
        zn_sim_reset ("fault=absent");
        std::string remove = "rm -rf '" + directory + "'";
        if (std::system (remove.c_str()) != 0)
            std::fprintf (stderr, "could not remove %s\n", directory.c_str());
        return exact;
    }

    struct Rate
    {
        double exchangesPerSecond;
        double cpuPerWall; // above 1 when the threads ran side by side
    };

    /** Exchanges per second of `meters` threads, each sending checkDevice to its own meter and reading
        the answer, as fast as the instant timing allows. */
    Rate exchangesPerSecond (int meters, int exchanges)
    {
        std::string list;
        for (int m = 0; m < meters; ++m)
            list += std::string (m == 0 ? "" : " | ") + "1-" + std::to_string (m + 1);
        zn_sim_reset (("timing=instant;fault=bootloader;meters=" + list).c_str());
        const auto paths = bootloaderPaths();

        std::vector<std::thread> threads;
        std::atomic<bool> failed{ false };
        const auto start = Clock::now();
        const auto cpuStart = processCpuMs();
        for (int m = 0; m < meters; ++m)
        {
            threads.emplace_back (
                [&, m]
                {
                    Host host;
                    host.device = hid_open_path (paths.at (static_cast<size_t> (m)).c_str());
                    for (int i = 0; i < exchanges && host.device != nullptr; ++i)
                        if (!host.command (BootCommand::checkDevice))
                        {
                            failed = true;
                            break;
                        }
                    hid_close (host.device);
                });
        }
        for (auto& thread : threads)
            thread.join();
        const auto wallMs = msBetween (start, Clock::now());
        const auto cpuMs = processCpuMs() - cpuStart;
        return { failed ? -1.0 : meters * exchanges / (wallMs / 1000.0), cpuMs / wallMs };
    }
} // namespace

int main (int argc, char** argv)
{
    const int frames = argc > 1 ? std::max (1, std::atoi (argv[1])) : 1000;
    const int exchanges = argc > 2 ? std::max (1, std::atoi (argv[2])) : 200000;

    double load[3] = {};
    if (std::ifstream loadAverage ("/proc/loadavg"); loadAverage)
        loadAverage >> load[0] >> load[1] >> load[2];
    std::printf (
        "machine: %u cores, load %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1], load[2]);

    std::printf ("usb timing, the first %d program frames of the carried image per meter (bus floor: 2.000 ms per "
                 "frame)\n",
                 frames);
    bool exact = programAtOnce ("1 meter alone", 1, frames, false);
    exact = programAtOnce ("4 meters at once, 4 threads", 4, frames, false) && exact;
    exact = programAtOnce ("4 meters at once, 4 threads, and a 5th enumerating every 1 ms", 4, frames, true) && exact;

    std::printf ("instant timing, %d checkDevice exchanges per thread\n", exchanges);
    const auto one = exchangesPerSecond (1, exchanges);
    const auto four = exchangesPerSecond (4, exchanges);
    std::printf ("  1 thread, 1 meter:   %.0f exchanges per second, CPU time %.2f times the wall time\n",
                 one.exchangesPerSecond,
                 one.cpuPerWall);
    std::printf ("  4 threads, 4 meters: %.0f exchanges per second in all (%.2f times one thread), CPU time %.2f "
                 "times the wall time\n",
                 four.exchangesPerSecond,
                 four.exchangesPerSecond / one.exchangesPerSecond,
                 four.cpuPerWall);
    exact = exact && one.exchangesPerSecond > 0 && four.exchangesPerSecond > 0;
    return exact ? 0 : 1;
}
