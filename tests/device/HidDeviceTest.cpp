/*
 * Runs HidDevice against a simulated meter and checks what it opens, reads, lists and locks, and
 * when it lets go of the HID library. SimulatedMeter::reset puts the simulated bus into a state
 * given as an option string, the test then drives one or more HidDevice objects, and HidTraffic
 * tells how many library calls that caused. The simulator, the traffic counts and the open count
 * are shared by the whole process, so a test resets the simulator before it touches a device and
 * closes what it opened. The last test also forks processes that lock the meter's node themselves.
 */
#include "HidDevice.h"
#include "DeviceIdentity.h"
#include "HidTraffic.h"
#include "SimulatedMeter.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    constexpr auto vendorId = static_cast<std::uint16_t> (DeviceIdentity::vendorId);
    constexpr auto mainProductId = static_cast<std::uint16_t> (DeviceIdentity::mainFirmwareProductId);
    constexpr auto bootProductId = static_cast<std::uint16_t> (DeviceIdentity::bootLoaderProductId);
} // namespace

TEST (HidDevice, OpensTheListedDeviceReadsWithoutBlockingAndOpensAgainAfterClose)
{
    SimulatedMeter::reset ("timing=instant");
    HidDevice device;

    ASSERT_TRUE (device.open (vendorId, mainProductId));
    EXPECT_TRUE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    std::uint8_t buffer[WireFormat::readSize]{};
    const auto start = HidTraffic::nowMs();
    // On an open device 0 means that no report is waiting; a device that is not open gives -1
    // instead, as the next test checks.
    EXPECT_EQ (device.read (buffer), 0);
    EXPECT_LT (HidTraffic::nowMs() - start, 50.0);

    EXPECT_TRUE (device.close());
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (HidDevice::getOpenCount(), 0);

    ASSERT_TRUE (device.open (vendorId, mainProductId));
    device.close();

    const auto counts = HidTraffic::counts();
    // Both rounds count: two opens, two closes, and two library exits, because each close left no
    // device open in the process.
    EXPECT_EQ (counts.opens, 2);
    EXPECT_EQ (counts.closes, 2);
    EXPECT_EQ (counts.exits, 2);
}

TEST (HidDevice, FailedOpenHoldsNothingAndCloseStillReleasesTheLibrary)
{
    for (const auto* options : { "fault=absent", "timing=instant" })
    {
        SCOPED_TRACE (options);
        SimulatedMeter::reset (options);
        HidDevice device;

        // Absent meter; or present, but in its main firmware while the bootloader is asked for.
        EXPECT_FALSE (device.open (vendorId, bootProductId));
        EXPECT_FALSE (device.isOpen());
        EXPECT_EQ (HidDevice::getOpenCount(), 0);

        std::uint8_t buffer[WireFormat::readSize]{};
        EXPECT_EQ (device.read (buffer), -1);
        EXPECT_EQ (device.write (buffer, 65), -1);

        EXPECT_TRUE (device.close());
        const auto counts = HidTraffic::counts();
        // Nothing matched the product asked for, so no open was even tried. The single exit below
        // comes from close alone, which releases the library although this object never held a
        // device.
        EXPECT_EQ (counts.opens, 0);
        EXPECT_EQ (counts.closes, 0);
        EXPECT_EQ (counts.exits, 1);
    }
}

