// Reporting to the sys.monitoring tools on CPython 3.12, the one release
// that has the tools but no C API to report events for code the interpreter
// does not run (3.13 adds it; monitoring.cpp). Here the frame learns from
// sys.monitoring which events each tool has switched on and which callbacks
// it registered, and calls those callbacks as the interpreter calls them for
// a Python function. Checked on 3.12.1.
#include "monitoring.h"

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000

#include <atomic>
#include <cstdint>
#include <cstring>

#include <pybind11/pybind11.h>

#include "pending_error.h"
#include "python_compat.h"

namespace velmora::frame {

namespace py = pybind11;

namespace {

// Ids 0 to 5 are those sys.monitoring.use_tool_id hands out; 6 and 7 are
// sys.settrace's and sys.setprofile's own, which hear the modules through
// their hooks (as tools they would be handed the caller's frame, and each
// event a second time).
constexpr int kToolIds = 6;
constexpr std::uint8_t kRegisteredTools = 0x3F;

constexpr const char* kEventNames[kMonitoredEvents] = {"PY_START", "PY_RETURN", "PY_UNWIND"};

// What the frame uses of sys.monitoring, taken once and kept for the
// process's life (owned references, never released: nothing may touch
// Python objects when static objects are destroyed at exit).
struct MonitoringApi {
    // {event name: tool bits} of the events switched on for the whole
    // interpreter (compat::kMonitoringEventSets).
    PyObject* event_sets = nullptr;
    PyObject* register_callback = nullptr;
    PyObject* missing = nullptr;  // sys.monitoring.MISSING
    PyObject* disable = nullptr;  // sys.monitoring.DISABLE
    PyObject* event_names[kMonitoredEvents] = {};
    PyObject* event_ids[kMonitoredEvents] = {};  // sys.monitoring.events.PY_START, ...
    PyObject* tool_ids[kToolIds] = {};
    PyObject* offset = nullptr;  // the instruction offset reported: 0
};

PyObject* attribute(PyObject* owner, const char* name) {
    return owner == nullptr ? nullptr : PyObject_GetAttrString(owner, name);
}

bool load(MonitoringApi& api) {
    PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
    auto events = py::reinterpret_steal<py::object>(attribute(monitoring, "events"));
    api.event_sets = attribute(monitoring, compat::kMonitoringEventSets);
    api.register_callback = attribute(monitoring, "register_callback");
    api.missing = attribute(monitoring, "MISSING");
    api.disable = attribute(monitoring, "DISABLE");
    api.offset = PyLong_FromLong(0);
    bool loaded = api.event_sets && api.register_callback && api.missing && api.disable && api.offset;
    for (int event = 0; event < kMonitoredEvents; ++event) {
        api.event_names[event] = PyUnicode_InternFromString(kEventNames[event]);
        api.event_ids[event] = attribute(events.ptr(), kEventNames[event]);
        loaded = loaded && api.event_names[event] && api.event_ids[event];
    }
    for (int tool = 0; tool < kToolIds; ++tool) {
        api.tool_ids[tool] = PyLong_FromLong(tool);
        loaded = loaded && api.tool_ids[tool];
    }
    return loaded;
}

// Null, with the error cleared, when sys.monitoring lacks what is used.
const MonitoringApi* monitoring_api() {
    static MonitoringApi api;
    static const bool loaded = [] {
        PendingError held;
        return load(api);
    }();
    return loaded ? &api : nullptr;
}

// --- The tools' event sets ----------------------------------------------------

struct EventSets {
    bool any = false;                         // a tool has some event on
    std::uint8_t tools[kMonitoredEvents] = {};  // the tools that hear each of ours
};

// Bumped whenever the event sets read differ from those read before.
std::uint64_t events_version = 1;

// False, with the error cleared, when they cannot be read.
bool read_event_sets(const MonitoringApi& api, EventSets& sets) {
    static PyObject* last = nullptr;  // owned: the sets read last, while any are on
    PendingError held;
    auto now = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(api.event_sets));
    if (!now || !PyDict_Check(now.ptr())) return false;
    Py_ssize_t position = 0;
    PyObject *name, *tools;
    while (PyDict_Next(now.ptr(), &position, &name, &tools)) {
        if ((PyLong_AsLong(tools) & kRegisteredTools) != 0) sets.any = true;
    }
    if (PyDict_GET_SIZE(now.ptr()) == 0 && last == nullptr) return true;
    for (int event = 0; event < kMonitoredEvents; ++event) {
        PyObject* bits = PyDict_GetItemWithError(now.ptr(), api.event_names[event]);
        if (bits != nullptr) sets.tools[event] = PyLong_AsLong(bits) & kRegisteredTools;
    }
    if (last == nullptr || PyObject_RichCompareBool(now.ptr(), last, Py_EQ) != 1) {
        ++events_version;
        Py_XDECREF(last);
        last = PyDict_GET_SIZE(now.ptr()) == 0 ? nullptr : now.release().ptr();
    }
    return true;
}

// --- The tools' callbacks ---------------------------------------------------------
//
// sys.monitoring only tells a tool's callback by replacing it:
// register_callback returns the callback it replaces. The frame reads one by
// registering MISSING, which no tool registers, and putting back what it got,
// at once. Both calls raise the audit event
// "sys.monitoring.register_callback"; an audit hook of the frame's own
// counts the other registrations, so that a callback read stays in use until
// one is made. The hook is added when a tool first listens to the modules;
// until then the audit events cost nothing.

// Registrations other than the frame's own reads seen by the audit hook,
// which every interpreter of the process calls (on 3.12 a subinterpreter
// may run under a lock of its own: atomic).
std::atomic<std::uint64_t> registrations{1};

// An existing audit hook may refuse a new one, and PySys_AddAuditHook then
// still reports success when the refusal is a RuntimeError: the hook counts
// as added once it has heard the frame's own first read.
enum class AuditHook { kNotAsked, kAsked, kAdded, kRefused };
AuditHook audit_hook = AuditHook::kNotAsked;
std::atomic<bool> hook_heard_a_read{false};
PyObject* audited_missing = nullptr;  // sys.monitoring.MISSING, for the hook

int count_registrations(const char* event, PyObject* arguments, void*) {
    if (std::strcmp(event, "sys.monitoring.register_callback") != 0) return 0;
    // A read is two registrations in a row on one thread: MISSING, then
    // the callback put back.
    thread_local bool put_back_next = false;
    const bool reads = PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) == 1 &&
                       PyTuple_GET_ITEM(arguments, 0) == audited_missing;
    if (reads) {
        put_back_next = true;
        hook_heard_a_read.store(true, std::memory_order_relaxed);
    } else if (put_back_next) {
        put_back_next = false;
    } else {
        registrations.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

// False with the error set when asking raised what must propagate
// (KeyboardInterrupt, ...). Without the hook the callbacks are read at each
// use.
bool ask_for_hook(const MonitoringApi& api) {
    if (audit_hook != AuditHook::kNotAsked) return true;
    audited_missing = api.missing;
    if (PySys_AddAuditHook(&count_registrations, nullptr) == 0) {
        audit_hook = AuditHook::kAsked;
        return true;
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    audit_hook = AuditHook::kRefused;
    return true;
}

// The callback `tool` registered for `event` (new reference; None for none;
// null with the error set when it cannot be read).
PyObject* read_callback(const MonitoringApi& api, int tool, MonitoredEvent event) {
    PyObject* tool_id = api.tool_ids[tool];
    PyObject* event_id = api.event_ids[event];
    // Nothing that audit hooks run meanwhile is reported to the tools.
    PyThreadState* thread = PyThreadState_Get();
    compat::enter_tracing(thread);
    PyObject* callback =
        PyObject_CallFunctionObjArgs(api.register_callback, tool_id, event_id, api.missing, nullptr);
    PyObject* put_back =
        callback ? PyObject_CallFunctionObjArgs(api.register_callback, tool_id, event_id, callback,
                                                nullptr)
                 : nullptr;
    compat::leave_tracing(thread);
    if (put_back == nullptr) {
        Py_XDECREF(callback);
        return nullptr;
    }
    Py_DECREF(put_back);
    return callback;
}

// A callback read, borrowed: the interpreter holds it for as long as no
// registration is made, which is as long as the entry is used.
struct CachedCallback {
    PyObject* callback = nullptr;
    std::uint64_t registrations = 0;  // the count it was read at; 0: unread
};
CachedCallback cached[kToolIds][kMonitoredEvents];

// Borrowed, valid until the next Python code runs; None when an audit hook
// refuses the read; null with the error set when reading it raised what
// must propagate.
PyObject* callback_of(const MonitoringApi& api, int tool, MonitoredEvent event) {
    if (!ask_for_hook(api)) return nullptr;
    CachedCallback& entry = cached[tool][event];
    const std::uint64_t now = registrations.load(std::memory_order_relaxed);
    if (audit_hook == AuditHook::kAdded && entry.registrations == now) return entry.callback;
    PyObject* callback = read_callback(api, tool, event);
    if (callback == nullptr) {
        // An audit hook that refuses the read makes the tool miss the
        // event, not the call fail; a KeyboardInterrupt is not dropped.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
        return Py_None;
    }
    Py_DECREF(callback);  // the interpreter holds it again
    if (audit_hook == AuditHook::kAsked) {
        audit_hook = hook_heard_a_read.load(std::memory_order_relaxed) ? AuditHook::kAdded
                                                                        : AuditHook::kRefused;
    }
    entry.callback = callback;
    entry.registrations =
        audit_hook == AuditHook::kAdded ? registrations.load(std::memory_order_relaxed) : 0;
    return callback;
}

// What cannot be asked is taken as observed: the fast paths stay off.
bool tools_active(const MonitoringApi* api, EventSets& sets) {
    return api == nullptr || !read_event_sets(*api, sets) || sets.any;
}

// The answer read as the innermost call of the modules began, with the
// thread that read it (under the GIL): another thread's calls read their
// own. A tool that code run by the call itself switches on is heard from
// the next call on.
struct EntryAnswer {
    PyThreadState* thread = nullptr;
    bool tools_active = false;
};
EntryAnswer entry_answer;

}  // namespace

bool monitoring_tools_active() {
    if (entry_answer.thread != nullptr && entry_answer.thread == PyThreadState_Get()) {
        return entry_answer.tools_active;
    }
    EventSets sets;
    return tools_active(monitoring_api(), sets);
}

void forget_entry_answer() { entry_answer.thread = nullptr; }

bool MonitoredCode::enter() {
    const MonitoringApi* api = monitoring_api();
    EventSets sets;
    entry_answer = {PyThreadState_Get(), tools_active(api, sets)};
    if (!sets.any) return false;
    // What a tool declined it hears again once the event sets change, or a
    // callback is registered: a new callback has declined nothing, and a
    // tool that switched its events off and on again between two calls of
    // the modules is noticed by its registrations (both counts only grow).
    const std::uint64_t version = events_version + registrations.load(std::memory_order_relaxed);
    if (version_ != version) {
        version_ = version;
        for (std::uint8_t& declined : declined_) declined = 0;
    }
    bool listened = false;
    for (int event = 0; event < kMonitoredEvents; ++event) {
        listening_[event] = sets.tools[event] & ~declined_[event];
        listened = listened || listening_[event] != 0;
    }
    return listened;
}

void MonitoredCode::leave() {}

int MonitoredCode::deliver(MonitoredEvent event, PyObject* code, PyObject* argument) {
    const MonitoringApi* api = monitoring_api();
    if (api == nullptr) return 0;
    PyThreadState* thread = PyThreadState_Get();
    for (int tool = kToolIds - 1; tool >= 0; --tool) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << tool);
        if ((listening_[event] & bit) == 0) continue;
        PyObject* found = callback_of(*api, tool, event);
        if (found == nullptr) return -1;
        if (found == Py_None) continue;
        // Held: a callback that replaces itself drops the interpreter's reference.
        auto callback = py::reinterpret_borrow<py::object>(found);
        PyObject* arguments[] = {nullptr, code, api->offset, argument};
        const std::size_t count = argument == nullptr ? 2 : 3;
        compat::enter_tracing(thread);
        auto reply = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
            callback.ptr(), arguments + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        compat::leave_tracing(thread);
        if (!reply) return -1;
        // The interpreter refuses DISABLE from PY_UNWIND; here it is ignored.
        if (reply.ptr() == api->disable && event != kUnwindEvent) {
            declined_[event] |= bit;
            listening_[event] &= static_cast<std::uint8_t>(~bit);
        }
    }
    return 0;
}

int MonitoredCode::report_start(PyObject* code) { return deliver(kStartEvent, code, nullptr); }

void MonitoredCode::report_exit(PyObject* code, PyObject* result) {
    if (result != nullptr) {
        if (deliver(kReturnEvent, code, result) < 0) PyErr_Clear();
        return;
    }
    // The tools are handed the leaving exception, which stays pending
    // whatever they raise.
    PendingError leaving;
    deliver(kUnwindEvent, code, leaving.exception());
}

}  // namespace velmora::frame

#endif
