// Which listed device is the followed meter, for the courses that several meters on one machine
// can take while one of them restarts into its bootloader.

#include "MeterMatch.h"
#include "DeviceIdentity.h"

#include <gtest/gtest.h>

namespace
{
    constexpr int mainId = DeviceIdentity::mainFirmwareProductId;
    constexpr int bootId = DeviceIdentity::bootLoaderProductId;

    // Keeps the table's columns in one order: product id, path, location, serial number.
    MeterMatch::Entry entry (int productId, const char* path, const char* location, const char* serial)
    {
        return { productId, path, location, serial };
    }

    // One row of the table. The followed meter is written as location, then serial number; empty
    // braces mean that no meter is followed.
    struct Case
    {
        const char* name;
        std::vector<MeterMatch::Entry> entries;
        MeterMatch::Meter followed;
        MeterMatch::Outcome outcome;
        // Names the device by its path, not its index, so entries can be added to a row without
        // renumbering. Left empty for the other outcomes, where it is not compared.
        const char* chosenPath; ///< when chosen
    };
} // namespace

// The rows pin down these rules: the location decides, a serial number can only rule a device out,
// and list order matters only when nothing is followed. With bootloaders on 1-1 (B) and 1-2 (A),
// following 1-2 with A must choose the second. Without a match, noneListed means no bootloader at
// all, noneAtLocation means bootloaders but none on that port, and anotherUnit means one on that
// port whose serial number differs.
TEST (MeterMatch, ChoosesOnlyTheFollowedMeter)
{
    using Outcome = MeterMatch::Outcome;

    // Node numbers in the paths are deliberately unrelated to the ports, since a device can come
    // back under another number after its restart.
    const std::vector<Case> cases{
        { "nothing followed: the first bootloader listed, wherever it is (the window's RETRY)",
          { entry (mainId, "/dev/hidraw0", "1-1", "A"),
            entry (bootId, "/dev/hidraw1", "1-3", "S"),
            entry (bootId, "/dev/hidraw2", "1-2", "B") },
          {},
          Outcome::chosen,
          "/dev/hidraw1" },

        { "another meter's bootloader arrives first, on its own port",
          { entry (bootId, "/dev/hidraw0", "1-1", "B") },
          { "1-2", "A" },
          Outcome::noneAtLocation,
          "" },

        { "another meter's bootloader listed before the followed one's",
          { entry (bootId, "/dev/hidraw0", "1-1", "B"), entry (bootId, "/dev/hidraw1", "1-2", "A") },
          { "1-2", "A" },
          Outcome::chosen,
          "/dev/hidraw1" },

        { "a stale bootloader on another port, the followed one's not yet back",
          { entry (bootId, "/dev/hidraw0", "1-3", "S"), entry (mainId, "/dev/hidraw1", "1-1", "B") },
          { "1-2", "A" },
          Outcome::noneAtLocation,
          "" },

        { "node numbers swapped across the restart",
          { entry (bootId, "/dev/hidraw0", "1-2", "B"), entry (bootId, "/dev/hidraw1", "1-1", "A") },
          { "1-1", "A" },
          Outcome::chosen,
          "/dev/hidraw1" },

        { "the same port with another serial number: another unit",
          { entry (bootId, "/dev/hidraw0", "1-2", "X") },
          { "1-2", "A" },
          Outcome::anotherUnit,
          "" },

        { "the same port, no serial number on the device: nothing contradicts the location",
          { entry (bootId, "/dev/hidraw0", "1-2", "") },
          { "1-2", "A" },
          Outcome::chosen,
          "/dev/hidraw0" },

        { "the same port, followed by location alone",
          { entry (bootId, "/dev/hidraw0", "1-2", "X") },
          { "1-2", "" },
          Outcome::chosen,
          "/dev/hidraw0" },

        { "the followed serial number at a device that cannot be placed: not taken",
          { entry (bootId, "/dev/hidraw0", "", "A") },
          { "1-2", "A" },
          Outcome::noneAtLocation,
          "" },

        { "no removal seen yet: the main firmware still listed beside its bootloader",
          { entry (mainId, "/dev/hidraw0", "1-2", "A"), entry (bootId, "/dev/hidraw1", "1-2", "A") },
          { "1-2", "A" },
          Outcome::chosen,
          "/dev/hidraw1" },

        { "a bootloader that never comes: only the main firmware is there",
          { entry (mainId, "/dev/hidraw0", "1-2", "A") },
          { "1-2", "A" },
          Outcome::noneListed,
          "" },

        { "a bootloader that never comes: nothing is listed", {}, { "1-2", "A" }, Outcome::noneListed, "" },

        { "nothing followed and nothing listed", {}, {}, Outcome::noneListed, "" },
    };

    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.name);
        // The search is always for the bootloader's product id, so main firmware entries are there
        // only to be passed over.
        const auto result = MeterMatch::choose (each.entries, bootId, each.followed);

        // An EXPECT, so that one wrong row does not stop the rows after it from being checked.
        EXPECT_EQ (result.outcome, each.outcome);

        // The index is looked at only when both sides say chosen; a differing outcome has already
        // been reported above.
        if (result.outcome == Outcome::chosen && each.outcome == Outcome::chosen)
        {
            // Must be an ASSERT: the next line indexes the entries with this value, and going on
            // would read out of bounds.
            ASSERT_LT (result.index, each.entries.size());
            EXPECT_EQ (each.entries[result.index].path, juce::String (each.chosenPath));
        }
    }
}
