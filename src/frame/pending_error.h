// Holding the pending Python exception aside while other Python work runs.
#pragma once

#include <Python.h>

namespace velmora::frame {

// Takes the exception pending now, if any, and puts it back when the scope
// ends (or at restore()): whatever the work in between raised is dropped, so
// it can neither replace nor lose the exception being reported. discard()
// instead keeps the new error and drops the held one.
class PendingError {
public:
    PendingError() noexcept { take(); }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { restore(); }

    // Sets the held exception again (nothing pending if none was held),
    // replacing any error set since. Done once; later calls do nothing.
    void restore() {
        if (done_) return;
        done_ = true;
        put_back();
    }

    // Leaves the error indicator as it is now and drops the held exception.
    void discard() {
        if (done_) return;
        done_ = true;
        drop();
    }

private:
    // 3.12 keeps one exception object where earlier versions keep a type,
    // value and traceback triple; PyErr_Fetch/PyErr_Restore are deprecated
    // there in favour of the single-object calls.
#if PY_VERSION_HEX >= 0x030C0000
    void take() noexcept { exception_ = PyErr_GetRaisedException(); }
    void put_back() {
        if (exception_ != nullptr) {
            PyErr_SetRaisedException(exception_);
        } else {
            PyErr_Clear();
        }
    }
    void drop() { Py_CLEAR(exception_); }

    PyObject* exception_ = nullptr;  // owned
#else
    void take() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    void put_back() { PyErr_Restore(type_, value_, traceback_); }
    void drop() {
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
    }

    PyObject* type_ = nullptr;  // owned, like the two below
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    bool done_ = false;
};

}  // namespace velmora::frame
