#include "json_reader.hpp"

#include <cstring>
#include <set>
#include <vector>

#include <morvek/text.hpp>

namespace morvek::json_reader {

namespace detail::json_reader {

using nlohmann::json;
using Dom = nlohmann::detail::json_sax_dom_parser<json>;

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
[[noreturn]] void refuse_with(const json::exception& error) {
    const char* what = error.what();
    const char* end_of_id = std::strstr(what, "] ");
    throw Refused{text::printable(end_of_id ? end_of_id + 2 : what),
                  dynamic_cast<const json::parse_error*>(&error) != nullptr};
}

// Estimated memory of the parsed values, from the sizes of the containers
// (64-bit, with about 16 bytes of allocator overhead per allocation). Every
// value takes its slot (16 bytes) and, in an array, as much again of room
// the array may have grown into.
constexpr std::size_t kHeap = 16;
constexpr std::size_t kValueCost = 2 * sizeof(json);
constexpr std::size_t kObjectCost = sizeof(json::object_t) + kHeap;
constexpr std::size_t kArrayCost = sizeof(json::array_t) + kHeap;
// A member: its node in the object's tree (links, key, value) and in the
// repeated-key check's set while the object is open.
constexpr std::size_t kMemberCost = 2 * (4 * sizeof(void*) + sizeof(std::string) + kHeap) + sizeof(json);

// "1024 MiB", "96 KiB", "100 bytes": the bound as whole units where it is one.
std::string memory_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::size_t text_cost(std::size_t length) {
    return length < sizeof(std::string) / 2 ? 0 : length + 1 + kHeap;  // beyond the short-string buffer
}

// The standard DOM builder with a depth bound, a repeated-key check and a
// memory bound. It refuses as soon as a limit is passed, before building
// anything deeper or larger.
class StrictDom : public Dom {
public:
    StrictDom(json& result, std::size_t max_memory) : Dom(result, true), max_memory_(max_memory) {}

    bool null() { return spend(kValueCost) && Dom::null(); }
    bool boolean(bool value) { return spend(kValueCost) && Dom::boolean(value); }
    bool number_integer(json::number_integer_t value) { return spend(kValueCost) && Dom::number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) {
        return spend(kValueCost) && Dom::number_unsigned(value);
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return spend(kValueCost) && Dom::number_float(value, text);
    }
    bool string(json::string_t& value) {
        return spend(kValueCost + sizeof(json::string_t) + kHeap + text_cost(value.size())) && Dom::string(value);
    }
    bool start_object(std::size_t size) {
        enter();
        spend(kValueCost + kObjectCost);
        keys_.emplace_back();
        return Dom::start_object(size);
    }
    bool key(json::string_t& key) {
        spend(kMemberCost + 2 * text_cost(key.size()));
        if (!keys_.back().insert(key).second) {
            throw Refused{"the key \"" + text::printable(key) + "\" appears twice in one object"};
        }
        return Dom::key(key);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return Dom::end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        spend(kValueCost + kArrayCost);
        keys_.emplace_back();
        return Dom::start_array(size);
    }
    bool end_array() {
        keys_.pop_back();
        --depth_;
        return Dom::end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        refuse_with(error);
    }

private:
    void enter() {
        if (++depth_ > kMaxJsonDepth) {
            throw Refused{"values are nested more than " + std::to_string(kMaxJsonDepth) + " deep"};
        }
    }

    bool spend(std::size_t bytes) {
        spent_ += bytes;
        if (spent_ > max_memory_) {
            throw Refused{"its values would take more than " + memory_text(max_memory_) + " of memory"};
        }
        return true;
    }

    const std::size_t max_memory_;
    std::size_t depth_ = 0;
    std::size_t spent_ = 0;
    std::vector<std::set<std::string>> keys_;  // per open container; empty for arrays
};

}  // namespace detail::json_reader

nlohmann::json parse(std::string_view text, std::size_t max_memory) {
    using namespace detail::json_reader;
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw Refused{"a NUL byte at offset " + std::to_string(nul) + " (JSON text holds none)"};
    }
    json result;
    StrictDom dom(result, max_memory);
    try {
        json::sax_parse(text.begin(), text.end(), &dom);
    } catch (const json::exception& error) {
        // A number beyond the double range, such as 1e999.
        refuse_with(error);
    }
    return result;
}

}  // namespace morvek::json_reader
