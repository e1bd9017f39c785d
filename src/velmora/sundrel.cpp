// velmora.sundrel: the helpers' bit rates that maximise the Gaussian-
// approximation rate or the distributed-compression rate within a total
// budget, found with scipy's constrained minimiser (SLSQP).
#include "fastpath/sundrel_fast.h"
#include "frame/frame.h"

namespace velmora::sundrel {
namespace {

using frame::greater;
using frame::greater_equal;
using frame::infinity;
using frame::Inner;
using frame::less;
using frame::list_of;
using frame::Record;
using frame::slice;
using frame::truth;

void module_statements(Call& call);

frame::Module module({"sundrel", "velmora.sundrel", "Optimize rates over a sum-bits constraint",
                      "velmora/sundrel", VELMORA_SOURCE_PATH, "PyInit_sundrel"},
                     module_statements, frame::module_listing);

frame::Global optimize{module, "optimize"};
frame::Global np{module, "np"};
// The numpy attributes the bodies use, each declared once.
frame::GlobalAttribute np_isnan{np, "isnan"};
frame::GlobalAttribute np_append{np, "append"};
frame::GlobalAttribute np_array{np, "array"};
frame::GlobalAttribute np_ones{np, "ones"};
frame::GlobalAttribute np_tile{np, "tile"};
frame::Global rates{module, "rates"};
frame::Global orlisk{module, "orlisk"};
frame::Global opt_ga_global{module, "opt_ga"};
frame::Global rate_opt_dc_global{module, "rate_opt_dc"};
frame::Global fn_dc_objective_global{module, "fn_dc_objective"};

frame::Builtin sum{module, "sum"};
frame::Builtin max{module, "max"};

fastpath::SundrelFastPaths fast{np};

// {"type": "ineq", "fun": fn}: scipy requires fn(x) >= 0.
py::dict inequality(py::handle fn) {
    py::dict constraint;
    constraint["type"] = "ineq";
    constraint["fun"] = fn;
    return constraint;
}

// Gaussian approximation: the helper rates v_bits, at most d_max_bits in
// total.

const Def opt_ga_def{__LINE__, "opt_ga(v_channel, nda_interf, d_max_bits)",
    "n_helpers fn_objective v_intl_guess nda_bounds fn_sum_constraint dict_constraints "
    "opt_result",
    " Optimize rates.rate_ga for a given channel, interference, over a sum-bits constraint\n"
    "    Input:\n"
    "        v_channel = Channel vector h (size N+1 x 1)\n"
    "        nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "        d_max_bits = Max total helper encoding rates.\n"
    "    Output:\n"
    "        opt_result = Optimization output (v_bits)\n"
    "    "};

// What one opt_ga call shares with its inner functions.
struct GaShared {
    py::object v_channel, nda_interf, d_max_bits;

