// What each module's fast paths say about themselves, for the diagnostic
// velmora._native.status(). The registry lives in the native core, out of
// every module namespace.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::fastpath {

namespace py = pybind11;

class StatusSource {
public:
    // {"fast_paths": bool (on since load), "live": bool (numpy still as
    // loaded and nothing watching, now), "determinant_route": str,
    // "single_precision_channels": bool (float32 and complex64 channels on
    // the fast paths), "off_reason": str or None}.
    virtual py::dict report() const = 0;

protected:
    ~StatusSource() = default;
};

// Registers `source` under the module's dotted name; it lives as long as
// the process (a module's fast paths are static objects). Never fails: a
// module whose report cannot be kept is only missing from the diagnostic.
void publish_status(const char* dotted_name, const StatusSource& source) noexcept;

// {dotted name: report} of every module loaded so far.
py::dict gather_status();

}  // namespace velmora::fastpath
