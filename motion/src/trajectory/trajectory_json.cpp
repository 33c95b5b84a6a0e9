// The trajectory's JSON form: one object with the keys "id", "motion"
// (strings, optional), "degrees_of_freedom" (a whole number), "duration" (a
// number), "times" (numbers) and "positions", "velocities", "accelerations"
// (lists of lists of numbers). Written and read by hand: a trajectory is
// millions of numbers, each written as the shortest text that reads back as
// the same double.

#include <morvek/trajectory.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/text.hpp>

namespace morvek {

namespace {

// Checked before a file is read (it is read whole, then parsed) and before
// one is written. About as much text as the largest trajectory the writer
// makes for six joints (2.5 million steps, see kMaxTrajectoryMemory): a
// 7-axis trajectory of a million steps is about half a gigabyte of text.
constexpr FileKind kTrajectoryFile{"trajectory", "trajectory file", std::uint64_t{1} << 30};

constexpr std::size_t kMaxDepth = 256;

// The memory a trajectory read from JSON may take: its lists' values and
// per-step overhead, counted while reading, so that text whose values cost
// far more than their bytes (lists of empty lists) is refused early. The
// writer refuses a trajectory beyond it, so every file written reads back.
constexpr std::size_t kMaxTrajectoryMemory = std::size_t{1} << 30;
constexpr std::size_t kStepOverhead = sizeof(std::vector<double>) + 16;  // the list and its allocation

std::string memory_problem() {
    return "the trajectory would take more than " + std::to_string(kMaxTrajectoryMemory >> 20) + " MiB of memory";
}

// --- Writing ----------------------------------------------------------------

void put_number(std::string& out, double value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;  // 32 bytes hold any double
    out.append(buffer, end);
    // Keep it a floating-point number for readers that tell the two apart.
    if (std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e' || c == 'n' || c == 'i'; }) == end) {
        out += ".0";
    }
}

void put_string(std::string& out, const std::string& value, const char* what) {
    try {
        out += nlohmann::json(value).dump();
    } catch (const nlohmann::json::exception&) {
        throw MorvekError("trajectory", std::string("Cannot write the trajectory as JSON: its ") + what +
                                            " is not valid UTF-8 (" + text::printable(value) + ").");
    }
}

void check_finite(double value, const char* what, std::size_t step) {
    if (!std::isfinite(value)) {
        throw MorvekError("trajectory", std::string("Cannot write the trajectory as JSON: ") + what + " at step " +
                                            std::to_string(step) + " is not a finite number.");
    }
}

void put_steps(std::string& out, const char* key, const std::vector<std::vector<double>>& steps, const char* what) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (std::size_t j = 0; j < steps[i].size(); ++j) {
            check_finite(steps[i][j], what, i);
            if (j > 0) out += ',';
            put_number(out, steps[i][j]);
        }
        out += ']';
    }
    out += ']';
}

