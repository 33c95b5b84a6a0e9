#pragma once

// Safe reading of the files the library is given (meshes, robot descriptions,
// trajectories, ...): only regular files are read, never a FIFO, a device or a
// directory, and never more than a limit the format chooses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvek {

// What a file is, for its errors and its size limit: failures throw
// MorvekError(category, "cannot load <name> '<path>': <reason>").
struct FileKind {
    std::string_view category;  // "mesh"
    std::string_view name;      // "mesh file"
    std::uint64_t max_bytes;    // larger files are refused before reading
};

// A regular file open for reading. Opening does not block (a FIFO is refused,
// not waited on) and checks the type and size of what was opened, so a path
// swapped between the check and the read cannot slip through. A path that
// holds a NUL character is refused (the system would read another file).
class InputFile {
public:
    InputFile(const std::filesystem::path& path, const FileKind& kind);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `count` bytes; fewer only at the end of the file. Throws when
    // reading fails or the file has grown past the limit.
    std::size_t read(char* buffer, std::size_t count);
    // Up to `count` bytes from the start of the file, without moving the
    // position `read` reads from.
    std::size_t read_head(char* buffer, std::size_t count);
    // The rest of the file.
    std::string read_all();

    // Throws MorvekError(category, "cannot load <name> '<path>': <reason>").
    [[noreturn]] void fail(const std::string& reason) const;

private:
    std::filesystem::path path_;
    FileKind kind_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
};

// The whole content of a regular file of at most kind.max_bytes bytes.
std::string read_file(const std::filesystem::path& path, const FileKind& kind);

// Saves `content` at `path` by replacing: it is written to a new file beside
// `path` (".<name>.tmp-<random hex>", the name shortened where the whole
// would not fit in a file name; mode 0666 less the umask), flushed with
// fsync and renamed over `path`. On failure the temporary file is removed,
// whatever was at `path` stays as it was, and MorvekError(kind.category,
// "cannot save <name> '<path>': <reason>") is thrown. Content larger than
// kind.max_bytes (more than the reader of the format reads), a target that
// exists and is not a regular file (a FIFO, a device, a directory, a socket)
// or is a symbolic link to one, and a path holding a NUL character are
// refused before anything is written; a symbolic link to a regular file (or
// to nothing) is replaced, its target untouched.
void replace_file(const std::filesystem::path& path, std::string_view content, const FileKind& kind);

// XML elements nest at most this deep in every XML file the library reads
// (robot descriptions, XML mesh formats): the parsers underneath recurse once
// per level, so deeper nesting would overflow the stack.
inline constexpr std::size_t kMaxXmlDepth = 256;

// The deepest element nesting of the XML text `data`, measured on the bytes
// without parsing: comments, CDATA sections, processing instructions,
// declarations (<!DOCTYPE ...> with its internal subset) and quoted attribute
// values are skipped, self-closing tags do not nest. Stops at the first
// element deeper than `limit` and returns limit + 1. Malformed text is not an
// error here (the parser reports it); an unterminated construct ends the scan.
std::size_t xml_depth(std::string_view data, std::size_t limit = kMaxXmlDepth);

// Why the XML text `data` is not handed to a parser, empty when it may be:
// bytes that are not UTF-8 (the scan above could then miss what a parser
// sees), elements nested deeper than kMaxXmlDepth, or a quoted attribute
// value that never closes (the scan cannot see past it).
std::string xml_fault(std::string_view data);

// Reads a file line by line through a buffer: memory stays bounded by the
// longest line, whatever the size of the file.
class LineReader {
public:
    explicit LineReader(InputFile& file, std::size_t buffer_size = 1 << 16);

    // The next line without its end ("\n", "\r\n" or a lone '\r', as old Mac
    // files end theirs); valid until the next call. False at the end of the
    // file. A last line without an end counts.
    bool next(std::string_view& line);
    // The number of the line `next` returned last, from 1.
    std::size_t line_number() const { return line_number_; }

private:
    InputFile& file_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;    // start of the unread data
    std::size_t end_ = 0;      // end of the data in the buffer
    std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no '\n'
    bool at_end_ = false;
    bool after_cr_ = false;    // the last line ended at a '\r': a '\n' next belongs to it
    std::size_t cr_ = 0;       // the first '\r' from begin_ on, end_ when there is none
    std::size_t line_number_ = 0;
};

}  // namespace morvek
