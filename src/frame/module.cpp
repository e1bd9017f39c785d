#include "module.h"

#include <string>

#include "inner_function.h"
#include "interpreter_exit.h"
#include "pending_error.h"
#include "source_listing.h"
#include "version.h"

namespace velmora::frame {

namespace {

// The line a load failure reports before the module statements run.
constexpr int kLoadLine = 1;

}  // namespace

Module::Module(const ModuleInfo& info, Statements statements, const SourceListing& listing)
    : info_(info),
      statements_(statements),
      listing_(listing),
      load_name_(std::string("init ") + info.dotted_name) {
    definition_.m_base = PyModuleDef_HEAD_INIT;
    definition_.m_name = info_.short_name;
    definition_.m_doc = info_.doc;
    definition_.m_size = -1;
    definition_.m_methods = nullptr;
}

void Module::check_version() {
    const PythonVersion built{PY_MAJOR_VERSION, PY_MINOR_VERSION};
    const char* running_text = Py_GetVersion();
    auto running = parse_python_version(running_text);
    if (running && same_feature_release(built, *running)) return;
    std::string running_version = running ? version_text(*running) : std::string(running_text);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compiletime version %s of module '%.100s' does not match runtime "
                         "version %s",
                         version_text(built).c_str(), info_.dotted_name,
                         running_version.c_str()) < 0) {
        throw_python_error();
    }
}

void Module::create() {
    // The interpreter names the module after the package it is imported into.
    module_ = PyModule_Create(&definition_);
    if (module_ == nullptr) throw_python_error();
    dict_ = PyModule_GetDict(module_);

    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) throw_python_error();
    builtins_dict_ = PyModule_GetDict(builtins);
    if (PyObject_SetAttrString(module_, "__builtins__", builtins) < 0) throw_python_error();

    // Relative imports resolve against the package without the interpreter's
    // fallback warning for modules that have no __spec__ yet.
    std::string package(info_.dotted_name);
    package.resize(package.rfind('.'));
    py::object package_name = steal(PyUnicode_FromString(package.c_str()));
    if (PyDict_SetItemString(dict_, "__package__", package_name.ptr()) < 0) throw_python_error();

    for (Global* global : globals_) global->intern();
    add_source_listing(info_.traceback_file, listing_);
}

void Module::register_in_sys_modules() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, info_.dotted_name);
    if (existing != nullptr) return;
    if (PyDict_SetItemString(modules, info_.dotted_name, module_) < 0) throw_python_error();
    registered_ = true;
}

void Module::take_builtins() {
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) throw_python_error();
    for (Builtin* builtin : builtins_) builtin->take(builtins);
}

PyObject* Module::profile_code() {
    if (load_profile_code_ == nullptr) {
        load_profile_code_ = new_profile_code(info_.traceback_file, info_.entry_point, kLoadLine,
                                              nullptr, 0);
    }
    return load_profile_code_;
}

void Module::run_statements(Call& call) {
    ProfiledCall profile(*this, dict_);
    if (!profile.call_succeeded()) throw_python_error();
    if (!catch_python_error([&] { statements_(call); })) {
        // A failed load reports no return event to the profile hook.
        profile.report_exit_to_tools(nullptr);
        throw_python_error();
    }
    profile.report_return(Py_None);
}

void Module::fail(int line) {
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", info_.dotted_name);
    }
    if (load_traceback_ == nullptr) {
        load_traceback_ = new TracebackSite(info_.traceback_file, load_name_.c_str());
    }
    load_traceback_->add_entry(line, dict_);

    // A module whose load failed must not stay importable: the next import
    // tries again instead of returning the half-made module.
    if (registered_) {
        PendingError held;
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_GetItemString(modules, info_.dotted_name) == module_) {
            PyDict_DelItemString(modules, info_.dotted_name);
        }
        registered_ = false;
    }
    Py_CLEAR(module_);
    dict_ = nullptr;
}

PyObject* Module::load() {
    Call call{kLoadLine};
    const bool loaded = catch_python_error([&] {
        check_version();
        create();
        register_in_sys_modules();
        take_builtins();
        prepare_error_handling();
        prepare_interpreter_exit();
        if (inner_functions_) prepare_inner_function_types();
        run_statements(call);
    });
    if (!loaded) {
        fail(call.line);
        return nullptr;
    }
    // The module keeps its own reference: its functions resolve globals in
    // its namespace for as long as the process runs.
    registered_ = false;
    Py_INCREF(module_);
    return module_;
}

void Module::bind(const char* global, py::handle value) {
    if (PyDict_SetItemString(dict_, global, value.ptr()) < 0) throw_python_error();
}

}  // namespace velmora::frame