// The library is shared by all HidDevice objects of the process, so the decision to release it
// hangs on the process-wide open count and not on the object being closed.
TEST (HidDevice, LibraryIsReleasedOnlyWhenNoDeviceIsOpenAnyMore)
{
    SimulatedMeter::reset ("timing=instant");
    HidDevice holder;
    HidDevice other;

    ASSERT_TRUE (holder.open (vendorId, mainProductId));

    // Another worker's close while this device is still open must not release the library.
    other.close();
    EXPECT_EQ (HidTraffic::counts().exits, 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    holder.close();
    EXPECT_EQ (HidTraffic::counts().exits, 1);
    EXPECT_EQ (HidDevice::getOpenCount(), 0);
}

TEST (HidDevice, ListsTheVendorsDevicesWithWhetherEachMayBeOpenedAndSendsThemNothing)
{
    using Access = HidDevice::Access;

    struct Case
    {
        const char* options;
        std::uint16_t productId; // 0: any
        int expectedProductId;   // 0: nothing listed
        // Rows that list nothing never reach the check of this value; their Access::failed only
        // fills the field.
        Access expectedAccess;
    } const cases[] = {
        { "timing=instant", 0, mainProductId, Access::openable },
        { "timing=instant", mainProductId, mainProductId, Access::openable },
        { "timing=instant", bootProductId, 0, Access::failed },
        { "fault=bootloader", 0, bootProductId, Access::openable },
        { "fault=denied", 0, mainProductId, Access::permissionDenied },
        { "fault=denied,bootloader", bootProductId, bootProductId, Access::permissionDenied },
        { "fault=absent", 0, 0, Access::failed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.options) + ", product " + juce::String (c.productId));
        SimulatedMeter::reset (c.options);

        // A product id of 0 matches any product. With "fault=bootloader" and 0, for example, the
        // one listing carries bootProductId.
        const auto listings = HidDevice::list (vendorId, c.productId);
        const auto listed = c.expectedProductId != 0;
        // Rows without a listing ask for the bootloader, which is absent in both: one meter is in
        // its main firmware, the other is not on the bus.
        EXPECT_EQ (
            HidDevice::isListed (vendorId, static_cast<std::uint16_t> (listed ? c.expectedProductId : bootProductId)),
            listed);

        if (!listed)
        {
            EXPECT_TRUE (listings.empty());
            continue;
        }

        ASSERT_EQ (listings.size(), 1u);
        EXPECT_EQ (listings[0].productId, c.expectedProductId);
        EXPECT_TRUE (listings[0].path.startsWith ("zn-hidsim:")) << listings[0].path;
        EXPECT_TRUE (listings[0].product.startsWith ("Needlecast"));
        // A refused device stays in the list and is marked permissionDenied, so a user can be told
        // that the meter is there but may not be opened.
        EXPECT_EQ (listings[0].access, c.expectedAccess);
        EXPECT_EQ (listings[0].error.contains ("Permission denied"), c.expectedAccess == Access::permissionDenied)
            << listings[0].error;

        // Opened (tried, when refused) and closed again at once to learn the access; nothing read
        // or written, nothing held, and the library released as after a close.
        const auto counts = HidTraffic::counts();
        EXPECT_EQ (counts.opens, 1);
        // A refused open counts as an open but yields no handle, so there is nothing to close: 1
        // open and 0 closes for the "fault=denied" rows.
        EXPECT_EQ (counts.closes, c.expectedAccess == Access::openable ? 1 : 0);
        EXPECT_EQ (counts.reads, 0);
        EXPECT_EQ (counts.writes, 0);
        // Only a lower bound, since list and isListed have both run since the reset.
        EXPECT_GE (counts.exits, 1);
        EXPECT_EQ (HidDevice::getOpenCount(), 0);
    }
}

// Listing normally ends by releasing the library; doing so here would pull it from under the open
// worker, so the exit count must stay 0 until the worker closes.
TEST (HidDevice, ListingWhileADeviceIsOpenLeavesTheLibraryToIt)
{
    SimulatedMeter::reset ("fault=bootloader;timing=instant");
    HidDevice worker;
    ASSERT_TRUE (worker.open (vendorId, bootProductId));

    EXPECT_EQ (HidDevice::list (vendorId, 0).size(), 1u);
    EXPECT_TRUE (HidDevice::isListed (vendorId, bootProductId));
    EXPECT_EQ (HidTraffic::counts().exits, 0);
    EXPECT_EQ (HidDevice::getOpenCount(), 1);

    worker.close();
    EXPECT_EQ (HidTraffic::counts().exits, 1);
}

