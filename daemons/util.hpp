#pragma once

#include <optional>
#include <string>
#include <string_view>

// Small helpers shared by the daemons.
namespace morvek::daemons {

// Owns a file descriptor (closing it also drops any flock on it).
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    // Closes now; false when the close reported an error.
    bool close();

private:
    int fd_;
};

// Writes all of `text`, retrying after signals; false on any error.
bool write_all(int fd, const std::string& text);

// A signed 32-bit decimal number at the start of `text`, after white space and
// with at most one sign; reading stops at the first non-digit. Nothing when
// there is no digit or the value does not fit.
std::optional<int> parse_leading_int32(std::string_view text);

}  // namespace morvek::daemons
