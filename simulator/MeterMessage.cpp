/*
 * Turns typed fields into one flat byte vector and back, and moves that vector over a stream
 * socket. The add functions append to content; the reading functions advance readAt through it and
 * ask take() first whether enough bytes are left. The first shortfall sets whole to false for
 * good, so later reads yield zeros and empty texts instead of running past the end. Nothing in the
 * bytes marks a field's type, so writer and reader must agree on order and types, as addDevice and
 * device do.
 */
#include "MeterMessage.h"

#include <cerrno>
#include <sys/socket.h>

namespace znsim
{
    namespace
    {
        // Far more than any summary; a length beyond it means the stream is not ours.
        constexpr uint32_t maxMessageBytes = 64u << 20;

        // A stream socket may take only part of the buffer, so the loop goes on from where the
        // last call stopped. MSG_NOSIGNAL turns a write to a closed peer into an error return
        // instead of a signal that would end the process.
        bool sendAll (int socket, const uint8_t* data, size_t count)
        {
            while (count > 0)
            {
                const auto sent = ::send (socket, data, count, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent <= 0)
                    return false;
                data += sent;
                count -= static_cast<size_t> (sent);
            }
            return true;
        }

        // recv returns 0 at the end of the stream, which counts as failure here even when some of
        // the bytes have already arrived.
        bool receiveAll (int socket, uint8_t* data, size_t count)
        {
            while (count > 0)
            {
                const auto received = ::recv (socket, data, count, 0);
                if (received < 0 && errno == EINTR)
                    continue;
                if (received <= 0)
                    return false;
                data += received;
                count -= static_cast<size_t> (received);
            }
            return true;
        }
    } // namespace

    MeterMessage::MeterMessage (Kind kind)
    {
        content.push_back (static_cast<uint8_t> (kind));
    }

    // A default-constructed message has no bytes and gives kind 0, which matches no enumerator,
    // since hello is 1. A received byte is cast unchecked.
    MeterMessage::Kind MeterMessage::kind() const
    {
        return content.empty() ? Kind{} : static_cast<Kind> (content[0]);
    }

    void MeterMessage::addByte (uint8_t value)
    {
        content.push_back (value);
    }

    // 0x0102 is stored as 02 01 00 00 00 00 00 00.
    void MeterMessage::addNumber (uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            content.push_back (static_cast<uint8_t> (value >> (8 * i)));
    }

    // The cast keeps the bits: -1 travels as eight 0xFF bytes, and signedNumber() casts them back.
    void MeterMessage::addSigned (int64_t value)
    {
        addNumber (static_cast<uint64_t> (value));
    }

    void MeterMessage::addText (const std::string& text)
    {
        addBytes (reinterpret_cast<const uint8_t*> (text.data()), text.size());
    }

    // The count in front is in characters, not bytes: "ab" takes 8 + 2 * 4 = 16 bytes.
    void MeterMessage::addWide (const wchar_t* text)
    {
        // Both ends are the same platform, but the characters travel as 32-bit numbers all the same.
        const std::wstring characters = text != nullptr ? text : L"";
        addNumber (characters.size());
        for (const auto character : characters)
            for (int i = 0; i < 4; ++i)
                content.push_back (static_cast<uint8_t> (static_cast<uint32_t> (character) >> (8 * i)));
    }

    // With a count of 0 data may be nullptr; the server's replies without a report rely on that.
    void MeterMessage::addBytes (const uint8_t* data, size_t count)
    {
        addNumber (count);
        content.insert (content.end(), data, data + count);
    }

    // Only checks; the caller moves readAt. Subtracting, rather than adding count to readAt,
    // cannot wrap for a huge count, and the size test before it covers an empty content, where
    // readAt is already 1.
    bool MeterMessage::take (size_t count)
    {
        if (!whole || content.size() < readAt || content.size() - readAt < count)
        {
            whole = false;
            return false;
        }
        return true;
    }

    uint8_t MeterMessage::byte()
    {
        if (!take (1))
            return 0;
        return content[readAt++];
    }

    uint64_t MeterMessage::number()
    {
        if (!take (8))
            return 0;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= uint64_t{ content[readAt++] } << (8 * i);
        return value;
    }

    int64_t MeterMessage::signedNumber()
    {
        return static_cast<int64_t> (number());
    }

