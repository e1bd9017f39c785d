// The start and exit events that module functions and module loads report
// to sys.monitoring tools (PEP 669). From 3.12 on, cProfile is such a tool
// and no longer reads the profile hook; 3.13 is the first release with a C
// API to report events for code that the interpreter does not run itself
// (PyMonitoring_EnterScope and the PyMonitoring_Fire... calls). Checked on
// 3.12.1 and 3.13.0; before 3.13 nothing is reported here.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmora::frame {

// Whether any sys.monitoring tool, sys.settrace's and sys.setprofile's
// included, has events switched on for the whole interpreter (before 3.12:
// never, there are no such tools).
bool monitoring_tools_active();

// The events of one code description: "start" when its body is entered,
// "return" or "unwind" when it is left. A tool that returns
// sys.monitoring.DISABLE from one of them hears no more of that event of
// this description until the tools' events change
// (sys.monitoring.set_events, restart_events, ...).
class MonitoredCode {
public:
    // Whether a tool listens to these events now. Each call that answers
    // true must be followed by leave().
    bool enter();
    void leave();

    // -1, the tool's exception set, when a tool raised: the body must not
    // run. Needs no exception pending.
    int report_start(PyObject* code);
    // `result` null: the pending exception is leaving, and stays pending.
    // What a tool raises here is dropped.
    void report_exit(PyObject* code, PyObject* result);

private:
#if PY_VERSION_HEX >= 0x030D0000
    enum Slot { kStart, kReturn, kUnwind, kSlots };
    PyMonitoringState states_[kSlots] = {};
    std::uint64_t version_ = 0;
#endif
};

}  // namespace velmora::frame
