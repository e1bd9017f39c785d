#include "names.h"

#include "module.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::frame {

// What Value::attr keeps for one attribute name of the module sources: the
// name as an interned str and, for a module, the object its namespace bound
// the name to at the last lookup.
struct AttributeSite {
    const char* text = nullptr;
    PyObject* name = nullptr;     // interned
    PyObject* dict = nullptr;     // the module namespace of the last lookup (borrowed)
    PyObject* value = nullptr;    // what it bound the name to (borrowed: the dict holds it)
    DictVersion version;
    int module_type_has = -1;     // whether the module type's MRO has the name; -1: not asked yet
};

namespace {

[[noreturn]] void throw_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_python_error();
}

// The sites, found by the address of the name's string literal: open
// addressing over a power-of-two table. The sites themselves never move, so
// a reference stays good while a lookup runs Python code that adds sites.
class AttributeSites {
public:
    AttributeSite& find(const char* text) {
        if (slots_.empty()) slots_.assign(64, nullptr);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t index = hash(text) & mask;; index = (index + 1) & mask) {
            AttributeSite* site = slots_[index];
            if (site == nullptr) break;
            if (site->text == text) return *site;
        }
        return add(text);
    }

private:
    static std::size_t hash(const char* text) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(text) *
                                         UINT64_C(0x9E3779B97F4A7C15)) >> 32);
    }

    AttributeSite& add(const char* text) {
        PyObject* name = PyUnicode_InternFromString(text);
        if (name == nullptr) throw_python_error();
        auto* site = new AttributeSite;  // kept for the process's life
        site->text = text;
        site->name = name;
        if (2 * (count_ + 1) > slots_.size()) grow();
        place(site);
        ++count_;
        return *site;
    }

    void place(AttributeSite* site) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t index = hash(site->text) & mask;
        while (slots_[index] != nullptr) index = (index + 1) & mask;
        slots_[index] = site;
    }

    void grow() {
        std::vector<AttributeSite*> old(2 * slots_.size(), nullptr);
        old.swap(slots_);
        for (AttributeSite* site : old) {
            if (site != nullptr) place(site);
        }
    }

    std::vector<AttributeSite*> slots_;
    std::size_t count_ = 0;
};

AttributeSites attribute_sites;  // never destroyed while Python runs: its sites are leaked

// A module's attribute is the object its namespace binds the name to, unless
// the module type has an attribute of that name (a data descriptor there
// wins); ModuleType is immutable, so that answer is asked once.
bool namespace_decides(AttributeSite& site) {
    if (site.module_type_has < 0) {
        // Private, but the only call that searches a type's MRO alone: the
        // public attribute lookups of a type also find the metatype's.
        site.module_type_has = _PyType_Lookup(&PyModule_Type, site.name) != nullptr;
    }
    return site.module_type_has == 0;
}

// The namespace of an object of exactly ModuleType, read from its slot: a
// module made without one gets none made here.
PyObject* module_namespace(PyObject* object) {
    if (!PyModule_CheckExact(object) || PyModule_Type.tp_dictoffset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) +
                                         PyModule_Type.tp_dictoffset);
}

// `object.name`.
Value attribute_at(PyObject* object, AttributeSite& site) {
    PyObject* dict = DictVersion::kKept ? module_namespace(object) : nullptr;
    if (dict == nullptr) return steal(PyObject_GetAttr(object, site.name));
    if (site.dict == dict && site.version.current(dict)) {
        return py::reinterpret_borrow<py::object>(site.value);
    }
    const DictVersion before(dict);
    py::object value = steal(PyObject_GetAttr(object, site.name));
    // Remembered only when the namespace gave it and nothing changed the
    // namespace meanwhile; the probe's own error, if any, is not the caller's.
    PyObject* bound = PyDict_GetItemWithError(dict, site.name);
    if (bound == nullptr) {
        PyErr_Clear();
    } else if (bound == value.ptr() && namespace_decides(site) && DictVersion(dict) == before) {
        site.dict = dict;
        site.value = bound;
        site.version = before;
    }
    return value;
}

Value attribute(PyObject* object, const char* name) {
    return attribute_at(object, attribute_sites.find(name));
}

// The keyword-name tuples made so far, by the addresses of their texts.
struct KeywordNames {
    std::vector<const char*> texts;
    PyObject* tuple;  // kept for the process's life
};
std::vector<KeywordNames> keyword_name_tuples;

}  // namespace

PyObject* keyword_names(const char* const* texts, std::size_t count) {
    for (const KeywordNames& known : keyword_name_tuples) {
        if (known.texts.size() == count && std::equal(texts, texts + count, known.texts.begin()))
            return known.tuple;
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (tuple == nullptr) return nullptr;
    for (std::size_t index = 0; index < count; ++index) {
        PyObject* name = PyUnicode_InternFromString(texts[index]);
        if (name == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), name);
    }
    keyword_name_tuples.push_back({std::vector<const char*>(texts, texts + count), tuple});
    return tuple;
}

Value Value::attr(const char* name) const { return attribute(ptr(), name); }

Value Arg::attr(const char* name) const { return attribute(ptr(), name); }

Global::Global(Module& module, const char* name) : module_(module), text_(name) {
    module.add_global(*this);
}

void Global::intern() {
    if (name_ == nullptr) name_ = steal(PyUnicode_InternFromString(text_)).release().ptr();
}

PyObject* Global::remembered() const {
    return binding_ != nullptr && binding_version_.current(module_.dict()) ? binding_ : nullptr;
}

void Global::remember(PyObject* value, const DictVersion& before) const {
    // A lookup that ran code which changed the namespace is not remembered.
    if (DictVersion(module_.dict()) == before) {
        binding_ = value;
        binding_version_ = before;
    }
}

PyObject* Global::peek() const {
    if (PyObject* value = remembered()) return value;
    const DictVersion before(module_.dict());
    PyObject* value = PyDict_GetItem(module_.dict(), name_);
    if (value != nullptr) remember(value, before);
    return value;
}

Value Global::operator()() const {
    if (PyObject* value = remembered()) return py::reinterpret_borrow<py::object>(value);
    const DictVersion before(module_.dict());
    PyObject* value = PyDict_GetItemWithError(module_.dict(), name_);
    if (value != nullptr) {
        remember(value, before);
    } else {
        if (PyErr_Occurred()) throw_python_error();
        value = PyDict_GetItemWithError(module_.builtins_dict(), name_);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw_python_error();
            throw_name_error(name_);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

GlobalAttribute::GlobalAttribute(Global& global, const char* name)
    : global_(global), parent_(nullptr), name_(name), path_(name) {
    global.add_attribute(*this);
}

GlobalAttribute::GlobalAttribute(GlobalAttribute& parent, const char* name)
    : global_(parent.global_), parent_(&parent), name_(name), path_(parent.path_ + "." + name) {
    global_.add_attribute(*this);
}

Value GlobalAttribute::operator()() const {
    const Value owner = parent_ != nullptr ? (*parent_)() : global_();
    if (site_ == nullptr) site_ = &attribute_sites.find(name_);
    return attribute_at(owner.ptr(), *site_);
}

Builtin::Builtin(Module& module, const char* name) : text_(name) { module.add_builtin(*this); }

void Builtin::take(PyObject* builtins) {
    py::object name = steal(PyUnicode_InternFromString(text_));
    PyObject* value = PyObject_GetAttr(builtins, name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        throw_name_error(name.ptr());
    }
    Py_XSETREF(object_, value);
}

}  // namespace velmora::frame
