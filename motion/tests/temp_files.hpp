#pragma once

// A test fixture with a fresh directory for the files a test writes, removed
// with its content afterwards.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace morvek::testing {

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvek-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);  // a test may have taken the write permission away
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes `content` to the file `name` in the directory.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir_;
};

}  // namespace morvek::testing
