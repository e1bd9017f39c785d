// Names that module functions resolve: module globals, looked up at every
// use so that rebinding a module attribute from Python changes later calls,
// and builtins, taken once when the module loads. A lookup's answer is used
// again only while the namespace it came from is unchanged (dict_version.h),
// which gives the answer a new lookup would.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dict_version.h"
#include "errors.h"

namespace velmora::frame {

class Module;
class GlobalAttribute;
struct AttributeSite;

// A call with the arguments as given. When all are Python objects they go to
// the callee's vectorcall as they are; any other argument (a C++ value, a
// keyword) goes through pybind11's conversions.
template <typename... Args>
py::object call(py::handle callable, Args&&... args);

// An object whose attributes are looked up at once. pybind11's attr() defers
// the lookup to the accessor's first use, which in a call expression comes
// after the arguments; Python looks the callee up before it evaluates them.
class Value : public py::object {
public:
    Value(py::object object) : py::object(std::move(object)) {}
    Value attr(const char* name) const;

    template <typename... Args>
    py::object operator()(Args&&... args) const {
        return frame::call(*this, std::forward<Args>(args)...);
    }
};

// A body's parameter, borrowed from the caller for the call. Its attributes
// are looked up at once by interned name, as Value's are (pybind11's attr()
// makes a new str for the name at every use).
class Arg : public py::handle {
public:
    Arg(py::handle object) : py::handle(object) {}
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

    // The attributes reached through this global that the module declares
    // (GlobalAttribute), in declaration order.
    const std::vector<const GlobalAttribute*>& attributes() const { return attributes_; }
    void add_attribute(const GlobalAttribute& attribute) { attributes_.push_back(&attribute); }

private:
    // The binding found at the last lookup, while the module's namespace is
    // unchanged since; null when there is none to use.
    PyObject* remembered() const;
    void remember(PyObject* value, const DictVersion& before) const;

    Module& module_;
    const char* text_;
    PyObject* name_ = nullptr;
    mutable PyObject* binding_ = nullptr;  // borrowed: the namespace holds it
    mutable DictVersion binding_version_;
    std::vector<const GlobalAttribute*> attributes_;
};

// An attribute of a module global, looked up through it at each use:
// `np_log2()` is np.log2, `np_linalg_det()` np.linalg.det (the global, then
// each attribute in turn). A module declares once every attribute its bodies
// reach this way, and the bodies can reach them no other way; the same
// declarations are what a fast path checks before it stands in for them.
class GlobalAttribute {
public:
    GlobalAttribute(Global& global, const char* name);
    GlobalAttribute(GlobalAttribute& parent, const char* name);
    GlobalAttribute(const GlobalAttribute&) = delete;
    GlobalAttribute& operator=(const GlobalAttribute&) = delete;

    Value operator()() const;

    // The global the path starts from, and the path below it ("linalg.det").
    const Global& global() const { return global_; }
    const std::string& path() const { return path_; }

private:
    Global& global_;
    const GlobalAttribute* parent_;
    const char* name_;
    std::string path_;
    mutable AttributeSite* site_ = nullptr;  // its lookup's memory, found on first use
};

// A builtin that the module took at load, called or used by value: `sum(x)`.
class Builtin {
public:
    Builtin(Module& module, const char* name);
    Builtin(const Builtin&) = delete;
    Builtin& operator=(const Builtin&) = delete;

    template <typename... Args>
    py::object operator()(Args&&... args) const {
        return frame::call(object(), std::forward<Args>(args)...);
    }
    py::handle object() const { return object_; }

    const char* text() const { return text_; }
    // Takes the builtin from the builtins module; NameError if it is missing.
    void take(PyObject* builtins);

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

// The keyword names of a call, `("v_bits",)`, as the tuple a vectorcall
// takes: made once per set of names (by the addresses of their literals)
// and kept.
PyObject* keyword_names(const char* const* texts, std::size_t count);

namespace detail {

template <typename T>
constexpr bool is_python_object = std::is_base_of_v<py::handle, std::decay_t<T>>;
template <typename T>
constexpr bool is_keyword = std::is_same_v<std::decay_t<T>, py::arg_v>;

inline PyObject* held(py::handle object) { return object.ptr(); }
inline PyObject* held(const py::arg_v& keyword) { return keyword.value.ptr(); }
inline const char* keyword_text(py::handle) { return nullptr; }
inline const char* keyword_text(const py::arg_v& keyword) { return keyword.name; }

}  // namespace detail

template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
    constexpr std::size_t keywords = (std::size_t{0} + ... + detail::is_keyword<Args>);
    if constexpr (((detail::is_python_object<Args> || detail::is_keyword<Args>) && ...)) {
        if ((... && (detail::held(args) != nullptr))) {
            // Keywords come last, as in Python. The slot before the arguments
            // is the callee's to use (a bound method puts its self there).
            // Each argument is held through the call, as the interpreter's
            // stack holds it: the call may rebind the variable it came from.
            PyObject* stack[] = {nullptr, detail::held(args)...};
            for (std::size_t index = 1; index <= sizeof...(Args); ++index) Py_INCREF(stack[index]);
            PyObject* names = nullptr;
            if constexpr (keywords > 0) {
                const char* texts[] = {detail::keyword_text(args)...};
                names = keyword_names(texts + (sizeof...(Args) - keywords), keywords);
            }
            PyObject* result = names == nullptr && keywords > 0
                                   ? nullptr
                                   : PyObject_Vectorcall(
                                         callable.ptr(), stack + 1,
                                         (sizeof...(Args) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         names);
            for (std::size_t index = 1; index <= sizeof...(Args); ++index) Py_DECREF(stack[index]);
            return steal(result);
        }
    }
    // pybind11 converts the other arguments, and reports an unset object.
    return callable(std::forward<Args>(args)...);
}

}  // namespace velmora::frame
