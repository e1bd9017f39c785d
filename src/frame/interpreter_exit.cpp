#include "interpreter_exit.h"

#include <chrono>
#include <thread>

#include "errors.h"

namespace velmora::frame {

namespace {

// All but `depth` change only under the interpreter lock.
bool exit_begun = false;
unsigned long exiting_thread = 0;
int threads_inside = 0;  // threads with a call in progress, parked ones not counted
thread_local int depth = 0;

// A thread inside a call that waits longer than this (on a lock of its own,
// say) is left to the interpreter's forced unwind.
constexpr auto kLongestWait = std::chrono::seconds(1);

[[noreturn]] void park() {
    if (depth > 0) --threads_inside;
    PyEval_SaveThread();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

PyObject* wait_for_calls(PyObject*, PyObject*) {
    exit_begun = true;
    exiting_thread = PyThread_get_thread_ident();
    const int own = depth > 0 ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (threads_inside > own && std::chrono::steady_clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

// In a child of os.fork only the forking thread goes on.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    threads_inside = depth > 0 ? 1 : 0;
    Py_RETURN_NONE;
}

PyMethodDef wait_for_calls_def{"wait_for_velmora_calls", wait_for_calls, METH_NOARGS, nullptr};
PyMethodDef after_fork_def{"reset_velmora_calls", after_fork_in_child, METH_NOARGS, nullptr};

bool registered = false;

}  // namespace

CallInProgress::CallInProgress() {
    if (exit_begun && PyThread_get_thread_ident() != exiting_thread) park();
    if (depth++ == 0) ++threads_inside;
}

CallInProgress::~CallInProgress() {
    if (--depth == 0) --threads_inside;
}

void prepare_interpreter_exit() {
    if (registered) return;
    py::object wait = steal(PyCFunction_New(&wait_for_calls_def, nullptr));
    py::object reset = steal(PyCFunction_New(&after_fork_def, nullptr));
    py::module_::import("atexit").attr("register")(wait);
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = reset);
    registered = true;
}

}  // namespace velmora::frame
