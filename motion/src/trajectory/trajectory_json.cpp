// The trajectory's JSON form: one object with the keys "id", "motion"
// (strings, optional), "degrees_of_freedom" (a whole number), "duration" (a
// number), "times" (numbers) and "positions", "velocities", "accelerations"
// (lists of lists of numbers). Written and read by hand: a trajectory is
// millions of numbers, each written as the shortest text that reads back as
// the same double. One parser reads a string or a file; a file is read a
// chunk at a time and parsed as its bytes arrive, so its size never decides
// the memory reading takes.

#include <morvek/trajectory.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/text.hpp>

namespace morvek {

namespace detail::trajectory_json {

// Checked before a file is read and before one is written, so every file
// saved reads back. What the writer lets through (kMaxTrajectoryMemory) is at
// most about 2.8 GiB of lists: a value is at most 25 characters
// ("-1018823507392274104320.0"), so a step of d joints is at most 32 + 78 d
// characters against the 280 + 24 d bytes the writer counts for it (d <= 64;
// 48 d beyond), at most 2.77 characters a counted byte (at d = 64). 4 GiB, the
// limit such files were always read with, holds that and the id and motion
// name.
constexpr FileKind kTrajectoryFile{"trajectory", "trajectory file", std::uint64_t{4} << 30};

// A file is read this much at a time.
constexpr std::size_t kChunk = std::size_t{1} << 20;

constexpr std::size_t kMaxDepth = 256;

// A number is parsed from its whole text, held in the buffer: a longer one is
// refused (a double needs at most 25 characters), so a file of digits cannot
// grow the buffer.
constexpr std::size_t kMaxNumberLength = std::size_t{1} << 20;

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

// A JSON string's content, checked and decoded as its bytes come: escapes
// (\uXXXX with surrogate pairs) and UTF-8 without overlong forms, encoded
// surrogates or values past U+10FFFF, as nlohmann reads them. The first
// `keep` bytes of the text go to `out` (none when it is null).
class StringDecoder {
public:
    StringDecoder(std::string* out, std::size_t keep) : out_(out), keep_(keep) {}

    // No escape or UTF-8 sequence is open: printable ASCII may be appended whole.
    bool between() const { return pending_ == 0 && hex_left_ == 0 && surrogate_ == 0; }
    bool valid() const { return valid_ && between(); }

    void append(const char* text, std::size_t size) {
        if (out_ && out_->size() < keep_) out_->append(text, std::min(size, keep_ - out_->size()));
    }

    // A byte of the string other than a backslash, an escaped byte or the closing quote.
    void byte(unsigned char c) {
        if (!valid_) return;
        if (hex_left_ > 0) {
            const int digit = hex(c);
            if (digit < 0) {
                valid_ = false;
                return;
            }
            code_ = code_ * 16 + static_cast<std::uint32_t>(digit);
            if (--hex_left_ == 0) escaped_code();
        } else if (surrogate_ != 0) {
            valid_ = false;  // a high surrogate must be followed by "\u" and its low half
        } else if (pending_ > 0) {
            if (c < low_ || c > high_) {
                valid_ = false;
                return;
            }
            low_ = 0x80;
            high_ = 0xBF;
            --pending_;
            put(c);
        } else if (c < 0x80) {
            put(c);
        } else {
            // The first byte decides the length and the range of the second.
            if (c >= 0xC2 && c <= 0xDF) {
                pending_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                pending_ = 2;
                if (c == 0xE0) low_ = 0xA0;  // no overlong form
                if (c == 0xED) high_ = 0x9F;  // no surrogate
            } else if (c >= 0xF0 && c <= 0xF4) {
                pending_ = 3;
                if (c == 0xF0) low_ = 0x90;
                if (c == 0xF4) high_ = 0x8F;  // at most U+10FFFF
            } else {
                valid_ = false;
                return;
            }
            put(c);
        }
    }

    void backslash() {
        if (pending_ > 0 || hex_left_ > 0) valid_ = false;
    }

    // The byte after a backslash.
    void escaped(unsigned char c) {
        if (!valid_) return;
        if (surrogate_ != 0 && c != 'u') {
            valid_ = false;
            return;
        }
        switch (c) {
            case '"': case '\\': case '/': put(c); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u':
                hex_left_ = 4;
                code_ = 0;
                break;
            default: valid_ = false;
        }
    }

private:
    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void put(unsigned char c) {
        if (out_ && out_->size() < keep_) *out_ += static_cast<char>(c);
    }

