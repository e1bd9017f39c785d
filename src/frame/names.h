// Names that module functions resolve: module globals, looked up at every
// use so that rebinding a module attribute from Python changes later calls,
// and builtins, taken once when the module loads.
#pragma once

#include "errors.h"

namespace velmora::frame {

class Module;

// An object whose attributes are looked up at once. pybind11's attr() defers
// the lookup to the accessor's first use, which in a call expression comes
// after the arguments; Python looks the callee up before it evaluates them.
class Value : public py::object {
public:
    Value(py::object object) : py::object(std::move(object)) {}
    Value attr(const char* name) const;
};

// A module global, read by calling it: `np()`.
class Global {
public:
    Global(Module& module, const char* name);
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;

    // The module's binding of the name, else the builtin of that name, else
    // NameError "name '...' is not defined".
    Value operator()() const;

    // The object the name is bound to in the module, or null; no error.
    PyObject* peek() const;

    const char* text() const { return text_; }
    PyObject* name() const { return name_; }
    void intern();  // at load

private:
    Module& module_;
    const char* text_;
    PyObject* name_ = nullptr;
};

// A builtin that the module took at load, called or used by value: `sum(x)`.
class Builtin {
public:
    Builtin(Module& module, const char* name);
    Builtin(const Builtin&) = delete;
    Builtin& operator=(const Builtin&) = delete;

    template <typename... Args>
    py::object operator()(Args&&... args) const {
        return object()(std::forward<Args>(args)...);
    }
    py::handle object() const { return object_; }

    const char* text() const { return text_; }
    // Takes the builtin from the builtins module; NameError if it is missing.
    void take(PyObject* builtins);

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

}  // namespace velmora::frame
