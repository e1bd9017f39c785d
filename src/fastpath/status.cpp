#include "fastpath/status.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace velmora::fastpath {

namespace {

using Entry = std::pair<const char*, const StatusSource*>;

// One registry for the process: the core that holds it is loaded once,
// whichever module comes first. Never destroyed (static objects die after
// the interpreter).
std::vector<Entry>& registry() {
    static auto& entries = *new std::vector<Entry>();
    return entries;
}

}  // namespace

void publish_status(const char* dotted_name, const StatusSource& source) noexcept {
    // A module loaded again after a failed load replaces its entry.
    for (Entry& entry : registry()) {
        if (std::strcmp(entry.first, dotted_name) == 0) {
            entry.second = &source;
            return;
        }
    }
    try {
        registry().emplace_back(dotted_name, &source);
    } catch (const std::bad_alloc&) {
        // The module is only missing from the diagnostic.
    }
}

py::dict gather_status() {
    py::dict status;
    // A copy of the entries: a report may run code that loads a module.
    const std::vector<Entry> entries = registry();
    for (const auto& [name, source] : entries) status[name] = source->report();
    return status;
}

}  // namespace velmora::fastpath