    template <typename Visit>
    void each(Visit&& visit) {
        visit(v_channel);
        visit(nda_interf);
        visit(d_max_bits);
    }
};

Inner ga_objective_def{module, opt_ga_def, __LINE__, "lambda"};

py::object ga_objective(Call& call, GaShared& shared, py::handle v_bits) {
STEP    return -rates().attr("rate_ga")(shared.v_channel, shared.nda_interf, v_bits);
}

Inner ga_sum_constraint_def{module, opt_ga_def, __LINE__, "lambda1"};

py::object ga_sum_constraint(Call& call, GaShared& shared, py::handle v_bits) {
STEP    return shared.d_max_bits - sum(v_bits);
}

py::object opt_ga(Call& call, py::handle v_channel, py::handle nda_interf, py::handle d_max_bits) {
STEP    Record<GaShared> shared{v_channel, nda_interf, d_max_bits};
        py::object n_helpers = py::int_(static_cast<Py_ssize_t>(py::len(v_channel)) - 1);
STEP    py::object fn_objective = ga_objective_def.make<ga_objective>(shared);
        // Start from an equal split of the budget.
STEP    py::object v_intl_guess = py::int_(1) * np_ones()(n_helpers) * d_max_bits / n_helpers;
STEP    py::object nda_bounds =
            np_tile()(py::make_tuple(0, py::none()), py::make_tuple(n_helpers, 1));
STEP    py::object fn_sum_constraint = ga_sum_constraint_def.make<ga_sum_constraint>(shared);
STEP    py::dict dict_constraints = inequality(fn_sum_constraint);
STEP    py::object opt_result = optimize().attr("minimize")(fn_objective, v_intl_guess,
                                                            "bounds"_a = nda_bounds,
                                                            "constraints"_a = dict_constraints);
STEP    return opt_result;
}

const Def rate_opt_ga_def{__LINE__, "rate_opt_ga(v_channel, nda_interf, opt_result_ga)", "v_bits",
    "Given an opt_ga optimization result, return the associated ga rate it achieves"};

py::object rate_opt_ga(Call& call, py::handle v_channel, py::handle nda_interf,
                       py::handle opt_result_ga) {
STEP    py::object v_bits = opt_result_ga.attr("x");
STEP    return rates().attr("rate_ga")(v_channel, nda_interf, v_bits);
}

// Distributed compression: a configuration vector holds the post-compression
// rates v_dc_bits ([0:N]), the pre-compression rates v_ga_bits ([N:-1]) and
// the hull parameter d_lambda ([-1]).

// np.append([v_dc_bits, v_ga_bits], np.array([d_lambda])).
py::object configuration(py::handle v_dc_bits, py::handle v_ga_bits, py::handle d_lambda) {
    frame::Value append = np_append();
    py::object lambda_part = np_array()(list_of(d_lambda));
    return append(list_of(v_dc_bits, v_ga_bits), lambda_part);
}

// Whether the result's point holds a NaN: sum(np.isnan(opt_result.x)) > 0,
// as an object.
py::object x_has_nan(py::handle opt_result) {
    frame::Value isnan = np_isnan();
    return greater(sum(isnan(opt_result.attr("x"))), py::int_(0));
}

// Bits a point may send beyond the budget and still keep to it: rounding
// leaves a few 1e-16 bits over, while a point for which scipy gave up on the
// sum bound is mostly 1e-6 bits and more beyond it.
constexpr double kBudgetTolerance = 1e-9;

// Whether the result's point sends more than the budget: fn_sum_bd(x) below
// -kBudgetTolerance, as an object.
py::object x_breaks_budget(py::handle fn_sum_bd, py::handle opt_result) {
    return less(fn_sum_bd(opt_result.attr("x")), py::float_(-kBudgetTolerance));
}

const Def opt_dc_def{__LINE__, "opt_dc(v_channel, nda_interf, d_max_bits)",
    "n_helpers v_opt_ga d_opt_ga v_intl_dc v_intl_ga d_intl_lambda v_best nda_bounds fn_sum_bd "
    "constraint_sum fn_objective d_brlx fn_dc_bd constraint_dc v_constraints opt_result "
    "b_is_worse",
    " \n"
    "    Optimize rates.rate_dc for a given channel, interference, over a sum-bits constraint\n"
    "        (barrier relaxation)\n"
    "    Input:\n"
    "        v_channel = Channel vector h (size N+1 x 1)\n"
    "        nda_interf = Interference covariance matrix Sigma (size N+1 x N+1)\n"
    "        d_max_bits = Max total helper encoding rates.\n"
    "    Output:\n"
    "        opt_result = Optimization output:\n"
    "                     opt_result.x[0:N] = v_dc_bits\n"
    "                     opt_result.x[N:-1] = v_ga_bits\n"
    "                     opt_result.x[-1] = d_lambda\n"
    "    "};

// What one opt_dc call shares with its three inner functions; d_brlx, the
// margin on the entropy conditions, is rebound between passes.
struct DcShared {
    py::object v_channel, nda_interf, d_max_bits, n_helpers, d_brlx;

