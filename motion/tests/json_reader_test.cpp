// The one JSON reader of project files, calibration files and Studio replies.

#include <string>

#include <gtest/gtest.h>

#include "../src/support/json_reader.hpp"

namespace json_reader_test {

using morvek::json_reader::parse;
using morvek::json_reader::Refused;

// Reduces the outcome to one string: "accepted", or the refusal text prefixed with "not JSON: "
// when the text failed as JSON syntax rather than breaking a rule of this reader.
std::string refusal(const std::string& text) {
    try {
        parse(text);
    } catch (const Refused& refused) {
        return (refused.not_json ? "not JSON: " : "") + refused.what;
    }
    return "accepted";
}

// depth opening brackets then as many closing ones, so nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, RefusesWhatALenientReaderWouldTake) {
    // 256 levels pass and 257 fail, also when the text is unbalanced or endless. Duplicate keys
    // count only within one object. A NUL is refused with its byte offset. Other syntax errors
    // keep the underlying parser's message.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a": 1, "b": [1, {"c": 2}]})", "accepted"},
        {nested(256), "accepted"},
        {nested(257), "values are nested more than 256 deep"},
        // Memory stays bounded: the reader stops at the limit, not at the end.
        {std::string(5'000'000, '['), "values are nested more than 256 deep"},
        {std::string(300, '[') + "1", "values are nested more than 256 deep"},
        {R"({"a": 1, "a": 1})", "the key \"a\" appears twice in one object"},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", "accepted"},  // equal keys in different objects
        {R"([{"b": 1}, {"b": 1, "x": [{"b": 0}], "b": 3}])", "the key \"b\" appears twice in one object"},
        {std::string("{}\0{}", 5), "a NUL byte at offset 2 (JSON text holds none)"},
        {std::string("\"a\0b\"", 5), "a NUL byte at offset 2 (JSON text holds none)"},
        {"{} {}", "not JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
                  "expected end of input"},
        {"", "not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
             "input; expected '[', '{', or a literal"},
        {"[1e999]", "number overflow parsing '1e999'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text.substr(0, 60);
}

TEST(JsonReaderTest, CallersBoundTheMemoryOfTheValues) {
    // Empty objects take about 32 bytes per byte of text; joint values and text far less.
    const auto within = [](const std::string& text, std::size_t bound) {
        try {
            parse(text, bound);
            return std::string("accepted");
        } catch (const Refused& refused) {
            return refused.what;
        }
    };
    // Each ",{}" adds 3 bytes of text but a whole object, so 10001 objects exceed four times the
    // text size yet fit within 1 MiB, while numbers and a 30000-byte string fit within four times
    // their text.
    std::string empties = "[{}";
    std::string joints = "[-1.2345678";
    for (int i = 0; i < 10'000; ++i) {
        empties += ",{}";
        joints += ",-1.2345678";
    }
    empties += "]";
    joints += "]";
    const std::string text = "\"" + std::string(30'000, 'x') + "\"";
    EXPECT_EQ(within(empties, 4 * empties.size()),
              "its values would take more than " + std::to_string(4 * empties.size()) + " bytes of memory");
    // A bound of 96 × 1024 is reported as 96 KiB, while the bound above, not a multiple of 1024,
    // is given in bytes.
    EXPECT_EQ(within(empties, 96 * 1024), "its values would take more than 96 KiB of memory");
    EXPECT_EQ(within(empties, std::size_t{1} << 20), "accepted");
    EXPECT_EQ(within(joints, 4 * joints.size()), "accepted");
    EXPECT_EQ(within(text, 4 * text.size()), "accepted");
}

TEST(JsonReaderTest, KeepsValuesAsTheStandardReaderDoes) {
    const std::string text = R"({"n": -0.0, "u": 18446744073709551615, "s": "\u00e9", "l": [true, null]})";
    EXPECT_EQ(parse(text), nlohmann::json::parse(text));
}

}  // namespace json_reader_test
