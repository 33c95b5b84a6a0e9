#pragma once

// Project files read in two steps, for the loaders that read more of the
// same file than the environment (the planner's): the JSON value of a file,
// then the environment of a project's JSON object. Every failure is a
// MorvekLoadProjectError "project": "cannot load <name> '<path>': <reason>".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <morvek/environment.hpp>

namespace morvek::project {

// The JSON value of the file (a regular file, at most 256 MiB, read by the
// library's JSON reader); `name` says what it is ("project file").
nlohmann::json read_json(const std::filesystem::path& file, std::string_view name);

// The environment of a project file's JSON object; relative paths in it are
// relative to the file's folder. Its "planner" member is left to the planner.
std::shared_ptr<Environment> environment_of(const nlohmann::json& root, const std::filesystem::path& file);

// Throws the loaders' error for the file: "cannot load <name> '<path>': <reason>".
[[noreturn]] void fail(const std::filesystem::path& file, std::string_view name, const std::string& reason);

}  // namespace morvek::project
