/*
 * Checks how a Python version string becomes a major/minor pair, when two such pairs count as the
 * same feature release, and how a pair is turned back into text. Each test walks a small table and
 * streams the input into the assertion, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "frame/version.h"

namespace velmora::frame {
namespace {

TEST(ParsePythonVersion, ReadsMajorAndMinorFromTheVersionString) {
    struct Case {
        const char* text;
        int major, minor;
    };
    // Whatever follows the minor number is ignored, be it a patch level, build details or a
    // suffix: "3.13.0rc1+" gives 3 and 13.
    for (const Case& c : {Case{"3.11.7 (main, Dec  1 2026, 10:00:00) [GCC 12.2.0]", 3, 11},
                          Case{"3.9.18", 3, 9}, Case{"3.13.0rc1+", 3, 13}, Case{"4.0", 4, 0},
                          Case{"3.1", 3, 1}}) {
        auto version = parse_python_version(c.text);
        // ASSERT, not EXPECT, because the lines below dereference the optional; an empty one ends
        // the test here.
        ASSERT_TRUE(version.has_value()) << c.text;
        EXPECT_EQ(version->major, c.major) << c.text;
        EXPECT_EQ(version->minor, c.minor) << c.text;
    }
}

TEST(ParsePythonVersion, RejectsTextThatIsNoVersion) {
    // Both numbers and the dot between them are required, so "3." and "3-11" yield an empty
    // optional.
    for (const char* text : {"", "3", "3.", ".11", "three.eleven", "3-11"}) {
        EXPECT_FALSE(parse_python_version(text).has_value()) << text;
    }
    EXPECT_FALSE(parse_python_version(nullptr).has_value());
}

TEST(SameFeatureRelease, ComparesMajorAndMinorNotTheirFirstDigits) {
    struct Case {
        PythonVersion built, running;
        bool same;
    };
    // Pairs such as 3.10 and 3.100 catch a comparison by text prefix; 3.11 against 4.11 catches
    // one that looks at the minor alone.
    for (const Case& c : {
             Case{{3, 11}, {3, 11}, true},
             Case{{3, 11}, {3, 12}, false},  // both read "3.1" in their first three characters
             Case{{3, 1}, {3, 11}, false},
             Case{{3, 11}, {3, 1}, false},
             Case{{3, 6}, {3, 7}, false},
             Case{{3, 11}, {4, 11}, false},
             Case{{3, 10}, {3, 100}, false},
         }) {
        EXPECT_EQ(same_feature_release(c.built, c.running), c.same)
            << version_text(c.built) << " vs " << version_text(c.running);
    }
}

TEST(VersionText, IsMajorDotMinor) {
    EXPECT_EQ(version_text({3, 11}), "3.11");
    EXPECT_EQ(version_text({3, 9}), "3.9");
}

}  // namespace
}  // namespace velmora::frame
