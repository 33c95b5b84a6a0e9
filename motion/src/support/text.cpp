/*
 * Three independent text helpers sharing no state. `printable` copies well-formed UTF-8 sequences
 * and escapes every other byte as `\xHH`. `is_utf8` accepts only strict UTF-8. `shortest` formats
 * a double for display.
 */
#include <morvek/text.hpp>

#include <charconv>

namespace morvek::text {

std::string printable(std::string_view text) {
    std::string out;
    auto escape = [&](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Sequence length from the lead byte: 1 for ASCII, 2 to 4 for the lead patterns 110, 1110
        // and 11110. A continuation byte or 0xf8 and above gives 0, so it is escaped.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
        }
        // Control bytes and DEL are escaped too. For example, byte 0x1b becomes `\x1b`, and a lone
        // 0xc3 at the end becomes `\xc3`.
        if (!valid || (length == 1 && (c < 0x20 || c == 0x7f))) {
            escape(c);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte, which
        // rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails, and the read of its second byte is
        // never reached.
        if (i + length > text.size()) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += length;
    }
    return true;
}

std::string shortest(double value) {
    char buffer[32];  // holds any double
    // `to_chars` with no format gives the shortest text that reads back as the same double, so 0.1
    // gives "0.1".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

}  // namespace morvek::text
