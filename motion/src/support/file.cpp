#include <morvek/file.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek {

namespace detail::file {

// What a node that is not a regular file is ("a FIFO"); null when unknown.
const char* node_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

std::string file_type(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    const char* kind = node_kind(mode);
    return kind ? std::string("it is not a regular file (") + kind + ")" : "it is not a regular file";
}

namespace fs = std::filesystem;

constexpr const char* kNulInPath = "its path holds a NUL character";

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

[[noreturn]] void fail_save(const fs::path& path, const FileKind& kind, const std::string& reason) {
    throw MorvekError(std::string(kind.category), "cannot save " + std::string(kind.name) + " '" +
                                                      text::printable(path.native()) + "': " + text::printable(reason));
}

// The longest file name the folder of `path` takes.
std::size_t longest_name(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// A new file beside `path`, opened for writing; its name is stored in `name`.
// Created with mode 0666 so the process umask applies as for any new file.
int create_temporary(const fs::path& path, fs::path& name) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // ".<name>.tmp-<hex>", the target's name shortened so that the whole
    // still fits in a file name: a target of the longest allowed name is
    // saved like any other.
    constexpr std::size_t kSuffix = 5 + 16;  // ".tmp-" and the hex
    const std::size_t room = longest_name(path) > kSuffix + 1 ? longest_name(path) - kSuffix - 1 : 0;
    const std::string stem = path.filename().native().substr(0, room);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random()));
        name = path.parent_path() / ("." + stem + suffix);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Refuses a target that exists and is not a regular file (a FIFO, a device, a
// directory, a socket), and a symbolic link to one: renaming over it would
// replace the node itself (as root, /dev/null). A symbolic link to a regular
// file, or one that leads nowhere, is replaced by the new file; what it
// pointed to is left as it was.
void check_target(const fs::path& path, const FileKind& kind) {
    if (holds_nul(path)) fail_save(path, kind, kNulInPath);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail_save(path, kind, std::strerror(errno));
    }
    if (S_ISREG(info.st_mode)) return;
    if (!S_ISLNK(info.st_mode)) fail_save(path, kind, file_type(info.st_mode));
    if (::stat(path.c_str(), &info) != 0) return;  // a dangling link
    if (!S_ISREG(info.st_mode)) {
        fail_save(path, kind, std::string("it is a symbolic link to ") +
                                  (node_kind(info.st_mode) ? node_kind(info.st_mode) : "a file that is not regular"));
    }
}

}  // namespace detail::file

void replace_file(const std::filesystem::path& path, std::string_view content, const FileKind& kind) {
    using namespace detail::file;
    // A file its reader would refuse is not written: every file saved reads back.
    if (content.size() > kind.max_bytes) {
        fail_save(path, kind, "it would have " + std::to_string(content.size()) + " bytes, more than the limit of " +
                                  std::to_string(kind.max_bytes) + " bytes");
    }
    check_target(path, kind);
    fs::path temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) {
        fail_save(path, kind, std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
    }
    const auto give_up = [&](const char* step, int error) {
        ::unlink(temporary.c_str());
        fail_save(path, kind, std::string(step) + ": " + std::strerror(error));
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t done = ::write(fd, content.data() + written, content.size() - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            give_up("writing failed", error);
        }
        written += static_cast<std::size_t>(done);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        give_up("flushing to disk failed", error);
    }
    if (::close(fd) != 0) give_up("closing failed", errno);
    // Again right before the rename: the path may have changed meanwhile.
    try {
        check_target(path, kind);
    } catch (const MorvekError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) give_up("replacing it failed", errno);
}

InputFile::InputFile(const std::filesystem::path& path, const FileKind& kind) : path_(path), kind_(kind) {
    using namespace detail::file;
    // The system would read the name only up to the NUL: another file.
    if (holds_nul(path)) fail(kNulInPath);
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) fail(file_type(info.st_mode));
    size_ = static_cast<std::uint64_t>(info.st_size);
    if (size_ > kind_.max_bytes) {
        fail("it has " + std::to_string(size_) + " bytes, more than the limit of " +
             std::to_string(kind_.max_bytes) + " bytes");
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(std::strerror(errno));
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void InputFile::fail(const std::string& reason) const {
    throw MorvekError(std::string(kind_.category), "cannot load " + std::string(kind_.name) + " '" +
                                                       text::printable(path_.native()) +
                                                       "': " + text::printable(reason));
}

std::size_t InputFile::read(char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd_, buffer + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        read_ += static_cast<std::uint64_t>(got);
        if (read_ > kind_.max_bytes) {
            fail("it grew past the limit of " + std::to_string(kind_.max_bytes) + " bytes while being read");
        }
    }
    return done;
}

std::size_t InputFile::read_head(char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::string InputFile::read_all() {
    std::string data;
    // The size at open time, plus room to notice growth without a reallocation.
    data.resize(static_cast<std::size_t>(size_ > read_ ? size_ - read_ : 0) + 1);
    std::size_t length = 0;
    while (true) {
        length += read(data.data() + length, data.size() - length);
        if (length < data.size()) break;
        data.resize(data.size() * 2);
    }
    data.resize(length);
    return data;
}

std::string read_file(const std::filesystem::path& path, const FileKind& kind) {
    InputFile file(path, kind);
    return file.read_all();
}

LineReader::LineReader(InputFile& file, std::size_t buffer_size)
    : file_(file), buffer_(buffer_size > 0 ? buffer_size : 1) {}

bool LineReader::next(std::string_view& line) {
    while (true) {
        const char* const data = buffer_.data();
        if (after_cr_ && begin_ < end_) {
            after_cr_ = false;
            if (data[begin_] == '\n') ++begin_;  // the rest of a "\r\n"
        }
        // The first '\r' from begin_ on (end_ for none) is searched again only
        // once passed or after a fill: a file without any costs a search a fill.
        if (cr_ < begin_) {
            const void* found = std::memchr(data + begin_, '\r', end_ - begin_);
            cr_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end_;
        }
        const char* const start = data + begin_;
        const std::size_t available = end_ - begin_;
        // A line ends at the first '\r' at the latest: the '\n' is looked for
        // only before it (beyond, each line of a file of '\r' ends would search
        // the rest of the buffer).
        const void* newline = std::memchr(start + scanned_, '\n', cr_ - begin_ - scanned_);
        const std::size_t stop = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : cr_;
        if (stop < end_) {
            line = std::string_view(start, stop - begin_);
            after_cr_ = stop == cr_;
            begin_ = stop + 1;
            scanned_ = 0;
            ++line_number_;
            return true;
        }
        scanned_ = available;
        if (at_end_) {
            if (available == 0) return false;
            line = std::string_view(start, available);
            begin_ = end_;
            scanned_ = 0;
            ++line_number_;
            return true;
        }
        // Keep the partial line at the front and fill the rest of the buffer;
        // a line longer than the buffer doubles it.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), start, available);
            begin_ = 0;
            end_ = available;
        }
        if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        const std::size_t got = file_.read(buffer_.data() + end_, buffer_.size() - end_);
        end_ += got;
        if (got == 0) at_end_ = true;
        const void* found = std::memchr(buffer_.data() + begin_, '\r', end_ - begin_);
        cr_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) : end_;
    }
}

}  // namespace morvek
