#include "MeterMatch.h"

MeterMatch::Result MeterMatch::choose (const std::vector<Entry>& entries, int productId, const Meter& followed)
{
    Result result;

    for (std::size_t index = 0; index < entries.size(); ++index)
    {
        const auto& entry = entries[index];

        if (entry.productId != productId)
            continue;

        if (followed.location.isEmpty())
            return { Outcome::chosen, index };

        // A device whose location cannot be read is never taken for the followed one: it could be
        // any of the meters connected.
        if (entry.location != followed.location)
        {
            if (result.outcome == Outcome::noneListed)
                result.outcome = Outcome::noneAtLocation;

            continue;
        }

        // A serial number that is missing on either side proves nothing; two that differ prove
        // another unit.
        if (followed.serial.isNotEmpty() && entry.serial.isNotEmpty() && entry.serial != followed.serial)
        {
            result.outcome = Outcome::anotherUnit;
            continue;
        }

        return { Outcome::chosen, index };
    }

    return result;
}