// Two programs on one meter: the device's node (a file, as the kernel's hidraw node is) carries a lock
// that the HidDevice holding the meter open holds. Another HidDevice, in this process or any other,
// cannot open the meter meanwhile and sends nothing; the list says who holds it. A holder that is
// killed never blocks the next open.
TEST (HidDevice, OnlyOneHolderOpensAMeterAndTheLockDiesWithItsHolder)
{
    const auto nodes =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("zn-nodes", "");
    // With "nodes=" the listed path is a real file in this directory, which flock needs; without
    // it the paths start with "zn-hidsim:".
    SimulatedMeter::reset ("timing=instant;fault=bootloader;nodes=" + nodes.getFullPathName());

    const auto listing = HidDevice::list (vendorId, bootProductId);
    ASSERT_EQ (listing.size(), 1u);
    ASSERT_TRUE (listing[0].path.startsWith (nodes.getFullPathName())) << listing[0].path;
    EXPECT_EQ (listing[0].access, HidDevice::Access::openable);

    {
        SCOPED_TRACE ("held in this process");
        HidDevice holder;
        HidDevice second;
        ASSERT_TRUE (holder.open (vendorId, bootProductId));
        // Forgets the traffic of the holder's own open, so the write count checked below covers
        // just the refused open and the listing.
        HidTraffic::clear();

        EXPECT_FALSE (second.open (vendorId, bootProductId));
        EXPECT_FALSE (second.isOpen());
        EXPECT_EQ (HidDevice::getOpenCount(), 1);

        const auto busy = HidDevice::list (vendorId, bootProductId);
        ASSERT_EQ (busy.size(), 1u);
        EXPECT_EQ (busy[0].access, HidDevice::Access::busy);
        EXPECT_TRUE (busy[0].holder.contains ("(process " + juce::String (getpid()) + ")")) << busy[0].holder;
        EXPECT_EQ (HidTraffic::counts().writes, 0);

        holder.close();
        // The object that was refused opens the meter once the holder has closed: a failed open
        // leaves nothing behind that blocks a retry.
        ASSERT_TRUE (second.open (vendorId, bootProductId));
        second.close();
    }

    {
        SCOPED_TRACE ("held by another process, then killed");
        // The child reports through this pipe once it has tried for the lock. The parent's read
        // blocks until then, so it cannot reach the meter before the child does.
        int ready[2];
        ASSERT_EQ (pipe (ready), 0);
        // Converted before the fork, because building a string may allocate memory, which the
        // child must not do.
        const auto path = listing[0].path.toStdString();
        const pid_t child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            // Only async-signal-safe calls in the forked copy of this threaded process.
            const int descriptor = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
            const char taken = descriptor >= 0 && flock (descriptor, LOCK_EX) == 0 ? 'y' : 'n';
            [[maybe_unused]] const auto written = ::write (ready[1], &taken, 1);

            // Keeps the descriptor open, and the lock with it, until the kill. The child must
            // never leave this block, or it would go on running the tests as a second copy.
            for (;;)
                pause();
        }

        char taken = 0;
        ASSERT_EQ (::read (ready[0], &taken, 1), 1);
        ASSERT_EQ (taken, 'y');

        HidDevice device;
        EXPECT_FALSE (device.open (vendorId, bootProductId));
        const auto busy = HidDevice::list (vendorId, bootProductId);
        ASSERT_EQ (busy.size(), 1u);
        EXPECT_EQ (busy[0].access, HidDevice::Access::busy);
        EXPECT_TRUE (busy[0].holder.endsWith ("(process " + juce::String (child) + ")")) << busy[0].holder;

        kill (child, SIGKILL);
        // Waits until the child is gone, and its descriptor with it; without this the listing
        // below could still find the lock held.
        waitpid (child, nullptr, 0);
        ::close (ready[0]);
        ::close (ready[1]);

        EXPECT_EQ (HidDevice::list (vendorId, bootProductId)[0].access, HidDevice::Access::openable);
        EXPECT_TRUE (device.open (vendorId, bootProductId));
        device.close();
    }

    {
        // The kernel's list of locks keeps naming the process that took a lock; after it forked and
        // ended, the lock is its child's, and the list names the child.
        SCOPED_TRACE ("taken by a process that forked and ended");
        int ready[2];
        ASSERT_EQ (pipe (ready), 0);
        const auto path = listing[0].path.toStdString();
        const pid_t taker = fork();
        ASSERT_GE (taker, 0);

        if (taker == 0)
        {
            const int descriptor = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
            pid_t heir = -1;

            // A flock lock belongs to the open file, not to the process. The heir inherits the
            // descriptor, so the lock outlives the taker that acquired it.
            if (descriptor >= 0 && flock (descriptor, LOCK_EX) == 0)
                heir = fork();

            if (heir == 0)
            {
                for (;;)
                    pause();
            }

            // Sends the heir's process id, or -1 when the open, the lock or the fork failed, which
            // the parent's check for a positive id catches.
            [[maybe_unused]] const auto written = ::write (ready[1], &heir, sizeof (heir));
            // Ends without the exit handlers and stream flushes that belong to the test process it
            // was copied from.
            _exit (0);
        }

        pid_t heir = -1;
        ASSERT_EQ (::read (ready[0], &heir, sizeof (heir)), static_cast<ssize_t> (sizeof (heir)));
        ASSERT_GT (heir, 0);
        // The taker must have ended before the listing, so that the heir is the only process left
        // with the lock.
        waitpid (taker, nullptr, 0);

        const auto busy = HidDevice::list (vendorId, bootProductId);
        ASSERT_EQ (busy.size(), 1u);
        EXPECT_EQ (busy[0].access, HidDevice::Access::busy);
        EXPECT_TRUE (busy[0].holder.endsWith ("(process " + juce::String (heir) + ")")) << busy[0].holder;
        EXPECT_EQ (busy[0].holderProcessId, heir);

        // The heir is no child of this process: its end is seen in the lock, which dies with it.
        kill (heir, SIGKILL);
        MeterLock lock;

        // Tries up to 500 times with 10 ms between, so about 5 seconds at most, and stops at the
        // first success.
        for (int attempt = 0; attempt < 500 && lock.acquire (path) != MeterLock::Result::locked; ++attempt)
            usleep (10000);

        EXPECT_TRUE (lock.isHeld());
        lock.release();
        ::close (ready[0]);
        ::close (ready[1]);
    }

    nodes.deleteRecursively();
}
