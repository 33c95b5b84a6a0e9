#include "daemons/telemetry.hpp"

#include <fcntl.h>
#include <sys/socket.h>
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

enum class Trigger { quiet, size };

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Waits until the log has not been modified for the quiet period or, with
// `size_trigger`, until it has grown past the size trigger; says which. The
// entry itself is looked at, never what a link points to. A log that
// vanishes or changes between the queries is simply looked at again on the
// next pass.
Trigger wait_for_upload(const fs::path& log, const TelemetrySettings& settings, bool size_trigger) {
    using clock = std::chrono::system_clock;
    auto quiet_since = clock::now();
    while (clock::now() - quiet_since < settings.quiet_period) {
        struct stat entry;
        if (::lstat(log.c_str(), &entry) == 0) {
            quiet_since = std::max(quiet_since, modified_at(entry));
            if (size_trigger && S_ISREG(entry.st_mode) &&
                static_cast<std::uintmax_t>(entry.st_size) > telemetry_size_trigger) {
                return Trigger::size;
            }
        }
        std::this_thread::sleep_for(settings.poll_interval);
    }
    return Trigger::quiet;
}

// Something at the log path that is not a readable regular file: a FIFO, a
// socket, a link (dangling or not: the link itself, never what it points
// to) or an empty directory is removed; a directory with contents and a
// regular file we may not read (permissions) stay where they are.
void remove_unusable_entry(const fs::path& log) {
    struct stat entry;
    if (::lstat(log.c_str(), &entry) != 0 || S_ISREG(entry.st_mode)) {
        return;
    }
    if (S_ISDIR(entry.st_mode)) {
        ::rmdir(log.c_str());  // fails, and changes nothing, when not empty
    } else {
        ::unlink(log.c_str());
    }
}

// Whether the open log still begins with exactly `text`.
bool starts_with(int fd, const std::string& text) {
    std::string prefix;
    prefix.reserve(text.size());
    char chunk[64 * 1024];
    while (prefix.size() < text.size()) {
        const std::size_t want = std::min(sizeof chunk, text.size() - prefix.size());
        const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(prefix.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        prefix.append(chunk, static_cast<std::size_t>(n));
    }
    return prefix == text;
}

// After an accepted upload from `read_text` (the whole log as read from the
// file `read_info` identifies), leaves in the log only `kept` (what followed
// a NUL byte, without the NULs, or the unfinished last line) and whatever the
// writer appended since the read. The log is touched only while it is the
// same file and still begins with exactly `read_text`: a log replaced or
// rewritten in place meanwhile
// holds text that was never sent, and stays as it is. The writer takes no
// lock, so the appended part is re-read until the size is stable right before
// truncating; a line that lands between that check and the truncation is the
// one thing that can still be lost.
void discard_uploaded(const fs::path& log, const struct stat& read_info,
                      const std::string& read_text, const std::string& kept) {
    const int raw = ::open(log.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
        if (!starts_with(fd.get(), read_text)) {
            return;
        }
        appended.clear();
        if (!read_from(fd.get(), static_cast<off_t>(read_text.size()), appended) ||
            ::fstat(fd.get(), &info) != 0) {
            return;
        }
        if (static_cast<std::uintmax_t>(info.st_size) == read_text.size() + appended.size()) {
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

// Counts the bytes of the TLS records that arrive after the handshake until
// the response's head has been read, and cuts the connection once they pass
// `telemetry_max_response_head`: the client keeps every header line it
// reads, so a server sending endless header lines would otherwise take
// memory without bound. The counted records also hold a little of what
// follows the head (one record at most) and the session tickets.
struct ResponseHeadCount {
    std::size_t received = 0;
    bool head_read = false;
};

void count_response_head(int write_p, int, int content_type, const void* data, std::size_t length,
                         SSL* ssl, void* arg) {
    auto& count = *static_cast<ResponseHeadCount*>(arg);
    if (write_p != 0 || content_type != SSL3_RT_HEADER || length < SSL3_RT_HEADER_LENGTH ||
        count.head_read || !SSL_is_init_finished(ssl)) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(data);
    if (header[0] != SSL3_RT_APPLICATION_DATA) {
        return;
    }
    count.received += (std::size_t{header[3]} << 8) | header[4];
    if (count.received > telemetry_max_response_head) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);  // the client's next read fails
    }
}

// Sends the body and returns the response's status (0 without a response).
// Only the status line and headers are read, at most about
// `telemetry_max_response_head` bytes of them: the body is never received, so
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
    ResponseHeadCount head_count;
    SSL_CTX_set_msg_callback(client.ssl_context(), count_response_head);
    SSL_CTX_set_msg_callback_arg(client.ssl_context(), &head_count);

    int status = 0;
    httplib::Request request;
    request.method = "PUT";
    request.path = "/v1/log/plan";
    request.body = body;
    request.set_header("Content-Type", "application/json");
    request.response_handler = [&status, &head_count](const httplib::Response& response) {
        head_count.head_read = true;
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
    Trigger trigger = wait_for_upload(log, settings, true);
    for (;;) {
        // Never through a link; non-blocking so that a FIFO cannot hang the open.
        const int raw = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (raw < 0) {
            remove_unusable_entry(log);
            return -1;
        }
        Fd fd(raw);
        struct stat info;
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            fd.close();
            remove_unusable_entry(log);
            return -1;
        }
        std::string content;
        if (!read_from(fd.get(), 0, content)) {
            return -1;
        }

        // Only the text before the first NUL byte is sent; what follows it
        // (without the NULs) stays in the log.
        std::size_t sent = content.find('\0');
        std::string kept;
        if (sent != std::string::npos) {
            for (std::size_t i = sent; i < content.size(); ++i) {
                if (content[i] != '\0') {
                    kept += content[i];
                }
            }
        } else if (trigger == Trigger::size) {
            // The writer may still be writing the last line: only complete
            // lines go, the unfinished one stays. Without a complete line, the
            // whole log goes once the writer has been quiet.
            const std::size_t last_line_feed = content.rfind('\n');
            if (last_line_feed == std::string::npos) {
                fd.close();
                trigger = wait_for_upload(log, settings, false);
                continue;
            }
            sent = last_line_feed + 1;
            kept = content.substr(sent);
        }
        const int status = upload(settings.base_url,
                                  build_telemetry_body(std::string_view(content).substr(0, sent)),
                                  settings.upload_deadline);
        fd.close();
        if (status != 200) {
            return -1;
        }
        discard_uploaded(log, info, content, kept);
        return 0;
    }
}

}  // namespace morvek::daemons
