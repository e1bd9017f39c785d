// Traceback entries for exceptions that leave a module function, an inner
// function or a module load.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace velmora::frame {

// One named place in a module's source ("velmora.rates.rate_ga" in
// "velmora/rates"). Entries at the same line reuse one code object.
class TracebackSite {
public:
    // Both texts must outlive the site.
    TracebackSite(const char* file, const char* function_name);
    TracebackSite(const TracebackSite&) = delete;
    TracebackSite& operator=(const TracebackSite&) = delete;

    // Adds an entry at `line` to the exception being raised, which must be
    // set; the exception itself is left as it is. `globals` is the frame's
    // namespace (the module's), or null when there is no module yet.
    void add_entry(int line, PyObject* globals);

private:
    PyCodeObject* code_at(int line);

    const char* file_;
    const char* function_name_;
    std::vector<std::pair<int, pybind11::object>> codes_;
};

}  // namespace velmora::frame
