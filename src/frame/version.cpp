#include "version.h"

#include <cctype>

namespace velmora::frame {

namespace {

// Parses a run of decimal digits at *text, advancing it; nothing if none.
std::optional<int> take_number(const char*& text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + (*text - '0');
        if (value > 1000000) return std::nullopt;
        ++text;
    }
    return static_cast<int>(value);
}

}  // namespace

std::optional<PythonVersion> parse_python_version(const char* text) {
    if (text == nullptr) return std::nullopt;
    auto major = take_number(text);
    if (!major || *text != '.') return std::nullopt;
    ++text;
    auto minor = take_number(text);
    if (!minor) return std::nullopt;
    return PythonVersion{*major, *minor};
}

bool same_feature_release(PythonVersion built, PythonVersion running) {
    return built.major == running.major && built.minor == running.minor;
}

std::string version_text(PythonVersion version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

}  // namespace velmora::frame
