#pragma once

// URDF files read as part of a larger load (a project file's robots).

#include <filesystem>
#include <memory>
#include <string>

#include <morvek/robots.hpp>

#include "../collision/load_budget.hpp"

namespace morvek::robots {

// CustomRobot::load_from_urdf_file, reading the link meshes through `budget`:
// a mesh file is read once for the whole load, and the links' copies count
// against its budget.
std::shared_ptr<CustomRobot> load_urdf_file(const std::filesystem::path& file, const std::string& base_link,
                                            const std::string& end_link, collision::LoadBudget& budget);

}  // namespace morvek::robots
