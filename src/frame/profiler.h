// The "call" and "return" events that module functions and module loads
// report to the interpreter's profile hook (sys.setprofile, and cProfile,
// which uses the same hook up to Python 3.11).
#pragma once

#include <Python.h>

namespace velmora::frame {

// Whether the calling thread has a profile or trace function installed.
bool thread_is_observed();

// Builds a code description for the profiler: `argcount` parameters, then
// locals, named by `varnames` (a tuple, or null for none).
PyObject* new_profile_code(const char* file, const char* name, int first_line,
                           PyObject* varnames, int argcount);

// Where an activation's code description comes from. It is asked only when
// an event is about to be reported, so a description can be made on first
// need.
class ProfileSource {
public:
    // Borrowed; null, with the error set, when it cannot be made.
    virtual PyObject* profile_code() noexcept = 0;

protected:
    ~ProfileSource() = default;
};

// One profiled activation. Reports "call" on construction when the thread
// has a profile function and is not already inside a trace or profile
// callback; report_return() reports "return" if "call" was reported and
// profiling is still on. The frame is released on destruction.
class ProfiledCall {
public:
    ProfiledCall(ProfileSource& source, PyObject* globals);
    ProfiledCall(const ProfiledCall&) = delete;
    ProfiledCall& operator=(const ProfiledCall&) = delete;
    ~ProfiledCall();

    // False when the profile function raised on "call": its exception is
    // set and the body must not run.
    bool call_succeeded() const { return call_succeeded_; }

    // `result` is null when an exception leaves; the profile function then
    // sees None. Any exception pending is kept as it is.
    void report_return(PyObject* result);

private:
    PyFrameObject* frame_ = nullptr;
    bool call_succeeded_ = true;
};

}  // namespace velmora::frame
