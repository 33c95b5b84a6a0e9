/*
 * Checks that a MorvekError's what() puts a newline, the type inside "[morvek.exception.<type>]",
 * the tab-indented message and a closing newline into one text, while keeping type and message
 * unchanged even when they are empty or hold ']' or a newline. It also checks that a
 * MorvekLoadProjectError is caught by a MorvekError handler.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <morvek/error.hpp>

namespace {

struct TextCase {
    const char* type;
    const char* message;
    const char* text;
};

// Prints only the type and message, so a failing parameter is readable in gtest's output without
// the long expected text.
std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    return out << '"' << c.type << "\", \"" << c.message << '"';
}

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, RendersTypeAndMessageInOneFrame) {
    const auto& c = GetParam();
    const morvek::MorvekError error(c.type, c.message);
    EXPECT_STREQ(error.what(), c.text);
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorText,
    ::testing::Values(
        TextCase{"frame", "Euler angles and quaternion input is conflicting.",
                 "\n[morvek.exception.frame]\n\tEuler angles and quaternion input is conflicting.\n"},
        TextCase{"", "", "\n[morvek.exception.]\n\t\n"},
        TextCase{"a]b", "line\nbreak", "\n[morvek.exception.a]b]\n\tline\nbreak\n"}));

TEST(LoadProjectError, IsCaughtAsMorvekError) {
    try {
        throw morvek::MorvekLoadProjectError("project", "cannot read");
    } catch (const morvek::MorvekError& error) {
        EXPECT_STREQ(error.what(), "\n[morvek.exception.project]\n\tcannot read\n");
        return;
    }
    // Reached only when the thrown error escapes the MorvekError handler, because the handler
    // returns.
    FAIL() << "not caught";
}

}  // namespace
