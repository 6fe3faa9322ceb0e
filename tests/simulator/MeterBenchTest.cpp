// A bench of simulated meters on USB ports, driven through the hidapi functions and found as a
// program finds where a meter is plugged in: through the sysfs tree beside the device nodes.

#include "SimHost.h"

#include "ChildProcess.h"
#include "HidSimulatorControl.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace simtest;

namespace
{
    namespace fs = std::filesystem;

    constexpr unsigned short mainId = 0xF0A0;
    constexpr unsigned short bootId = 0xF0A1;
    constexpr uint8_t checkDevice = 1, erase = 2, program = 3, finish = 5;

    std::string readText (const fs::path& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string trimmed (const std::string& text)
    {
        const auto first = text.find_first_not_of (" \t\r\n");
        const auto last = text.find_last_not_of (" \t\r\n");
        return first == std::string::npos ? "" : text.substr (first, last - first + 1);
    }

    /** Where the device at path is plugged in, found as a program on Linux finds it: a path
        <root>dev/hidrawN has its sysfs at <root>sys; from class/hidraw/hidrawN/device, resolved, up
        to the first directory whose subsystem resolves to bus/usb and that holds busnum and devpath.
        Empty when unknown. */
    std::string locationOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        if (slash == std::string::npos)
            return "";
        const auto name = path.substr (slash + 1);
        const auto directory = path.substr (0, slash + 1);
        if (name.rfind ("hidraw", 0) != 0 || name.size() == 6 ||
            name.find_first_not_of ("0123456789", 6) != std::string::npos || directory.size() < 4 ||
            directory.compare (directory.size() - 4, 4, "dev/") != 0)
            return "";

        const fs::path sys = directory.substr (0, directory.size() - 4) + "sys";
        std::error_code error;
        auto at = fs::canonical (sys / "class/hidraw" / name / "device", error);
        if (error)
            return "";
        for (; at.has_relative_path(); at = at.parent_path())
        {
            const auto subsystem = fs::canonical (at / "subsystem", error);
            if (!error && subsystem.filename() == "usb" && subsystem.parent_path().filename() == "bus" &&
                fs::exists (at / "busnum") && fs::exists (at / "devpath"))
                return trimmed (readText (at / "busnum")) + "-" + trimmed (readText (at / "devpath"));
        }
        return "";
    }

    struct Listed
    {
        std::string path;
        unsigned short productId;
        std::string serial;
        std::string location;

        /** "1-2 bootloader SIM-NC-000102" */
        std::string described() const { return location + (productId == bootId ? " bootloader " : " main ") + serial; }
    };

    std::vector<Listed> listed (unsigned short productId = 0)
    {
        std::vector<Listed> all;
        auto* list = hid_enumerate (0x04D8, productId);
        for (auto* entry = list; entry != nullptr; entry = entry->next)
        {
            const std::wstring serial = entry->serial_number != nullptr ? entry->serial_number : L"";
            all.push_back ({ entry->path, entry->product_id, std::string (serial.begin(), serial.end()), "" });
            all.back().location = locationOf (entry->path);
        }
        hid_free_enumeration (list);
        return all;
    }

    std::vector<std::string> described (const std::vector<Listed>& devices)
    {
        std::vector<std::string> texts;
        for (const auto& device : devices)
            texts.push_back (device.described());
        return texts;
    }

    /** The path listed at location in the mode of productId, waiting up to timeoutMs; empty when none. */
    std::string pathAt (const std::string& location, unsigned short productId, int timeoutMs = 3000)
    {
        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            for (const auto& device : listed (productId))
                if (device.location == location)
                    return device.path;
            if (msSince (start) > timeoutMs)
                return "";
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    /** Sends the restart report to the main firmware at location, once it is there. */
    bool restartAt (const std::string& location)
    {
        SimHost host;
        return host.openPath (pathAt (location, mainId)) && host.send (restartReport()) == 65;
    }

    /** Each meter's entry in the summary at location (the later unit, when two were there). */
    Json meterAt (const Json& summary, const std::string& location)
    {
        Json found;
        for (const auto& meter : summary["meters"])
            if (meter["location"] == location)
                found = meter;
        return found;
    }

    /** Every time a device came back to a port after one left it, in time order, from the summary:
        "1-2 bootloader SIM-NC-000102 after 50" (milliseconds off the bus). */
    std::vector<std::string> returns (const Json& summary)
    {
        struct Event
        {
            double atMs;
            std::string location;
            bool appeared;
            std::string text;
        };
        std::vector<Event> events;
        for (const auto& meter : summary["meters"])
            for (const auto& event : meter["busEvents"])
                events.push_back ({ event["atMs"].get<double>(),
                                    meter["location"].get<std::string>(),
                                    event["event"] == "appeared",
                                    meter["location"].get<std::string>() + " " + event["mode"].get<std::string>() +
                                        " " + meter["serial"].get<std::string>() });
        std::stable_sort (
            events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.atMs < b.atMs; });

        std::vector<std::string> texts;
        std::map<std::string, double> leftAt;
        for (const auto& event : events)
        {
            if (!event.appeared)
                leftAt[event.location] = event.atMs;
            else if (leftAt.count (event.location) != 0)
                texts.push_back (event.text + " after " +
                                 std::to_string (std::lround (event.atMs - leftAt[event.location])));
        }
        return texts;
    }