    std::string MeterMessage::text()
    {
        const auto data = bytes();
        return { data.begin(), data.end() };
    }

    std::wstring MeterMessage::wide()
    {
        const auto count = number();
        // The division comes before the multiplication: a count of 2^62 times 4 would wrap to 0,
        // pass take() and send the loop past the end.
        if (count > content.size() / 4 || !take (static_cast<size_t> (count) * 4))
        {
            whole = false;
            return {};
        }
        std::wstring characters;
        for (uint64_t c = 0; c < count; ++c)
        {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value |= uint32_t{ content[readAt++] } << (8 * i);
            characters += static_cast<wchar_t> (value);
        }
        return characters;
    }

    std::vector<uint8_t> MeterMessage::bytes()
    {
        const auto count = number();
        // Compared as 64 bits before the cast, so a large count is not cut down to one that fits.
        if (count > content.size() || !take (static_cast<size_t> (count)))
        {
            whole = false;
            return {};
        }
        const auto begin = content.begin() + static_cast<std::ptrdiff_t> (readAt);
        readAt += static_cast<size_t> (count);
        return { begin, begin + static_cast<std::ptrdiff_t> (count) };
    }

    // The order of these calls is the wire format; a field added here needs its counterpart at the
    // same place in device().
    void MeterMessage::addDevice (const hid_device_info& info)
    {
        addText (info.path != nullptr ? info.path : "");
        addNumber (info.vendor_id);
        addNumber (info.product_id);
        addWide (info.serial_number);
        addNumber (info.release_number);
        addWide (info.manufacturer_string);
        addWide (info.product_string);
        addNumber (info.usage_page);
        addNumber (info.usage);
        addSigned (info.interface_number);
        addSigned (static_cast<int64_t> (info.bus_type));
    }

    void MeterMessage::device (hid_device& identity)
    {
        identity.path = text();
        identity.info = {};
        identity.info.vendor_id = static_cast<unsigned short> (number());
        identity.info.product_id = static_cast<unsigned short> (number());
        identity.serial = wide();
        identity.info.release_number = static_cast<unsigned short> (number());
        identity.manufacturer = wide();
        identity.product = wide();
        identity.info.usage_page = static_cast<unsigned short> (number());
        identity.info.usage = static_cast<unsigned short> (number());
        identity.info.interface_number = static_cast<int> (signedNumber());
        identity.info.bus_type = static_cast<hid_bus_type> (signedNumber());
        // The pointers are taken only after every text has been assigned, because an assignment
        // can move a string's storage. Changing one of the texts later means setting its pointer
        // again.
        identity.info.path = identity.path.data();
        identity.info.serial_number = identity.serial.data();
        identity.info.manufacturer_string = identity.manufacturer.data();
        identity.info.product_string = identity.product.data();
        identity.info.next = nullptr;
    }

    // A content of 300 bytes gets the header 2C 01 00 00. The header and the content go out in
    // separate calls, so another sender on the same socket could slip in between.
    bool MeterMessage::send (int socket) const
    {
        const auto length = static_cast<uint32_t> (content.size());
        const uint8_t header[4] = { static_cast<uint8_t> (length),
                                    static_cast<uint8_t> (length >> 8),
                                    static_cast<uint8_t> (length >> 16),
                                    static_cast<uint8_t> (length >> 24) };
        return sendAll (socket, header, sizeof header) && sendAll (socket, content.data(), content.size());
    }

    bool MeterMessage::receive (int socket, MeterMessage& message)
    {
        uint8_t header[4];
        if (!receiveAll (socket, header, sizeof header))
            return false;
        const uint32_t length = uint32_t{ header[0] } | (uint32_t{ header[1] } << 8) | (uint32_t{ header[2] } << 16) |
                                (uint32_t{ header[3] } << 24);
        // Every message has at least its kind byte, so 0 is not a valid length. The upper limit is
        // tested before the resize, which would otherwise allocate whatever the header claims.
        if (length == 0 || length > maxMessageBytes)
            return false;
        // Starting from a fresh message puts readAt and whole back, so the caller may reuse one
        // object.
        message = MeterMessage();
        message.content.resize (length);
        return receiveAll (socket, message.content.data(), length);
    }
} // namespace znsim
