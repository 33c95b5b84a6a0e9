#include "daemons/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "daemons/pid_file.hpp"
#include "daemons/util.hpp"

#ifndef MORVEK_TELEMETRY_API_URL
#error "MORVEK_TELEMETRY_API_URL must be set by the build"
#endif

namespace morvek {

namespace fs = std::filesystem;

namespace {

using daemon_util::Fd;
using daemon_util::write_all;

constexpr std::string_view whitespace = " \t\n\v\f\r";

// Appends everything from `offset` to the end of the file to `out`.
bool read_from(int fd, off_t offset, std::string& out) {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Waits until the log has not been modified for the quiet period, or until it
// has grown past the size trigger. A log that vanishes or changes between
// the queries is simply looked at again on the next pass.
void wait_for_quiet_log(const fs::path& log, const TelemetrySettings& settings) {
    using clock = fs::file_time_type::clock;
    auto quiet_since = clock::now();
    while (clock::now() - quiet_since < settings.quiet_period) {
        std::error_code ec;
        const fs::file_status status = fs::status(log, ec);
        if (!ec && fs::exists(status)) {
            const auto modified = fs::last_write_time(log, ec);
            if (!ec && modified > quiet_since) {
                quiet_since = modified;
            }
            if (fs::is_regular_file(status)) {
                const std::uintmax_t size = fs::file_size(log, ec);
                if (!ec && size > telemetry_size_trigger) {
                    return;
                }
            }
        }
        std::this_thread::sleep_for(settings.poll_interval);
    }
}

// Something at the log path that is not a readable regular file: a directory,
// a FIFO, a socket or a dangling link is removed; a regular file we may not
// read (permissions) stays where it is.
void remove_unusable_entry(const fs::path& log) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(log, ec))) {
        return;
    }
    if (!fs::exists(fs::symlink_status(log, ec))) {
        return;
    }
    fs::remove(log);
}

// After an accepted upload of the log's first `read_size` bytes (read from the
// file `read_info` identifies), leaves in it only `kept` (what followed a NUL byte,
// without the NULs) and whatever the writer appended since the read. The
// writer takes no lock, so this re-reads until the size is stable right
// before truncating; a line that lands between that check and the
// truncation is the one thing that can still be lost.
void discard_uploaded(const fs::path& log, const struct stat& read_info,
                      std::size_t read_size, const std::string& kept) {
    const int raw = ::open(log.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        return;  // gone or no longer writable: nothing we may empty
    }
    Fd fd(raw);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_dev != read_info.st_dev || info.st_ino != read_info.st_ino) {
        return;  // replaced meanwhile: what is there now was never uploaded
    }
    if (static_cast<std::uintmax_t>(info.st_size) < read_size) {
        return;  // shortened by someone else: not ours to touch
    }
    std::string appended;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!read_from(fd.get(), static_cast<off_t>(read_size + appended.size()), appended) ||
            ::fstat(fd.get(), &info) != 0) {
            return;
        }
        if (static_cast<std::uintmax_t>(info.st_size) == read_size + appended.size()) {
            break;
        }
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return;
    }
    write_all(fd.get(), kept + appended);  // O_APPEND: lands after anything written meanwhile
}

bool upload(const std::string& base_url, const std::string& body) {
    if (base_url.rfind("https://", 0) != 0) {
        return false;  // never in the clear
    }
    httplib::Client client(base_url, std::string(), std::string());
    client.enable_server_certificate_verification(true);
    const httplib::Result result = client.Put("/v1/log/plan", body, "application/json");
    return result && result->status == 200;
}

}  // namespace

std::string default_telemetry_base_url() { return MORVEK_TELEMETRY_API_URL; }

std::string build_telemetry_body(std::string_view text) {
    const std::size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return "[]";
    }
    text = text.substr(first, text.find_last_not_of(whitespace) - first + 1);
    std::string body = "[";
    bool first_line = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.find_first_not_of(whitespace) != std::string_view::npos) {
            if (!first_line) {
                body += ',';
            }
            body.append(line.data(), line.size());
            first_line = false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    body += ']';
    return body;
}

int run_telemetry_daemon(int argc, const char* const* argv, const TelemetrySettings& settings) {
    if (argc < 2) {
        return -1;
    }
    const fs::path directory(argv[1]);
    if (check_daemon_pid_file(directory / "telemetry.pid")) {
        return 1;
    }
    const fs::path log = directory / "telemetry.log";
    wait_for_quiet_log(log, settings);

    // Non-blocking so that a FIFO at the log path cannot hang the open.
    const int raw = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        remove_unusable_entry(log);
        return -1;
    }
    Fd fd(raw);
    struct stat info;
    std::string content;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fd.close();
        remove_unusable_entry(log);
        return -1;
    }
    if (!read_from(fd.get(), 0, content)) {
        return -1;
    }

    // Only the text before the first NUL byte is sent; what follows it
    // (without the NULs) stays in the log.
    const std::size_t nul = content.find('\0');
    std::string kept;
    if (nul != std::string::npos) {
        for (std::size_t i = nul; i < content.size(); ++i) {
            if (content[i] != '\0') {
                kept += content[i];
            }
        }
    }
    const bool accepted =
        upload(settings.base_url, build_telemetry_body(std::string_view(content).substr(0, nul)));
    fd.close();
    if (!accepted) {
        return -1;
    }
    discard_uploaded(log, info, content.size(), kept);
    return 0;
}

}  // namespace morvek