    class MeterBench : public ::testing::Test
    {
    protected:
        void TearDown() override { zn_sim_reset (""); }

        void configure (const std::string& options)
        {
            zn_sim_reset (("bench=" + directory.path + ";" + options).c_str());
        }

        std::string node (int number) const { return directory.path + "/dev/hidraw" + std::to_string (number); }

        TemporaryDirectory directory;
    };

    // Meters listed out of port order, one behind a hub, one in its bootloader, one without a serial.
    const char* const fourMeters =
        "timing=instant;meters=1-3 | 1-1 serial=UNIT-A | 1-4.2 fault=bootloader | 1-4.1 serial=";
} // namespace

//==============================================================================
TEST_F (MeterBench, ListsEveryMeterAtItsPortWithItsOwnNodeAndSerial)
{
    configure (fourMeters);
    struct Expected
    {
        const char* location;
        unsigned short productId;
        const char* serial;
        int node;
    } const expected[] = {
        // At start-up the nodes are numbered in the order of the ports, as enumeration lists them.
        { "1-1", mainId, "UNIT-A", 0 },
        { "1-3", mainId, "SIM-NC-000101", 1 },
        { "1-4.1", mainId, "", 2 },
        { "1-4.2", bootId, "SIM-NC-000103", 3 },
    };

    const auto all = listed();
    ASSERT_EQ (all.size(), std::size (expected)) << testing::PrintToString (described (all));
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& want = expected[i];
        SCOPED_TRACE (want.location);
        EXPECT_EQ (all[i].path, node (want.node));
        EXPECT_EQ (all[i].location, want.location);
        EXPECT_EQ (all[i].productId, want.productId);
        EXPECT_EQ (all[i].serial, want.serial);

        SimHost host;
        ASSERT_TRUE (host.openPath (all[i].path));
        wchar_t serial[32] = L"unread";
        EXPECT_EQ (hid_get_serial_number_string (host.handle, serial, 32), 0);
        EXPECT_EQ (std::wstring (serial), std::wstring (want.serial, want.serial + std::strlen (want.serial)));
        EXPECT_EQ (std::string (hid_get_device_info (host.handle)->path), all[i].path);
    }

    const auto bootloaders = listed (bootId);
    ASSERT_EQ (bootloaders.size(), 1u);
    EXPECT_EQ (bootloaders[0].location, "1-4.2");

    hid_device* bySerial = hid_open (0x04D8, 0, L"UNIT-A");
    ASSERT_NE (bySerial, nullptr);
    EXPECT_EQ (std::string (hid_get_device_info (bySerial)->path), node (0));
    hid_close (bySerial);
    EXPECT_EQ (hid_open (0x04D8, 0, L"SIM-NC-000054"), nullptr) << "no meter of the bench has the lone meter's serial";
}

