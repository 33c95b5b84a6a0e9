/*
 * Checks the bounded file access of morvek/file.hpp inside a temporary directory from TempFiles.
 * read_file accepts only regular files, directly or through a symlink, up to a FileKind's byte
 * limit, and names the kind in its errors. replace_file refuses content and targets that read_file
 * would refuse, and it never writes through a link. InputFile and LineReader read through a small
 * buffer and end lines at LF, CRLF or a lone CR. xml_depth counts element nesting in one pass and
 * stops just past a limit.
 */
#include <morvek/error.hpp>
#include <morvek/file.hpp>

#include <gtest/gtest.h>

#include "temp_files.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace file_test {

namespace fs = std::filesystem;
using morvek::FileKind;
using morvek::InputFile;
using morvek::LineReader;
using morvek::MorvekError;

// The type "test" is what every error's type must be, "test file" appears in the messages, and
// 1000 is the byte limit that the size tests sit on both sides of.
constexpr FileKind kTest{"test", "test file", 1000};

class Files : public morvek::testing::TempFiles {
protected:
    // The message of the MorvekError that reading `path` throws.
    static std::string read_error(const fs::path& path, const FileKind& kind = kTest) {
        // Any other exception type propagates and fails the test; a read that succeeds falls
        // through to ADD_FAILURE and returns an empty message, so the caller's comparison fails as
        // well.
        try {
            morvek::read_file(path, kind);
        } catch (const MorvekError& e) {
            EXPECT_EQ(e.type, "test");
            return e.message;
        }
        ADD_FAILURE() << "no error for " << path;
        return {};
    }

};

TEST_F(Files, ReadsARegularFileWholeAndThroughASymlink) {
    // The content holds a NUL, so the string is built with an explicit length of 4; read_file must
    // return all four bytes and not stop at the NUL.
    fs::path path = write("data.txt", std::string("a\0b\n", 4));
    EXPECT_EQ(morvek::read_file(path, kTest), std::string("a\0b\n", 4));
    // The link is followed, so only the type of its target decides.
    fs::create_symlink(path, dir_ / "link.txt");
    EXPECT_EQ(morvek::read_file(dir_ / "link.txt", kTest).size(), 4u);
    // An empty regular file reads as an empty string, not as an error.
    EXPECT_EQ(morvek::read_file(write("empty.txt", ""), kTest), "");
}

// Opening a FIFO for reading can block until a writer appears, so the 5-second bound fails the
// test if read_file waits instead of refusing at once.
TEST_F(Files, AFifoIsRefusedAtOnceInsteadOfWaitedOn) {
    fs::path fifo = dir_ / "pipe.obj";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(fifo), "cannot load test file '" + fifo.string() + "': it is not a regular file (a FIFO)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Files, DevicesDirectoriesAndMissingFilesAreRefused) {
    // The endless device /dev/zero sits behind a link with a file-like name; it is refused because
    // of the target's type.
    fs::create_symlink("/dev/zero", dir_ / "zero.stl");
    EXPECT_NE(read_error(dir_ / "zero.stl").find("it is not a regular file (a character device)"), std::string::npos);
    EXPECT_NE(read_error(dir_).find("it is a directory"), std::string::npos);
    // The message for a missing file carries the system's own error text.
    EXPECT_NE(read_error(dir_ / "missing").find("No such file or directory"), std::string::npos);
}

TEST_F(Files, AFileOverTheLimitIsRefusedBeforeReading) {
    // Exactly 1000 bytes is at the limit and is read whole; the 1001-byte file just past it is
    // refused.
    EXPECT_EQ(morvek::read_file(write("limit.txt", std::string(1000, 'x')), kTest).size(), 1000u);
    fs::path big = write("big.txt", std::string(1001, 'x'));
    // The message gives the file's size, not a count of the bytes read.
    EXPECT_EQ(read_error(big), "cannot load test file '" + big.string() +
                                   "': it has 1001 bytes, more than the limit of 1000 bytes");
}

