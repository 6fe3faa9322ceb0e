/** The host side of a conversation with the simulated device, written for the tests from the wire
    format alone (the frames, the CRC and the answer decoder come from the tests' reference,
    ReferenceFrames): command reports, Intel HEX records, and the summary parsed. Used by one test
    thread at a time.
*/
#pragma once

#include "ReferenceFrames.h"

#include <hidapi.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest
{
    using Bytes = std::vector<uint8_t>;
    using Json = nlohmann::json;

    /** The output report for a command: 0x00, SOH, escaped (code, payload, CRC low, CRC high), EOT. */
    Bytes commandReport (uint8_t code, const Bytes& payload = {});

    /** An Intel HEX record in byte form (count, address, type, data, checksum). */
    Bytes record (uint8_t type, uint16_t address, const Bytes& data);

    /** The same record as a text line with CR LF. */
    std::string recordLine (const Bytes& recordBytes);

    Bytes join (const std::vector<Bytes>& parts);

    /** The restart report of the main firmware: 0x00, 0xDD, 63 zero bytes. */
    Bytes restartReport();

    /** An open handle plus a decoder, with helpers that wait tolerantly on a loaded machine. */
    class SimHost
    {
    public:
        ~SimHost();

        /** Waits up to timeoutMs for the product id to be listed, then opens it (non-blocking). */
        bool open (unsigned short productId, int timeoutMs = 3000);

        /** Opens the device listed at path (non-blocking). */
        bool openPath (const std::string& path);
        void close();

        int send (const Bytes& report);
        int command (uint8_t code, const Bytes& payload = {}) { return send (commandReport (code, payload)); }

        /** Reads until one answer frame is complete or timeoutMs has passed. */
        std::optional<Bytes> awaitAnswer (int timeoutMs = 2000);

        /** Sends a command and waits for its answer. */
        std::optional<Bytes> exchange (uint8_t code, const Bytes& payload = {}, int timeoutMs = 2000);

        hid_device* handle = nullptr;
        ReferenceFrames::AnswerDecoder decoder;
        std::vector<Bytes> rawReads; // every non-empty read, as returned
    };

    bool isListed (unsigned short productId);

    /** Polls until the product id is listed (true) or timeoutMs passes (false). */
    bool waitListed (unsigned short productId, int timeoutMs);

    /** The summary as the library gives it (zn_sim_summary). */
    std::string summary();

    /** The summary parsed; a discarded value when it is not valid JSON. */
    Json summaryJson();

    std::string imageDigest (const std::string& hexText);

    double msSince (std::chrono::steady_clock::time_point start);
} // namespace simtest
