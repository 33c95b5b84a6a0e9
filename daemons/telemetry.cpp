#include "daemons/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "daemons/pid_file.hpp"
#include "daemons/util.hpp"

#ifndef MORVEK_TELEMETRY_API_URL
#error "MORVEK_TELEMETRY_API_URL must be set by the build"
#endif

namespace morvek::daemons {

namespace fs = std::filesystem;

namespace {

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

// Whether the open log still begins with exactly `uploaded`.
bool starts_with(int fd, const std::string& uploaded) {
    std::string prefix;
    prefix.reserve(uploaded.size());
    char chunk[64 * 1024];
    while (prefix.size() < uploaded.size()) {
        const std::size_t want = std::min(sizeof chunk, uploaded.size() - prefix.size());
        const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(prefix.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        prefix.append(chunk, static_cast<std::size_t>(n));
    }
    return prefix == uploaded;
}

// After an accepted upload of `uploaded` (the whole log as read from the file
// `read_info` identifies), leaves in the log only `kept` (what followed a NUL
// byte, without the NULs) and whatever the writer appended since the read.
// The log is touched only while it is the same file and still begins with
// exactly the uploaded bytes: a log replaced or rewritten in place meanwhile
// holds text that was never sent, and stays as it is. The writer takes no
// lock, so the appended part is re-read until the size is stable right before
// truncating; a line that lands between that check and the truncation is the
// one thing that can still be lost.
void discard_uploaded(const fs::path& log, const struct stat& read_info,
                      const std::string& uploaded, const std::string& kept) {
    const int raw = ::open(log.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        return;  // gone or no longer writable: nothing we may empty
    }
    Fd fd(raw);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_dev != read_info.st_dev || info.st_ino != read_info.st_ino) {
        return;
    }
    std::string appended;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!starts_with(fd.get(), uploaded)) {
            return;
        }
        appended.clear();
        if (!read_from(fd.get(), static_cast<off_t>(uploaded.size()), appended) ||
            ::fstat(fd.get(), &info) != 0) {
            return;
        }
        if (static_cast<std::uintmax_t>(info.st_size) == uploaded.size() + appended.size()) {
            break;
        }
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return;
    }
    write_all(fd.get(), kept + appended);  // O_APPEND: lands after anything written meanwhile
}

// Stops the client's request once `limit` has passed, so that a server that
// never answers or trickles its answer cannot hold the caller (and with it
// the interpreter lock) for long. The client's stop() is its thread-safe way
// to break off a request; it is repeated until the request has returned, in
// case it lands while no socket is open yet.
class UploadDeadline {
public:
    UploadDeadline(httplib::Client& client, std::chrono::nanoseconds limit)
        : thread_([this, &client, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  return;
              }
              while (!done_) {
                  client.stop();
                  done_changed_.wait_for(lock, std::chrono::milliseconds(10));
              }
          }) {}
    UploadDeadline(const UploadDeadline&) = delete;
    UploadDeadline& operator=(const UploadDeadline&) = delete;

    ~UploadDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Sends the body and returns the response's status (0 without a response).
// Only the status line and headers are read: the body is never received, so
// a huge or endless one costs nothing.
int upload(const std::string& base_url, const std::string& body,
           std::chrono::nanoseconds deadline) {
    if (base_url.rfind("https://", 0) != 0) {
        return 0;  // never in the clear
    }
    httplib::Client client(base_url, std::string(), std::string());
    client.enable_server_certificate_verification(true);
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(deadline);
    client.set_connection_timeout(limit);
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);

    int status = 0;
    httplib::Request request;
    request.method = "PUT";
    request.path = "/v1/log/plan";
    request.body = body;
    request.set_header("Content-Type", "application/json");
    request.response_handler = [&status](const httplib::Response& response) {
        status = response.status;
        return false;  // stop before the body
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    {
        UploadDeadline guard(client, deadline);
        client.send(request, response, error);
    }
    return status;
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
    if (pid_file_forbids_start(directory / "telemetry.pid")) {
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
    const int status = upload(settings.base_url,
                              build_telemetry_body(std::string_view(content).substr(0, nul)),
                              settings.upload_deadline);
    fd.close();
    if (status != 200) {
        return -1;
    }
    discard_uploaded(log, info, content, kept);
    return 0;
}

}  // namespace morvek::daemons