// Resolved as a reader would, every part of the tree that the location is read from.
TEST_F (MeterBench, SysfsTreeHoldsEachDeviceBelowItsPortAndHubs)
{
    configure (fourMeters);
    const auto sys = fs::canonical (directory.path + "/sys");
    const auto controller = sys / "devices/pci0000:00/0000:00:14.0";
    const auto usbBus = fs::canonical (sys / "bus/usb");
    const auto hidBus = fs::canonical (sys / "bus/hid");
    EXPECT_TRUE (fs::is_directory (usbBus));
    EXPECT_TRUE (fs::is_directory (hidBus));

    struct Expected
    {
        const char* location;
        const char* below; // the USB device's directory below the host controller's
        const char* devpath;
        const char* hid; // the HID device's name, up to its counter
        const char* serial;
    } const expected[] = {
        { "1-1", "usb1/1-1", "1", "0003:04D8:F0A0.", "UNIT-A" },
        { "1-3", "usb1/1-3", "3", "0003:04D8:F0A0.", "SIM-NC-000101" },
        { "1-4.1", "usb1/1-4/1-4.1", "4.1", "0003:04D8:F0A0.", "" },
        { "1-4.2", "usb1/1-4/1-4.2", "4.2", "0003:04D8:F0A1.", "SIM-NC-000103" },
    };

    const auto all = listed();
    ASSERT_EQ (all.size(), std::size (expected));
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& want = expected[i];
        SCOPED_TRACE (want.location);
        const auto name = fs::path (all[i].path).filename();

        struct stat status = {};
        ASSERT_EQ (stat (all[i].path.c_str(), &status), 0);
        EXPECT_TRUE (S_ISREG (status.st_mode));
        EXPECT_EQ (status.st_mode & 0777, 0666u);

        const auto classLink = sys / "class/hidraw" / name;
        ASSERT_TRUE (fs::is_symlink (classLink));
        EXPECT_TRUE (fs::read_symlink (classLink).is_relative()) << "the kernel's links are relative";
        const auto hidraw = fs::canonical (classLink);
        EXPECT_EQ (hidraw.filename(), name);
        EXPECT_EQ (hidraw.parent_path().filename(), "hidraw");

        const auto hid = hidraw.parent_path().parent_path();
        EXPECT_EQ (fs::canonical (hidraw / "device"), hid);
        const auto hidName = hid.filename().string();
        const auto counter = hidName.substr (std::min (hidName.size(), std::strlen (want.hid)));
        EXPECT_EQ (hidName.rfind (want.hid, 0), 0u) << hidName;
        EXPECT_TRUE (counter.size() == 4 && counter.find_first_not_of ("0123456789ABCDEF") == std::string::npos)
            << hidName;
        EXPECT_EQ (fs::canonical (hid / "subsystem"), hidBus);

        // The interface has subsystem usb but neither busnum nor devpath: a reader passes it over.
        const auto interface = hid.parent_path();
        EXPECT_EQ (interface.filename(), std::string (want.location) + ":1.0");
        EXPECT_EQ (fs::canonical (interface / "subsystem"), usbBus);
        EXPECT_FALSE (fs::exists (interface / "busnum") || fs::exists (interface / "devpath"));

        const auto device = interface.parent_path();
        EXPECT_EQ (device, controller / want.below);
        EXPECT_EQ (fs::canonical (device / "subsystem"), usbBus);
        EXPECT_EQ (readText (device / "busnum"), "1\n");
        EXPECT_EQ (readText (device / "devpath"), std::string (want.devpath) + "\n");
        EXPECT_EQ (readText (device / "serial"), std::string (want.serial) + "\n");
        EXPECT_EQ (all[i].location, want.location);
    }

    // The hub on port 4 and the root hub are USB devices of the bus too, with no HID device.
    for (const auto& [below, devpath] : { std::pair<const char*, const char*> ("usb1/1-4", "4\n"), { "usb1", "0\n" } })
    {
        SCOPED_TRACE (below);
        EXPECT_EQ (readText (controller / below / "busnum"), "1\n");
        EXPECT_EQ (readText (controller / below / "devpath"), devpath);
        EXPECT_EQ (fs::canonical (controller / below / "subsystem"), usbBus);
    }
}

