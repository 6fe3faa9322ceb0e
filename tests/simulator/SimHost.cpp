#include "SimHost.h"

#include "HidSimulatorControl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace simtest
{
    uint16_t crcXmodem (const Bytes& bytes)
    {
        uint16_t crc = 0;
        for (auto b : bytes)
        {
            crc = static_cast<uint16_t> (crc ^ (b << 8));
            for (int i = 0; i < 8; ++i)
                crc = static_cast<uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    }

    Bytes commandReport (uint8_t code, const Bytes& payload)
    {
        Bytes body{ code };
        body.insert (body.end(), payload.begin(), payload.end());
        const auto crc = crcXmodem (body);
        body.push_back (static_cast<uint8_t> (crc & 0xFF));
        body.push_back (static_cast<uint8_t> (crc >> 8));

        Bytes report{ 0x00, 0x01 };
        for (auto b : body)
        {
            if (b == 0x01 || b == 0x04 || b == 0x10)
                report.push_back (0x10);
            report.push_back (b);
        }
        report.push_back (0x04);
        return report;
    }

    Bytes record (uint8_t type, uint16_t address, const Bytes& data)
    {
        Bytes bytes;
        bytes.reserve (data.size() + 5);
        bytes.push_back (static_cast<uint8_t> (data.size()));
        bytes.push_back (static_cast<uint8_t> (address >> 8));
        bytes.push_back (static_cast<uint8_t> (address & 0xFF));
        bytes.push_back (type);
        unsigned sum = 0;
        for (auto b : data)
            bytes.push_back (b);
        for (auto b : bytes)
            sum += b;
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
        Bytes report (65, 0);
        report[1] = 0xDD;
        return report;
    }

    //==============================================================================
    std::vector<Bytes> AnswerDecoder::feed (const uint8_t* bytes, int count)
    {
        std::vector<Bytes> frames;
        for (int i = 0; i < count; ++i)
        {
            const auto b = bytes[i];
            if (!inFrame)
            {
                if (b == 0x01)
                {
                    inFrame = true;
                    escaped = false;
                    body.clear();
                }
                continue;
            }
            if (escaped)
            {
                escaped = false;
                body.push_back (b);
            }
            else if (b == 0x10)
                escaped = true;
            else if (b == 0x01)
                body.clear();
            else if (b == 0x04)
            {
                inFrame = false;
                if (body.size() >= 3)
                {
                    const Bytes data (body.begin(), body.end() - 2);
                    const auto crc = static_cast<uint16_t> (body[body.size() - 2] | (body.back() << 8));
                    if (crc == crcXmodem (data))
                    {
                        frames.push_back (data);
                        continue;
                    }
                }
                ++badFrames;
            }
            else
                body.push_back (b);
        }
        return frames;
    }

    //==============================================================================
    SimHost::~SimHost()
    {
        close();
    }

    bool SimHost::open (unsigned short productId, int timeoutMs)
    {
        close();
        if (!waitListed (productId, timeoutMs))
            return false;
        handle = hid_open (0x04D8, productId, nullptr);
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
            const int count = hid_read_timeout (handle, buffer, 245, 5);
            if (count > 0)
            {
                rawReads.emplace_back (buffer, buffer + count);
                auto frames = decoder.feed (buffer, count);
                if (!frames.empty())
                    return frames.front();
            }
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
        const auto size = zn_sim_summary (nullptr, 0);
        std::string text (size + 1, '\0');
        zn_sim_summary (text.data(), text.size());
        text.resize (size);
        return text;
    }

    //==============================================================================
    namespace
    {
        struct JsonChecker
        {
            const std::string& text;
            size_t at = 0;

            void space()
            {
                while (at < text.size() && std::isspace (static_cast<unsigned char> (text[at])))
                    ++at;
            }

            bool literal (const char* word)
            {
                const std::string w (word);
                if (text.compare (at, w.size(), w) != 0)
                    return false;
                at += w.size();
                return true;
            }

            bool string()
            {
                if (at >= text.size() || text[at] != '"')
                    return false;
                for (++at; at < text.size(); ++at)
                {
                    const auto c = static_cast<unsigned char> (text[at]);
                    if (c == '"')
                    {
                        ++at;
                        return true;
                    }
                    if (c < 0x20)
                        return false;
                    if (c == '\\')
                        ++at;
                }
                return false;
            }

            bool number()
            {
                const size_t start = at;
                if (at < text.size() && text[at] == '-')
                    ++at;
                while (at < text.size() && (std::isdigit (static_cast<unsigned char> (text[at])) || text[at] == '.' ||
                                            text[at] == 'e' || text[at] == 'E' || text[at] == '+'))
                    ++at;
                return at > start && std::isdigit (static_cast<unsigned char> (text[at - 1]));
            }

            bool value()
            {
                space();
                if (at >= text.size())
                    return false;
                const char c = text[at];
                if (c == '{' || c == '[')
                {
                    const char close = c == '{' ? '}' : ']';
                    ++at;
                    space();
                    if (at < text.size() && text[at] == close)
                    {
                        ++at;
                        return true;
                    }
                    for (;;)
                    {
                        if (c == '{')
                        {
                            space();
                            if (!string())
                                return false;
                            space();
                            if (at >= text.size() || text[at++] != ':')
                                return false;
                        }
                        if (!value())
                            return false;
                        space();
                        if (at >= text.size())
                            return false;
                        if (text[at] == close)
                        {
                            ++at;
                            return true;
                        }
                        if (text[at++] != ',')
                            return false;
                    }
                }
                if (c == '"')
                    return string();
                if (literal ("true") || literal ("false") || literal ("null"))
                    return true;
                return number();
            }
        };
    } // namespace

    bool isValidJson (const std::string& text)
    {
        JsonChecker checker{ text };
        if (!checker.value())
            return false;
        checker.space();
        return checker.at == text.size();
    }

    std::string jsonMember (const std::string& json, const std::string& name)
    {
        const auto key = "\"" + name + "\":";
        auto at = json.find (key);
        if (at == std::string::npos)
            return {};
        at += key.size();
        while (at < json.size() && json[at] == ' ')
            ++at;
        // The value runs to the matching close of a nested value, or to the next comma or brace.
        int depth = 0;
        bool inString = false;
        size_t end = at;
        for (; end < json.size(); ++end)
        {
            const char c = json[end];
            if (inString)
            {
                if (c == '\\')
                    ++end;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"')
                inString = true;
            else if (c == '{' || c == '[')
                ++depth;
            else if (c == '}' || c == ']')
            {
                if (depth == 0)
                    break;
                --depth;
            }
            else if (c == ',' && depth == 0)
                break;
        }
        return json.substr (at, end - at);
    }

    long long jsonNumber (const std::string& json, const std::string& name)
    {
        const auto text = jsonMember (json, name);
        return text.empty() ? -1 : std::atoll (text.c_str());
    }

    std::string jsonString (const std::string& json, const std::string& name)
    {
        const auto text = jsonMember (json, name);
        if (text.size() < 2 || text.front() != '"')
            return {};
        return text.substr (1, text.size() - 2);
    }

    std::string imageDigest (const std::string& hexText)
    {
        char digest[17] = {};
        zn_sim_image_digest (hexText.data(), hexText.size(), digest);
        return digest;
    }

    double msSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }
} // namespace simtest
