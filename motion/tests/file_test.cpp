#include <morvek/error.hpp>
#include <morvek/file.hpp>

#include <gtest/gtest.h>

#include "temp_files.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using morvek::FileKind;
using morvek::InputFile;
using morvek::LineReader;
using morvek::MorvekError;

namespace {

constexpr FileKind kTest{"test", "test file", 1000};

class Files : public morvek::testing::TempFiles {
protected:
    // The message of the MorvekError that reading `path` throws.
    static std::string read_error(const fs::path& path, const FileKind& kind = kTest) {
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
    fs::path path = write("data.txt", std::string("a\0b\n", 4));
    EXPECT_EQ(morvek::read_file(path, kTest), std::string("a\0b\n", 4));
    fs::create_symlink(path, dir_ / "link.txt");
    EXPECT_EQ(morvek::read_file(dir_ / "link.txt", kTest).size(), 4u);
    EXPECT_EQ(morvek::read_file(write("empty.txt", ""), kTest), "");
}

TEST_F(Files, AFifoIsRefusedAtOnceInsteadOfWaitedOn) {
    fs::path fifo = dir_ / "pipe.obj";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(fifo), "cannot load test file '" + fifo.string() + "': it is not a regular file (a FIFO)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Files, DevicesDirectoriesAndMissingFilesAreRefused) {
    fs::create_symlink("/dev/zero", dir_ / "zero.stl");
    EXPECT_NE(read_error(dir_ / "zero.stl").find("it is not a regular file (a character device)"), std::string::npos);
    EXPECT_NE(read_error(dir_).find("it is a directory"), std::string::npos);
    EXPECT_NE(read_error(dir_ / "missing").find("No such file or directory"), std::string::npos);
}

TEST_F(Files, AFileOverTheLimitIsRefusedBeforeReading) {
    EXPECT_EQ(morvek::read_file(write("limit.txt", std::string(1000, 'x')), kTest).size(), 1000u);
    fs::path big = write("big.txt", std::string(1001, 'x'));
    EXPECT_EQ(read_error(big), "cannot load test file '" + big.string() +
                                   "': it has 1001 bytes, more than the limit of 1000 bytes");
}

TEST_F(Files, LineReaderSplitsLinesLongerThanItsBuffer) {
    const std::string long_line(100, 'y');
    fs::path path = write("lines.txt", "one\r\n\n" + long_line + "\nlast");
    InputFile file(path, kTest);
    LineReader reader(file, 8);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "", long_line, "last"}));
    EXPECT_EQ(reader.line_number(), 4u);
}

TEST_F(Files, ReadHeadLeavesThePositionAtTheStart) {
    InputFile file(write("head.txt", "abcdef"), kTest);
    char head[4];
    ASSERT_EQ(file.read_head(head, 4), 4u);
    EXPECT_EQ(std::string(head, 4), "abcd");
    EXPECT_EQ(file.size(), 6u);
    EXPECT_EQ(file.read_all(), "abcdef");
}

}  // namespace