// --- Reading ----------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& problem) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw Problem{problem + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")"};
    }

    struct Problem {
        std::string text;
    };

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
    }

    char peek() {
        skip_space();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    void expect(char c, const char* what) {
        if (peek() != c) fail(std::string("expected ") + what);
        ++pos_;
    }

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    std::string string() {
        if (peek() != '"') fail("expected a string");
        const std::size_t begin = pos_++;
        bool plain = true;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') break;
            if (c == '\\') {
                plain = false;
                ++pos_;
            } else if (c < 0x20) {
                fail("control character in a string");
            } else if (c >= 0x80) {
                plain = false;
            }
            ++pos_;
        }
        ++pos_;
        const std::string_view token = text_.substr(begin, pos_ - begin);
        if (plain) return std::string(token.substr(1, token.size() - 2));
        try {
            // Escapes and UTF-8 are checked by a full JSON reader.
            return nlohmann::json::parse(token).get<std::string>();
        } catch (const nlohmann::json::exception&) {
            pos_ = begin;
            fail("invalid string (a bad escape or not UTF-8)");
        }
    }

    // The extent of a JSON number at the current position.
    std::string_view number_token() {
        skip_space();
        const std::size_t begin = pos_;
        const auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
        const auto digits = [&] {
            if (!digit()) fail("expected a number");
            while (digit()) ++pos_;
        };
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else {
            digits();
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            digits();
        }
        return text_.substr(begin, pos_ - begin);
    }

    double number() {
        const std::string_view token = number_token();
        double value = 0.0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || end != token.data() + token.size()) {
            pos_ -= token.size();
            fail("the number " + std::string(token) + " is beyond the range of a double");
        }
        return value;
    }

    std::uint64_t count() {
        const std::size_t begin = (skip_space(), pos_);
        const std::string_view token = number_token();
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || end != token.data() + token.size()) {
            pos_ = begin;
            fail("expected a whole number from 0 to 18446744073709551615, not " + std::string(token));
        }
        return value;
    }

    // Values into `out`, room for `expected` of them made at the first.
    void numbers(std::vector<double>& out, std::size_t expected) {
        list([&] {
            const double value = number();
            make_room(out, expected);
            out.push_back(value);
        });
    }

    // Room in `list` for one more entry: for `first` at the start, twice as
    // much when full. Counted, and refused past the bound, before it is made.
    template <typename T>
    void make_room(std::vector<T>& list, std::size_t first) {
        if (list.size() < list.capacity()) return;
        const std::size_t grown = list.empty() ? std::max<std::size_t>(first, 1) : 2 * list.capacity();
        spend((grown - list.capacity()) * sizeof(T));
        list.reserve(grown);
    }

    // Counts memory the trajectory takes; refuses it past the bound.
    void spend(std::size_t bytes) {
        spent_ += bytes;
        if (spent_ > kMaxTrajectoryMemory) fail(memory_problem());
    }

    template <typename Item>
    void list(Item item) {
        expect('[', "a list");
        if (peek() == ']') {
            ++pos_;
            return;
        }
        while (true) {
            item();
            const char c = peek();
            ++pos_;
            if (c == ']') return;
            if (c != ',') {
                --pos_;
                fail("expected ',' or ']' in a list");
            }
        }
    }

    // Any JSON value, read and dropped (keys the format does not use).
    void skip_value(std::size_t depth = 0) {
        if (depth > kMaxDepth) fail("values nested too deeply");
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '[') {
            list([&] { skip_value(depth + 1); });
        } else if (c == '{') {
            ++pos_;
            if (peek() == '}') {
                ++pos_;
                return;
            }
            while (true) {
                string();
                expect(':', "':'");
                skip_value(depth + 1);
                const char d = peek();
                ++pos_;
                if (d == '}') return;
                if (d != ',') {
                    --pos_;
                    fail("expected ',' or '}' in an object");
                }
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number_token();
        } else {
            for (const char* word : {"true", "false", "null"}) {
                if (text_.substr(pos_, std::strlen(word)) == word) {
                    pos_ += std::strlen(word);
                    return;
                }
            }
            fail("expected a JSON value");
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t spent_ = 0;
};

void read_steps(Reader& reader, std::vector<std::vector<double>>& steps, std::uint64_t dofs_hint) {
    reader.list([&] {
        reader.make_room(steps, 1);
        steps.emplace_back();
        reader.spend(kStepOverhead);
        reader.numbers(steps.back(), static_cast<std::size_t>(std::min<std::uint64_t>(dofs_hint, 64)));
    });
}

// Throws Reader::Problem for text that is not a trajectory, MorvekError for
// one whose lists do not fit together.
Trajectory parse(std::string_view text) {
    Reader reader(text);
    Trajectory t;
    enum Key { kId, kMotion, kDofs, kDuration, kTimes, kPositions, kVelocities, kAccelerations, kKeys };
    static constexpr const char* names[kKeys] = {"id",       "motion",     "degrees_of_freedom", "duration",
                                                 "times",    "positions",  "velocities",         "accelerations"};
    bool seen[kKeys] = {};
    reader.expect('{', "a JSON object");
    if (reader.peek() == '}') {
        reader.expect('}', "'}'");
    } else {
        while (true) {
            const std::string key = reader.string();
            reader.expect(':', "':'");
            int k = 0;
            while (k < kKeys && key != names[k]) ++k;
            if (k < kKeys) {
                if (seen[k]) reader.fail("the key \"" + key + "\" appears twice");
                seen[k] = true;
            }
            switch (k) {
                case kId: t.id = reader.string(); break;
                case kMotion: t.motion = reader.string(); break;
                case kDofs: t.degrees_of_freedom = reader.count(); break;
                case kDuration: t.duration = reader.number(); break;
                case kTimes: reader.numbers(t.times, 0); break;
                case kPositions: read_steps(reader, t.positions, t.degrees_of_freedom); break;
                case kVelocities: read_steps(reader, t.velocities, t.degrees_of_freedom); break;
                case kAccelerations: read_steps(reader, t.accelerations, t.degrees_of_freedom); break;
                default: reader.skip_value();
            }
            const char c = reader.peek();
            reader.expect(c == '}' ? '}' : ',', "',' or '}' after a value");
            if (c == '}') break;
        }
    }
    if (!reader.at_end()) reader.fail("unexpected text after the trajectory");
    for (int k = kDofs; k < kKeys; ++k) {
        if (!seen[k]) throw Reader::Problem{std::string("the key \"") + names[k] + "\" is missing"};
    }
    return t;
}

// The problem as a sentence part: MorvekError's message without its final full stop.
std::string shape_problem(const MorvekError& e) {
    std::string m = e.message;
    if (!m.empty() && m.back() == '.') m.pop_back();
    return m;
}

}  // namespace