// What the options list: a bench alone holds the one meter of old at 1-1; locations that are not
// locations, a meter behind another meter, and settings that belong to the process are left out.
TEST_F (MeterBench, OptionsListTheMetersTheyCanPlace)
{
    struct Case
    {
        const char* options;
        std::vector<std::string> listed;
    } const cases[] = {
        { "", { "1-1 main SIM-NC-000054" } },
        { "meters=2-1 | 1-3.3 | 1-2",
          { "1-2 main SIM-NC-000103", "1-3.3 main SIM-NC-000102", "2-1 main SIM-NC-000101" } },
        // Default serials follow the places in the list, whatever was left out before.
        { "meters=2-0 | 1-2. | x | 1-9.9.9.9.9.9.9 | 1-1", { "1-1 main SIM-NC-000105" } },
        { "meters=1-4 | 1-4.2 | 1-5", { "1-4 main SIM-NC-000101", "1-5 main SIM-NC-000103" } },
        { "meters=1-1 summary=/dev/null bogus fault=bootloader", { "1-1 bootloader SIM-NC-000101" } },
        { "fault=bootloader;serial=ignored;meters=1-1 | 1-2 fault=none",
          { "1-1 bootloader SIM-NC-000101", "1-2 main SIM-NC-000102" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        configure (std::string ("timing=instant;") + c.options);
        EXPECT_EQ (described (listed()), c.listed);
    }
}

// Without a bench directory the meters' paths are names only this library knows, or files in the
// nodes directory that come and go with the devices; either way the location is unknown.
TEST_F (MeterBench, WithoutABenchDirectoryThePathsTellNoLocation)
{
    const auto nodes = directory.path + "/nodes";
    struct Case
    {
        std::string options;
        std::vector<std::string> paths;
    } const cases[] = {
        { "meters=1-1 | 1-2", { "zn-hidsim:hidraw0", "zn-hidsim:hidraw1" } },
        { "meters=1-1 | 1-2;nodes=" + nodes, { nodes + "/hidraw0", nodes + "/hidraw1" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        zn_sim_reset (("timing=instant;restart_ms=5000;" + c.options).c_str());
        const auto all = listed();
        ASSERT_EQ (all.size(), c.paths.size());
        for (size_t i = 0; i < all.size(); ++i)
        {
            EXPECT_EQ (all[i].path, c.paths[i]);
            EXPECT_EQ (all[i].location, "");
        }

        // The first meter leaves at its restart: its node goes with it.
        SimHost host;
        ASSERT_TRUE (host.openPath (all[0].path));
        ASSERT_EQ (host.send (restartReport()), 65);
        EXPECT_EQ (listed().size(), 1u);
        if (c.paths[0][0] == '/')
        {
            EXPECT_FALSE (fs::exists (c.paths[0]));
            EXPECT_TRUE (fs::exists (c.paths[1]));
        }
    }
}

// A device that leaves the bus loses its node; one that appears takes the lowest number free, so a
// meter whose bootloader appears first takes the number of another. Enumeration keeps the order of
// the ports, whatever the numbers.
TEST_F (MeterBench, RestartsRenumberAndSwapTheNodes)
{
    configure ("timing=instant;meters=1-1 restart_ms=600 | 1-2 restart_ms=20");
    ASSERT_EQ (listed().size(), 2u);
    SimHost first;
    ASSERT_TRUE (first.openPath (pathAt ("1-1", mainId)));
    ASSERT_EQ (first.send (restartReport()), 65);
    const auto firstRestart = std::chrono::steady_clock::now();

    // 1-1 is off the bus: its node, its class link and its USB device directory are gone.
    EXPECT_EQ (described (listed()), std::vector<std::string>{ "1-2 main SIM-NC-000102" });
    EXPECT_FALSE (fs::exists (node (0)));
    EXPECT_FALSE (fs::exists (directory.path + "/sys/class/hidraw/hidraw0"));
    EXPECT_FALSE (fs::exists (directory.path + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"));

    ASSERT_TRUE (restartAt ("1-2"));
    // Both are back before anything is listed again, and the first to be asked about is 1-1, through
    // the handle it had: the numbers still go by the order in which the bootloaders appeared.
    while (msSince (firstRestart) < 700)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    uint8_t buffer[64];
    EXPECT_EQ (hid_read (first.handle, buffer, sizeof buffer), -1);

    const auto all = listed();
    ASSERT_EQ (all.size(), 2u);
    EXPECT_EQ (all[0].location, "1-1") << "listed in the order of the ports";
    EXPECT_EQ (all[1].location, "1-2");

    // Which came first is the meters' own times: 1-2's bootloader, unless this thread was held up
    // for most of the 600 ms between the two restarts.
    const auto s = summaryJson();
    const auto order = returns (s);
    ASSERT_EQ (order.size(), 2u);
    if (order[0].rfind ("1-2", 0) == 0)
    {
        EXPECT_EQ (all[1].path, node (0)) << "1-2 took the lowest number free, which 1-1 had";
        EXPECT_EQ (all[0].path, node (1));
    }
    EXPECT_EQ (meterAt (s, "1-1")["busEvents"].size(), 3u);
    EXPECT_EQ (meterAt (s, "1-1")["path"], all[0].path);
}

// What a host sees at a port when the meter there restarts, as a real bench can show it; what came
// back where is read from the summary's record of the bus, which the meters' own times order.
TEST_F (MeterBench, EachRestartCaseShowsWhatComesBackAtThePort)
{
    struct Case
    {
        const char* name;
        const char* meters;
        std::vector<std::string> restarted; // locations, in this order
        std::vector<std::string> cameBack;  // every return to a port after the restarts, in time order
        std::vector<std::string> listedAfter;
        std::vector<std::string> modes; // each meter's mode at the end, in the order listed
    } const cases[] = {
        { "as it should",
          "1-2 restart_ms=50",
          { "1-2" },
          { "1-2 bootloader SIM-NC-000101 after 50" },
          { "1-2 bootloader SIM-NC-000101" },
          { "bootloader" } },
        { "another meter's bootloader appears first",
          "1-1 restart_ms=400 | 1-2 restart_ms=20",
          { "1-1", "1-2" },
          { "1-2 bootloader SIM-NC-000102 after 20", "1-1 bootloader SIM-NC-000101 after 400" },
          { "1-1 bootloader SIM-NC-000101", "1-2 bootloader SIM-NC-000102" },
          { "bootloader", "bootloader" } },
        { "late",
          "1-2 restart_ms=50 fault=late late_ms=300",
          { "1-2" },
          { "1-2 bootloader SIM-NC-000101 after 300" },
          { "1-2 bootloader SIM-NC-000101" },
          { "bootloader" } },
        { "the restart fails once",
          "1-2 restart_ms=30 fault=restartfail",
          { "1-2", "1-2" },
          { "1-2 main SIM-NC-000101 after 30", "1-2 bootloader SIM-NC-000101 after 30" },
          { "1-2 bootloader SIM-NC-000101" },
          { "bootloader" } },
        { "never comes back",
          "1-1 | 1-2 restart_ms=30 fault=noreturn",
          { "1-2" },
          {},
          { "1-1 main SIM-NC-000101" },
          { "main", "vanished" } },
        { "another unit in its bootloader takes the port",
          "1-2 restart_ms=40 | 1-2 serial=SIM-NC-000999 fault=bootloader",
          { "1-2" },
          { "1-2 bootloader SIM-NC-000999 after 40" },
          { "1-2 bootloader SIM-NC-000999" },
          { "unplugged", "bootloader" } },
        { "another unit in its main firmware takes the port",
          "1-2 restart_ms=40 | 1-2 serial=SIM-NC-000999",
          { "1-2" },
          { "1-2 main SIM-NC-000999 after 40" },
          { "1-2 main SIM-NC-000999" },
          { "unplugged", "main" } },
        { "already in its bootloader from the start",
          "1-1 | 1-2 fault=bootloader waiting=program",
          {},
          {},
          { "1-1 main SIM-NC-000101", "1-2 bootloader SIM-NC-000102" },
          { "main", "bootloader" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        configure (std::string ("timing=instant;meters=") + c.meters);
        for (const auto& location : c.restarted)
            ASSERT_TRUE (restartAt (location)) << location;

        // Until as much came back as should, and a while longer, in which nothing more may come.
        const auto start = std::chrono::steady_clock::now();
        while (returns (summaryJson()).size() < c.cameBack.size() && msSince (start) < 5000)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const auto s = summaryJson();
        EXPECT_EQ (returns (s), c.cameBack);
        EXPECT_EQ (described (listed()), c.listedAfter);
        std::vector<std::string> modes;
        for (const auto& meter : s["meters"])
            modes.push_back (meter["mode"]);
        EXPECT_EQ (modes, c.modes);
    }

    // The meter left in its bootloader still holds the answer that the cut-off session never read.
    SimHost host;
    ASSERT_TRUE (host.openPath (pathAt ("1-2", bootId)));
    EXPECT_EQ (host.awaitAnswer(), Bytes{ program });
}

//==============================================================================
namespace
{
    /** An image of its own for each meter: a hundred frames of two records, with data that tells
        the meters apart. */
    std::vector<Bytes> imageFor (int meter)
    {
        std::vector<Bytes> records{ record (4, 0, { 0x1D, 0x00 }) };
        for (int i = 0; i < 199; ++i)
        {
            Bytes data (16);
            for (size_t k = 0; k < data.size(); ++k)
                data[k] = static_cast<uint8_t> (meter * 61 + i * 7 + static_cast<int> (k));
            records.push_back (record (0, static_cast<uint16_t> (i * 16), data));
        }
        records.push_back (record (1, 0, {}));
        return records;
    }

    std::string hexTextOf (const std::vector<Bytes>& records)
    {
        std::string text;
        for (const auto& r : records)
            text += recordLine (r);
        return text;
    }
} // namespace

// Each port has its own frames, and each meter its own lock: four host threads program four meters
// at once over the USB timing, each meter found by its port, and every meter ends with exactly its
// own image.
TEST_F (MeterBench, FourMetersProgrammedAtOnceFromFourThreadsEachEndExact)
{
    const auto summaryPath = directory.path + "/summary.json";
    configure ("timing=usb;erase_ms=5;restart_ms=20;fault=bootloader;summary=" + summaryPath +
               ";meters=1-1 | 1-2 | 1-3 | 1-4.1");
    const std::vector<std::string> locations{ "1-1", "1-2", "1-3", "1-4.1" };

    std::vector<std::thread> threads;
    std::vector<std::string> failures (locations.size());
    for (size_t m = 0; m < locations.size(); ++m)
    {
        threads.emplace_back (
            [&, m]
            {
                SimHost host;
                auto fail = [&] (const std::string& what) { failures[m] = what; };
                if (!host.openPath (pathAt (locations[m], bootId)))
                    return fail ("no bootloader at " + locations[m]);
                if (!host.exchange (checkDevice).has_value() || host.exchange (erase) != Bytes{ erase })
                    return fail ("check and erase");
                const auto records = imageFor (static_cast<int> (m));
                for (size_t i = 0; i < records.size(); i += 2)
                {
                    const auto payload = i + 1 < records.size() ? join ({ records[i], records[i + 1] }) : records[i];
                    if (host.exchange (program, payload) != Bytes{ program })
                        return fail ("program frame " + std::to_string (i / 2));
                }
                if (host.exchange (finish) != Bytes{ finish })
                    return fail ("finish");
            });
    }
    for (auto& thread : threads)
        thread.join();

    const auto s = summaryJson();
    for (size_t m = 0; m < locations.size(); ++m)
    {
        SCOPED_TRACE (locations[m]);
        EXPECT_EQ (failures[m], "");
        const auto meter = meterAt (s, locations[m]);
        EXPECT_EQ (meter["flashDigest"], imageDigest (hexTextOf (imageFor (static_cast<int> (m)))));
        EXPECT_EQ (meter["commandRuns"],
                   Json::parse (R"([["checkDevice", 1], ["erase", 1], ["program", 101], ["finish", 1]])"));
        EXPECT_EQ (meter["finished"], true);
        EXPECT_EQ (meter["errorCount"], 0) << meter["errors"];
        EXPECT_EQ (meter["clients"][0]["writes"], 104);
    }

    // The summary written at the last finish holds every meter's.
    const auto written = Json::parse (readText (summaryPath), nullptr, false);
    ASSERT_EQ (written["meters"].size(), locations.size()) << written;
    for (const auto& meter : written["meters"])
        EXPECT_EQ (meter["finished"], true) << meter["location"];
}

// The summary of a bench: the bench, and per meter its port, serial, path and record of the bus
// before every field that one meter's summary has.
TEST_F (MeterBench, SummaryHasAnEntryPerMeterWithEveryFieldOfOne)
{
    zn_sim_reset ("");
    // Read in the order written.
    auto orderedSummary = [] { return nlohmann::ordered_json::parse (summary(), nullptr, false); };
    const auto one = orderedSummary();
    std::vector<std::string> fieldsOfOne;
    for (const auto& [name, value] : one.items())
        fieldsOfOne.push_back (name);

    configure ("timing=instant;restart_ms=10;meters=1-1 | 1-2");
    ASSERT_TRUE (restartAt ("1-1"));
    ASSERT_FALSE (pathAt ("1-1", bootId).empty());

    const auto s = orderedSummary();
    std::vector<std::string> top;
    for (const auto& [name, value] : s.items())
        top.push_back (name);
    EXPECT_EQ (top, (std::vector<std::string>{ "simulated", "bench", "meters" }));
    EXPECT_EQ (s["simulated"], true);
    EXPECT_EQ (s["bench"], fs::canonical (directory.path).string());
    ASSERT_EQ (s["meters"].size(), 2u);

    auto expectedFields = std::vector<std::string>{ "location", "serial", "path" };
    expectedFields.insert (expectedFields.end(), fieldsOfOne.begin(), fieldsOfOne.end());
    expectedFields.push_back ("busEvents");
    for (const auto& meter : s["meters"])
    {
        SCOPED_TRACE (meter["location"].dump());
        std::vector<std::string> fields;
        for (const auto& [name, value] : meter.items())
            fields.push_back (name);
        EXPECT_EQ (fields, expectedFields);
        EXPECT_TRUE (meter["path"].is_string());
        for (const auto& event : meter["busEvents"])
        {
            EXPECT_TRUE (event["atMs"].is_number_float());
            EXPECT_TRUE (event["event"] == "appeared" || event["event"] == "left");
            EXPECT_TRUE (event["mode"] == "main" || event["mode"] == "bootloader");
            EXPECT_TRUE (event["path"].is_string());
        }
    }

    const auto first = meterAt (summaryJson(), "1-1");
    EXPECT_EQ (first["restartReports"], 1);
    EXPECT_EQ (first["mode"], "bootloader");
    EXPECT_EQ (first["busEvents"][1]["event"], "left");
    EXPECT_EQ (first["busEvents"][2]["mode"], "bootloader");
    EXPECT_EQ (first["busEvents"][2]["path"], first["path"]);
    const auto second = meterAt (summaryJson(), "1-2");
    EXPECT_EQ (second["restartReports"], 0) << "the other meter saw nothing";
    EXPECT_EQ (second["busEvents"].size(), 1u);
}

// The meter process serves a bench as it serves one meter: every program sees the same nodes and
// the same tree, and the summary names the programs per meter.
TEST_F (MeterBench, AMeterProcessServesTheBenchToSeveralPrograms)
{
    const auto meterDirectory = directory.path + "/meter";
    const auto bench = directory.path + "/bench";
    ChildProcess meter (
        { ZN_SIM_METER_PROGRAM, meterDirectory },
        { "ZN_SIM_TIMING=instant", "ZN_SIM_BENCH=" + bench, "ZN_SIM_METERS=1-2 | 1-1 fault=bootloader" });
    ASSERT_TRUE (meter.started());
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists (meterDirectory + "/meter.sock") && msSince (start) < 10000)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

    ChildProcess first ({ ZN_HID_PROBE }, { "ZN_SIM_METER=" + meterDirectory });
    ChildProcess second ({ ZN_HID_PROBE }, { "ZN_SIM_METER=" + meterDirectory });
    const auto nodes = bench + "/dev/hidraw0 " + bench + "/dev/hidraw1";
    EXPECT_EQ (first.ask ("list"), nodes);
    EXPECT_EQ (second.ask ("list"), nodes);
    EXPECT_EQ (locationOf (bench + "/dev/hidraw0"), "1-1");

    EXPECT_EQ (first.ask ("open " + bench + "/dev/hidraw0"), "opened");
    const auto check = commandReport (checkDevice);
    std::string hex;
    for (const auto byte : check)
    {
        char pair[3];
        std::snprintf (pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    EXPECT_EQ (first.ask ("write " + hex), std::to_string (check.size()));

    zn_sim_reset (("meter=" + meterDirectory).c_str());
    const auto s = summaryJson();
    const auto bootloader = meterAt (s, "1-1");
    ASSERT_EQ (bootloader["clients"].size(), 3u) << s;
    EXPECT_EQ (bootloader["clients"][0]["pid"], first.id());
    EXPECT_EQ (bootloader["clients"][0]["frames"]["checkDevice"], 1);
    EXPECT_EQ (bootloader["clients"][1]["opens"], 0);
    EXPECT_EQ (meterAt (s, "1-2")["clients"][0]["opens"], 0);
    EXPECT_EQ (meterAt (s, "1-2")["clients"].size(), 3u);

    EXPECT_EQ (first.wait(), 0);
    EXPECT_EQ (second.wait(), 0);
    meter.signal (SIGTERM);
    EXPECT_EQ (meter.wait(), 0);
}
