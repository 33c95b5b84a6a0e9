/*
 * Checks that only version strings beginning "3.8" and then a non-digit or the end pass.
 */
#include <gtest/gtest.h>

#include "module/core/version_gate.hpp"

namespace {

TEST(VersionGate, AcceptsOnly38) {
    for (const char* accepted : {"3.8", "3.8.0", "3.8.10 (default, Jun  2 2021, 10:49:15) \n[GCC 9.4.0]",
                                 "3.8+", "3.8.18"}) {
        EXPECT_TRUE(morvek::utils::is_python38(accepted)) << accepted;
    }
    // "3.80" fails on its fourth character, while "" and "3." fail before reaching the 8.
    for (const char* refused : {"3.80", "3.81.0", "3.9.0", "3.10.4", "2.7.18", "3.7.16", "3", "", "3."}) {
        EXPECT_FALSE(morvek::utils::is_python38(refused)) << refused;
    }
}

}  // namespace
