#include "profiler.h"

#include <frameobject.h>

#include "pending_error.h"
#include "python_compat.h"

namespace velmora::frame {

namespace py = pybind11;

namespace {

// Inside a trace or profile callback, or a sys.monitoring tool's (3.12+),
// the interpreter reports nothing, and neither does this module.
bool inside_callback(PyThreadState* thread) { return thread->tracing != 0; }

int report(PyThreadState* thread, const py::object& frame, int event, PyObject* argument) {
    // The profile function's own calls are not reported.
    compat::enter_tracing(thread);
    int status = thread->c_profilefunc(thread->c_profileobj,
                                       reinterpret_cast<PyFrameObject*>(frame.ptr()), event,
                                       argument);
    compat::leave_tracing(thread);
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
    const bool hooked = compat::profile_hook_on(thread);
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
            // Up to 3.10 the hook's trampoline added an entry for the code
            // description's frame, which is no place in the module.
            compat::drop_profile_hook_entry(frame_.ptr());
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
    if (frame_ && compat::profile_hook_on(thread)) {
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
    forget_entry_answer();
}

}  // namespace velmora::frame
