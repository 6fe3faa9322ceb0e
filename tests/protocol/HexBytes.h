#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** Test helper: "01 0a FF" -> { 0x01, 0x0a, 0xff }. Whitespace between pairs is ignored. */
inline std::vector<std::uint8_t> hexBytes (const std::string& text)
{
    std::vector<std::uint8_t> result;
    std::string digits;

    for (auto c : text)
        if (c != ' ')
            digits += c;

    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        result.push_back (static_cast<std::uint8_t> (std::stoul (digits.substr (i, 2), nullptr, 16)));

    return result;
}