    template <typename Visit>
    void each(Visit&& visit) {
        visit(v_channel);
        visit(nda_interf);
        visit(d_max_bits);
        visit(n_helpers);
        visit(d_brlx);
    }
};

Inner dc_sum_bound_def{module, opt_dc_def, __LINE__, "lambda2"};

py::object dc_sum_bound(Call& call, DcShared& shared, py::handle v_config) {
        // Only the post-compression rates count against the budget.
        if (auto left = fast.budget_left(shared.d_max_bits, v_config, shared.n_helpers)) return *left;
STEP    return shared.d_max_bits - sum(v_config[slice(py::int_(0), shared.n_helpers)]);
}

Inner dc_objective_def{module, opt_dc_def, __LINE__, "lambda3"};

py::object dc_objective(Call& call, DcShared& shared, py::handle v_config) {
STEP    return fn_dc_objective_global()(shared.v_channel, shared.nda_interf, v_config);
}

Inner dc_bound_def{module, opt_dc_def, __LINE__, "lambda4"};

py::object dc_bound(Call& call, DcShared& shared, py::handle v_config) {
STEP    frame::Value orlisk_cts = orlisk().attr("orlisk_cts");
        py::object v_dc_bits = v_config[slice(py::int_(0), shared.n_helpers)],
                   v_ga_bits = v_config[slice(shared.n_helpers, py::int_(-1))],
                   d_lambda = v_config[py::int_(-1)];
        py::object v_badness = orlisk_cts(shared.v_channel, shared.nda_interf,
                                          "v_dc_bits"_a = v_dc_bits, "v_ga_bits"_a = v_ga_bits,
                                          "d_lambda"_a = d_lambda);
        // The margin as it stands now, not as it stood when this was made.
        if (auto bound = fast.negated_max_less(v_badness, shared.d_brlx)) return *bound;
        return -max(v_badness - shared.d_brlx);
}

py::object opt_dc(Call& call, py::handle v_channel, py::handle nda_interf, py::handle d_max_bits) {
STEP    Record<DcShared> shared{v_channel, nda_interf, d_max_bits};
        shared->n_helpers = py::int_(static_cast<Py_ssize_t>(py::len(v_channel)) - 1);
        // The Gaussian-approximation optimum is the benchmark and the fallback.
STEP    py::object v_opt_ga = opt_ga_global()(v_channel, nda_interf, d_max_bits).attr("x");
STEP    py::object d_opt_ga = rates().attr("rate_ga")(v_channel, nda_interf, v_opt_ga);
STEP    py::object v_intl_dc = np_ones()(shared->n_helpers) * d_max_bits / shared->n_helpers;
STEP    py::object v_intl_ga = v_intl_dc;
STEP    py::object d_intl_lambda = py::int_(0);
STEP    py::object v_best = configuration(v_intl_dc, v_intl_ga, d_intl_lambda);
STEP    py::object nda_bounds =
            np_tile()(list_of(py::int_(0), d_max_bits),
                              py::make_tuple(shared->n_helpers * py::int_(2) + py::int_(1), 1));
STEP    py::object fn_sum_bd = dc_sum_bound_def.make<dc_sum_bound>(shared);
STEP    py::dict constraint_sum = inequality(fn_sum_bd);
STEP    py::object fn_objective = dc_objective_def.make<dc_objective>(shared);
STEP    shared->d_brlx = py::int_(-2);
        py::object opt_result;
        for (;;) {
STEP        py::object fn_dc_bd = dc_bound_def.make<dc_bound>(shared);
STEP        py::dict constraint_dc = inequality(fn_dc_bd);
STEP        py::list v_constraints = list_of(constraint_sum, constraint_dc);
STEP        opt_result = optimize().attr("minimize")(fn_objective, v_best, "bounds"_a = nda_bounds,
                                                     "constraints"_a = v_constraints);
STEP        py::object b_is_worse =
                less(rate_opt_dc_global()(v_channel, nda_interf, opt_result), d_opt_ga);
            // A result with a NaN or over the budget is rejected in every pass,
            // a worse one only once the margin is small; every test is
            // evaluated, as Python's | and & evaluate both operands.
STEP        py::object nan_found = x_has_nan(opt_result),
                       over_budget = x_breaks_budget(fn_sum_bd, opt_result),
                       late = greater_equal(shared->d_brlx, py::float_(-0.05));
            if (truth((nan_found | over_budget) | (b_is_worse & late))) {
STEP            opt_result.attr("x") = configuration(v_intl_dc, v_intl_ga, d_intl_lambda);
            } else {
STEP            v_intl_dc = opt_result.attr("x")[slice(py::int_(0), shared->n_helpers)];
STEP            v_intl_ga = opt_result.attr("x")[slice(shared->n_helpers, py::int_(-1))];
STEP            d_intl_lambda = opt_result.attr("x")[py::int_(-1)];
STEP            v_best = configuration(v_intl_dc, v_intl_ga, d_intl_lambda);
            }
STEP        shared->d_brlx = shared->d_brlx / py::int_(4);
STEP        if (shared->d_brlx > py::float_(-0.02)) break;
        }
STEP    py::object b_is_worse =
            less(rate_opt_dc_global()(v_channel, nda_interf, opt_result), d_opt_ga);
STEP    py::object nan_found = x_has_nan(opt_result),
                   over_budget = x_breaks_budget(fn_sum_bd, opt_result);
        if (truth((nan_found | over_budget) | b_is_worse)) {
            // The Gaussian-approximation optimum written as a configuration.
STEP        opt_result.attr("x") = configuration(v_opt_ga, v_opt_ga, py::int_(0));
        }
STEP    return opt_result;
}

const Def rate_opt_dc_def{__LINE__, "rate_opt_dc(v_channel, nda_interf, opt_result_dc)",
    "n_helpers v_config",
    "Given an opt_dc optimization result, return the associated dc rate it achieves"};

py::object rate_opt_dc(Call& call, py::handle v_channel, py::handle nda_interf,
                       py::handle opt_result_dc) {
STEP    const Py_ssize_t n_helpers = static_cast<Py_ssize_t>(py::len(v_channel)) - 1;
STEP    py::object v_config = opt_result_dc.attr("x");
STEP    frame::Value rate_dc = rates().attr("rate_dc");
        py::object v_dc_bits = v_config[slice(py::int_(0), py::int_(n_helpers))],
                   v_ga_bits = v_config[slice(py::int_(n_helpers), py::int_(-1))],
                   d_lambda = v_config[py::int_(-1)];
        return rate_dc("v_channel"_a = v_channel, "nda_interf"_a = nda_interf,
                       "v_dc_bits"_a = v_dc_bits, "v_ga_bits"_a = v_ga_bits,
                       "d_lambda"_a = d_lambda);
}

const Def fn_dc_objective_def{__LINE__, "fn_dc_objective(v_channel, nda_interf, v_config)",
                              "n_helpers d_rate d_dc_obj", nullptr};

py::object fn_dc_objective(Call& call, py::handle v_channel, py::handle nda_interf,
                           py::handle v_config) {
STEP    if (!fast.free_of_nan(v_config) && sum(np_isnan()(v_config)) > py::int_(0))
            return infinity();
STEP    py::object n_helpers = py::object(v_channel.attr("shape")[py::int_(0)]) - py::int_(1);
STEP    frame::Value rate_ga = rates().attr("rate_ga");
        py::object d_rate =
            rate_ga(v_channel, nda_interf, "v_bits"_a = v_config[slice(n_helpers, py::int_(-1))]);
        // The hull parameter less the rate.
STEP    py::object d_dc_obj = -(d_rate - v_config[py::int_(-1)]);
STEP    return d_dc_obj;
}

void module_statements(Call& call) {
STEP    module.import_from("optimize", "scipy", "optimize");
STEP    module.import_module("np", "numpy");
        fast.capture(module);
STEP    module.import_from("rates", "velmora", "rates");
STEP    module.import_from("orlisk", "velmora", "orlisk");
STEP    module.def<opt_ga>(opt_ga_def);
STEP    module.def<rate_opt_ga>(rate_opt_ga_def);
STEP    module.def<opt_dc>(opt_dc_def);
STEP    module.def<rate_opt_dc>(rate_opt_dc_def);
STEP    module.def<fn_dc_objective>(fn_dc_objective_def);
STEP    module.bind("__test__", py::dict());
}

}  // namespace
}  // namespace velmora::sundrel

PyMODINIT_FUNC PyInit_sundrel() { return velmora::sundrel::module.load(); }
