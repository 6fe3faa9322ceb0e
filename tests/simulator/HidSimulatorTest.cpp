// The simulated device driven through the hidapi functions, as a host would drive the real one.

#include "SimHost.h"

#include "ChildProcess.h"
#include "HidSimulatorControl.h"
#include "ReferenceFrames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace simtest;

namespace
{
    // The device is listed under mainId while its main firmware runs and under bootId while its
    // bootloader does, so the tests tell the mode by the product id.
    constexpr unsigned short mainId = 0xF0A0;
    constexpr unsigned short bootId = 0xF0A1;
    // Command codes, sent as the first byte of a frame and echoed as the first byte of its answer.
    // checkDevice's code equals the SOH byte and finish's is ordinary, so the former travels
    // escaped and the latter does not.
    constexpr uint8_t checkDevice = 1, erase = 2, program = 3, verify = 4, finish = 5;

    // A small image in the device's layout: configuration words in boot flash, code in program flash,
    // each region behind its extended linear address, bytes that need escaping on the wire.
    const Bytes configWords{ 0xFF, 0xF7, 0xFF, 0xFF, 0x5B, 0xCE, 0x60, 0xFF,
                             0xD9, 0x8B, 0x4F, 0x3F, 0xFB, 0xFF, 0xFF, 0x7F };
    // Holds 0x01, 0x04 and 0x10, the SOH, EOT and DLE of the framing, so this data must travel
    // escaped.
    const Bytes code1{ 0x10, 0x01, 0x04, 0x3C, 0x00, 0x00, 0x1D, 0x27, 0x08, 0x00, 0xE0, 0x03, 0x01, 0x10, 0x04, 0x00 };
    const Bytes code2{ 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30 };
    // An odd length after three blocks of 16 bytes: the image has 16 + 16 + 16 + 5 = 53 data
    // bytes, the count that the full update expects.
    const Bytes code3{ 0xAA, 0xBB, 0x10, 0xCC, 0xDD };

    // Eight records, so four program frames when paired. The order matters to the tests: the boot
    // flash data comes first although its addresses are the higher ones, and the last frame has no
    // address record of its own.
    std::vector<Bytes> miniImage()
    {
        // A type 4 record sets the upper 16 address bits for the data records after it.
        // configWords therefore lands at 0x1FC02FF0, and code1 to code3 run without a gap from
        // 0x1D010180 to 0x1D0101A4.
        return { record (4, 0, { 0x00, 0x00 }),   record (4, 0, { 0x1F, 0xC0 }),
                 record (0, 0x2FF0, configWords), record (4, 0, { 0x1D, 0x01 }),
                 record (0, 0x0180, code1),       record (0, 0x0190, code2),
                 record (0, 0x01A0, code3),       record (1, 0, {}) };
    }

    // Gives the records as Intel HEX text, the form from which imageDigest computes the digest
    // expected of the flash.
    std::string hexText (const std::vector<Bytes>& records)
    {
        std::string text;
        for (const auto& r : records)
            text += recordLine (r);
        return text;
    }

    /** Two records per program frame, as the program sends them. */
    std::vector<Bytes> programPayloads (const std::vector<Bytes>& records)
    {
        std::vector<Bytes> payloads;
        // An odd last record travels alone: eight records give four payloads, five give three. The
        // order is kept because a data record depends on the address record before it.
        for (size_t i = 0; i < records.size(); i += 2)
            payloads.push_back (i + 1 < records.size() ? join ({ records[i], records[i + 1] }) : records[i]);
        return payloads;
    }

    // Least significant byte first, the order of the numbers in a verify payload: 0x1FC02FF0
    // becomes F0 2F C0 1F.
    Bytes le32 (uint32_t v)
    {
        return { static_cast<uint8_t> (v),
                 static_cast<uint8_t> (v >> 8),
                 static_cast<uint8_t> (v >> 16),
                 static_cast<uint8_t> (v >> 24) };
    }

    std::string hexSpaced (const Bytes& bytes)
    {
        std::string text;
        // Room for a space, two digits and the terminator.
        char pair[4];
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            // The first byte has no space in front, so 0x00 and 0x01 give "00 01", the form of the
            // summary's firstProgramFrame.
            std::snprintf (pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
            text += pair;
        }
        return text;
    }

    /** True when one of the texts in a summary list contains part. */
    bool mentions (const Json& texts, const std::string& part)
    {
        // Elements that are not strings are passed over, because get<std::string> would throw on
        // them.
        for (const auto& text : texts)
            if (text.is_string() && text.get<std::string>().find (part) != std::string::npos)
                return true;
        return false;
    }

    /** A fresh directory under /tmp, removed with everything in it at the end of the scope. */
    struct TemporaryDirectory
    {
        TemporaryDirectory()
        {
            // A writable array, because mkdtemp replaces the XXXXXX in place with the name it
            // made.
            char name[] = "/tmp/zn-sim-dir-XXXXXX";
            path = mkdtemp (name) != nullptr ? name : "";
        }
        ~TemporaryDirectory()
        {
            // An empty path means that mkdtemp failed and there is nothing to remove.
            if (!path.empty())
                std::filesystem::remove_all (path);
        }
        std::string path;
    };

    /** Takes an exclusive lock as the programs do on the meter's path: 1 locked, 0 held elsewhere,
        -1 no such file. The lock lasts as long as the returned descriptor stays open. */
    int lockPath (const std::string& path, int& descriptor)
    {
        // After a result of 0 the descriptor is open too. The caller can try the lock again on it
        // and has to close it.
        descriptor = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor < 0)
            return -1;
        // flock belongs to the open file description, so two opens of one file compete for the
        // lock even within one process. LOCK_NB makes a held lock return at once instead of
        // waiting.
        return flock (descriptor, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    }

    // Fixture for one simulated device and one host. A test chooses the device with zn_sim_reset
    // or startInBootloader, acts on it through host or the hidapi functions, and checks the
    // answers and then the summary.
    class Simulator : public ::testing::Test
    {
    protected:
        // Puts the default device back after each test, so that its faults, times, files or meter
        // process do not carry into the next one.
        void TearDown() override { zn_sim_reset (""); }

        /** A fresh device already in its bootloader, opened by host. */
        /** options come after a 1 ms erase, so they may set their own. */
        void startInBootloader (const std::string& options = "timing=instant", const std::string& faults = "")
        {
            // With the fault "junk" and the default options this gives
            // "erase_ms=1;fault=bootloader,junk;timing=instant". The bootloader fault is what lets
            // a test skip the restart from the main firmware.
            zn_sim_reset (("erase_ms=1;fault=bootloader," + faults + ";" + options).c_str());
            // Some tests start several devices in turn. Without clearing these, bytes of a frame
            // or raw reads from the previous device would count towards the new one.
            host.decoder = {};
            host.rawReads.clear();
            // A failed ASSERT here leaves this helper and not the calling test, which goes on with
            // the failure recorded.
            ASSERT_TRUE (host.open (bootId));
        }

        // Brings a fresh bootloader to the point where it accepts program frames; before an erase
        // it rejects them.
        void checkAndErase()
        {
            ASSERT_TRUE (host.exchange (checkDevice).has_value());
            // The answer to an erase is its echo alone, so the comparison covers the whole answer.
            ASSERT_EQ (host.exchange (erase), Bytes{ erase });
        }

        SimHost host;
    };
} // namespace

//==============================================================================
TEST_F (Simulator, EnumeratesOnlyTheCurrentMode)
{
    // One row is a device and an enumeration filter. In a filter 0 matches any vendor or product,
    // so the second row finds the main firmware without naming it, while the absent device is not
    // found even that way.
    struct Case
    {
        const char* options;
        unsigned short vendor, product;
        int expectedProduct; // 0: nothing listed
    } const cases[] = {
        { "", 0x04D8, mainId, mainId },
        { "", 0, 0, mainId },
        { "", 0x04D8, bootId, 0 },
        { "", 0x1234, 0, 0 },
        { "fault=bootloader", 0x04D8, bootId, bootId },
        { "fault=bootloader", 0x04D8, mainId, 0 },
        { "fault=absent", 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.options) + " " + std::to_string (c.vendor) + ":" + std::to_string (c.product));
        zn_sim_reset (c.options);
        auto* list = hid_enumerate (c.vendor, c.product);
        // hidapi reports an empty result as a null list, so the rows that expect nothing have
        // nothing to free or open.
        if (c.expectedProduct == 0)
        {
            EXPECT_EQ (list, nullptr);
            continue;
        }
        ASSERT_NE (list, nullptr);
        // The two modes are one device, so they must not be listed side by side.
        EXPECT_EQ (list->next, nullptr);
        EXPECT_EQ (list->vendor_id, 0x04D8);
        EXPECT_EQ (list->product_id, c.expectedProduct);
        EXPECT_EQ (std::wstring (list->manufacturer_string), L"Zentrova");
        // rfind from position 0 matches a prefix only. The rest of the name differs by mode; the
        // bootloader's is "Needlecast Bootloader".
        EXPECT_EQ (std::wstring (list->product_string).rfind (L"Needlecast", 0), 0u);
        EXPECT_NE (list->usage_page, 0);
        EXPECT_EQ (list->bus_type, HID_API_BUS_USB);

        hid_device* device = hid_open_path (list->path);
        ASSERT_NE (device, nullptr);
        wchar_t text[64];
        EXPECT_EQ (hid_get_manufacturer_string (device, text, 64), 0);
        EXPECT_EQ (std::wstring (text), L"Zentrova");
        // The length counts wide characters including the terminator, so 4 leaves room for three
        // characters.
        EXPECT_EQ (hid_get_serial_number_string (device, text, 4), 0);
        EXPECT_EQ (std::wcslen (text), 3u) << "a short buffer truncates";
        const auto* info = hid_get_device_info (device);
        ASSERT_NE (info, nullptr);
        EXPECT_EQ (info->product_id, c.expectedProduct);
        unsigned char buffer[64];
        // Feature reports and indexed strings are refused with -1, and the handle must still
        // supply an error text afterwards.
        EXPECT_EQ (hid_get_feature_report (device, buffer, sizeof buffer), -1);
        EXPECT_EQ (hid_send_feature_report (device, buffer, sizeof buffer), -1);
        EXPECT_EQ (hid_get_indexed_string (device, 1, text, 64), -1);
        EXPECT_NE (hid_error (device), nullptr);
        hid_close (device);
        hid_free_enumeration (list);
    }

    // With the default device present, a path that is not its own and a serial number that does
    // not match must both fail to open.
    zn_sim_reset ("");
    EXPECT_EQ (hid_open_path ("/dev/hidraw0"), nullptr);
    EXPECT_EQ (hid_open (0x04D8, mainId, L"another serial"), nullptr);
}

