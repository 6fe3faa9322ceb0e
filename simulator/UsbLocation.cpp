/*
 * Turns the text of a USB location into a bus number and a list of ports, and builds names and
 * paths back from them. parse works on a local copy and assigns result only at the end, so a
 * refused text leaves the caller's value as it was. A hub is simply a shorter port chain on the
 * same bus, which is what hubs, isHubOf and sysfsPath build on.
 */
#include "UsbLocation.h"

#include <cctype>
#include <cstddef>

namespace znsim
{
    namespace
    {
        /** A decimal number without sign or leading zero, from at up to the first non-digit. */
        bool readNumber (const std::string& text, size_t& at, int maximum, int& value)
        {
            // Stopping after four digits keeps value from overflowing. No number is cut short and
            // accepted by this, since four digits without a leading zero are at least 1000, above
            // both maxBus and maxPort.
            const size_t start = at;
            value = 0;
            while (at < text.size() && std::isdigit (static_cast<unsigned char> (text[at])) && at - start < 4)
                value = value * 10 + (text[at++] - '0');
            return at > start && text[start] != '0' && value <= maximum;
        }
    } // namespace

    bool UsbLocation::parse (const std::string& text, UsbLocation& result, std::string& problem)
    {
        UsbLocation read;
        size_t at = 0;
        int number = 0;
        if (!readNumber (text, at, maxBus, number) || at >= text.size() || text[at] != '-')
        {
            problem = "a location is BUS-PORT or BUS-PORT.PORT..., such as 1-2 or 1-4.2 (bus 1 to " +
                      std::to_string (maxBus) + ")";
            return false;
        }
        read.bus = number;
        do
        {
            ++at; // the '-' or '.' before the port
            if (!readNumber (text, at, maxPort, number))
            {
                problem = "ports are numbered 1 to " + std::to_string (maxPort);
                return false;
            }
            read.ports.push_back (number);
        } while (at < text.size() && text[at] == '.');

        // The loop ends at the first character that is not a dot, so "1-2-3" gets here with "-3"
        // left over.
        if (at != text.size())
        {
            problem = "unexpected \"" + text.substr (at) + "\" after the port chain";
            return false;
        }
        if (read.ports.size() > maxDepth)
        {
            problem = "more than " + std::to_string (maxDepth) + " ports in the chain";
            return false;
        }
        result = read;
        return true;
    }

    std::string UsbLocation::devicePath() const
    {
        std::string text;
        for (size_t i = 0; i < ports.size(); ++i)
            text += (i == 0 ? "" : ".") + std::to_string (ports[i]);
        return text;
    }

    std::string UsbLocation::name() const
    {
        return busNumber() + "-" + devicePath();
    }

    std::vector<UsbLocation> UsbLocation::hubs() const
    {
        std::vector<UsbLocation> result;
        // Stops one short of the full chain, which is the device itself: 1-4.2.3 gives 1-4 and
        // 1-4.2, and a device on a root hub port gives an empty list.
        for (size_t depth = 1; depth < ports.size(); ++depth)
        {
            UsbLocation hub;
            hub.bus = bus;
            hub.ports.assign (ports.begin(), ports.begin() + static_cast<std::ptrdiff_t> (depth));
            result.push_back (hub);
        }
        return result;
    }

    bool UsbLocation::isHubOf (const UsbLocation& other) const
    {
        // The chain must be strictly shorter, so a location is not its own hub. Ports are compared
        // as numbers: 1-4 is a hub of 1-4.2 but not of 1-41.
        if (bus != other.bus || ports.size() >= other.ports.size())
            return false;
        for (size_t i = 0; i < ports.size(); ++i)
            if (ports[i] != other.ports[i])
                return false;
        return true;
    }

    std::string UsbLocation::sysfsPath() const
    {
        std::string path = "usb" + busNumber();
        for (const auto& hub : hubs())
            path += "/" + hub.name();
        return path + "/" + name();
    }
} // namespace znsim