TEST_F(Files, ReplaceFileWritesNothingItsReaderWouldRefuse) {
    const fs::path path = write("saved.txt", "old");
    // A save of exactly the limit goes through and reads back.
    morvek::replace_file(path, std::string(1000, 'x'), kTest);
    EXPECT_EQ(morvek::read_file(path, kTest).size(), 1000u);
    try {
        morvek::replace_file(path, std::string(1001, 'y'), kTest);
        ADD_FAILURE() << "saved";
    } catch (const MorvekError& e) {
        EXPECT_EQ(e.message, "cannot save test file '" + path.string() +
                                 "': it would have 1001 bytes, more than the limit of 1000 bytes");
    }
    // The refused 1001-byte save left the earlier 1000 'x' bytes in place.
    EXPECT_EQ(morvek::read_file(path, kTest), std::string(1000, 'x'));
}

TEST_F(Files, LineReaderSplitsLinesLongerThanItsBuffer) {
    const std::string long_line(100, 'y');
    fs::path path = write("lines.txt", "one\r\n\n" + long_line + "\nlast");
    InputFile file(path, kTest);
    // The 8-byte buffer is far shorter than the 100-byte line, yet the line comes back whole, and
    // the CRLF after "one" ends only one line.
    LineReader reader(file, 8);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    // The last line has no terminator and is still returned.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", long_line, "last"}));
    // After the loop, line_number equals the count of lines returned.
    EXPECT_EQ(reader.line_number(), 4u);
}

// "\n", "\r\n" and a lone '\r' each end a line, also where a "\r\n" is split
// between two reads of the buffer.
TEST_F(Files, LineReaderEndsLinesAtLfCrLfAndCr) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // With an 8-byte buffer, "abcdefg\r" fills the first read exactly, so whether that CR starts a
    // CRLF is known only after a refill. In "a\r\r\nb" the first CR ends "a" and the CRLF ends an
    // empty line.
    const Case cases[] = {
        {"cr", "v 0\rv 1\r\rf 1\r", {"v 0", "v 1", "", "f 1"}},
        {"crlf split by the buffer", "abcdefg\r\nxyz\r\n", {"abcdefg", "xyz"}},
        {"cr at the buffer's end", "abcdefg\rxyz", {"abcdefg", "xyz"}},
        {"mixed", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
        {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        InputFile file(write("ends.txt", c.text), kTest);
        LineReader reader(file, 8);
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.next(line)) lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
        // The line count must match the lines returned, so a CRLF is never counted as two line
        // ends.
        EXPECT_EQ(reader.line_number(), c.lines.size()) << c.name;
    }
}

TEST_F(Files, ReadHeadLeavesThePositionAtTheStart) {
    InputFile file(write("head.txt", "abcdef"), kTest);
    char head[4];
    // read_head fills the first 4 bytes and leaves the position at the start, so read_all
    // afterwards still returns all 6 bytes.
    ASSERT_EQ(file.read_head(head, 4), 4u);
    EXPECT_EQ(std::string(head, 4), "abcd");
    // size reports the whole file, not the bytes already read.
    EXPECT_EQ(file.size(), 6u);
    EXPECT_EQ(file.read_all(), "abcdef");
}