std::string Trajectory::to_json() const {
    check();
    check_finite(duration, "the duration", 0);
    // The most that reading it back may count: lists grown to twice their
    // length, each step's room made for all its values at once (up to 64).
    const double steps = static_cast<double>(size());
    const double dofs = static_cast<double>(degrees_of_freedom);
    const double read_cost = 2 * steps * sizeof(double) +
                             3 * steps * (2 * sizeof(std::vector<double>) + kStepOverhead +
                                          (dofs <= 64 ? dofs : 2 * dofs) * sizeof(double));
    if (read_cost > static_cast<double>(kMaxTrajectoryMemory)) {
        throw MorvekError("trajectory", "Cannot write the trajectory as JSON: " + memory_problem() +
                                            " when read back.");
    }
    std::string out;
    out.reserve(64 + id.size() + motion.size() + size() * (1 + 3 * degrees_of_freedom) * 24);
    out += "{\"id\":";
    put_string(out, id, "id");
    out += ",\"motion\":";
    put_string(out, motion, "motion name");
    out += ",\"degrees_of_freedom\":";
    out += std::to_string(degrees_of_freedom);
    out += ",\"duration\":";
    put_number(out, duration);
    out += ",\"times\":[";
    for (std::size_t i = 0; i < times.size(); ++i) {
        check_finite(times[i], "the time stamp", i);
        if (i > 0) out += ',';
        put_number(out, times[i]);
    }
    out += ']';
    put_steps(out, "positions", positions, "a position");
    put_steps(out, "velocities", velocities, "a velocity");
    put_steps(out, "accelerations", accelerations, "an acceleration");
    out += '}';
    return out;
}

Trajectory Trajectory::from_json(const std::string& json) {
    try {
        Trajectory t = parse(json);
        t.check();
        return t;
    } catch (const Reader::Problem& p) {
        throw MorvekError("trajectory", "Cannot read a trajectory from JSON: " + text::printable(p.text) + ".");
    } catch (const MorvekError& e) {
        throw MorvekError("trajectory", "Cannot read a trajectory from JSON: " + shape_problem(e) + ".");
    }
}

void Trajectory::to_json_file(const std::filesystem::path& file) const {
    std::string json = to_json();
    json += '\n';
    replace_file(file, json, kTrajectoryFile);
}

Trajectory Trajectory::from_json_file(const std::filesystem::path& file) {
    InputFile input(file, kTrajectoryFile);
    const std::string json = input.read_all();
    try {
        Trajectory t = parse(json);
        t.check();
        return t;
    } catch (const Reader::Problem& p) {
        input.fail(p.text);
    } catch (const MorvekError& e) {
        input.fail(shape_problem(e));
    }
}

}  // namespace morvek
