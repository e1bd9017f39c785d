// Module functions: how a body is declared, bound to its arguments, run, and
// shown to tracebacks and the profiler.
//
// A module source declares each Python-facing function as a Def (its
// definition line, signature, locals and docstring) next to a body
//
//     py::object rate_ga(Call& call, py::handle v_channel, ...)
//
// whose statements each start with STEP, and creates it among its module
// statements with `module.def<rate_ga>(rate_ga_def)`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "profiler.h"
#include "traceback.h"

namespace velmora::frame {

class Module;

// The statement a body is executing: the line its traceback entry reports.
struct Call {
    int line;
};

// Marks the start of a statement by recording its source line. Line numbers
// are those of the module's own source file, so they follow the statements
// in order and need no table kept by hand.
#define STEP call.line = __LINE__;

// A Python-facing function as its module source declares it.
struct Def {
    int line;               // definition line (__LINE__ of the declaration)
    const char* signature;  // "rate_ga(v_channel, nda_interf, v_bits)";
                            // "det_minors(nda_m, /)" takes one positional argument
    const char* locals;     // the body's locals after the parameters, blank-separated
    const char* doc;        // nullptr: no docstring
};

// The function's name, from its signature.
std::string function_name(const Def& def);

// A body the frame runs, a module function's or an inner function's: its
// name, its definition line, the traceback entry an exception that leaves
// it gets, and the profiler's events around it. Kept for the module's life
// (the process's: a Routine is never destroyed while Python runs).
class Routine : private ProfileSource {
public:
    using Invoke = py::object (*)(Call&, const py::object* arguments);

    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;

    const std::string& name() const { return name_; }
    int definition_line() const { return line_; }
    Module& module() const { return module_; }

    // Runs the body for arguments already bound: the interpreter's recursion
    // guard and the profiler's events around it, and a traceback entry for an
    // exception that leaves it.
    PyObject* run(Invoke invoke, const py::object* arguments);

    // Adds this body's traceback entry at `line` to the exception set now.
    void add_traceback(int line);

protected:
    // `traceback_name` is the dotted name its entries show.
    Routine(Module& module, int line, std::string name, std::string traceback_name);
    ~Routine() = default;

    // The profiler's description. Unless set before, it is made on first
    // need: the name, the file named in tracebacks and the definition line.
    PyObject* profile_code_ = nullptr;

private:
    PyObject* profile_code() override;

    Module& module_;
    int line_;
    std::string name_;
    std::string traceback_name_;
    // Never deleted: a Routine may be a static object, and nothing may touch
    // Python objects when static objects are destroyed at exit.
    TracebackSite* traceback_;
};

// What the frame keeps of one module function.
class Function : public Routine {
public:
    Function(Module& module, const Def& def);

    const std::vector<PyObject*>& parameters() const { return parameters_; }
    bool one_positional() const { return one_positional_; }

    // The built-in function object: `__self__` is the module, so it pickles
    // by name; `__module__` is the module's dotted name.
    py::object make_object(PyCFunction entry);

private:
    std::string doc_;
    bool one_positional_ = false;
    std::vector<PyObject*> parameters_;  // interned names
    PyMethodDef method_{};
};

// Binds positional and keyword arguments to the function's parameters, with
// the interpreter-style TypeError texts; false (error set, traceback entry
// added) when they do not fit.
bool bind_arguments(Function& function, PyObject* args, PyObject* kwargs,
                    py::object* bound);

namespace detail {

template <typename Body>
struct BodyArity;
template <typename... Parameters>
struct BodyArity<py::object (*)(Call&, Parameters...)> {
    static constexpr std::size_t value = sizeof...(Parameters);
};

// The C entry points of one body; `function` is set when the module creates it.
template <auto Body>
struct Entry {
    static constexpr std::size_t arity = BodyArity<decltype(Body)>::value;
    static inline Function* function = nullptr;

    template <std::size_t... I>
    static py::object expand(Call& call, const py::object* arguments, std::index_sequence<I...>) {
        return Body(call, arguments[I]...);
    }
    static py::object invoke(Call& call, const py::object* arguments) {
        return expand(call, arguments, std::make_index_sequence<arity>{});
    }

    static PyObject* with_keywords(PyObject*, PyObject* args, PyObject* kwargs) {
        py::object bound[arity];
        if (!bind_arguments(*function, args, kwargs, bound)) return nullptr;
        return function->run(&invoke, bound);
    }

    static PyObject* one_argument(PyObject*, PyObject* argument) {
        py::object bound[1] = {py::reinterpret_borrow<py::object>(argument)};
        return function->run(&invoke, bound);
    }

    static PyCFunction entry(bool one_positional) {
        if constexpr (arity == 1) {
            if (one_positional) return &one_argument;
        }
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&with_keywords));
    }
};

}  // namespace detail

}  // namespace velmora::frame
