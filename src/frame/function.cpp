#include "function.h"

#include <cstring>

#include "interpreter_exit.h"
#include "module.h"

namespace velmora::frame {

namespace {

// "f(a, b)" -> {"a", "b"}; a trailing "/" marks positional-only.
std::vector<std::string> parse_parameters(const char* signature, bool& one_positional) {
    std::vector<std::string> names;
    const char* cursor = std::strchr(signature, '(') + 1;
    const char* end = std::strchr(cursor, ')');
    while (cursor < end) {
        const char* stop = cursor;
        while (stop < end && *stop != ',') ++stop;
        std::string name(cursor, stop);
        if (name == "/") {
            one_positional = true;
        } else {
            names.push_back(name);
        }
        cursor = stop + 1;
        while (cursor < end && *cursor == ' ') ++cursor;
    }
    return names;
}

std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    if (text == nullptr) return words;
    for (const char* cursor = text; *cursor;) {
        while (*cursor == ' ') ++cursor;
        const char* stop = cursor;
        while (*stop && *stop != ' ') ++stop;
        if (stop > cursor) words.emplace_back(cursor, stop);
        cursor = stop;
    }
    return words;
}

PyObject* intern(const std::string& text) {
    return steal(PyUnicode_InternFromString(text.c_str())).release().ptr();
}

}  // namespace

std::string function_name(const Def& def) {
    return std::string(def.signature, std::strchr(def.signature, '('));
}

Routine::Routine(Module& module, int line, std::string name, std::string traceback_name)
    : module_(module),
      line_(line),
      name_(std::move(name)),
      traceback_name_(std::move(traceback_name)),
      traceback_(new TracebackSite(module.info().traceback_file, traceback_name_.c_str())) {}

PyObject* Routine::profile_code() {
    if (profile_code_ == nullptr) {
        profile_code_ =
            new_profile_code(module_.info().traceback_file, name_.c_str(), line_, nullptr, 0);
    }
    return profile_code_;
}

void Routine::add_traceback(int line) { traceback_->add_entry(line, module_.dict()); }

namespace {

// The interpreter's guard on the depth of calls, as a Python function has
// it: module functions that call one another in a loop never pass through
// a frame of the interpreter's own.
class RecursionGuard {
public:
    RecursionGuard() : entered_(Py_EnterRecursiveCall("") == 0) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }

    // False, with RecursionError set, at the recursion limit.
    bool entered() const { return entered_; }

private:
    bool entered_;
};

}  // namespace

PyObject* Routine::run(Invoke invoke, const py::object* arguments) {
    const CallInProgress in_progress;
    if (!in_progress.entered()) {
        add_traceback(line_);
        return nullptr;
    }
    Call call{line_};
    PyObject* result = nullptr;
    RecursionGuard recursion;
    if (recursion.entered()) {
        ProfiledCall profile(*this, module_.dict());
        if (profile.call_succeeded()) {
            catch_python_error([&] { result = invoke(call, arguments).release().ptr(); });
            if (result == nullptr && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "velmora function returned no result");
            }
        }
        if (result == nullptr) add_traceback(call.line);
        profile.report_return(result);
    } else {
        add_traceback(call.line);
    }
    return result;
}

Function::Function(Module& module, const Def& def)
    : Routine(module, def.line, function_name(def),
              std::string(module.info().dotted_name) + "." + function_name(def)),
      // The signature line lets inspect.signature() see the parameters while
      // __doc__ shows the docstring alone (None when there is none).
      doc_(std::string(def.signature) + "\n--\n\n" + (def.doc ? def.doc : "")) {
    std::vector<std::string> names = parse_parameters(def.signature, one_positional_);
    for (const std::string& name : names) parameters_.push_back(intern(name));

    std::vector<std::string> locals = split_words(def.locals);
    py::object varnames = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size() + locals.size())));
    Py_ssize_t index = 0;
    for (PyObject* name : parameters_) {
        Py_INCREF(name);
        PyTuple_SET_ITEM(varnames.ptr(), index++, name);
    }
    for (const std::string& name : locals) PyTuple_SET_ITEM(varnames.ptr(), index++, intern(name));
    // Made at load, with the parameters and locals and the source file as
    // recorded at build.
    profile_code_ = new_profile_code(module.info().source_path, name().c_str(), def.line,
                                     varnames.ptr(), static_cast<int>(names.size()));
    if (profile_code_ == nullptr) throw_python_error();
}

py::object Function::make_object(PyCFunction entry) {
    method_.ml_name = name().c_str();
    method_.ml_meth = entry;
    method_.ml_flags = one_positional_ ? METH_O : (METH_VARARGS | METH_KEYWORDS);
    method_.ml_doc = doc_.c_str();
    py::object module_name = steal(PyUnicode_FromString(module().info().dotted_name));
    return steal(PyCFunction_NewEx(&method_, module().module(), module_name.ptr()));
}

}  // namespace velmora::frame
