// Reporting to the sys.monitoring tools through the monitoring C API of
// 3.13 on, and the empty reports before 3.12, which has no tools. 3.12's
// route is in monitoring_callbacks.cpp.
#include "monitoring.h"

#include <iterator>

#include "pending_error.h"

namespace velmora::frame {

#if PY_VERSION_HEX >= 0x030D0000

namespace {

// Every event that a tool can switch on for the whole interpreter. The
// C_RETURN and C_RAISE events come with CALL and have no state of their own.
constexpr std::uint8_t kEveryEvent[] = {
    PY_MONITORING_EVENT_PY_START,   PY_MONITORING_EVENT_PY_RESUME,
    PY_MONITORING_EVENT_PY_RETURN,  PY_MONITORING_EVENT_PY_YIELD,
    PY_MONITORING_EVENT_CALL,       PY_MONITORING_EVENT_LINE,
    PY_MONITORING_EVENT_INSTRUCTION, PY_MONITORING_EVENT_JUMP,
    PY_MONITORING_EVENT_BRANCH,     PY_MONITORING_EVENT_STOP_ITERATION,
    PY_MONITORING_EVENT_RAISE,      PY_MONITORING_EVENT_EXCEPTION_HANDLED,
    PY_MONITORING_EVENT_PY_UNWIND,  PY_MONITORING_EVENT_PY_THROW,
    PY_MONITORING_EVENT_RERAISE,
};

// A state's `active` is the set of tools, one bit per tool id, that hear
// the event. Ids 0 to 5 are those sys.monitoring.use_tool_id hands out; 6
// and 7 are sys.settrace's and sys.setprofile's own: a trace function hears
// nothing of these modules, and a profile function hears them through the
// profile hook (as a tool it would be handed the caller's frame, and each
// event a second time).
constexpr std::uint8_t kRegisteredTools = 0x3F;

}  // namespace

bool monitoring_tools_active() {
    static PyMonitoringState states[std::size(kEveryEvent)] = {};
    static std::uint64_t version = 0;
    if (PyMonitoring_EnterScope(states, &version, kEveryEvent, std::size(kEveryEvent)) < 0) {
        PyErr_Clear();
        return true;
    }
    PyMonitoring_ExitScope();
    for (const PyMonitoringState& state : states) {
        if (state.active != 0) return true;
    }
    return false;
}

bool MonitoredCode::enter() {
    static constexpr std::uint8_t kEvents[kMonitoredEvents] = {
        PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
        PY_MONITORING_EVENT_PY_UNWIND};
    if (PyMonitoring_EnterScope(states_, &version_, kEvents, kMonitoredEvents) < 0) {
        PyErr_Clear();
        return false;
    }
    bool listened = false;
    for (PyMonitoringState& state : states_) {
        state.active &= kRegisteredTools;
        listened = listened || state.active != 0;
    }
    if (!listened) PyMonitoring_ExitScope();
    return listened;
}

void MonitoredCode::leave() { PyMonitoring_ExitScope(); }

// The C API's answer is cheap enough to read at every check.
void forget_entry_answer() {}

int MonitoredCode::report_start(PyObject* code) {
    return PyMonitoring_FirePyStartEvent(&states_[kStartEvent], code, 0);
}

void MonitoredCode::report_exit(PyObject* code, PyObject* result) {
    if (result != nullptr) {
        if (PyMonitoring_FirePyReturnEvent(&states_[kReturnEvent], code, 0, result) < 0) PyErr_Clear();
        return;
    }
    // The unwind event reads the pending exception and, when a tool raises,
    // leaves the tool's exception in its place: the leaving one is put back.
    PendingError leaving;
    leaving.set_copy();
    PyMonitoring_FirePyUnwindEvent(&states_[kUnwindEvent], code, 0);
}

#elif PY_VERSION_HEX < 0x030C0000

// Before 3.12 there are no tools.
bool monitoring_tools_active() { return false; }
void forget_entry_answer() {}
bool MonitoredCode::enter() { return false; }
void MonitoredCode::leave() {}
int MonitoredCode::report_start(PyObject*) { return 0; }
void MonitoredCode::report_exit(PyObject*, PyObject*) {}

#endif

}  // namespace velmora::frame
