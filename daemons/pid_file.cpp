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

// A regular file that no other name shares: writing it changes nothing
// outside the state directory.
bool own_regular_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Opens the pid file for reading and writing (for writing only when it may
// not be read), creating it when missing. Never follows a link, never blocks
// on a FIFO: an entry that is not a regular file of its own (a link, dangling
// or not, a FIFO, a socket, a device, a file with other hard links) is
// damaged and replaced by a new file; what it points to is never touched. A
// directory is left alone and refuses. -1 when no such file can be had.
int open_own_file(const std::filesystem::path& path) {
    struct stat entry;
    if (::lstat(path.c_str(), &entry) == 0 && !own_regular_file(entry)) {
        if (S_ISDIR(entry.st_mode) || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
            return -1;
        }
    }
    constexpr int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int raw = ::open(path.c_str(), O_RDWR | flags, 0666);
    if (raw < 0 && errno == EACCES) {
        // A pid file we may write but not read carries no owner we could see.
        raw = ::open(path.c_str(), O_WRONLY | flags, 0666);
    }
    if (raw < 0) {
        return -1;  // also when a link took the entry's place meanwhile (ELOOP)
    }
    struct stat info;
    if (::fstat(raw, &info) != 0 || !own_regular_file(info)) {
        ::close(raw);  // replaced by something else meanwhile: do not start
        return -1;
    }
    return raw;
}

}  // namespace

bool pid_file_forbids_start(const std::filesystem::path& path) {
    const int raw = open_own_file(path);
    if (raw < 0) {
        return true;
    }
    Fd fd(raw);
    if (!lock_exclusive(fd.get())) {
        return true;
    }
    if ((::fcntl(fd.get(), F_GETFL) & O_ACCMODE) == O_RDWR) {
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
