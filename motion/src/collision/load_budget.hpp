#pragma once

// What one load of files (a project file with the URDF files of its robots,
// or one URDF file) reads of mesh files, and what the shapes it makes will
// take in the collision world (memory.hpp). A mesh file is read once per path
// and scale however many obstacles or links name it; each of them holds its
// own copy, and every copy counts against the load's one budget.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <morvek/error.hpp>
#include <morvek/mesh.hpp>

namespace morvek::collision {

class LoadBudget {
public:
    // Why the budget refuses, without where: the loader adds the JSON path or
    // the link ("obstacles[3]: " + message).
    struct Refused : MorvekError {
        explicit Refused(const std::string& reason) : MorvekError("environment", reason) {}
    };

    // `counted` names what the budget holds and `whole` what may take it, in
    // the errors: "brings <counted> to about ...: more than the 1024 MiB
    // <whole> may take".
    LoadBudget(std::string counted, std::string whole) : counted_(std::move(counted)), whole_(std::move(whole)) {}

    // The meshes of `path` at `scale`, read on their first use (the reader's
    // MorvekError passes through). Refused when they would take more than one
    // obstacle may.
    const MeshFile& mesh(const std::filesystem::path& path, std::optional<float> scale);

    // Counts a shape of `bytes` (its `collision_bytes`); refused when the
    // load's total passes the bound of a scene. `mesh`, when given, is the
    // mesh file the shape holds, named in the error.
    void count(std::size_t bytes, const MeshFile* mesh = nullptr);

private:
    std::string counted_;
    std::string whole_;
    std::size_t total_ = 0;
    std::map<std::pair<std::filesystem::path, std::optional<float>>, MeshFile> meshes_;
};

}  // namespace morvek::collision
