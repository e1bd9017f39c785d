#include "profiler.h"

#include <frameobject.h>

#include "pending_error.h"

namespace velmora::frame {

namespace py = pybind11;

namespace {

// The thread-state fields behind sys.setprofile, as 3.9.18, 3.10.13,
// 3.11.7, 3.12.1 and 3.13.0 lay them out (cpython/pystate.h): the switch
// that the interpreter tests before calling a hook sits in the thread state
// up to 3.9 and in its `cframe` in 3.10 and 3.11; from 3.12 on there is no
// switch, an installed hook is called. There is no public call for any of
// this: the profile hook itself is only reachable through these fields.
bool profiling_on(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_profilefunc != nullptr;
#elif PY_VERSION_HEX >= 0x030A0000
    return thread->cframe->use_tracing && thread->c_profilefunc != nullptr;
#else
    return thread->use_tracing && thread->c_profilefunc != nullptr;
#endif
}

// Inside a trace or profile callback, or a sys.monitoring tool's (3.12+),
// the interpreter reports nothing, and neither does this module.
bool inside_callback(PyThreadState* thread) { return thread->tracing != 0; }

// Marks the thread as inside a callback and switches tracing off, so that
// the profile function's own calls are not reported.
void enter_callback(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_EnterTracing(thread);
#elif PY_VERSION_HEX >= 0x030A0000
    thread->tracing++;
    thread->cframe->use_tracing = 0;
#else
    thread->tracing++;
    thread->use_tracing = 0;
#endif
}

// Clears the mark; tracing comes back on only if a hook is still installed
// (a profile function that raised has been removed by the interpreter).
void leave_callback(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_LeaveTracing(thread);
#else
    thread->tracing--;
    const int hooked = thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
#if PY_VERSION_HEX >= 0x030A0000
    thread->cframe->use_tracing = hooked;
#else
    thread->use_tracing = hooked;
#endif
#endif
}

// Up to 3.10 the interpreter's trampoline for a Python-level profile
// function adds a traceback entry for the frame it was handed when that
// function raises (3.11 no longer does). That frame is the code
// description's, not a place in the module: the entry is taken off again.
void drop_hook_entry(PyObject* frame) {
#if PY_VERSION_HEX < 0x030B0000
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    auto* entry = reinterpret_cast<PyTracebackObject*>(trace);
    if (entry != nullptr && reinterpret_cast<PyObject*>(entry->tb_frame) == frame) {
        trace = reinterpret_cast<PyObject*>(entry->tb_next);
        Py_XINCREF(trace);
        Py_DECREF(entry);
    }
    PyErr_Restore(type, value, trace);
#else
    (void)frame;
#endif
}

int report(PyThreadState* thread, const py::object& frame, int event, PyObject* argument) {
    enter_callback(thread);
    int status = thread->c_profilefunc(thread->c_profileobj,
                                       reinterpret_cast<PyFrameObject*>(frame.ptr()), event,
                                       argument);
    leave_callback(thread);
    return status;
}

}  // namespace

bool thread_is_observed() {
    const PyThreadState* thread = PyThreadState_Get();
    return thread->c_profilefunc != nullptr || thread->c_tracefunc != nullptr ||
           monitoring_tools_active();
}

PyObject* new_profile_code(const char* file, const char* name, int first_line,
                           PyObject* varnames, int argcount) {
    auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, first_line)));
    if (!code || varnames == nullptr) return code.release().ptr();
    auto replace = py::reinterpret_steal<py::object>(PyObject_GetAttrString(code.ptr(), "replace"));
    auto no_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
    auto changes = py::reinterpret_steal<py::object>(
        Py_BuildValue("{sOsisn}", "co_varnames", varnames, "co_argcount", argcount, "co_nlocals",
                      PyTuple_GET_SIZE(varnames)));
    if (!replace || !no_args || !changes) return nullptr;
    return PyObject_Call(replace.ptr(), no_args.ptr(), changes.ptr());
}

ProfiledCall::ProfiledCall(ProfileSource& source, PyObject* globals) : source_(source) {
    PyThreadState* thread = PyThreadState_Get();
    if (inside_callback(thread)) return;
    const bool hooked = profiling_on(thread);
    monitored_ = source.monitored().enter();
    if (!hooked && !monitored_) return;

    PendingError held;
    PyObject* code = source.profile_code();
    if (code == nullptr) {
        call_succeeded_ = false;
    } else if (hooked) {
        frame_ = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(
            PyFrame_New(thread, reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
        if (!frame_) {
            call_succeeded_ = false;
        } else if (report(thread, frame_, PyTrace_CALL, nullptr) != 0) {
            drop_hook_entry(frame_.ptr());
            call_succeeded_ = false;
        }
    }
    if (call_succeeded_ && monitored_) {
        // Like the interpreter's, a start that a tool failed is still
        // followed by the unwind.
        started_ = true;
        if (source.monitored().report_start(code) < 0) call_succeeded_ = false;
    }
    if (!call_succeeded_) held.discard();
}

void ProfiledCall::report_return(PyObject* result) {
    PyThreadState* thread = PyThreadState_Get();
    if (frame_ && profiling_on(thread)) {
        // The profile function's outcome is not ours to report.
        PendingError held;
        report(thread, frame_, PyTrace_RETURN, result);
    }
    frame_ = py::object();
    report_exit_to_tools(result);
}

void ProfiledCall::report_exit_to_tools(PyObject* result) {
    if (started_) source_.monitored().report_exit(source_.profile_code(), result);
    started_ = false;
}

ProfiledCall::~ProfiledCall() {
    if (monitored_) source_.monitored().leave();
}

}  // namespace velmora::frame
