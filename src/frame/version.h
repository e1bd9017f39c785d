// Interpreter-version comparison for the load-time check. Free of Python so
// that it can be unit-tested without an interpreter.
#pragma once

#include <optional>
#include <string>

namespace velmora::frame {

struct PythonVersion {
    int major;
    int minor;
};

// Reads "major.minor" from the front of a version string such as
// "3.11.7 (main, ...)"; nothing when the text does not start that way.
std::optional<PythonVersion> parse_python_version(const char* text);

// A module built for one feature release must not load silently into
// another: 3.11 and 3.12 differ although both start with "3.1".
bool same_feature_release(PythonVersion built, PythonVersion running);

// "3.11"
std::string version_text(PythonVersion version);

}  // namespace velmora::frame
