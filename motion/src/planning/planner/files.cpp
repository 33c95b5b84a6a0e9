// The planner's loaders: a project file with an optional "planner" section,
// a planner file naming a project file, and the Studio loader that cannot
// be (formats in docs/guide/planner.md, "Files").

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>
#include <morvek/shapes.hpp>
#include <morvek/text.hpp>

#include "../../collision/project.hpp"

namespace morvek {

namespace detail::files {

using nlohmann::json;

// A fault in a file, at a JSON path; the loader adds the file.
struct Invalid {
    // `where` is a dotted JSON path such as "planner.delta_time", or "the file" for the root;
    // `what` finishes the sentence, and the loaders report them joined as "where: what".
    std::string where, what;
};

// It is thrown rather than returned, so a fault found deep in a check unwinds straight to the
// loader's catch, which names the file through project::fail.
[[noreturn]] void invalid(const std::string& where, const std::string& what) { throw Invalid{where, what}; }

// How a setting is written in a file and where it goes.
enum class Kind {
    positive,      // a finite number above 0
    non_negative,  // a finite number, at least 0
    count,         // a whole number from 0 to 2^64 - 1
    budget,        // null, or a number at least 0 that is finite as a float [ms]
};

// Each row sets only the member pointer that fits its kind: `real` for positive and non_negative,
// `count` for count, and `budget` for budget. planner_of picks the member by which pointer is
// non-null.
struct Setting {
    const char* key;
    Kind kind;
    double Planner::*real = nullptr;
    std::uint64_t Planner::*count = nullptr;
    std::optional<float> Planner::*budget = nullptr;
};

// One table drives both the checks (read_section, check) and the writes (planner_of). Any key not
// listed here is refused as unknown, so a new setting needs one row with its matching member
// pointer.
const Setting kSettings[] = {
    {"delta_time", Kind::positive, &Planner::delta_time},
    {"pre_eps_steering", Kind::positive, &Planner::pre_eps_steering},
    {"pre_eps_collision", Kind::positive, &Planner::pre_eps_collision},
    {"pre_max_steps", Kind::non_negative, &Planner::pre_max_steps},
    {"pre_optimization_steps", Kind::count, nullptr, &Planner::pre_optimization_steps},
    {"initial_perturbation_scale", Kind::non_negative, &Planner::initial_perturbation_scale},
    {"perturbation_change_steps", Kind::count, nullptr, &Planner::perturbation_change_steps},
    {"perturbation_scale_change", Kind::positive, &Planner::perturbation_scale_change},
    {"max_optimization_steps", Kind::count, nullptr, &Planner::max_optimization_steps},
    {"max_break_steps", Kind::count, nullptr, &Planner::max_break_steps},
    {"meaningful_loss_improvement", Kind::non_negative, &Planner::meaningful_loss_improvement},
    {"min_calculation_duration", Kind::budget, nullptr, nullptr, &Planner::min_calculation_duration},
    {"max_calculation_duration", Kind::budget, nullptr, nullptr, &Planner::max_calculation_duration},
};

// The values of a "planner" section by key, checked; a later section's
// values replace an earlier one's.
using Section = std::map<std::string, json>;

void check(const Setting& setting, const json& value, const std::string& where) {
    switch (setting.kind) {
        case Kind::count:
            // nlohmann stores non-negative integer literals as unsigned, so 5 passes, while -1,
            // 2.0 and 1e3 are refused.
            if (!value.is_number_unsigned()) invalid(where, "must be a whole number of at least 0");
            return;
        case Kind::budget:
            if (value.is_null()) return;
            // The value is judged in the float the planner stores, so a double too large for a
            // float is refused here rather than stored as infinity; the negated >= also refuses
            // anything that compares false.
            if (!value.is_number() || !(value.get<double>() >= 0.0) || !std::isfinite(to_float32(value.get<double>()))) {
                invalid(where, "must be null or a number of at least 0 [ms]");
            }
            return;
        case Kind::positive:
        case Kind::non_negative: {
            const bool positive = setting.kind == Kind::positive;
            const char* what = positive ? "must be a finite number above 0" : "must be a finite number of at least 0";
            if (!value.is_number()) invalid(where, what);
            const double number = value.get<double>();
            // Zero passes non_negative but fails positive; -0.0 compares equal to 0.0, so it
            // behaves the same way.
            if (!std::isfinite(number) || number < 0.0 || (positive && number == 0.0)) invalid(where, what);
            return;
        }
    }
}

// Reads the "planner" member of `root` (when there is one) into `section`.
void read_section(const json& root, Section& section) {
    // A root without "planner" leaves `section` untouched, so the section is optional.
    const auto found = root.find("planner");
    if (found == root.end()) return;
    if (!found->is_object()) invalid("planner", "must be an object of settings");
    for (const auto& [key, value] : found->items()) {
        const std::string where = "planner." + key;
        const Setting* setting = nullptr;
        for (const Setting& candidate : kSettings) {
            if (key == candidate.key) setting = &candidate;
        }
        // An unknown key is an error rather than skipped, so a misspelt setting cannot pass
        // unnoticed; the key is shown through text::printable.
        if (!setting) invalid("planner", "has an unknown key \"" + text::printable(key) + "\"");
        check(*setting, value, where);
        // Only checked values are stored, and planner_of relies on this when it calls get without
        // checking again.
        section[key] = value;
    }
}

// The minimum budget must not exceed the maximum (of the settings in force).
void check_budgets(const Section& section) {
    const auto min = section.find("min_calculation_duration");
    const auto max = section.find("max_calculation_duration");
    // The check runs on the merged settings, so a minimum from one file meets a maximum from the
    // other. Null on either side means no bound and skips it. Both are compared as floats: min
    // 1.00000001 and max 1.0 round to the same float and pass.
    if (min != section.end() && max != section.end() && !min->second.is_null() && !max->second.is_null() &&
        to_float32(min->second.get<double>()) > to_float32(max->second.get<double>())) {
        invalid("planner.min_calculation_duration", "must not exceed max_calculation_duration");
    }
}

// A planner of the environment with the section's settings.
std::shared_ptr<Planner> planner_of(std::shared_ptr<Environment> environment, const Section& section) {
    // delta_time goes to the constructor, and the loop below writes the same value again through
    // its `real` row.
    const auto delta_time = section.find("delta_time");
    auto planner = delta_time == section.end()
                       ? std::make_shared<Planner>(std::move(environment))
                       : std::make_shared<Planner>(std::move(environment), delta_time->second.get<double>());
    for (const Setting& setting : kSettings) {
        const auto found = section.find(setting.key);
        if (found == section.end()) continue;
        const json& value = found->second;
        if (setting.real) {
            (*planner).*setting.real = value.get<double>();
        } else if (setting.count) {
            (*planner).*setting.count = value.get<std::uint64_t>();
        } else if (value.is_null()) {
            ((*planner).*setting.budget).reset();
        } else {
            (*planner).*setting.budget = to_float32(value.get<double>());
        }
    }
    return planner;
}

// Passed to project::read_json and project::fail as the kind of file named in their messages.
constexpr std::string_view kPlannerFile = "planner file";
constexpr std::string_view kProjectFile = "project file";

}  // namespace detail::files

std::shared_ptr<Planner> Planner::load_from_project_file(const std::filesystem::path& file) {
    namespace files = detail::files;
    const nlohmann::json root = project::read_json(file, files::kProjectFile);
    files::Section section;
    try {
        // A root that is not an object skips the section and goes on to environment_of as it is.
        if (root.is_object()) files::read_section(root, section);
        files::check_budgets(section);
    } catch (const files::Invalid& error) {
        // Only Invalid is rewrapped here; errors from read_json and environment_of propagate
        // unchanged.
        project::fail(file, files::kProjectFile, error.where + ": " + error.what);
    }
    return files::planner_of(project::environment_of(root, file), section);
}

std::shared_ptr<Planner> Planner::load_from_json_file(const std::filesystem::path& file,
                                                      const std::filesystem::path& base_path) {
    namespace files = detail::files;
    const nlohmann::json root = project::read_json(file, files::kPlannerFile);
    std::filesystem::path project_file;
    files::Section own;
    try {
        // A planner file must be one object holding only "project" (required) and "planner"
        // (optional); any other key is refused before any path is resolved.
        if (!root.is_object()) files::invalid("the file", "must hold one JSON object");
        for (const auto& [key, value] : root.items()) {
            if (key != "project" && key != "planner") {
                files::invalid("the file", "has an unknown key \"" + text::printable(key) + "\"");
            }
        }
        const auto project = root.find("project");
        if (project == root.end()) files::invalid("the file", "needs \"project\", the path of a project file");
        if (!project->is_string() || project->get<std::string>().empty()) {
            files::invalid("project", "must be the path of a project file");
        }
        const std::filesystem::path given(project->get<std::string>());
        // A relative path is joined to base_path: "cell.json" with base_path "configs" becomes
        // "configs/cell.json".
        project_file = given.is_absolute() ? given : base_path / given;
        files::read_section(root, own);
    } catch (const files::Invalid& error) {
        project::fail(file, files::kPlannerFile, error.where + ": " + error.what);
    }
    // The project's own section first, then the planner file's.
    nlohmann::json project_root;
    std::shared_ptr<Environment> environment;
    files::Section section;
    // Faults of the project file are reported under the planner file with a "project: " prefix; a
    // MorvekError keeps its own message behind that prefix.
    try {
        project_root = project::read_json(project_file, files::kProjectFile);
        if (project_root.is_object()) files::read_section(project_root, section);
        environment = project::environment_of(project_root, project_file);
    } catch (const files::Invalid& error) {
        project::fail(file, files::kPlannerFile,
                      "project: cannot load project file '" + text::printable(project_file.string()) + "': " +
                          error.where + ": " + error.what);
    } catch (const MorvekError& error) {
        project::fail(file, files::kPlannerFile, "project: " + error.message);
    }
    // The planner file's values overwrite the project's key by key. Project {delta_time: 0.01,
    // max_break_steps: 5} with planner {delta_time: 0.02} gives 0.02 and 5.
    for (const auto& [key, value] : own) section[key] = value;
    try {
        // The budgets are checked only after the merge, since either file may give either bound.
        files::check_budgets(section);
    } catch (const files::Invalid& error) {
        project::fail(file, files::kPlannerFile, error.where + ": " + error.what);
    }
    return files::planner_of(std::move(environment), section);
}

std::shared_ptr<Planner> Planner::load_from_studio(const std::string& name) {
    // This always throws; the message points the caller to load_from_project_file with an exported
    // project file.
    throw MorvekError("planning", "Loading the Studio project '" + text::printable(name) +
                                      "' needs the remote Studio service, which this library cannot reach. Export "
                                      "the project from Studio as a project file and load it with "
                                      "load_from_project_file.");
}

}  // namespace morvek
