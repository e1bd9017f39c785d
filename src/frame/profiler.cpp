#include "profiler.h"

#include <frameobject.h>

namespace velmora::frame {

namespace {

// The thread-state fields behind sys.setprofile moved between releases.
bool profiling_on(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_profilefunc != nullptr;
#elif PY_VERSION_HEX >= 0x030A0000
    return thread->cframe->use_tracing && thread->c_profilefunc != nullptr;
#else
    return thread->use_tracing && thread->c_profilefunc != nullptr;
#endif
}

bool inside_callback(PyThreadState* thread) { return thread->tracing != 0; }

// Marks the thread as inside a callback and switches tracing off, so that
// the profile function's own calls are not reported.
void enter_callback(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_EnterTracing(thread);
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
    thread->use_tracing = thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
#endif
}

int report(PyThreadState* thread, PyFrameObject* frame, int event, PyObject* argument) {
    enter_callback(thread);
    int status = thread->c_profilefunc(thread->c_profileobj, frame, event, argument);
    leave_callback(thread);
    return status;
}

}  // namespace

bool thread_is_observed() {
    const PyThreadState* thread = PyThreadState_Get();
    return thread->c_profilefunc != nullptr || thread->c_tracefunc != nullptr;
}

PyObject* new_profile_code(const char* file, const char* name, int first_line,
                           PyObject* varnames, int argcount) {
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, first_line));
    if (code == nullptr || varnames == nullptr) return code;
    PyObject* replace = PyObject_GetAttrString(code, "replace");
    Py_DECREF(code);
    if (replace == nullptr) return nullptr;
    PyObject* no_args = PyTuple_New(0);
    PyObject* changes = Py_BuildValue("{sOsisn}", "co_varnames", varnames, "co_argcount",
                                      argcount, "co_nlocals", PyTuple_GET_SIZE(varnames));
    PyObject* described = (no_args && changes) ? PyObject_Call(replace, no_args, changes) : nullptr;
    Py_XDECREF(changes);
    Py_XDECREF(no_args);
    Py_DECREF(replace);
    return described;
}

ProfiledCall::ProfiledCall(ProfileSource& source, PyObject* globals) {
    PyThreadState* thread = PyThreadState_Get();
    if (!profiling_on(thread) || inside_callback(thread)) return;

    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* code = source.profile_code();
    if (code != nullptr) {
        frame_ = PyFrame_New(thread, reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    }
    if (frame_ == nullptr || report(thread, frame_, PyTrace_CALL, nullptr) != 0) {
        call_succeeded_ = false;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return;
    }
    PyErr_Restore(type, value, trace);
}

void ProfiledCall::report_return(PyObject* result) {
    if (frame_ == nullptr) return;
    PyThreadState* thread = PyThreadState_Get();
    if (profiling_on(thread)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        report(thread, frame_, PyTrace_RETURN, result);
        // The profile function's outcome is not ours to report.
        PyErr_Restore(type, value, trace);
    }
    Py_CLEAR(frame_);
}

ProfiledCall::~ProfiledCall() { Py_XDECREF(frame_); }

}  // namespace velmora::frame