    // The code point of a \uXXXX escape, as UTF-8; a surrogate pair's halves joined.
    void escaped_code() {
        std::uint32_t code = code_;
        if (surrogate_ != 0) {
            if (code < 0xDC00 || code > 0xDFFF) {
                valid_ = false;
                return;
            }
            code = 0x10000 + ((surrogate_ - 0xD800) << 10) + (code - 0xDC00);
            surrogate_ = 0;
        } else if (code >= 0xD800 && code <= 0xDBFF) {
            surrogate_ = code;
            return;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            valid_ = false;
            return;
        }
        if (code < 0x80) {
            put(static_cast<unsigned char>(code));
        } else if (code < 0x800) {
            put(static_cast<unsigned char>(0xC0 | (code >> 6)));
            put(static_cast<unsigned char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            put(static_cast<unsigned char>(0xE0 | (code >> 12)));
            put(static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (code & 0x3F)));
        } else {
            put(static_cast<unsigned char>(0xF0 | (code >> 18)));
            put(static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F)));
            put(static_cast<unsigned char>(0x80 | (code & 0x3F)));
        }
    }

    std::string* out_;
    std::size_t keep_;
    bool valid_ = true;
    int pending_ = 0;                    // UTF-8 continuation bytes still to come
    unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next one
    int hex_left_ = 0;                   // hex digits of a \u escape still to come
    std::uint32_t code_ = 0;
    std::uint32_t surrogate_ = 0;        // a high surrogate waiting for its low half
};

// Reads JSON text from a string, or from a file a chunk at a time: the bytes
// not yet parsed are a window (the whole string, or the buffer's part read),
// refilled when parsing reaches its end. Only a number is kept whole across a
// refill (moved to the buffer's front); a string is decoded as it comes.
class Reader {
public:
    struct Problem {
        std::string text;
    };

    explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}
    // Reads `file` from its position on, `chunk` bytes at a time.
    Reader(InputFile& file, std::size_t chunk)
        : file_(&file), buffer_(std::max<std::size_t>(chunk, 1)), data_(buffer_.data()), at_end_(false) {}

    // A place in the text, counted from 1; a column is a byte.
    struct Where {
        std::uint64_t line, column;
    };

    // Where the byte at `index` of the window is (the text's end past it).
    Where where(std::size_t index) const {
        index = std::min(index, size_);
        std::uint64_t line = lines_ + 1, start = line_start_;
        const char* p = data_;
        const char* const end = data_ + index;
        while (p < end) {
            p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!p) break;
            ++line;
            start = base_ + static_cast<std::uint64_t>(++p - data_);
        }
        return {line, base_ + index - start + 1};
    }

    [[noreturn]] void fail(const std::string& problem) const { fail_at(problem, where(pos_)); }

    [[noreturn]] static void fail_at(const std::string& problem, Where at) {
        throw Problem{problem + " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")"};
    }

    // Moves the window's bytes from `keep` on to the front of the buffer and
    // reads more after them (the buffer doubles when they fill it). False when
    // nothing more comes: the end of the text.
    bool more(std::size_t keep) {
        if (at_end_) return false;
        const Where at = where(keep);
        lines_ = at.line - 1;
        line_start_ = base_ + keep - (at.column - 1);
        base_ += keep;
        const std::size_t kept = size_ - keep;
        std::memmove(buffer_.data(), data_ + keep, kept);
        pos_ -= keep;
        if (kept == buffer_.size()) buffer_.resize(2 * buffer_.size());
        data_ = buffer_.data();
        const std::size_t wanted = buffer_.size() - kept;
        const std::size_t got = file_->read(buffer_.data() + kept, wanted);
        size_ = kept + got;
        at_end_ = got < wanted;  // the file gives fewer only at its end
        return got > 0;
    }

    void skip_space() {
        do {
            while (pos_ < size_) {
                const char c = data_[pos_];
                if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
                ++pos_;
            }
        } while (more(pos_));
    }

    char peek() {
        skip_space();
        return pos_ < size_ ? data_[pos_] : '\0';
    }

    void expect(char c, const char* what) {
        if (peek() != c) fail(std::string("expected ") + what);
        ++pos_;
    }

    bool at_end() {
        skip_space();
        return pos_ >= size_;
    }

    // The next `count` bytes, fewer at the end of the text.
    std::string_view ahead(std::size_t count) {
        while (size_ - pos_ < count && more(pos_)) {
        }
        return {data_ + pos_, std::min(count, size_ - pos_)};
    }

    // A string, its first `keep` bytes returned.
    std::string string(std::size_t keep = std::string::npos) {
        std::string out;
        read_string(&out, keep);
        return out;
    }

    void skip_string() { read_string(nullptr, 0); }

    // The extent of a JSON number at the current position; past it after.
    std::string_view number_token() {
        skip_space();
        while (true) {
            std::size_t end = pos_;
            const bool complete = scan_number(end);
            const std::size_t length = end - pos_;
            if (length > kMaxNumberLength) fail("a number longer than " + std::to_string(kMaxNumberLength) + " characters");
            // A number reaching the window's end may go on in the next chunk.
            if (end < size_ || !more(pos_)) {
                const std::size_t begin = pos_;
                pos_ = begin + length;
                if (!complete) fail("expected a number");
                return {data_ + begin, length};
            }
        }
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
        const std::string_view token = number_token();
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc() || end != token.data() + token.size()) {
            pos_ -= token.size();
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
            skip_string();
        } else if (c == '[') {
            list([&] { skip_value(depth + 1); });
        } else if (c == '{') {
            ++pos_;
            if (peek() == '}') {
                ++pos_;
                return;
            }
            while (true) {
                skip_string();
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
            for (const std::string_view word : {"true", "false", "null"}) {
                if (ahead(word.size()) == word) {
                    pos_ += word.size();
                    return;
                }
            }
            fail("expected a JSON value");
        }
    }