// Stands for a device node without access rights: enumeration works while both ways of opening
// fail. The two rows show that the refusal does not depend on the mode.
TEST_F (Simulator, DeniedFaultListsTheDeviceButRefusesEveryOpenWithAPermissionError)
{
    for (const char* options : { "fault=denied", "fault=denied,bootloader" })
    {
        SCOPED_TRACE (options);
        zn_sim_reset (options);
        auto* list = hid_enumerate (0x04D8, 0);
        ASSERT_NE (list, nullptr) << "a refused device is still listed";

        // Cleared first, so that EACCES below can come only from this call and not from an earlier
        // failure.
        errno = 0;
        EXPECT_EQ (hid_open_path (list->path), nullptr);
        EXPECT_EQ (errno, EACCES);
        // With a null handle hid_error gives the text for the last failed open, since a refused
        // open leaves no handle to ask.
        EXPECT_NE (std::wstring (hid_error (nullptr)).find (L"Permission denied"), std::wstring::npos);

        errno = 0;
        // The id comes from the list because it differs between the two rows: mainId in the first,
        // bootId in the second.
        EXPECT_EQ (hid_open (0x04D8, list->product_id, nullptr), nullptr);
        EXPECT_EQ (errno, EACCES) << "hid_open keeps the refusal's errno";
        hid_free_enumeration (list);

        const auto s = summaryJson();
        EXPECT_TRUE (mentions (s["faultsApplied"], "open refused: permission denied")) << s;
        // "fault=denied" is one fault and "fault=denied,bootloader" two, so the summary must list
        // one or two names.
        EXPECT_EQ (s["faults"].size(), std::string (options).find ("bootloader") != std::string::npos ? 2u : 1u);
    }
}

// With nodes, the paths that hidapi lists are files that a program can open and lock, as it can the
// kernel's device nodes.
TEST_F (Simulator, NodesAreFilesAtTheEnumeratedPathsThatOpenAndLock)
{
    TemporaryDirectory directory;
    // Neither level exists yet, so the reset has to create the directories as well as the files.
    const auto nodes = directory.path + "/not/yet";
    zn_sim_reset (("timing=instant;restart_ms=10;nodes=" + nodes).c_str());
    // Both files are there from the start, although the device is listed under one of them at a
    // time. A program can thus lock the bootloader's path before the bootloader appears.
    for (const char* name : { "/hidraw-04d8-f0a0", "/hidraw-04d8-f0a1" })
    {
        struct stat status = {};
        ASSERT_EQ (stat ((nodes + name).c_str(), &status), 0) << name;
        EXPECT_TRUE (S_ISREG (status.st_mode));
        EXPECT_EQ (status.st_mode & 0777, 0666u);
    }

    // The main firmware has to come first: its round ends with the restart report, which brings up
    // the bootloader that the second round waits for.
    for (const auto& [productId, name] :
         { std::pair<unsigned short, const char*> (mainId, "/hidraw-04d8-f0a0"), { bootId, "/hidraw-04d8-f0a1" } })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (waitListed (productId, 3000));
        auto* list = hid_enumerate (0x04D8, productId);
        ASSERT_NE (list, nullptr);
        EXPECT_EQ (std::string (list->path), nodes + name);
        hid_device* device = hid_open_path (list->path);
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (std::string (hid_get_device_info (device)->path), nodes + name);
        hid_free_enumeration (list);

        // Two opens of the file are two holders: the second lock is refused until the first goes.
        int first = -1, second = -1;
        // The two descriptors come from separate opens, so they compete for the lock as two
        // programs would.
        EXPECT_EQ (lockPath (nodes + name, first), 1);
        EXPECT_EQ (lockPath (nodes + name, second), 0);
        ::close (first);
        // The second descriptor was left open by the refused attempt and gets the lock without
        // being opened again.
        EXPECT_EQ (flock (second, LOCK_EX | LOCK_NB), 0);
        ::close (second);

        if (productId == mainId)
        {
            EXPECT_EQ (hid_open_path ("zn-hidsim:04d8:f0a0"), nullptr) << "the names without nodes are gone";
            // 65 bytes are the report id and the 64 bytes of the report. From here the device
            // leaves for its bootloader, so this must be the last use of the main firmware's
            // handle.
            ASSERT_EQ (hid_write (device, restartReport().data(), 65), 65);
        }
        hid_close (device);
    }
}

