#pragma once

// Small text helpers shared by the library, the module and the daemons.

#include <string>
#include <string_view>

namespace morvek::text {

// A-Z lowered; every other byte (UTF-8 included) unchanged.
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte-wise equality after lowering A-Z; no trimming, no prefixes.
constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// A double as the shortest text that reads back as the same bits ("0.1",
// "1e+39", "-inf", "nan"), for error messages.
std::string shortest(double value);

// Text fit for an error message: valid UTF-8 is kept, control characters and
// bytes that are not UTF-8 are written as \xNN.
std::string printable(std::string_view text);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace morvek::text