private:
    // Moves `end` from a number's start to its end in the window, or to where
    // it stops being one (false then). The window's end ends it too.
    bool scan_number(std::size_t& end) const {
        std::size_t i = end;
        const auto digit = [&] { return i < size_ && data_[i] >= '0' && data_[i] <= '9'; };
        const auto digits = [&] {
            if (!digit()) return false;
            while (digit()) ++i;
            return true;
        };
        bool complete = true;
        if (i < size_ && data_[i] == '-') ++i;
        if (i < size_ && data_[i] == '0') {
            ++i;
        } else {
            complete = digits();
        }
        if (complete && i < size_ && data_[i] == '.') {
            ++i;
            complete = digits();
        }
        if (complete && i < size_ && (data_[i] == 'e' || data_[i] == 'E')) {
            ++i;
            if (i < size_ && (data_[i] == '+' || data_[i] == '-')) ++i;
            complete = digits();
        }
        end = i;
        return complete;
    }

    // The string at the current position, decoded into `out` (its first
    // `keep` bytes) and checked whole: a control character or a missing end
    // is reported where it is found, a bad escape or UTF-8 at the string's start.
    void read_string(std::string* out, std::size_t keep) {
        if (peek() != '"') fail("expected a string");
        const std::size_t begin = pos_++;
        std::optional<Where> begin_at;  // known once the window moves past the start
        StringDecoder text(out, keep);
        bool escape = false;  // the byte after a backslash comes next
        while (true) {
            if (pos_ >= size_) {
                if (!begin_at) begin_at = where(begin);
                if (!more(pos_)) fail("unterminated string");
                continue;
            }
            const auto c = static_cast<unsigned char>(data_[pos_]);
            if (escape) {
                escape = false;
                text.escaped(c);
            } else if (c == '"') {
                break;
            } else if (c == '\\') {
                escape = true;
                text.backslash();
            } else if (c < 0x20) {
                fail("control character in a string");
            } else if (c < 0x80 && text.between()) {
                // A run of printable ASCII, appended at once.
                std::size_t end = pos_ + 1;
                while (end < size_) {
                    const auto d = static_cast<unsigned char>(data_[end]);
                    if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                    ++end;
                }
                text.append(data_ + pos_, end - pos_);
                pos_ = end;
                continue;
            } else {
                text.byte(c);
            }
            ++pos_;
        }
        ++pos_;
        if (!text.valid()) fail_at("invalid string (a bad escape or not UTF-8)", begin_at ? *begin_at : where(begin));
    }

    InputFile* file_ = nullptr;
    std::vector<char> buffer_;
    const char* data_ = nullptr;  // the window: data_[pos_, size_) not yet parsed
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    bool at_end_ = true;          // nothing comes after the window
    std::uint64_t base_ = 0;      // the text's bytes before the window
    std::uint64_t lines_ = 0;     // and the line ends among them
    std::uint64_t line_start_ = 0;  // the offset in the text where the window's first line starts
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

// The longest key kept while reading one: longer than every key the format knows.
constexpr std::size_t kKeyBytes = 32;

// Throws Reader::Problem for text that is not a trajectory; the shape of
// its lists is left to Trajectory::check.
Trajectory parse(Reader& reader) {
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
            const std::string key = reader.string(kKeyBytes);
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

}  // namespace detail::trajectory_json

std::string Trajectory::to_json() const {
    using namespace detail::trajectory_json;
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
    using namespace detail::trajectory_json;
    try {
        Reader reader(json);
        Trajectory t = parse(reader);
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
    replace_file(file, json, detail::trajectory_json::kTrajectoryFile);
}

Trajectory Trajectory::from_json_file(const std::filesystem::path& file) {
    using namespace detail::trajectory_json;
    InputFile input(file, kTrajectoryFile);
    // No larger buffer than the file needs (its end is seen by a short read).
    return detail::read_trajectory_json(input, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, input.size() + 1)));
}

Trajectory detail::read_trajectory_json(InputFile& file, std::size_t chunk_bytes) {
    using namespace trajectory_json;
    // The file's own errors (reading fails, it grows past its limit) pass as they are.
    Trajectory t;
    try {
        Reader reader(file, chunk_bytes);
        t = parse(reader);
    } catch (const Reader::Problem& p) {
        file.fail(p.text);
    }
    try {
        t.check();
    } catch (const MorvekError& e) {
        file.fail(shape_problem(e));
    }
    return t;
}

}  // namespace morvek
