/*
 * Implements the daemon helpers: an owning descriptor whose close acts at most once, a loop that
 * writes a whole string to a descriptor, and a lenient reader of a leading signed 32-bit decimal.
 * None of them throw; each reports failure through its return value.
 */
#include "daemons/util.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

namespace morvek::daemons {

bool Fd::close() {
    if (fd_ < 0) {
        return true;
    }
    const int fd = fd_;
    // The field is cleared before closing, so a later close or the destructor returns true without
    // closing the same number again.
    fd_ = -1;
    return ::close(fd) == 0;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes makes no progress, so it counts as failure instead of looping
        // forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<int> parse_leading_int32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    bool any = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        any = true;
        value = value * 10 + (text[i] - '0');
        // The magnitude may reach INT_MAX + 1 so that "-2147483648" fits as INT_MIN; "2147483648"
        // passes this check but fails the range check below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace morvek::daemons
