/*
 * Builds the bytes a test sends to the simulated device, carries them over hidapi and gathers the
 * answers. With a handle open, a command is framed by commandReport, written by send and answered
 * through awaitAnswer, which passes what it reads to the decoder. The decoder keeps its state
 * between reads, so an answer split over several of them is still put together. The summary and
 * the digest come from the zn_sim functions and need no open handle.
 */
#include "SimHost.h"

#include "HidSimulatorControl.h"
#include "ReferenceFrames.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace simtest
{
    Bytes commandReport (uint8_t code, const Bytes& payload)
    {
        // Filling the whole body with the code and copying the payload over all but byte 0 also
        // covers an empty payload, which leaves the code alone.
        Bytes body (payload.size() + 1, code);
        std::copy (payload.begin(), payload.end(), body.begin() + 1);
        return ReferenceFrames::outputReport (body);
    }

    Bytes record (uint8_t type, uint16_t address, const Bytes& data)
    {
        Bytes bytes;
        bytes.reserve (data.size() + 5);
        // The count is a single byte, so data may hold at most 255 bytes.
        bytes.push_back (static_cast<uint8_t> (data.size()));
        bytes.push_back (static_cast<uint8_t> (address >> 8));
        bytes.push_back (static_cast<uint8_t> (address & 0xFF));
        bytes.push_back (type);
        unsigned sum = 0;
        for (auto b : data)
            bytes.push_back (b);
        for (auto b : bytes)
            sum += b;
        // Makes all bytes of the record add up to 0 modulo 256: type 1 at address 0 without data
        // sums to 1 and gets 0xFF. The outer mask turns 0x100 into 0 when the sum is already a
        // multiple of 256.
        bytes.push_back (static_cast<uint8_t> ((0x100 - (sum & 0xFF)) & 0xFF));
        return bytes;
    }

    std::string recordLine (const Bytes& recordBytes)
    {
        std::string line = ":";
        char pair[3];
        for (auto b : recordBytes)
        {
            std::snprintf (pair, sizeof pair, "%02x", b);
            line += pair;
        }
        return line + "\r\n";
    }

    Bytes join (const std::vector<Bytes>& parts)
    {
        Bytes all;
        for (const auto& part : parts)
            all.insert (all.end(), part.begin(), part.end());
        return all;
    }

    Bytes restartReport()
    {
        // Goes out unframed: no SOH, CRC or escapes, unlike a command report.
        Bytes report (65, 0);
        report[1] = 0xDD;
        return report;
    }

    //==============================================================================
    SimHost::~SimHost()
    {
        close();
    }

    bool SimHost::open (unsigned short productId, int timeoutMs)
    {
        // Drops an earlier handle first, so that handle is null if the wait below times out.
        close();
        if (!waitListed (productId, timeoutMs))
            return false;
        handle = hid_open (0x04D8, productId, nullptr);
        if (handle != nullptr)
            hid_set_nonblocking (handle, 1);
        return handle != nullptr;
    }

    bool SimHost::openPath (const std::string& path)
    {
        close();
        handle = hid_open_path (path.c_str());
        if (handle != nullptr)
            hid_set_nonblocking (handle, 1);
        return handle != nullptr;
    }

    void SimHost::close()
    {
        if (handle != nullptr)
            hid_close (handle);
        handle = nullptr;
    }

    int SimHost::send (const Bytes& report)
    {
        return hid_write (handle, report.data(), report.size());
    }

    std::optional<Bytes> SimHost::awaitAnswer (int timeoutMs)
    {
        const auto start = std::chrono::steady_clock::now();
        uint8_t buffer[256];
        for (;;)
        {
            // Waits in slices of 5 ms, so the time-out is looked at even while nothing arrives.
            const int count = hid_read_timeout (handle, buffer, 245, 5);
            if (count > 0)
            {
                rawReads.emplace_back (buffer, buffer + count);
                auto frames = decoder.feed (buffer, count);
                // Only the first frame completed by this read is returned; the raw bytes of the
                // whole read stay in rawReads.
                if (!frames.empty())
                    return frames.front();
            }
            // A read error ends the wait at once. The clock is checked after the read, so even a
            // time-out of 0 gets one attempt.
            if (count < 0 || msSince (start) > timeoutMs)
                return std::nullopt;
        }
    }

    std::optional<Bytes> SimHost::exchange (uint8_t code, const Bytes& payload, int timeoutMs)
    {
        if (command (code, payload) < 0)
            return std::nullopt;
        return awaitAnswer (timeoutMs);
    }

    //==============================================================================
    bool isListed (unsigned short productId)
    {
        auto* list = hid_enumerate (0x04D8, productId);
        hid_free_enumeration (list);
        return list != nullptr;
    }

    bool waitListed (unsigned short productId, int timeoutMs)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!isListed (productId))
        {
            if (msSince (start) > timeoutMs)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    std::string summary()
    {
        // The device may act between two calls (a restart ends) and its summary grow: asked again
        // until the whole of it fits.
        std::string text (4096, '\0');
        for (;;)
        {
            const auto size = zn_sim_summary (text.data(), text.size());
            // A size equal to the buffer's counts as not fitting. The next buffer is twice the
            // reported size, so 5000 leads to 10000 and leaves room for growth.
            if (size < text.size())
            {
                text.resize (size);
                return text;
            }
            text.assign (size * 2, '\0');
        }
    }

    Json summaryJson()
    {
        // The last argument turns exceptions off, so bad text shows up in the result instead of
        // being thrown.
        return Json::parse (summary(), nullptr, false);
    }

    std::string imageDigest (const std::string& hexText)
    {
        // Room for 16 characters and the terminator; zeroed, so the text ends even where nothing
        // is written.
        char digest[17] = {};
        zn_sim_image_digest (hexText.data(), hexText.size(), digest);
        return digest;
    }

    double msSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }
} // namespace simtest
