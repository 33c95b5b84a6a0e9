/*
 * Provides test helpers for file state. TempDir makes a unique directory with mkdtemp and removes
 * the whole tree when destroyed. read_file and write_file move whole files to and from strings in
 * binary mode, so NUL and CR bytes pass through unchanged.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace morvek::testing {

// A fresh directory under the system's temporary directory, removed with all
// its content when the object goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvek-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so afterwards pattern holds the path it
        // created.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Errors are discarded so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace morvek::testing
