// The start and exit events that module functions and module loads report
// to sys.monitoring tools (PEP 669), from 3.12 on, where cProfile is such a
// tool and no longer reads the profile hook. 3.13 is the first release with
// a C API to report events for code that the interpreter does not run itself
// (PyMonitoring_EnterScope and the PyMonitoring_Fire... calls, used in
// monitoring.cpp); on 3.12 the frame calls the tools' callbacks itself
// (monitoring_callbacks.cpp). Before 3.12 there are no tools and nothing is
// reported here. Checked on 3.12.1 and 3.13.0.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmora::frame {

// Whether any sys.monitoring tool has events switched on for the whole
// interpreter (before 3.12: never, there are no such tools). Tools 6 and 7,
// sys.settrace's and sys.setprofile's own, are not counted: their hooks are
// asked about directly. On 3.12, where the answer is read through a call
// into Python that costs more than most fast paths, a call of the modules
// reads it as it begins (MonitoredCode::enter) and its own checks take that
// answer until forget_entry_answer() ends it.
bool monitoring_tools_active();
void forget_entry_answer();

// The events that module code reports to the tools.
enum MonitoredEvent { kStartEvent, kReturnEvent, kUnwindEvent, kMonitoredEvents };

// The events of one code description: "start" when its body is entered,
// "return" or "unwind" when it is left. A tool that returns
// sys.monitoring.DISABLE from "start" or "return" hears no more of that
// event of this description until the tools' events change
// (sys.monitoring.set_events, and on 3.13 restart_events, ...).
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
    PyMonitoringState states_[kMonitoredEvents] = {};
    std::uint64_t version_ = 0;
#elif PY_VERSION_HEX >= 0x030C0000
    // Calls the tools in `listening_[event]`, highest id first as the
    // interpreter does; -1 with the error set when one raised.
    int deliver(MonitoredEvent event, PyObject* code, PyObject* argument);

    std::uint8_t listening_[kMonitoredEvents] = {};  // tool bits, as at enter()
    std::uint8_t declined_[kMonitoredEvents] = {};   // returned DISABLE at version_
    std::uint64_t version_ = 0;
#endif
};

}  // namespace velmora::frame