// Checks three starts: into the main firmware, into the bootloader, and a device whose absent
// fault keeps it away even after its plug-in time.
TEST_F (Simulator, PlugInMsKeepsTheDeviceAwayUntilItIsPluggedInInItsStartingMode)
{
    struct Case
    {
        const char* options;
        unsigned short productId; // 0: never plugged in
    } const cases[] = {
        { "plug_in_ms=150", mainId },
        { "plug_in_ms=150;fault=bootloader", bootId },
        { "plug_in_ms=150;fault=absent", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        zn_sim_reset (c.options);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ (summaryJson()["mode"], "absent");
        const bool listedEarly = isListed (mainId) || isListed (bootId);
        // Judged only when the look came early enough. On a busy machine the thread may be held up
        // past the 150 ms, and then a listed device would be correct.
        if (msSince (start) < 100)
        {
            EXPECT_FALSE (listedEarly) << "listed before it was plugged in";
        }

        if (c.productId == 0)
        {
            // Twice plug_in_ms, so a device that was going to appear would have done so by now.
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            EXPECT_FALSE (isListed (mainId) || isListed (bootId));
            continue;
        }

        ASSERT_TRUE (waitListed (c.productId, 5000));
        EXPECT_GE (msSince (start), 150.0);
        EXPECT_TRUE (host.open (c.productId));
        host.close();
    }
}

// Follows one restart through its three states: main firmware, nothing on the bus, bootloader. The
// old handle has to fail at once and a new one has to work.
TEST_F (Simulator, RestartReportMovesTheDeviceToItsBootloaderAfterTheRestartTime)
{
    zn_sim_reset ("timing=usb;restart_ms=150");
    ASSERT_TRUE (host.open (mainId));

    // Taken before the write, so the time from here to the bootloader's appearance includes the
    // whole restart time however late the write returns.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (host.send (restartReport()), 65);
    // The checks made while the device is away count from here. Mode and listing are read first
    // and the clock afterwards, so less than 100 ms on it proves that both were read before the
    // 150 ms had passed.
    const auto sent = std::chrono::steady_clock::now();

    // The main firmware leaves the bus within a frame or two, and its handle goes dead.
    for (int i = 0; i < 1000 && isListed (mainId); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_FALSE (isListed (mainId));
    unsigned char buffer[64];
    // The handle is dead for reads and writes alike once its device is gone; -1 is hidapi's error
    // result, where 0 would mean that no report is waiting.
    EXPECT_EQ (hid_read (host.handle, buffer, sizeof buffer), -1);
    EXPECT_EQ (host.send (commandReport (checkDevice)), -1);
    const auto modeWhileAway = summaryJson()["mode"];
    const bool bootloaderListedEarly = isListed (bootId);
    if (msSince (sent) < 100)
    {
        // Only checkable when this thread was not held up for most of the restart time.
        EXPECT_EQ (modeWhileAway, "restarting");
        EXPECT_FALSE (bootloaderListedEarly) << "the bootloader must not appear before the restart time";
    }

    ASSERT_TRUE (waitListed (bootId, 5000));
    EXPECT_GE (msSince (start), 150.0);
    host.close();

    auto s = summaryJson();
    EXPECT_EQ (s["restartReports"], 1);
    EXPECT_EQ (s["mode"], "bootloader");
    EXPECT_EQ (s["errorCount"], 0);

    // The bootloader answers a fresh handle.
    ASSERT_TRUE (host.open (bootId));
    EXPECT_TRUE (host.exchange (checkDevice).has_value());
}

TEST_F (Simulator, MainFirmwareRecordsAnyOtherReportAndStays)
{
    // Each variation breaks one property of the restart report: 64 bytes instead of 65, another
    // command byte, a fill byte that is not zero, one byte too many. Only the exact report may
    // restart the device.
    Bytes shortRestart (64, 0);
    shortRestart[1] = 0xDD;
    Bytes otherCommand = restartReport();
    otherCommand[1] = 0xDE;
    Bytes dirtyFill = restartReport();
    dirtyFill[64] = 0x01;

    Bytes longRestart = restartReport();
    longRestart.push_back (0);

    const Bytes cases[] = { shortRestart, otherCommand, dirtyFill, longRestart, commandReport (checkDevice) };
    for (const auto& report : cases)
    {
        SCOPED_TRACE (hexSpaced (report));
        // A new device for each report, so that errorCount must be exactly 1.
        zn_sim_reset ("timing=instant");
        ASSERT_TRUE (host.open (mainId));
        // The write itself succeeds, as the bus delivers the report. That the firmware did not
        // expect it shows only in the summary.
        EXPECT_EQ (host.send (report), static_cast<int> (report.size()));
        EXPECT_TRUE (isListed (mainId));
        auto s = summaryJson();
        EXPECT_EQ (s["restartReports"], 0);
        EXPECT_EQ (s["errorCount"], 1);
        EXPECT_TRUE (mentions (s["errors"], "main firmware: unexpected output report"));
    }

    zn_sim_reset ("timing=instant");
    ASSERT_TRUE (host.open (mainId));
    // Unlike the reports above, a wrong report id and an oversized report fail in hid_write itself
    // and return -1.
    Bytes wrongId = restartReport();
    wrongId[0] = 0x02;
    EXPECT_EQ (host.send (wrongId), -1);
    EXPECT_EQ (host.send (Bytes (5000, 0)), -1) << "far longer than any transfer";
}

//==============================================================================
class FullUpdate
    : public Simulator
    , public ::testing::WithParamInterface<const char*>
{
};

// A whole update with known data, run once for each timing value. It checks every answer on the
// way and then compares the summary with numbers worked out from miniImage.
TEST_P (FullUpdate, ProgramsVerifiesAndFinishesAMiniImage)
{
    startInBootloader (std::string ("restart_ms=50;erase_ms=20;timing=") + GetParam());

    const auto check = host.exchange (checkDevice);
    ASSERT_TRUE (check.has_value());
    // The echoed code 1 and the version bytes 1 and 4.
    EXPECT_EQ (check->size(), 3u) << "echo and a two-byte version";
    EXPECT_EQ (check.value_or (Bytes{ 0 }).at (0), checkDevice);
    EXPECT_EQ (host.exchange (erase), Bytes{ erase });

    const auto records = miniImage();
    const auto payloads = programPayloads (records);
    for (const auto& payload : payloads)
        ASSERT_EQ (host.exchange (program, payload), Bytes{ program });

    // Verify the configuration words against a CRC computed here, then with a wrong expectation.
    const auto crc = ReferenceFrames::crc (configWords);
    // Ten bytes: the address in 0 to 3, the length in 4 to 7, the expected CRC in 8 and 9, low
    // byte first. ReferenceFrames computes the CRC on this side, so the device is not checked
    // against itself.
    auto verifyPayload =
        join ({ le32 (0x1FC02FF0), le32 (16), { static_cast<uint8_t> (crc), static_cast<uint8_t> (crc >> 8) } });
    // The last two bytes are the CRC the device computed. In the three answers here the two before
    // them equal the expected CRC xor the computed one: 0 0 for a match, 1 0 when bit 0 is wrong,
    // and the CRC itself when none was given.
    EXPECT_EQ (host.exchange (verify, verifyPayload),
               (Bytes{ verify, 0, 0, static_cast<uint8_t> (crc), static_cast<uint8_t> (crc >> 8) }));
    // Byte 8 is the low byte of the expected CRC, so the answer must differ from the previous one
    // in its second byte alone.
    verifyPayload[8] ^= 0x01;
    EXPECT_EQ (host.exchange (verify, verifyPayload),
               (Bytes{ verify, 1, 0, static_cast<uint8_t> (crc), static_cast<uint8_t> (crc >> 8) }));
    // Without a payload: over every programmed byte in address order (program flash before boot flash).
    const auto all = ReferenceFrames::crc (join ({ code1, code2, code3, configWords }));
    // The CRC runs over code1, code2, code3 and then configWords, although configWords was sent
    // first. Joining them in the order sent would give another value.
    EXPECT_EQ (host.exchange (verify),
               (Bytes{ verify,
                       static_cast<uint8_t> (all),
                       static_cast<uint8_t> (all >> 8),
                       static_cast<uint8_t> (all),
                       static_cast<uint8_t> (all >> 8) }));

    // Sent with command rather than exchange, because the answer is to be read after the device
    // has changed to its main firmware.
    ASSERT_GT (host.command (finish), 0);
    ASSERT_TRUE (waitListed (mainId, 3000)) << "finish starts the new firmware";
    EXPECT_FALSE (isListed (bootId));
    // The answer reached the host before the bootloader left; then the old handle is dead.
    EXPECT_EQ (host.awaitAnswer(), Bytes{ finish });
    uint8_t buffer[64];
    EXPECT_EQ (hid_read (host.handle, buffer, sizeof buffer), -1);

    auto s = summaryJson();
    EXPECT_EQ (s["simulated"], true);
    EXPECT_EQ (s["timing"], GetParam());
    EXPECT_EQ (s["mode"], "main");
    // Repeats of one command in a row are gathered into one entry with a count, which shows the
    // order of the session: eight records made four program frames, and verify was asked three
    // times.
    EXPECT_EQ (s["commandRuns"],
               Json::parse (R"([["checkDevice", 1], ["erase", 1], ["program", 4], ["verify", 3], ["finish", 1]])"));
    EXPECT_EQ (s["recordsAccepted"], static_cast<long long> (records.size()));
    // 16 + 16 + 16 + 5 data bytes; address and end records add none.
    EXPECT_EQ (s["dataBytesWritten"], 53);
    EXPECT_EQ (s["frames"]["invalid"], 0);
    EXPECT_EQ (s["finished"], true);
    EXPECT_EQ (s["errorCount"], 0) << s;
    // Computed from the HEX text of the same records, so the flash must hold each byte at the
    // address that the text gives it.
    EXPECT_EQ (s["flashDigest"], imageDigest (hexText (records)));
    EXPECT_EQ (s["firstProgramFrame"], hexSpaced (commandReport (program, payloads.front())));
    for (const char* timing : { "firstWriteMs", "eraseMs", "programStartMs", "programEndMs", "finishMs" })
        EXPECT_TRUE (s["timings"][timing].is_number_float()) << timing;
}

// The value goes straight into the timing option and is compared with the summary's timing, so a
// value added here must be one that the option accepts.
INSTANTIATE_TEST_SUITE_P (Timing, FullUpdate, ::testing::Values ("instant", "usb"));

//==============================================================================
TEST_F (Simulator, RejectsBadProgramFramesWholeAndUnanswered)
{
    const auto programFlash = record (4, 0, { 0x1D, 0x01 });
    const auto goodData = record (0, 0x0200, { 0x11, 0x22, 0x33, 0x44 });
    auto badChecksum = goodData;
    // The last byte of a record is its checksum, so the data stays valid and the checksum alone is
    // wrong.
    badChecksum.back() ^= 0x01;

    // Several rows put a good record in front of the bad one, so that a device writing record by
    // record would be caught. In the boot flash row two bytes start at 0x1FC02FFF, and the second
    // one, at 0x1FC03000, is past the end.
    struct Case
    {
        const char* name;
        bool eraseFirst;
        Bytes before; // accepted first, in its own frame (empty: none)
        Bytes frame;
        // Part of the error text expected in the summary. For the conflicting rewrite it names the
        // exact byte: goodData put 0x33 at 0x1D010202 and the new frame wants 0x99 there.
        const char* error;
    } const cases[] = {
        { "bad checksum", true, programFlash, join ({ goodData, badChecksum }), "bad checksum" },
        { "below program flash",
          true,
          {},
          join ({ record (4, 0, { 0, 0 }), goodData }),
          "outside program and boot flash" },
        { "past boot flash", true, record (4, 0, { 0x1F, 0xC0 }), record (0, 0x2FFF, { 1, 2 }), "outside" },
        { "conflicting rewrite",
          true,
          join ({ programFlash, goodData }),
          join ({ record (0, 0x0300, { 7 }), record (0, 0x0202, { 0x99 }) }),
          "conflicting rewrite at 0x1d010202" },
        { "unknown type", true, {}, record (6, 0, { 1 }), "unknown type" },
        { "address record of 3 bytes", true, {}, record (4, 0, { 1, 2, 3 }), "instead of 2" },
        { "cut short", true, {}, Bytes (goodData.begin(), goodData.end() - 2), "cut short" },
        { "no record", true, {}, {}, "no record" },
        { "before erase", false, {}, join ({ programFlash, goodData }), "before any erase" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starts a new device for each row, so neither flash contents nor errors of an earlier row
        // count in this one.
        startInBootloader();
        ASSERT_TRUE (host.exchange (checkDevice).has_value());
        // One row leaves out the erase, to show that even a well-formed frame is then rejected.
        if (c.eraseFirst)
        {
            ASSERT_TRUE (host.exchange (erase).has_value());
        }
        if (!c.before.empty())
        {
            ASSERT_EQ (host.exchange (program, c.before), Bytes{ program });
        }
        // Taken after the accepted frame, so the comparison below sees what the rejected frame
        // alone changed.
        const auto bytesBefore = summaryJson()["flashBytes"];

        EXPECT_FALSE (host.exchange (program, c.frame, 100).has_value()) << "a rejected frame gets no answer";
        auto s = summaryJson();
        EXPECT_EQ (s["flashBytes"], bytesBefore) << "nothing of a rejected frame is written";
        EXPECT_EQ (s["errorCount"], 1);
        EXPECT_TRUE (mentions (s["errors"], c.error)) << s["errors"];
    }
}

// Shows where a rewrite is allowed: other addresses, the same bytes again, or any bytes after an
// erase. Different bytes without an erase are the conflict that the test above rejects.
TEST_F (Simulator, AcceptsIdenticalRewritesAndFollowsExtendedAddresses)
{
    startInBootloader();
    checkAndErase();

    // The same offset under two upper addresses is two different places, not a conflict.
    const auto first = join ({ record (4, 0, { 0x1D, 0x02 }), record (0, 0x0010, { 1, 2, 3, 4 }) });
    // Lands at 0x1FC00010, while the first frame's data lands at 0x1D020010.
    const auto second = join ({ record (4, 0, { 0x1F, 0xC0 }), record (0, 0x0010, { 5, 6, 7, 8 }) });
    ASSERT_EQ (host.exchange (program, first), Bytes{ program });
    ASSERT_EQ (host.exchange (program, second), Bytes{ program });
    // A repeat, as after a lost answer: same bytes again.
    ASSERT_EQ (host.exchange (program, second), Bytes{ program });

    auto s = summaryJson();
    EXPECT_EQ (s["errorCount"], 0) << s;
    // Four bytes at each of two addresses; the repeat writes over its own.
    EXPECT_EQ (s["flashBytes"], 8);
    // Two frames of two records each.
    EXPECT_EQ (s["recordsAccepted"], 4) << "the repeat is not counted again";
    EXPECT_EQ (s["programRepeats"], 1);
    EXPECT_EQ (s["flashDigest"],
               imageDigest (hexText ({ record (4, 0, { 0x1D, 0x02 }),
                                       record (0, 0x0010, { 1, 2, 3, 4 }),
                                       record (4, 0, { 0x1F, 0xC0 }),
                                       record (0, 0x0010, { 5, 6, 7, 8 }) })));

    // A second erase clears the flash: the other values may now be written.
    ASSERT_EQ (host.exchange (erase), Bytes{ erase });
    EXPECT_EQ (summaryJson()["flashBytes"], 0);
    // Puts 9 where 5 was. Without the erase this would be a conflicting rewrite and get no answer.
    EXPECT_EQ (host.exchange (program, join ({ record (4, 0, { 0x1F, 0xC0 }), record (0, 0x0010, { 9 }) })),
               Bytes{ program });
}

// Sends four damaged or unknown frames and then valid ones. The decoder has to find its way back
// by itself, without a reset of the device.
TEST_F (Simulator, CountsInvalidFramesAndKeepsDecoding)
{
    startInBootloader();
    auto badCrc = commandReport (checkDevice);
    // The last byte is the EOT, so the one before it belongs to the CRC.
    badCrc[badCrc.size() - 2] ^= 0x40; // CRC high byte
    // The leading 0x00 is the report id and not part of the frame. The second row is a well-formed
    // frame with a code that no command has.
    const Bytes cases[] = {
        badCrc,
        commandReport (7),
        Bytes{ 0x00, 0x01, 0x21, 0x04 },             // shorter than code and CRC
        Bytes{ 0x00, 0x01, 0x02, 0x01, 0x02, 0x42 }, // SOH inside a frame restarts it
    };
    for (const auto& report : cases)
    {
        SCOPED_TRACE (hexSpaced (report));
        EXPECT_EQ (host.send (report), static_cast<int> (report.size()));
        // A short wait is enough with instant timing, where an answer would be there at once.
        EXPECT_FALSE (host.awaitAnswer (30).has_value());
    }
    // The restarted frame from the last case ends with this EOT and is a valid erase... only if the
    // device started over at the second SOH.
    EXPECT_EQ (host.send ({ 0x00, 0x20, 0x04 }), 3);
    // Together with the last case these bytes make 01 02 42 20 04: SOH, the erase code, two CRC
    // bytes and EOT. The 01 02 before the second SOH must have been dropped.
    EXPECT_EQ (host.awaitAnswer(), Bytes{ erase });

    auto s = summaryJson();
    // One for each case. The abandoned start of the last case counts, and the erase completed
    // after it does not.
    EXPECT_EQ (s["frames"]["invalid"], 4);
    EXPECT_EQ (s["frames"]["erase"], 1);
    EXPECT_EQ (s["frames"]["checkDevice"], 0);
    EXPECT_EQ (host.exchange (checkDevice).value_or (Bytes{ 0 }).at (0), checkDevice);
}

// Pins the digest to fixed values. Other tests compare the device's digest with imageDigest, and a
// change made to both sides would pass there unnoticed.
TEST_F (Simulator, DigestOfAnImageIsFixedAndOrderFree)
{
    // A single byte at address 0. The end record is in lower case with a carriage return, which
    // the digest has to accept.
    EXPECT_EQ (imageDigest (recordLine (record (0, 0, { 0xAB })) + ":00000001ff\r\n"), "e4bbb8d9252ae8ba");

    // Both texts put 0x5A at 0x1D000100 and 0xA5 at 0x1D000101 and differ only in the order of the
    // records, so the digest must depend on address and value alone.
    const auto ascending =
        hexText ({ record (4, 0, { 0x1D, 0x00 }), record (0, 0x0100, { 0x5A }), record (0, 0x0101, { 0xA5 }) });
    const auto descending =
        hexText ({ record (4, 0, { 0x1D, 0x00 }), record (0, 0x0101, { 0xA5 }), record (0, 0x0100, { 0x5A }) });
    EXPECT_EQ (imageDigest (ascending), "bcf32141cdb2e703");
    EXPECT_EQ (imageDigest (descending), "bcf32141cdb2e703");
    EXPECT_EQ (imageDigest (""), "cbf29ce484222325") << "nothing programmed";
}

//==============================================================================
TEST_F (Simulator, UsbTimingAnswersNoSoonerThanTheNextFrame)
{
    startInBootloader ("timing=usb;erase_ms=60");
    uint8_t buffer[256];

    // Repeated because a write falls at a different point of the running frame each time, and the
    // lower limit has to hold for all of them.
    for (int i = 0; i < 5; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_GT (host.command (checkDevice), 0);
        int count = 0;
        // The handle does not block, so 0 means that the answer is not there yet. The short sleep
        // keeps the measured time close to the real one.
        while ((count = hid_read (host.handle, buffer, 245)) == 0)
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        ASSERT_GT (count, 0);
        EXPECT_GE (msSince (start), 1.0) << "taken at the next frame, answered one frame later";
    }

    const auto eraseStart = std::chrono::steady_clock::now();
    EXPECT_EQ (host.exchange (erase), Bytes{ erase });
    EXPECT_GE (msSince (eraseStart), 60.0);

    // Each exchange costs at least two frames, so a run of them cannot beat the bus.
    const auto runStart = std::chrono::steady_clock::now();
    // The same frame twenty times: identical rewrites are accepted, so the run needs no new
    // addresses.
    const auto frame = join ({ record (4, 0, { 0x1D, 0x01 }), record (0, 0, { 1 }) });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ (host.exchange (program, frame), Bytes{ program });
    // Twenty exchanges of at least two 1 ms frames are 40 ms; the limit leaves 2 ms for where the
    // first and last fall within a frame.
    EXPECT_GE (msSince (runStart), 38.0);

    // A report longer than the 64-byte endpoint travels as two packets in two frames.
    Bytes escapes (24, 0x10);
    // The data bytes are DLEs, each of which needs an escape, so 48 of them take 96 bytes on the
    // wire. The second record starts at 0x0118, right behind the 24 bytes of the first.
    const auto longFrame = join ({ record (0, 0x0100, escapes), record (0, 0x0118, escapes) });
    // More than the report id and 64 bytes. Without this the test could pass with a frame that
    // fits into one packet.
    ASSERT_GT (commandReport (program, longFrame).size(), 65u);
    const auto longStart = std::chrono::steady_clock::now();
    EXPECT_EQ (host.exchange (program, longFrame), Bytes{ program });
    EXPECT_GE (msSince (longStart), 2.0);
    EXPECT_EQ (summaryJson()["multiPacketReports"], 1);

    // A blocking read waits for the answer; a timed read with nothing pending returns 0.
    hid_set_nonblocking (host.handle, 0);
    ASSERT_GT (host.command (checkDevice), 0);
    EXPECT_GT (hid_read (host.handle, buffer, 245), 0);
    const auto idleStart = std::chrono::steady_clock::now();
    // Runs out after 30 ms; 29 is checked to allow for rounding in the clock.
    EXPECT_EQ (hid_read_timeout (host.handle, buffer, 245, 30), 0);
    EXPECT_GE (msSince (idleStart), 29.0);
}

// Shows that the times of queued frames add up: the second frame's 40 ms begin when the first
// frame's have ended, not when it was written.
TEST_F (Simulator, ProgramTimeKeepsTheBootloaderBusyUntilItAnswers)
{
    startInBootloader ("timing=instant;program_ms=40");
    checkAndErase();
    const auto payloads = programPayloads (miniImage());

    const auto start = std::chrono::steady_clock::now();
    // Both writes return at once; the device's work shows only in when the answers come.
    ASSERT_GT (host.command (program, payloads[0]), 0);
    ASSERT_GT (host.command (program, payloads[1]), 0); // taken only once the first is written
    EXPECT_EQ (host.awaitAnswer (1000), Bytes{ program });
    // 40 ms for the first frame and 80 for both, each with 1 ms of tolerance.
    EXPECT_GE (msSince (start), 39.0);
    EXPECT_EQ (host.awaitAnswer (1000), Bytes{ program });
    EXPECT_GE (msSince (start), 79.0);
    // The option program_ms appears in the summary's settings as programMs.
    EXPECT_EQ (summaryJson()["settings"]["programMs"], 40);
}

// A host that repeats a frame whose answer is late gets an answer for every copy that reached the
// meter, in the order it took them, and each copy costs the meter the same work again: a long erase
// written twice erases twice, and a program frame written twice is answered twice before the frame
// after it.
TEST_F (Simulator, EveryCopyOfAFrameIsAnsweredInTheOrderTaken)
{
    startInBootloader ("timing=instant;erase_ms=150;program_ms=40");
    ASSERT_TRUE (host.exchange (checkDevice).has_value());
    const auto payloads = programPayloads (miniImage());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_GT (host.command (erase), 0);
    ASSERT_GT (host.command (erase), 0); // the repeat, before the first answer
    ASSERT_GT (host.command (program, payloads[0]), 0);
    ASSERT_GT (host.command (program, payloads[0]), 0);
    ASSERT_GT (host.command (program, payloads[1]), 0);

    // The earliest time of each answer, added up from the start: two erases of 150 ms end at 150
    // and 300, then three program frames of 40 ms at 340, 380 and 420.
    const std::vector<std::pair<uint8_t, double>> expected{
        { erase, 150.0 }, { erase, 300.0 }, { program, 340.0 }, { program, 380.0 }, { program, 420.0 },
    };

    for (const auto& [echo, notBeforeMs] : expected)
    {
        // The answers carry just the code, so their order shows in the change from erase to
        // program and in the times.
        EXPECT_EQ (host.awaitAnswer (2000), Bytes{ echo });
        EXPECT_GE (msSince (start), notBeforeMs - 1.0);
    }

    EXPECT_FALSE (host.awaitAnswer (200).has_value()) << "one answer per copy, no more";
    const auto s = summaryJson();
    EXPECT_EQ (s["frames"]["erase"], 2);
    EXPECT_EQ (s["frames"]["program"], 3);
    // The second copy of the first payload. The erase written twice is not a program repeat and
    // does not count here.
    EXPECT_EQ (s["programRepeats"], 1);
    EXPECT_EQ (s["errorCount"], 0) << s;
}

// A meter that takes longer over a copy than over the first one: the chosen program frame keeps it
// busy slow_ms, its repeat right after it slow_repeat_ms, and every other frame its usual time.
TEST_F (Simulator, SlowFaultMakesTheChosenFrameAndItsRepeatTakeTheirTimes)
{
    // The faults are the second argument although they are applied together with the options;
    // slow_nth counts program frames from 1.
    startInBootloader ("timing=instant;erase_ms=10;program_ms=5;slow_nth=2;slow_ms=300;slow_repeat_ms=500", "slow");
    ASSERT_TRUE (host.exchange (checkDevice).has_value());
    ASSERT_TRUE (host.exchange (erase).has_value());
    const auto payloads = programPayloads (miniImage());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_GT (host.command (program, payloads[0]), 0);
    ASSERT_GT (host.command (program, payloads[1]), 0); // the second frame taken: slow
    ASSERT_GT (host.command (program, payloads[1]), 0); // its repeat: slower
    ASSERT_GT (host.command (program, payloads[2]), 0); // the usual time again

    // Sums again: 5 ms, then 300 more, then 500 for the repeat, then the usual 5.
    for (const auto notBeforeMs : { 5.0, 305.0, 805.0, 810.0 })
    {
        EXPECT_EQ (host.awaitAnswer (3000), Bytes{ program });
        EXPECT_GE (msSince (start), notBeforeMs - 1.0);
    }

    const auto s = summaryJson();
    EXPECT_EQ (s["frames"]["program"], 4);
    EXPECT_TRUE (mentions (s["faultsApplied"], "slow program frame #2: 300 ms"));
    // The repeat has a number of its own, because every copy taken counts as a program frame.
    EXPECT_TRUE (mentions (s["faultsApplied"], "slow repeat, program frame #3: 500 ms"));
    EXPECT_EQ (s["errorCount"], 0) << s;
}

TEST_F (Simulator, InstantTimingAnswersAtOnce)
{
    startInBootloader ("timing=instant");
    uint8_t buffer[256];
    ASSERT_GT (host.command (checkDevice), 0);
    // Read without any wait after the write: the answer has to be queued by the time hid_write
    // returns. It fills a whole report of 64 bytes whatever the length of the frame.
    EXPECT_EQ (hid_read (host.handle, buffer, 245), 64);
    // The SOH comes first, since hidapi puts no report id in front when the device does not use
    // numbered reports.
    EXPECT_EQ (buffer[0], 0x01);
    EXPECT_EQ (hid_read (host.handle, buffer, 245), 0) << "non-blocking: nothing more";
}

//==============================================================================
TEST_F (Simulator, SilentBootloaderTakesFramesButNeverAnswers)
{
    // A silent device still does its part of the work. The frame count below tells this fault from
    // one in which the reports do not arrive.
    startInBootloader ("timing=instant", "silent");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (host.exchange (checkDevice, {}, 30).has_value());
    auto s = summaryJson();
    EXPECT_EQ (s["frames"]["checkDevice"], 3);
    // Empty means that not even an unusable report was read.
    EXPECT_TRUE (host.rawReads.empty());
    EXPECT_TRUE (mentions (s["faultsApplied"], "silent"));
}

// The cut falls between a DLE and the byte it escapes, the worst place for a host that decodes
// each read by itself. The decoder has to keep the escape from one read to the next.
TEST_F (Simulator, SplitAnswersCutRightAfterAnEscape)
{
    startInBootloader ("timing=usb;erase_ms=5", "split");
    const auto answer = host.exchange (checkDevice);
    ASSERT_TRUE (answer.has_value());
    EXPECT_EQ (answer.value_or (Bytes{ 0 }).at (0), checkDevice);
    ASSERT_GE (host.rawReads.size(), 2u);
    EXPECT_EQ (host.rawReads[0].back(), 0x10) << "the first piece ends with a DLE";
    EXPECT_LT (host.rawReads[0].size(), 64u);

    // Cleared so that the count below covers the erase answer alone. Its frame, 01 02 42 20 04,
    // holds no DLE and is split all the same.
    host.rawReads.clear();
    EXPECT_EQ (host.exchange (erase), Bytes{ erase });
    EXPECT_GE (host.rawReads.size(), 2u);
    EXPECT_EQ (host.decoder.badFrames, 0);
}

// Requires the host to find the frame between foreign bytes: it may take neither the first byte of
// a report as SOH nor the bytes after EOT as part of the answer.
TEST_F (Simulator, JunkSurroundsEveryAnswer)
{
    startInBootloader ("timing=instant", "junk");
    EXPECT_EQ (host.exchange (checkDevice).value_or (Bytes{ 0 }).at (0), checkDevice);
    EXPECT_EQ (host.exchange (erase), Bytes{ erase });
    for (const auto& read : host.rawReads)
    {
        ASSERT_FALSE (read.empty());
        EXPECT_NE (read[0], 0x01) << "junk before SOH";
        const auto eot = std::find (read.begin() + 1, read.end(), 0x04);
        // The checkDevice answer carries escaped EOTs; the last unescaped one ends the frame.
        EXPECT_NE (eot, read.end());
    }
    const auto& eraseRead = host.rawReads.back();
    // Index 10: five bytes of junk, then the five bytes of the frame at 5 to 9.
    EXPECT_EQ (eraseRead[5 + 5], 0xEE) << "junk right after the EOT of 01 02 42 20 04";
}

// Compares two ways to lose an answer after the device has done the work. The host repeats the
// frame in both, and the device must answer again without counting the records twice.
TEST_F (Simulator, DamagedAndLostAnswersAreRecoveredByRepeating)
{
    for (const char* fault : { "damaged", "lost" })
    {
        SCOPED_TRACE (fault);
        startInBootloader ("timing=instant", fault);
        checkAndErase();
        const auto frame = join ({ record (4, 0, { 0x1D, 0x01 }), record (0, 0, { 1, 2 }) });
        EXPECT_FALSE (host.exchange (program, frame, 50).has_value());
        // A damaged answer arrives and fails in the decoder; a lost one leaves no trace there.
        EXPECT_EQ (host.decoder.badFrames, std::string (fault) == "damaged" ? 1 : 0);
        EXPECT_EQ (host.exchange (program, frame), Bytes{ program }) << "the repeat is answered";

        auto s = summaryJson();
        EXPECT_TRUE (mentions (s["faultsApplied"], std::string (fault) + " program answer #1")) << s;
        EXPECT_EQ (s["programRepeats"], 1);
        // The two records of the first copy; the repeat adds to programRepeats instead.
        EXPECT_EQ (s["recordsAccepted"], 2);
        EXPECT_EQ (s["errorCount"], 0);
    }

    // Another command and position.
    startInBootloader ("timing=instant;lost_command=checkDevice;lost_nth=2", "lost");
    // Of three identical exchanges the second alone fails, which shows that lost_nth counts
    // answers and that the fault strikes once.
    EXPECT_TRUE (host.exchange (checkDevice).has_value());
    EXPECT_FALSE (host.exchange (checkDevice, {}, 50).has_value());
    EXPECT_TRUE (host.exchange (checkDevice).has_value());
}

TEST_F (Simulator, DuplicateCheckDeviceAnswer)
{
    startInBootloader ("timing=usb", "duplicate");
    EXPECT_EQ (host.exchange (checkDevice).value_or (Bytes{ 0 }).at (0), checkDevice);
    // The doubled answer is read without another write, so a host that expects one answer per
    // command would take it for the answer to its next command.
    EXPECT_EQ (host.awaitAnswer().value_or (Bytes{ 0 }).at (0), checkDevice);
    EXPECT_FALSE (host.awaitAnswer (30).has_value()) << "only the first answer is doubled";
    EXPECT_TRUE (host.exchange (checkDevice).has_value());
    EXPECT_FALSE (host.awaitAnswer (30).has_value());
}

// late_ms has to win over restart_ms: with 20 and 400 the bootloader must stay away for the longer
// time.
TEST_F (Simulator, LateBootloaderAppearsOnlyAfterLateTime)
{
    zn_sim_reset ("timing=instant;fault=late;restart_ms=20;late_ms=400");
    ASSERT_TRUE (host.open (mainId));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ (host.send (restartReport()), 65);
    // Well past restart_ms and well before late_ms, so a device that ignored the fault would be
    // listed by now.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    // Skips the check when the thread slept so long that the bootloader may rightly be there.
    if (msSince (start) < 350)
    {
        EXPECT_FALSE (isListed (bootId));
    }
    ASSERT_TRUE (waitListed (bootId, 5000));
    EXPECT_GE (msSince (start), 400.0);
    EXPECT_TRUE (mentions (summaryJson()["faultsApplied"], "late bootloader"));
}

// The device goes away on the frame after the vanish_after accepted ones, and unlike a restart it
// does not come back.
TEST_F (Simulator, VanishesPartWayThroughProgramming)
{
    startInBootloader ("timing=instant;vanish_after=2", "vanish");
    checkAndErase();
    const auto frame = join ({ record (4, 0, { 0x1D, 0x01 }), record (0, 0, { 1 }) });
    EXPECT_TRUE (host.exchange (program, frame).has_value());
    EXPECT_TRUE (host.exchange (program, frame).has_value());
    // This write still reports its full length; the host learns of the loss from the next read or
    // write.
    EXPECT_EQ (host.command (program, frame), static_cast<int> (commandReport (program, frame).size()));

    uint8_t buffer[64];
    EXPECT_EQ (hid_read (host.handle, buffer, sizeof buffer), -1);
    EXPECT_EQ (host.command (program, frame), -1);
    EXPECT_EQ (hid_enumerate (0, 0), nullptr);
    auto s = summaryJson();
    EXPECT_EQ (s["mode"], "vanished");
    // The third frame was written but is not counted as taken.
    EXPECT_EQ (s["frames"]["program"], 2);
    EXPECT_FALSE (host.open (bootId, 20));
}

// Covers writefail_after, the number of writes let through first, and writefail_every, which makes
// every nth write after those fail. With neither, all writes fail.
TEST_F (Simulator, FailingWritesFollowTheirPattern)
{
    struct Case
    {
        const char* options;
        // For "writefail_after=1;writefail_every=3" the first write is exempt and counting starts
        // at the second, so the fourth is the one that fails.
        std::vector<bool> written; // per write in order
    } const cases[] = {
        { "", { false, false, false } },
        { "writefail_after=2", { true, true, false, false } },
        { "writefail_every=2", { true, false, true, false } },
        { "writefail_after=1;writefail_every=3", { true, true, true, false, true } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        startInBootloader (std::string ("timing=instant;") + c.options, "writefail");
        int failed = 0;
        for (bool expected : c.written)
        {
            const int result = host.command (checkDevice);
            // A successful write returns the report's length, a failed one -1.
            EXPECT_EQ (result > 0, expected);
            // A failed write never reaches the device.
            EXPECT_EQ (host.awaitAnswer (expected ? 2000 : 20).has_value(), expected);
            // Counted here so that the number in the summary is checked against what this loop
            // saw.
            failed += expected ? 0 : 1;
        }
        EXPECT_TRUE (mentions (summaryJson()["faultsApplied"], "failed writes: " + std::to_string (failed)));
    }

    // With every write failing, the restart report never arrives and the bootloader never appears.
    zn_sim_reset ("timing=instant;fault=writefail;restart_ms=10");
    ASSERT_TRUE (host.open (mainId));
    // The failure reaches the host as -1, and the device stays in its main firmware because it
    // received nothing.
    EXPECT_EQ (host.send (restartReport()), -1);
    EXPECT_FALSE (waitListed (bootId, 100));
    EXPECT_TRUE (isListed (mainId));
}

// A report lost on the bus after hid_write succeeded: the host cannot tell, the device never sees it.
TEST_F (Simulator, DroppedReportIsWrittenSuccessfullyButNeverReachesTheDevice)
{
    const auto frame = join ({ record (4, 0, { 0x1D, 0x01 }), record (0, 0, { 1, 2 }) });
    struct Case
    {
        const char* options;
        // Program entries all send the same frame, so the device may take the later ones as
        // repeats without an error.
        std::vector<uint8_t> commands; // written in this order, each awaited
        // In the third row the program reports are at 2, 3 and 4, so dropped_nth=2 hits index 3.
        // With dropped_command=any the count runs over all commands, so the third report is index
        // 2.
        size_t dropped;                // index of the write that is lost
        // The number in this text counts within the command: the third report of any kind is still
        // program report #1.
        const char* applied;
    } const cases[] = {
        { "", { checkDevice, erase, program, program }, 2, "dropped program report #1" },
        // checkDevice's code is 0x01, which travels escaped behind a DLE.
        { "dropped_command=checkDevice;dropped_nth=2",
          { checkDevice, checkDevice, checkDevice },
          1,
          "checkDevice report #2" },
        // A repeat of the same frame is counted as another report.
        { "dropped_nth=2", { checkDevice, erase, program, program, program }, 3, "dropped program report #2" },
        { "dropped_command=any;dropped_nth=3",
          { checkDevice, erase, program, program },
          2,
          "dropped program report #1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        startInBootloader (std::string ("timing=instant;") + c.options, "dropped");
        std::map<std::string, int> arrived;
        for (size_t i = 0; i < c.commands.size(); ++i)
        {
            const auto code = c.commands[i];
            const auto report = commandReport (code, code == program ? frame : Bytes{});
            // The full length is expected for the dropped report too; this is what separates the
            // fault from writefail.
            EXPECT_EQ (host.send (report), static_cast<int> (report.size())) << "write " << i;
            // The wait for a dropped report always runs to its end, so it is kept short; the
            // others stop when the answer comes.
            EXPECT_EQ (host.awaitAnswer (i == c.dropped ? 50 : 2000).has_value(), i != c.dropped) << "write " << i;
            if (i != c.dropped)
                ++arrived[code == checkDevice ? "checkDevice" : code == erase ? "erase" : "program"];
        }

        const auto s = summaryJson();
        // A command that a row does not use is missing from the map, and reading it there yields
        // 0, the count expected of the device.
        for (const char* name : { "checkDevice", "erase", "program" })
            EXPECT_EQ (s["frames"][name], arrived[name]) << name << ": the device counts only what reached it";
        EXPECT_TRUE (mentions (s["faultsApplied"], c.applied)) << s["faultsApplied"];
        EXPECT_EQ (s["errorCount"], 0) << s["errors"];
    }

    // A report that carries no frame (the main firmware's restart report) is not counted.
    zn_sim_reset ("timing=instant;restart_ms=10;fault=dropped;dropped_command=any");
    ASSERT_TRUE (host.open (mainId));
    ASSERT_EQ (host.send (restartReport()), 65);
    ASSERT_TRUE (host.open (bootId));
    // The restart report came earlier but holds no frame, so this is the first report that the
    // fault counts, and it is dropped.
    EXPECT_GT (host.command (checkDevice), 0);
    EXPECT_FALSE (host.awaitAnswer (50).has_value());
    EXPECT_TRUE (mentions (summaryJson()["faultsApplied"], "dropped checkDevice report #1"));
}

//==============================================================================
TEST_F (Simulator, SummaryHoldsEveryFieldWithItsType)
{
    // The end-to-end tests, the demo and the benchmarks read these fields by name and type.
    auto kind = [] (const Json& value) -> std::string
    {
        // The types are told apart as the JSON text writes them: 5 is an integer and 5.0 a float,
        // so a time written without a decimal point would fail the check.
        if (value.is_boolean())
            return "boolean";
        if (value.is_number_integer())
            return "integer";
        if (value.is_number_float())
            return "float";
        if (value.is_string())
            return "string";
        if (value.is_array())
            return "array";
        return value.is_object() ? "object" : "null";
    };
    auto expectFields = [&kind] (const Json& object, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        ASSERT_TRUE (object.is_object()) << object;
        // The size and the check of every name together require exactly these fields; a field
        // added to the summary has to be added to the lists here.
        EXPECT_EQ (object.size(), fields.size()) << object;
        for (const auto& [name, type] : fields)
        {
            ASSERT_TRUE (object.contains (name)) << name;
            EXPECT_EQ (kind (object[name]), type) << name;
        }
    };

    // The junk fault gives faultsApplied a second entry with a count that can be checked.
    startInBootloader ("timing=instant", "junk");
    checkAndErase();
    for (const auto& payload : programPayloads (miniImage()))
        ASSERT_TRUE (host.exchange (program, payload).has_value());
    ASSERT_TRUE (host.exchange (finish).has_value());

    auto s = summaryJson();
    expectFields (s,
                  { { "simulated", "boolean" },
                    { "timing", "string" },
                    { "faults", "array" },
                    { "mode", "string" },
                    { "restartReports", "integer" },
                    { "multiPacketReports", "integer" },
                    { "inputReportsDropped", "integer" },
                    { "frames", "object" },
                    { "commandRuns", "array" },
                    { "recordsAccepted", "integer" },
                    { "dataBytesWritten", "integer" },
                    { "programRepeats", "integer" },
                    { "flashBytes", "integer" },
                    { "flashDigest", "string" },
                    { "finished", "boolean" },
                    { "errors", "array" },
                    { "errorCount", "integer" },
                    { "faultsApplied", "array" },
                    { "firstProgramFrame", "string" },
                    { "carriedOver", "null" },
                    { "timings", "object" },
                    { "settings", "object" },
                    { "clients", "array" } });
    expectFields (s["frames"],
                  { { "checkDevice", "integer" },
                    { "erase", "integer" },
                    { "program", "integer" },
                    { "verify", "integer" },
                    { "finish", "integer" },
                    { "invalid", "integer" } });
    expectFields (s["timings"],
                  { { "firstWriteMs", "float" },
                    { "eraseMs", "float" },
                    { "programStartMs", "float" },
                    { "programEndMs", "float" },
                    { "finishMs", "float" } });
    expectFields (
        s["settings"],
        { { "restartMs", "integer" }, { "eraseMs", "integer" }, { "programMs", "integer" }, { "lateMs", "integer" } });
    // Without a meter process the one client is this process: what its handles opened and wrote.
    ASSERT_EQ (s["clients"].size(), 1u);
    // The reset in startInBootloader began new counts, so what earlier tests in this process
    // opened and wrote is not included.
    const auto& self = s["clients"][0];
    expectFields (self,
                  { { "pid", "integer" },
                    { "program", "string" },
                    { "connected", "boolean" },
                    { "opens", "integer" },
                    { "writes", "integer" },
                    { "frames", "object" } });
    EXPECT_EQ (self["pid"], getpid());
    // Linux keeps 15 characters of a process name, which leaves "zn_simulator_te".
    EXPECT_EQ (self["program"], std::string ("zn_simulator_tests").substr (0, 15)) << "as the kernel shortens it";
    EXPECT_EQ (self["opens"], 1);
    // One checkDevice, one erase, four program frames and one finish; the junk fault wrapped the
    // same number of answers.
    EXPECT_EQ (self["writes"], 7);
    EXPECT_EQ (self["frames"],
               Json::parse (R"({"checkDevice": 1, "erase": 1, "program": 4, "verify": 0, "finish": 1})"));
    EXPECT_EQ (s["commandRuns"][0], Json::parse (R"(["checkDevice", 1])"));
    EXPECT_EQ (s["faultsApplied"],
               Json::parse (R"(["device started in its bootloader", "answers wrapped in junk: 7"])"));

    // Before anything happens the times are null.
    zn_sim_reset ("");
    // The fields exist from the start and are null until their event happens, so a reader can rely
    // on the names.
    auto fresh = summaryJson();
    for (const auto& [name, value] : fresh["timings"].items())
        EXPECT_TRUE (value.is_null()) << name;
}

TEST_F (Simulator, SummaryFileIsWrittenAtFinishAndAtExit)
{
    char directory[] = "/tmp/zn-sim-test-XXXXXX";
    ASSERT_NE (mkdtemp (directory), nullptr);
    const std::string path = std::string (directory) + "/summary.json";
    // Gives an empty text for a missing file as well as for an empty one, which the check before
    // finish relies on.
    auto readFile = [&path]
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    startInBootloader ("timing=instant;summary=" + path);
    checkAndErase();
    for (const auto& payload : programPayloads (miniImage()))
        ASSERT_TRUE (host.exchange (program, payload).has_value());
    EXPECT_TRUE (readFile().empty()) << "nothing written before finish";
    ASSERT_TRUE (host.exchange (finish).has_value());

    // With false as the third argument a bad text gives a discarded value instead of an exception,
    // so the test fails in the checks below.
    auto written = Json::parse (readFile(), nullptr, false);
    EXPECT_EQ (written["finished"], true);
    EXPECT_EQ (written["flashDigest"], imageDigest (hexText (miniImage())));

    // Removed first, so that a file found after hid_exit must have been written by it.
    std::remove (path.c_str());
    hid_exit();
    EXPECT_TRUE (Json::accept (readFile())) << "hid_exit writes it again";

    const std::string other = std::string (directory) + "/other.json";
    EXPECT_EQ (zn_sim_write_summary (other.c_str()), 0);
    EXPECT_EQ (zn_sim_write_summary ("/nonexistent-directory/summary.json"), -1);

    char small[16];
    // Works like snprintf: the result tells how long the whole text is, while the buffer receives
    // what fits, here 15 characters and the terminator.
    const auto full = zn_sim_summary (small, sizeof small);
    EXPECT_GT (full, sizeof small);
    EXPECT_EQ (std::string (small), summary().substr (0, 15)) << "truncated and terminated";

    // rmdir removes only an empty directory, so both files have to go first.
    std::remove (path.c_str());
    std::remove (other.c_str());
    rmdir (directory);
}

TEST_F (Simulator, BadOptionsAreIgnoredAndTheEnvironmentIsRead)
{
    // Every entry is wrong in its own way: an unknown name, a negative or unreadable number, an
    // unknown command. The defaults stay, and of the fault list the known name is kept.
    zn_sim_reset ("timing=fast;restart_ms=-5;erase_ms=abc;fault=bogus,junk;nonsense=1;lost_command=reboot");
    auto s = summaryJson();
    EXPECT_EQ (s["timing"], "usb");
    EXPECT_EQ (s["settings"]["restartMs"], 700);
    EXPECT_EQ (s["settings"]["eraseMs"], 300);
    EXPECT_EQ (s["faults"], Json::array ({ "junk" }));

    // The environment is read when the options are null. The variables are removed right after the
    // reset, so that later resets and child processes do not find them.
    setenv ("ZN_SIM_TIMING", "instant", 1);
    // The blank after the comma must not become part of the second name.
    setenv ("ZN_SIM_FAULT", "split, late", 1);
    setenv ("ZN_SIM_ERASE_MS", "25", 1);
    zn_sim_reset (nullptr);
    unsetenv ("ZN_SIM_TIMING");
    unsetenv ("ZN_SIM_FAULT");
    unsetenv ("ZN_SIM_ERASE_MS");
    s = summaryJson();
    EXPECT_EQ (s["timing"], "instant");
    EXPECT_EQ (s["faults"], Json::array ({ "split", "late" }));
    EXPECT_EQ (s["settings"]["eraseMs"], 25);
}

// Two handles in one process get separate queues, so reading an answer through one does not take
// it from the other.
TEST_F (Simulator, EveryOpenHandleQueuesItsOwnCopyOfEachAnswer)
{
    startInBootloader();
    SimHost other;
    ASSERT_TRUE (other.open (bootId));
    EXPECT_EQ (host.exchange (checkDevice).value_or (Bytes{ 0 }).at (0), checkDevice);
    EXPECT_EQ (other.awaitAnswer().value_or (Bytes{ 0 }).at (0), checkDevice);

    // A queue holds 64 reports; later ones are lost for that handle only.
    other.close();
    // Nothing is read in between, so with instant timing all 70 answers go to the one open handle:
    // 64 stay and 6 are dropped. The other handle was closed first because its queue would
    // overflow as well.
    for (int i = 0; i < 70; ++i)
        ASSERT_GT (host.command (checkDevice), 0);
    uint8_t buffer[64];
    int queued = 0;
    while (hid_read (host.handle, buffer, sizeof buffer) > 0)
        ++queued;
    EXPECT_EQ (queued, 64);
    EXPECT_EQ (summaryJson()["inputReportsDropped"], 6);
}

// A real meter keeps an input report that nobody read in its IN endpoint, and the host reads the
// endpoint only while a handle is open: an answer that becomes ready after the last close is the
// first report of the next open. One that reached an open handle's queue goes with that handle.
TEST_F (Simulator, AnAnswerThatNobodyReadWaitsInTheDeviceForTheNextOpen)
{
    // Any valid program frame would do here; the answer's code, program, tells it from the
    // checkDevice and erase answers before it.
    const auto firstPayload = programPayloads (miniImage()).front();

    // Written just before the close: the answer is ready a frame later, with no handle open.
    startInBootloader ("timing=usb");
    checkAndErase();
    // USB timing is needed here: with instant timing the answer would be queued on the open handle
    // before the close.
    ASSERT_GT (host.command (program, firstPayload), 0);
    host.close();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (host.awaitAnswer(), Bytes{ program });
    EXPECT_EQ (host.awaitAnswer (100), std::nullopt) << "read once, it is gone";

    // An answer that reached the open handle is lost with it, as the kernel's buffer is.
    ASSERT_GT (host.command (checkDevice), 0);
    // Long enough for the answer to reach the handle's queue, which is what separates this case
    // from the first.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    host.close();
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (host.awaitAnswer (100), std::nullopt);

    // A reset of the device forgets what it held.
    ASSERT_GT (host.command (program, firstPayload), 0);
    host.close();
    // The bootloader fault has to be given again, since a reset replaces all options and the
    // default device starts in its main firmware.
    zn_sim_reset ("timing=usb;fault=bootloader");
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (host.awaitAnswer (100), std::nullopt);
}

TEST_F (Simulator, StartsWithTheOptionsWaitingAnswer)
{
    // The answer that each value of the option leaves in the device, as if a command of an earlier
    // session had been answered after its last close.
    const std::pair<const char*, Bytes> cases[] = {
        { "checkDevice", Bytes{ checkDevice, 1, 4 } },
        { "erase", Bytes{ erase } },
        { "program", Bytes{ program } },
    };

    for (const auto& [command, answer] : cases)
    {
        SCOPED_TRACE (command);
        startInBootloader (std::string ("timing=instant;waiting=") + command);
        // Read without having sent anything, which is what a host meets when it opens such a
        // device.
        EXPECT_EQ (host.awaitAnswer(), answer);
        EXPECT_EQ (host.exchange (checkDevice), (Bytes{ checkDevice, 1, 4 })) << "then it answers as usual";
        // The last entry, because the start in the bootloader is recorded before it.
        EXPECT_EQ (summaryJson()["faultsApplied"].back(),
                   std::string ("answer to ") + command + " waiting in the device");
    }

    // The main firmware sends no input reports, so it holds none.
    zn_sim_reset ("timing=instant;waiting=program");
    ASSERT_TRUE (host.open (mainId));
    EXPECT_EQ (host.awaitAnswer (100), std::nullopt);
}

// Between processes the meter stays powered: its mode, its flash, its bootloader's working state and
// the answers nobody read are still there when the next program opens it.
TEST_F (Simulator, TheStateFileCarriesTheDeviceFromOneProcessToTheNext)
{
    char directory[] = "/tmp/zn-sim-state-XXXXXX";
    ASSERT_NE (mkdtemp (directory), nullptr);
    const std::string path = std::string (directory) + "/meter.json";
    // Four payloads. The second ends with the address record for 0x1D01, and the fourth, code3 and
    // the end record, has none of its own.
    const auto payloads = programPayloads (miniImage());

    // The first session programs two frames and is cut off right after writing the third.
    startInBootloader ("timing=usb;state=" + path);
    EXPECT_TRUE (summaryJson()["carriedOver"].is_null()) << "no file yet: a device seen for the first time";
    checkAndErase();
    // Stops after the second frame, whose address record the later frames depend on.
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ (host.exchange (program, payloads[i]), Bytes{ program });
    // Written without reading the answer, which is therefore left in the device when the handle
    // closes.
    ASSERT_GT (host.command (program, payloads[2]), 0);
    host.close();
    ASSERT_EQ (zn_sim_save_state(), 0);
    const auto flashBefore = summaryJson()["flashBytes"];

    // The next session finds it in its bootloader with that answer waiting, and can go on.
    zn_sim_reset (("timing=instant;state=" + path).c_str());
    auto s = summaryJson();
    EXPECT_EQ (s["mode"], "bootloader");
    EXPECT_EQ (s["flashBytes"], flashBefore);
    EXPECT_NE (s["carriedOver"].get<std::string>().find ("1 input reports waiting"), std::string::npos)
        << s["carriedOver"];
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (host.awaitAnswer(), Bytes{ program });
    // One frame is left, the fourth. It reaches 0x1D0101A0 only if the upper address set in the
    // first session was carried over; the digest below would show a wrong place.
    for (size_t i = 3; i < payloads.size(); ++i)
        ASSERT_EQ (host.exchange (program, payloads[i]), Bytes{ program }) << summary();
    EXPECT_EQ (host.exchange (finish), Bytes{ finish });
    host.close();
    EXPECT_EQ (summaryJson()["flashDigest"], imageDigest (hexText (miniImage())));
    EXPECT_EQ (summaryJson()["errorCount"], 0) << summaryJson()["errors"];

    // After finish the new firmware runs, and the next session finds the main firmware.
    ASSERT_EQ (zn_sim_save_state(), 0);
    zn_sim_reset (("timing=instant;state=" + path).c_str());
    EXPECT_TRUE (isListed (mainId));
    EXPECT_FALSE (isListed (bootId));

    // A file that is not a state file is reported and ignored.
    {
        // The inner scope closes the stream, so the text is in the file before the reset reads it.
        std::ofstream out (path);
        out << "not json";
    }
    zn_sim_reset (("timing=instant;state=" + path).c_str());
    EXPECT_TRUE (summaryJson()["carriedOver"].is_null());
    EXPECT_TRUE (isListed (mainId));

    std::remove (path.c_str());
    rmdir (directory);
}

// A reset puts a new device in place of the old one. Handles to the old one must fail instead of
// acting on the new one.
TEST_F (Simulator, HandlesFromBeforeAResetAreDead)
{
    zn_sim_reset ("timing=instant");
    ASSERT_TRUE (host.open (mainId));
    zn_sim_reset ("timing=instant");
    uint8_t buffer[64];
    EXPECT_EQ (hid_read (host.handle, buffer, sizeof buffer), -1);
    // If this had reached the new device, it would restart and leave the list checked at the end.
    EXPECT_EQ (host.send (restartReport()), -1);
    wchar_t text[32];
    EXPECT_EQ (hid_get_product_string (host.handle, text, 32), -1);
    EXPECT_TRUE (isListed (mainId));
}

TEST_F (Simulator, EnumerationFromAnotherThreadDuringAnUpdate)
{
    startInBootloader ("timing=usb;erase_ms=5");
    // Both are atomic because the watcher thread uses them while this thread runs the update.
    std::atomic<bool> running{ true };
    std::atomic<int> sightings{ 0 };
    std::thread watcher (
        [&]
        {
            while (running)
            {
                if (auto* list = hid_enumerate (0x04D8, 0))
                {
                    // Counts only sightings in the bootloader, to prove that the watcher ran while
                    // the update did.
                    sightings += list->product_id == bootId ? 1 : 0;
                    hid_free_enumeration (list);
                }
                // Reads the summary as well, so that its counts are taken while frames are
                // changing them.
                summary();
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
        });

    checkAndErase();
    // EXPECT and not ASSERT: returning from here would destroy a thread that is still joinable,
    // which ends the program.
    for (const auto& payload : programPayloads (miniImage()))
        EXPECT_EQ (host.exchange (program, payload), Bytes{ program });
    running = false;
    watcher.join();

    EXPECT_GT (sightings.load(), 0);
    EXPECT_EQ (summaryJson()["flashDigest"], imageDigest (hexText (miniImage())));
}

TEST_F (Simulator, TakesTheWholeEmbeddedImage)
{
    // Read in binary, so that the line ends reach imageDigest as they are in the file.
    std::ifstream in (ZN_FIRMWARE_HEX_PATH, std::ios::binary);
    ASSERT_TRUE (in.good());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto text = buffer.str();

    std::vector<Bytes> records;
    std::istringstream lines (text);
    for (std::string line; std::getline (lines, line);)
    {
        // getline removes the line feed; a carriage return before it would otherwise stay on the
        // line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ASSERT_EQ (line.front(), ':');
        Bytes bytes;
        // Starts behind the colon and keeps all bytes including the checksum, as records have
        // them: ":00000001FF" becomes 00 00 00 01 FF.
        for (size_t at = 1; at + 1 < line.size(); at += 2)
            bytes.push_back (static_cast<uint8_t> (std::stoi (line.substr (at, 2), nullptr, 16)));
        records.push_back (bytes);
    }

    startInBootloader();
    checkAndErase();
    const auto payloads = programPayloads (records);
    for (const auto& payload : payloads)
        ASSERT_EQ (host.exchange (program, payload), Bytes{ program })
            << summary() << hexSpaced (commandReport (program, payload));
    ASSERT_EQ (host.exchange (finish), Bytes{ finish });

    auto s = summaryJson();
    EXPECT_EQ (s["errorCount"], 0) << s["errors"];
    EXPECT_EQ (s["frames"]["program"], static_cast<long long> (payloads.size()));
    EXPECT_EQ (s["recordsAccepted"], static_cast<long long> (records.size()));
    // Both sides come from the same file, but one went through records, frames and the device's
    // flash.
    EXPECT_EQ (s["flashDigest"], imageDigest (text));
    // Report id 00, SOH 01, code 03, then two address records, 02 00 00 04 00 00 FA and 02 00 00
    // 04 1F C0 1B, with a DLE (10) before each 04, the CRC 1F E8 and EOT 04.
    EXPECT_EQ (s["firstProgramFrame"], "00 01 03 02 00 00 10 04 00 00 FA 02 00 00 10 04 1F C0 1B 1F E8 04");
}

TEST (SimulatorPreload, StandsInForHidapiAndStaysOutOfChildProcesses)
{
    // Another preloaded library (the C library's maths) must stay for the children.
    const std::string command = std::string ("ZN_SIM_TIMING=instant ZN_SIM_FAULT=bootloader ZN_SIM_SUMMARY= "
                                             "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='libm.so.6 ") +
                                ZN_HIDSIM_LIBRARY + "' " + ZN_PRELOAD_PROBE;
    // The shell applies the assignments to the probe alone, so this test process is not affected.
    // ASAN_OPTIONS turns off the check that would reject a library loaded ahead of the sanitizer's
    // runtime.
    FILE* pipe = popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);
    std::string output;
    char chunk[256];
    while (std::fgets (chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    // pclose waits for the probe and returns its status, 0 when it ended normally with 0.
    EXPECT_EQ (pclose (pipe), 0) << output;
    // The first line shows that the simulator answered in place of a real device. The second shows
    // that it took itself out of LD_PRELOAD and left the other library in.
    EXPECT_EQ (output, "product f0a1\nchild LD_PRELOAD=[libm.so.6]\n");
}

TEST (SimulatorPreload, WritesTheSummaryWhenTheProgramEnds)
{
    char directory[] = "/tmp/zn-sim-exit-XXXXXX";
    ASSERT_NE (mkdtemp (directory), nullptr);
    const std::string path = std::string (directory) + "/summary.json";
    const std::string command = "ZN_SIM_SUMMARY=" + path +
                                " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + ZN_HIDSIM_LIBRARY + " " +
                                ZN_PRELOAD_PROBE + " no-exit > /dev/null";
    // Returns after the probe has ended, so the summary file is complete when it is read below.
    EXPECT_EQ (std::system (command.c_str()), 0);

    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    const auto summaryAtExit = Json::parse (text.str(), nullptr, false);
    EXPECT_EQ (summaryAtExit["mode"], "main") << text.str();

    std::remove (path.c_str());
    rmdir (directory);
}

TEST (SimulatorPreload, KeepsTheDeviceInItsStateFileFromOneProgramToTheNext)
{
    char directory[] = "/tmp/zn-sim-exit-XXXXXX";
    ASSERT_NE (mkdtemp (directory), nullptr);
    const std::string path = std::string (directory) + "/meter.json";
    // Runs the probe once on the state file and returns the first line that it prints, which names
    // the product it found.
    auto probe = [&path] (const std::string& fault)
    {
        const std::string command = "ZN_SIM_STATE=" + path + " ZN_SIM_FAULT=" + fault +
                                    " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + ZN_HIDSIM_LIBRARY + " " +
                                    ZN_PRELOAD_PROBE + " no-exit";
        std::string output;
        if (FILE* pipe = popen (command.c_str(), "r"))
        {
            char chunk[256];
            while (std::fgets (chunk, sizeof chunk, pipe) != nullptr)
                output += chunk;
            pclose (pipe);
        }
        // The rest of the output does not matter here; without any output the result is empty and
        // the comparison fails.
        return output.substr (0, output.find ('\n'));
    };

    // The first program finds the meter in its bootloader; the second, told nothing, finds it there too.
    EXPECT_EQ (probe ("bootloader"), "product f0a1");
    // The main firmware would give f0a0, so this result can come only from the state file that the
    // first program left.
    EXPECT_EQ (probe ("none"), "product f0a1");

    std::remove (path.c_str());
    rmdir (directory);
}

//==============================================================================
namespace
{
    /** zn-sim-meter serving directory, started with the environment given; it is ready once its
        socket exists. */
    std::unique_ptr<ChildProcess> startMeter (const std::string& directory, const std::vector<std::string>& environment)
    {
        auto meter =
            std::make_unique<ChildProcess> (std::vector<std::string>{ ZN_SIM_METER_PROGRAM, directory }, environment);
        const auto start = std::chrono::steady_clock::now();
        struct stat status = {};
        // Waits for the socket for at most 10 seconds and stops at once when the program could not
        // be started. The caller checks started() on the result.
        while (meter->started() && stat ((directory + "/meter.sock").c_str(), &status) != 0 && msSince (start) < 10000)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        return meter;
    }

    /** A program on the meter process serving directory (HidProbe.c). */
    std::unique_ptr<ChildProcess> startProbe (const std::string& directory, const std::string& errorFile = "")
    {
        // Returns without waiting for the probe: its commands stay in the pipe until it reads
        // them, and ask waits for the answer.
        return std::make_unique<ChildProcess> (std::vector<std::string>{ ZN_HID_PROBE },
                                               std::vector<std::string>{ "ZN_SIM_METER=" + directory },
                                               errorFile);
    }

    // Lower case without spaces, which is what the probe prints for a report; its write command
    // takes the same form.
    std::string hex (const Bytes& bytes)
    {
        std::string text;
        char pair[3];
        for (auto b : bytes)
        {
            std::snprintf (pair, sizeof pair, "%02x", b);
            text += pair;
        }
        return text;
    }

    /** The first answer frame in a report that a probe read and printed in hex; empty when none. */
    Bytes answerIn (const std::string& hexReport)
    {
        Bytes report;
        for (size_t at = 0; at + 1 < hexReport.size(); at += 2)
            report.push_back (static_cast<uint8_t> (std::stoi (hexReport.substr (at, 2), nullptr, 16)));
        // A decoder of its own for each report, so nothing is carried over from one to the next;
        // the answers looked at here fit into a single report.
        ReferenceFrames::AnswerDecoder decoder;
        const auto frames = decoder.feed (report.data(), static_cast<int> (report.size()));
        return frames.empty() ? Bytes{} : frames.front();
    }

    Json clientWithPid (const Json& summary, long pid)
    {
        for (const auto& client : summary["clients"])
            if (client["pid"] == pid)
                return client;
        // A null value when no client has that pid, so comparisons with its fields fail instead of
        // matching another client.
        return {};
    }

    Json readJsonFile (const std::string& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        // A missing or unreadable file gives a discarded value instead of an exception.
        return Json::parse (text.str(), nullptr, false);
    }
} // namespace

// A meter attached to the machine is seen by every program on it: the same paths, the same device,
// and every open handle of every process gets its own copy of each answer.
TEST_F (Simulator, OneMeterProcessIsSeenBySeveralProcesses)
{
    // Declared before the processes, so it is destroyed after them and the directory goes once
    // they have ended.
    TemporaryDirectory directory;
    const auto& meterDirectory = directory.path;
    const auto summaryPath = meterDirectory + "/summary.json";
    auto meter = startMeter (
        meterDirectory,
        { "ZN_SIM_TIMING=instant", "ZN_SIM_FAULT=bootloader", "ZN_SIM_ERASE_MS=1", "ZN_SIM_SUMMARY=" + summaryPath });
    ASSERT_TRUE (meter->started());
    // The name carries the bootloader's product id, f0a1, because the meter is started with the
    // bootloader fault.
    const auto node = meterDirectory + "/hidraw-04d8-f0a1";

    auto first = startProbe (meterDirectory);
    auto second = startProbe (meterDirectory);
    EXPECT_EQ (first->ask ("list"), node);
    EXPECT_EQ (second->ask ("list"), node);
    EXPECT_EQ (first->ask ("open " + node), "opened");
    EXPECT_EQ (second->ask ("open " + node), "opened");

    // The paths are the same files: the lock that the first takes keeps the second out.
    EXPECT_EQ (first->ask ("lock " + node), "locked");
    EXPECT_EQ (second->ask ("lock " + node), "busy");

    const auto check = commandReport (checkDevice);
    // The second probe writes nothing in the whole test, which the summary has to show further
    // down.
    EXPECT_EQ (first->ask ("write " + hex (check)), std::to_string (check.size()));
    const auto firstRead = first->ask ("read 2000");
    EXPECT_EQ (answerIn (firstRead), (Bytes{ checkDevice, 1, 4 }));
    EXPECT_EQ (second->ask ("read 2000"), firstRead) << "the second handle gets its own copy";
    EXPECT_EQ (second->ask ("read 0"), "none");

    // This process too, through the hidapi functions as a program calls them.
    zn_sim_reset (("meter=" + meterDirectory).c_str());
    // From here three processes hold the same device open: the two probes and this one.
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (std::string (hid_get_device_info (host.handle)->path), node);
    wchar_t text[64];
    EXPECT_EQ (hid_get_product_string (host.handle, text, 64), 0);
    EXPECT_EQ (std::wstring (text), L"Needlecast Bootloader");
    uint8_t buffer[64];
    EXPECT_EQ (hid_read (host.handle, buffer, sizeof buffer), 0) << "non-blocking: nothing yet";
    const auto idleStart = std::chrono::steady_clock::now();
    EXPECT_EQ (hid_read_timeout (host.handle, buffer, sizeof buffer, 40), 0);
    EXPECT_GE (msSince (idleStart), 39.0) << "a timed read waits its time";
    // Written by this process; both probes must then read the same answer although neither asked
    // for it.
    EXPECT_EQ (host.exchange (erase), Bytes{ erase });
    EXPECT_EQ (answerIn (first->ask ("read 2000")), Bytes{ erase });
    EXPECT_EQ (answerIn (second->ask ("read 2000")), Bytes{ erase });

    // The meter's summary tells the processes apart: the second wrote nothing at all.
    const auto s = summaryJson();
    EXPECT_EQ (s["clients"].size(), 3u) << s["clients"];
    // The clients are found by pid, since the two probes have the same program name.
    const auto one = clientWithPid (s, first->id());
    const auto two = clientWithPid (s, second->id());
    const auto self = clientWithPid (s, getpid());
    EXPECT_EQ (one["program"], "zn-hid-probe");
    EXPECT_EQ (one["opens"], 1);
    EXPECT_EQ (one["writes"], 1);
    EXPECT_EQ (one["frames"]["checkDevice"], 1);
    EXPECT_EQ (two["opens"], 1);
    EXPECT_EQ (two["writes"], 0);
    EXPECT_EQ (two["frames"],
               Json::parse (R"({"checkDevice": 0, "erase": 0, "program": 0, "verify": 0, "finish": 0})"));
    EXPECT_EQ (self["writes"], 1);
    EXPECT_EQ (self["frames"]["erase"], 1);
    // The device's own view: one checkDevice and one erase in the order taken, whichever process
    // sent them.
    EXPECT_EQ (s["commandRuns"], Json::parse (R"([["checkDevice", 1], ["erase", 1]])"));
    EXPECT_EQ (zn_sim_save_state(), -1) << "the meter process keeps the state, not its clients";

    // A read that waits without limit ends when the meter process does, as when the meter is unplugged.
    hid_set_nonblocking (host.handle, 0);
    // Shared with the detached thread, so the promise outlives this test if the read does not
    // return; joining the thread would hang then.
    auto waiting = std::make_shared<std::promise<int>>();
    auto result = waiting->get_future();
    std::thread (
        [handle = host.handle, waiting]
        {
            uint8_t report[64];
            waiting->set_value (hid_read (handle, report, sizeof report));
        })
        .detach();
    // Still waiting after 100 ms, which shows that the read blocks and that its later end is due
    // to the meter process.
    EXPECT_EQ (result.wait_for (std::chrono::milliseconds (100)), std::future_status::timeout);
    // Closes the first probe's input, on which it ends with 0. The second is left connected, so
    // the meter process ends with a client still there.
    EXPECT_EQ (first->wait(), 0);
    meter->signal (SIGTERM);
    EXPECT_EQ (meter->wait(), 0);
    ASSERT_EQ (result.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    EXPECT_EQ (result.get(), -1);
    // Once the meter process has gone, this process finds no device and does not fall back to one
    // of its own.
    EXPECT_EQ (hid_enumerate (0x04D8, 0), nullptr);

    // Its summary file, written as it ended, keeps every process, none of them connected now.
    const auto written = readJsonFile (summaryPath);
    ASSERT_EQ (written["clients"].size(), 3u) << written;
    for (const auto& client : written["clients"])
        EXPECT_EQ (client["connected"], false) << client;
    EXPECT_EQ (clientWithPid (written, first->id())["writes"], 1);
}

// A program killed outright has its handles closed by the meter process, as the kernel closes those of
// a dead process: an answer that becomes ready afterwards stays in the device for the next open.
TEST_F (Simulator, AProcessKilledOutrightHasItsHandlesClosedByTheMeterProcess)
{
    TemporaryDirectory directory;
    const auto& meterDirectory = directory.path;
    const auto statePath = meterDirectory + "/meter.json";
    auto meter = startMeter (
        meterDirectory,
        { "ZN_SIM_TIMING=instant", "ZN_SIM_FAULT=bootloader", "ZN_SIM_ERASE_MS=600", "ZN_SIM_STATE=" + statePath });
    ASSERT_TRUE (meter->started());
    const auto node = meterDirectory + "/hidraw-04d8-f0a1";

    // It writes an erase, waits in a read for the answer, and is killed while the meter erases.
    auto killed = startProbe (meterDirectory);
    ASSERT_EQ (killed->ask ("open " + node), "opened");
    // Taken before the write, so the erase cannot be over earlier than 600 ms from here.
    const auto written = std::chrono::steady_clock::now();
    const auto eraseReport = commandReport (erase);
    ASSERT_EQ (killed->ask ("write " + hex (eraseReport)), std::to_string (eraseReport.size()));
    // Sent with tell, because an answer would come only after the erase and ask would wait for it.
    killed->tell ("read -1");
    // Gives the probe time to enter its read, so that it is killed while waiting.
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    killed->signal (SIGKILL);
    EXPECT_EQ (killed->wait(), 128 + SIGKILL);

    zn_sim_reset (("meter=" + meterDirectory).c_str());
    auto gone = clientWithPid (summaryJson(), killed->id());
    // Repeats the question until the meter process has noticed the end. A client not found gives
    // null, which also differs from false and keeps the loop going, up to 5 seconds.
    while (gone["connected"] != false && msSince (written) < 5000)
        gone = clientWithPid (summaryJson(), killed->id());
    EXPECT_EQ (gone["connected"], false) << gone;

    // Opened once the erase is over: its answer was waiting in the device.
    while (msSince (written) < 650)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    // 50 ms after the 600 ms erase. The answer became ready with no handle open; had the killed
    // program's handle still counted, the answer would have gone to its queue.
    ASSERT_TRUE (host.open (bootId));
    EXPECT_EQ (host.awaitAnswer(), Bytes{ erase });
    host.close();

    // The meter process ends as a process that modelled the device would: it writes its state.
    meter->signal (SIGTERM);
    EXPECT_EQ (meter->wait(), 0);
    const auto state = readJsonFile (statePath);
    EXPECT_EQ (state["mode"], "bootloader") << state;
    // The erase of the killed program was completed and is part of the saved state.
    EXPECT_EQ (state["erased"], true);
}

// Without a meter process there is no meter; with one, its errors reach the program as hidapi's own.
TEST_F (Simulator, AClientWithoutItsMeterProcessSeesNoDeviceAndGetsTheMetersErrors)
{
    TemporaryDirectory directory;
    const auto& meterDirectory = directory.path;
    const auto errors = meterDirectory + "/stderr.txt";
    {
        // The inner scope ends the probe before the file with its standard error is read.
        auto probe = startProbe (meterDirectory, errors);
        EXPECT_EQ (probe->ask ("list"), "none");
        // Asked a second time so that the check for a single message further down means something.
        EXPECT_EQ (probe->ask ("list"), "none");
        const auto refusal = probe->ask ("open " + meterDirectory + "/hidraw-04d8-f0a0");
        EXPECT_EQ (refusal.rfind ("refused", 0), 0u) << refusal;
        EXPECT_NE (refusal.find ("no such device"), std::string::npos) << refusal;
        EXPECT_EQ (probe->wait(), 0);
    }
    std::ifstream in (errors);
    std::stringstream said;
    said << in.rdbuf();
    const auto text = said.str();
    const std::string saying = "zn-hidsim: no meter process";
    const auto firstSaid = text.find (saying);
    EXPECT_NE (firstSaid, std::string::npos) << text;
    // Searches again from behind the first match; a message for every call would be found here.
    EXPECT_EQ (text.find (saying, firstSaid + 1), std::string::npos) << "said once: " << text;

    auto meter = startMeter (meterDirectory, { "ZN_SIM_TIMING=instant", "ZN_SIM_FAULT=denied" });
    ASSERT_TRUE (meter->started());
    // The same directory as before, now with a meter process in it whose device refuses to be
    // opened.
    zn_sim_reset (("meter=" + meterDirectory).c_str());
    auto* list = hid_enumerate (0x04D8, 0);
    ASSERT_NE (list, nullptr) << "a refused device is still listed";
    EXPECT_EQ (std::string (list->path), meterDirectory + "/hidraw-04d8-f0a0");
    errno = 0;
    EXPECT_EQ (hid_open_path (list->path), nullptr);
    // The refusal happens in the meter process, so the error number and the text have to cross to
    // this one.
    EXPECT_EQ (errno, EACCES);
    EXPECT_NE (std::wstring (hid_error (nullptr)).find (L"Permission denied"), std::wstring::npos);
    errno = 0;
    EXPECT_EQ (hid_open (0x04D8, mainId, nullptr), nullptr);
    EXPECT_EQ (errno, EACCES);
    hid_free_enumeration (list);

    // Back to a device of its own, this process no longer sees the meter process's.
    zn_sim_reset ("fault=absent");
    EXPECT_EQ (hid_enumerate (0x04D8, 0), nullptr);
    zn_sim_reset ("");
    EXPECT_TRUE (isListed (mainId));
    meter->signal (SIGTERM);
    EXPECT_EQ (meter->wait(), 0);
}
