#include "json_reader.hpp"

#include <cstring>
#include <set>
#include <vector>

#include <morvek/text.hpp>

namespace morvek::json_reader {

namespace {

using nlohmann::json;
using Dom = nlohmann::detail::json_sax_dom_parser<json>;

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
[[noreturn]] void refuse_with(const json::exception& error) {
    const char* what = error.what();
    const char* end_of_id = std::strstr(what, "] ");
    throw Refused{text::printable(end_of_id ? end_of_id + 2 : what),
                  dynamic_cast<const json::parse_error*>(&error) != nullptr};
}

// The standard DOM builder with a depth bound and a repeated-key check. It
// refuses as soon as the limit is passed, before building anything deeper.
class StrictDom : public Dom {
public:
    explicit StrictDom(json& result) : Dom(result, true) {}

    bool start_object(std::size_t size) {
        enter();
        keys_.emplace_back();
        return Dom::start_object(size);
    }
    bool key(json::string_t& key) {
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

    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;  // per open container; empty for arrays
};

}  // namespace

json parse(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw Refused{"a NUL byte at offset " + std::to_string(nul) + " (JSON text holds none)"};
    }
    json result;
    StrictDom dom(result);
    try {
        json::sax_parse(text.begin(), text.end(), &dom);
    } catch (const json::exception& error) {
        // A number beyond the double range, such as 1e999.
        refuse_with(error);
    }
    return result;
}

}  // namespace morvek::json_reader
