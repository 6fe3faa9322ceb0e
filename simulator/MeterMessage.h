/** One message between a process that uses a meter process's device (MeterClient) and the meter
    process (MeterServer): a request or its reply, built field by field and read back in the same
    order. On the socket (a Unix stream socket) a message is its length in 4 bytes, least significant
    first, and then its bytes; the first byte of a request says what it asks for.

    A plain value, used by one thread at a time. send and receive may be called from any thread on a
    socket that no other thread uses meanwhile. Linux only.
*/
#pragma once

#include "HidDeviceHandle.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace znsim
{
    class MeterMessage
    {
    public:
        /** What a request asks for; its reply carries the same kind. */
        enum class Kind : uint8_t
        {
            hello = 1, // the first request on a connection: who the process is
            enumerate,
            openPath,
            open,
            close,
            write,
            read,
            alive,
            summary,
            exit
        };

        MeterMessage() = default;
        explicit MeterMessage (Kind kind);

        /** The kind of a received message; reading starts after it. */
        Kind kind() const;

        void addByte (uint8_t value);
        void addNumber (uint64_t value); // 8 bytes, least significant first
        void addSigned (int64_t value);
        void addText (const std::string& text);
        void addWide (const wchar_t* text); // nullptr travels as an empty text
        void addBytes (const uint8_t* data, size_t count);

        /** The fields in the order they were added. A message that ends early gives zeros and empty
            texts, and intact() turns false. */
        uint8_t byte();
        uint64_t number();
        int64_t signedNumber();
        std::string text();
        std::wstring wide();
        std::vector<uint8_t> bytes();
        bool intact() const { return whole; }

        /** A device's description as enumeration lists it (all of hid_device_info but next). */
        void addDevice (const hid_device_info& info);

        /** Reads a description into a handle's identity: its path and texts, and info pointing into them. */
        void device (hid_device& identity);

        /** Sends the whole message; false when the socket failed or the other end has gone. Never
            raises SIGPIPE. */
        bool send (int socket) const;

        /** Receives one whole message; false at the end of the stream or on failure. */
        static bool receive (int socket, MeterMessage& message);

    private:
        bool take (size_t count);

        std::vector<uint8_t> content;
        size_t readAt = 1; // after the kind
        bool whole = true;
    };
} // namespace znsim