TEST(XmlDepth, CountsElementsOnTheBytesAndSkipsWhatIsNoElement) {
    // 300 nested opening tags, deeper than the default limit.
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "<a>";
        return text;
    }();
    struct Case {
        const char* name;
        std::string text;
        std::size_t depth;
    };
    // Depth is the deepest nesting of open elements. Comments, CDATA, processing instructions, the
    // declaration and doctype add nothing, quoted attribute values are skipped, and a stray '<'
    // opens another tag. The default limit is 256, and scanning stops once the count reaches 257.
    const Case cases[] = {
        {"empty", "", 0},
        {"text only", "no markup at all", 0},
        {"siblings", "<r><a></a><b/><c x='1'/></r>", 2},
        {"nested", "<?xml version='1.0'?><r><a><b><c/></b></a></r>", 3},
        {"self-closing with blanks", "<r><a / ><b\t/></r>", 1},
        {"comment", "<r><!-- <a><b><c> --></r>", 1},
        {"CDATA", "<r><![CDATA[<a><b><c>]]></r>", 1},
        {"processing instruction", "<r><?pi <a> ?></r>", 1},
        {"doctype with a subset", "<!DOCTYPE r [<!ELEMENT r ANY>]><r><a/></r>", 1},
        {"quoted values", "<r a=\"<b><c>\" b = '/>'><d/></r>", 1},
        {"slash in a value", "<r a=\"/\"><b/></r>", 1},
        {"quote outside a value counts on", "<r \"><a><b>\"></r>", 3},
        {"tag cut by '<'", "<r<a<b>", 3},
        {"instruction ends at the first '>'", "<?pi > <a><b><c> ?>", 3},
        {"unterminated comment scanned on", "<!-- <a><b>", 2},
        {"unterminated end tag", "<a><b></b", 2},
        {"unterminated value", "<a x='", 1},
        {"end tags never go below 0", "</a></b><c><d>", 2},
        {"stops above the limit", deep, 257},
        {"deep but closed", "<a><b></b></a>" + std::string(1000, ' ') + deep.substr(0, 3 * 256), 256},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(morvek::xml_depth(c.text), c.depth) << c.name;
    }
    // With a limit of 2, the count stops at 3, one past the limit.
    EXPECT_EQ(morvek::xml_depth("<a><b><c>", 2), 3u);
    // Hostile text costs one pass: a million '<' without any '>'.
    EXPECT_EQ(morvek::xml_depth(std::string(1'000'000, '<'), 1'000'000), 1'000'000u);
    // Under the default limit, the million unclosed '<' stop the scan at 257.
    EXPECT_EQ(morvek::xml_depth("<a>" + std::string(1'000'000, '<') + ">"), 257u);
}

// What a writer finds at its target, and whether it may replace it.
TEST_F(Files, ReplaceFileRefusesTargetsThatAreNotRegularFiles) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;
        std::string reason;  // empty: replaced
    };
    const auto fifo = [](const fs::path& p) {
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return p;
    };
    // Binding a Unix socket leaves a socket file at the path, and closing the descriptor keeps
    // that file.
    const auto socket_at = [](const fs::path& p) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf bounds the copy to the size of sun_path and terminates the string.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        return p;
    };
    // Missing paths, regular files, dangling links and links to regular files end as a regular
    // file holding "new". Every other case is refused with a reason that names what is found,
    // looking through a link for the message.
    const Case cases[] = {
        {"missing", [](const fs::path& p) { return p; }, ""},
        {"regular", [&](const fs::path& p) { return write(p.filename(), "old"); }, ""},
        {"FIFO", fifo, "it is not a regular file (a FIFO)"},
        {"socket", socket_at, "it is not a regular file (a socket)"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); return p; }, "it is a directory"},
        {"link to a device",
         [](const fs::path& p) { fs::create_symlink("/dev/null", p); return p; },
         "it is a symbolic link to a character device"},
        {"link to a FIFO",
         [&](const fs::path& p) { fs::create_symlink(fifo(dir_ / "fifo-target"), p); return p; },
         "it is a symbolic link to a FIFO"},
        {"link to a directory",
         [&](const fs::path& p) { fs::create_symlink(dir_, p); return p; },
         "it is a symbolic link to a directory"},
        {"link to a regular file",
         [&](const fs::path& p) { fs::create_symlink(write("target", "kept"), p); return p; }, ""},
        {"dangling link",
         [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); return p; }, ""},
    };
    for (const Case& c : cases) {
        // Each case gets its own name, so targets made by earlier cases cannot interfere.
        const fs::path path = c.make(dir_ / (std::string("out-") + c.name));
        // This is the type of the path itself, not of a link's target, so a refused case can show
        // the path was left untouched.
        const auto before = fs::symlink_status(path).type();
        std::string error;
        try {
            morvek::replace_file(path, "new", kTest);
        } catch (const MorvekError& e) {
            error = e.message;
        }
        if (c.reason.empty()) {
            EXPECT_EQ(error, "") << c.name;
            // Here a link that was replaced has become a regular file itself, because
            // symlink_status does not follow links.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
            EXPECT_EQ(morvek::read_file(path, kTest), "new") << c.name;
        } else {
            EXPECT_EQ(error, "cannot save test file '" + path.string() + "': " + c.reason) << c.name;
            EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name;
        }
    }
    // A link's target is never written through, and no temporary file is left.
    EXPECT_EQ(morvek::read_file(dir_ / "target", kTest), "kept");
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

}  // namespace file_test
