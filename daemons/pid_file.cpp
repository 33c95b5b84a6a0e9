#include "daemons/pid_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "daemons/util.hpp"

namespace morvek::daemons {

namespace {

// Other daemons hold the lock only for a check and a short write; waiting
// longer than this means something else holds it, and we do not start.
constexpr auto lock_wait_limit = std::chrono::seconds(5);

bool lock_exclusive(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + lock_wait_limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_prefix(int fd) {
    std::string text;
    char chunk[256];
    // The number sits at the start; a few KiB cover any sane leading space.
    while (text.size() < 4096) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

bool process_exists(int pid) {
    struct stat info;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    return ::stat(status.c_str(), &info) == 0;
}

}  // namespace

bool pid_file_forbids_start(const std::filesystem::path& path) {
    bool readable = true;
    int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (raw < 0 && errno == EACCES) {
        // A pid file we may write but not read carries no owner we could see.
        readable = false;
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (raw < 0) {
        return true;
    }
    Fd fd(raw);
    if (!lock_exclusive(fd.get())) {
        return true;
    }
    if (readable) {
        const std::optional<int> pid = parse_leading_int32(read_prefix(fd.get()));
        if (pid && process_exists(*pid)) {
            return true;  // the calling process itself counts as a live owner
        }
    }
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return true;
    }
    if (!write_all(fd.get(), std::to_string(::getpid()))) {
        return true;
    }
    return !fd.close();
}

}  // namespace morvek::daemons
