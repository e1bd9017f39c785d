// Inner functions: the one-argument callables that a module function makes
// at each call, like Python's lambdas, over a record of the call's variables
// that several of them may share.
//
// A module source declares the variables that one call shares as a struct of
// py::object members with an `each` that hands every member to a visitor
// (the garbage collector walks them),
//
//     struct GaShared {
//         py::object v_channel, nda_interf, d_max_bits;
//         template <typename Visit> void each(Visit&& visit) { visit(v_channel); ... }
//     };
//
// each inner function as an Inner right above its body, written like a
// module function's body,
//
//     frame::Inner objective_def{module, opt_ga_def, __LINE__, "lambda"};
//     py::object objective(Call& call, GaShared& shared, py::handle v_bits) {
//     STEP    ...
//     }
//
// and, in the outer body, the record and the function objects over it:
//
//     frame::Record<GaShared> shared{v_channel, nda_interf, d_max_bits};
//     py::object fn_objective = objective_def.make<objective>(shared);
//
// The outer body reads and rebinds the shared variables through the record
// (`shared->d_brlx = ...`), so every inner function sees the current value.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "function.h"

namespace velmora::frame {

namespace detail {

// The variables of a record, as the garbage collector sees them.
class Variables {
public:
    virtual ~Variables() = default;
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

template <typename Shared>
class VariablesOf final : public Variables {
public:
    // The first members, in the order `each` visits them, from `initial`.
    explicit VariablesOf(std::initializer_list<py::handle> initial) {
        auto next = initial.begin();
        values.each([&](py::object& value) {
            if (next != initial.end()) value = py::reinterpret_borrow<py::object>(*next++);
        });
    }

    int traverse(visitproc visit, void* arg) override {
        int status = 0;
        values.each([&](py::object& value) {
            if (status == 0 && value) status = visit(value.ptr(), arg);
        });
        return status;
    }
    void clear() override {
        // Assigning releases the old reference only after the member is
        // empty, as Py_CLEAR does.
        values.each([](py::object& value) { value = py::object(); });
    }

    Shared values;
};

// A new record object that owns `variables`.
py::object new_record(std::unique_ptr<Variables> variables);
Variables& record_variables(PyObject* record);

template <typename Body>
struct InnerBody;
template <typename S>
struct InnerBody<py::object (*)(Call&, S&, py::handle)> {
    using Shared = S;
};

}  // namespace detail

// The record of one call's shared variables: a Python object, so that the
// inner functions over it keep it alive and the garbage collector can break
// a cycle through it.
template <typename Shared>
class Record {
public:
    // The first members, in order, from `initial`; the rest start unbound.
    template <typename... Values>
    explicit Record(const Values&... initial)
        : object_(detail::new_record(
              std::make_unique<detail::VariablesOf<Shared>>(
                  std::initializer_list<py::handle>{py::handle(initial)...}))) {}

    Shared* operator->() const { return &values(object_.ptr()); }
    py::handle object() const { return object_; }

    static Shared& values(PyObject* record) {
        return static_cast<detail::VariablesOf<Shared>&>(detail::record_variables(record)).values;
    }

private:
    py::object object_;
};

// One inner function of a module source: its name ("lambda"), the function
// it is made in and its definition line. Declared among the module's
// globals; its function objects are made by the outer body.
class Inner : public Routine {
public:
    Inner(Module& module, const Def& outer, int line, const char* name);

    const std::string& qualified_name() const { return qualified_name_; }

    template <auto Body>
    py::object make(const Record<typename detail::InnerBody<decltype(Body)>::Shared>& record) {
        return make_object(&invoke<Body>, record.object());
    }

    // The call of a function object: `record` and the one argument.
    PyObject* call(Invoke invoke, PyObject* record, PyObject* argument);

private:
    template <auto Body>
    static py::object invoke(Call& call, const py::object* arguments) {
        using Shared = typename detail::InnerBody<decltype(Body)>::Shared;
        return Body(call, Record<Shared>::values(arguments[0].ptr()), arguments[1]);
    }

    py::object make_object(Invoke invoke, py::handle record);

    std::string qualified_name_;  // "opt_ga.<locals>.<lambda>"
};

// Readies the types of inner functions and records (module load).
void prepare_inner_function_types();

}  // namespace velmora::frame
