// Names that module functions resolve: module globals, looked up at every
// use so that rebinding a module attribute from Python changes later calls,
// and builtins, taken once when the module loads. A lookup's answer is used
// again only while the namespace it came from is unchanged (dict_version.h),
// which gives the answer a new lookup would.
#pragma once

#include <string>
#include <vector>

#include "attribute_cache.h"
#include "call.h"
#include "dict_version.h"
#include "errors.h"

namespace velmora::frame {

class Module;
class GlobalAttribute;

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
    GlobalAttribute(Global& global, StaticName name);
    GlobalAttribute(GlobalAttribute& parent, StaticName name);
    GlobalAttribute(const GlobalAttribute&) = delete;
    GlobalAttribute& operator=(const GlobalAttribute&) = delete;

    Value operator()() const;

    // The global the path starts from, and the path below it ("linalg.det").
    const Global& global() const { return global_; }
    const std::string& path() const { return path_; }

private:
    Global& global_;
    const GlobalAttribute* parent_;
    StaticName name_;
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

}  // namespace velmora::frame
