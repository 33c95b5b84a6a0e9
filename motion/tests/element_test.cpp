/*
 * Checks Element's tag lookup and its constructors. A table of tag lists and queries drives one
 * parameterised test, which compares has_tag and get_parameter with the expected presence and
 * value for each row. A second test covers the default constructor and the name, origin and tags
 * constructor.
 */
#include <morvek/element.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One table row: the element's tags, the name looked up, whether has_tag should find it, and what
// get_parameter should return (nullopt when no tag has the form query=value).
struct TagCase {
    std::vector<std::string> tags;
    std::string query;
    bool has;
    std::optional<std::string> parameter;
};

class Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Tags, HasTagAndGetParameter) {
    const auto& c = GetParam();
    // The origin is a default frame, since only the tags take part in the lookups.
    const morvek::Element element("e", morvek::Frame(), c.tags);
    EXPECT_EQ(element.has_tag(c.query), c.has);
    EXPECT_EQ(element.get_parameter(c.query), c.parameter);
}

// The row with tag "color=red" and query "COLOR=red" shows that has_tag also matches a whole
// name=value tag. In that row get_parameter finds nothing, because no tag has the form
// COLOR=red=value.
INSTANTIATE_TEST_SUITE_P(
    Table, Tags,
    ::testing::Values(TagCase{{}, "x", false, std::nullopt},                                 //
                      TagCase{{"Fixture"}, "fixture", true, std::nullopt},                  // case of the stored tag
                      TagCase{{"fixture"}, "FIXTURE", true, std::nullopt},                  // case of the query
                      TagCase{{"fixture"}, "fix", false, std::nullopt},                     // no prefix match
                      TagCase{{"Color=Red"}, "color", true, std::string("Red")},            // value kept as written
                      TagCase{{"color=red"}, "COLOR=red", true, std::nullopt},              // whole tag
                      TagCase{{"color="}, "color", true, std::string("")},                  // empty value
                      TagCase{{"url=a=b"}, "url", true, std::string("a=b")},                // first "=" splits
                      TagCase{{"a=1", "A=2"}, "a", true, std::string("1")},                 // first tag wins
                      TagCase{{"other", "size=3"}, "size", true, std::string("3")},         //
                      TagCase{{" pad=1"}, "pad", false, std::nullopt},                      // blanks are kept
                      TagCase{{"=value"}, "", true, std::string("value")},                  // empty parameter
                      TagCase{{"\xc3\xa4rm=1"}, "\xc3\x84rm", false, std::nullopt}));  // ASCII folding only

// A default Element has an empty name, no tags and an identity origin, and the three-argument
// constructor stores each argument as given.
TEST(Element, DefaultsAndConstruction) {
    const morvek::Element empty;
    EXPECT_TRUE(empty.name.empty());
    EXPECT_TRUE(empty.tags.empty());
    // isIdentity with precision 0.0 demands an exact identity matrix.
    EXPECT_TRUE(empty.origin.matrix().isIdentity(0.0));
    const morvek::Element named("box", morvek::Frame::from_translation(1, 2, 3), {"a"});
    EXPECT_EQ(named.name, "box");
    EXPECT_EQ(named.origin.translation().x(), 1.0);
    EXPECT_EQ(named.tags, std::vector<std::string>{"a"});
}

}  // namespace
