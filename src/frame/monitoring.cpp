#include "monitoring.h"

#include <iterator>

#include <pybind11/pybind11.h>

#include "pending_error.h"

namespace velmora::frame {

namespace py = pybind11;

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
    static constexpr std::uint8_t kEvents[kSlots] = {
        PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
        PY_MONITORING_EVENT_PY_UNWIND};
    if (PyMonitoring_EnterScope(states_, &version_, kEvents, kSlots) < 0) {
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

int MonitoredCode::report_start(PyObject* code) {
    return PyMonitoring_FirePyStartEvent(&states_[kStart], code, 0);
}

void MonitoredCode::report_exit(PyObject* code, PyObject* result) {
    if (result != nullptr) {
        if (PyMonitoring_FirePyReturnEvent(&states_[kReturn], code, 0, result) < 0) PyErr_Clear();
        return;
    }
    // The unwind event takes the pending exception and, when a tool
    // raises, leaves the tool's exception in its place.
    PyObject* leaving = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_NewRef(leaving));
    if (PyMonitoring_FirePyUnwindEvent(&states_[kUnwind], code, 0) < 0) {
        PyErr_SetRaisedException(leaving);
    } else {
        Py_DECREF(leaving);
    }
}

#else

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 has sys.monitoring but no C view of its tools: their events are asked
// of sys.monitoring.get_events, tool by tool (ids 0 to 5; the legacy hooks'
// 6 and 7 are not asked about there).
bool monitoring_tools_active() {
    constexpr long kRegisteredToolIds = 6;
    static PyObject* get_events = nullptr;  // owned, kept for the process's life
    PendingError held;
    if (get_events == nullptr) {
        PyObject* monitoring = PySys_GetObject("monitoring");
        get_events = monitoring ? PyObject_GetAttrString(monitoring, "get_events") : nullptr;
        if (get_events == nullptr) return true;
    }
    for (long tool = 0; tool < kRegisteredToolIds; ++tool) {
        auto id = py::reinterpret_steal<py::object>(PyLong_FromLong(tool));
        auto events = py::reinterpret_steal<py::object>(
            id ? PyObject_CallOneArg(get_events, id.ptr()) : nullptr);
        if (!events || PyObject_IsTrue(events.ptr()) != 0) return true;
    }
    return false;
}
#else
bool monitoring_tools_active() { return false; }
#endif

bool MonitoredCode::enter() { return false; }
void MonitoredCode::leave() {}
int MonitoredCode::report_start(PyObject*) { return 0; }
void MonitoredCode::report_exit(PyObject*, PyObject*) {}

#endif

}  // namespace velmora::frame
