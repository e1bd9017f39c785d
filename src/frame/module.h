// A module of the package: its definition, the steps that load it, and the
// operations its module statements are written with.
#pragma once

#include <string>
#include <vector>

#include "function.h"
#include "globals.h"
#include "profiler.h"
#include "source_listing.h"
#include "traceback.h"

namespace velmora::frame {

struct ModuleInfo {
    const char* short_name;      // "rates": the definition's name
    const char* dotted_name;     // "velmora.rates"
    const char* doc;             // module docstring
    const char* traceback_file;  // "velmora/rates": the file traceback entries name
    const char* source_path;     // the source file as recorded at build (profiler)
    const char* entry_point;     // "PyInit_rates": names the load's profiler description
};

class Module : private ProfileSource {
public:
    using Statements = void (*)(Call&);

    // `listing` is the module's own (`module_listing`, defined in each
    // module's build).
    Module(const ModuleInfo& info, Statements statements, const SourceListing& listing);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The body of PyInit_<name>: creates the module and runs its statements.
    PyObject* load();

    // Module statements.
    void import_module(const char* global, const char* module_name);          // import m as g
    void import_from(const char* global, const char* package, const char* name);  // from p import n as g
    void bind(const char* global, py::handle value);
    template <auto Body>
    void def(const Def& def) {
        using Entry = detail::Entry<Body>;
        Function& function = *new Function(*this, def);  // lives as long as the module
        Entry::function = &function;
        bind(function.name().c_str(), function.make_object(Entry::entry(function.one_positional())));
    }

    const ModuleInfo& info() const { return info_; }
    PyObject* module() const { return module_; }
    PyObject* dict() const { return dict_; }
    PyObject* builtins_dict() const { return builtins_dict_; }

    void add_global(Global& global) { globals_.push_back(&global); }
    void add_builtin(Builtin& builtin) { builtins_.push_back(&builtin); }
    // The module's functions make inner functions: their types are prepared
    // at load, before the module statements run.
    void add_inner_functions() { inner_functions_ = true; }

private:
    void check_version();
    void create();
    void register_in_sys_modules();
    void take_builtins();
    PyObject* profile_code() override;
    void run_statements(Call& call);
    void fail(int line);
    py::object import(const char* name, py::handle fromlist);

    ModuleInfo info_;
    Statements statements_;
    const SourceListing& listing_;
    std::string load_name_;  // "init velmora.rates": the load's traceback entries
    std::vector<Global*> globals_;
    std::vector<Builtin*> builtins_;
    PyModuleDef definition_{};
    PyObject* module_ = nullptr;  // owned
    PyObject* dict_ = nullptr;
    PyObject* builtins_dict_ = nullptr;
    bool registered_ = false;
    bool inner_functions_ = false;
    // Made on first need and kept for the process's life: a module loaded
    // by single-phase initialisation is never unloaded, and nothing here may
    // touch Python objects when static objects are destroyed at exit.
    TracebackSite* load_traceback_ = nullptr;
    PyObject* load_profile_code_ = nullptr;
};

}  // namespace velmora::frame
