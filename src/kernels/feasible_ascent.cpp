#include "kernels/feasible_ascent.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::kernels {

namespace {

constexpr int max_iterations = 200;
constexpr int max_root_steps = 200;
// Newton stops at this first-order residual (relative to the largest
// gradient entry); a point within the looser one counts as converged.
constexpr double tolerance = 1e-10;
constexpr double optimality = 1e-7;

struct Counter {
    int evaluations = 0;
};

struct Values {
    double rate = 0.0, constraint = 0.0;
};

Values values(const AscentProblem& problem, const std::vector<double>& r, Counter& counter) {
    ++counter.evaluations;
    const RateValue value = evaluate_rate(problem.model, inverse_distortion(problem.model, r.data(), -1.0), false);
    if (problem.constraint == Constraint::information) return {value.rate, value.condition};
    return {value.rate, std::accumulate(r.begin(), r.end(), 0.0)};
}

// The constraint alone: for the sum of the rates no factorisation.
double constraint_at(const AscentProblem& problem, const std::vector<double>& r, Counter& counter) {
    if (problem.constraint == Constraint::rate_sum) return std::accumulate(r.begin(), r.end(), 0.0);
    return values(problem, r, counter).constraint;
}

std::vector<double> shifted(const AscentProblem& problem, const std::vector<double>& r,
                            const std::vector<char>& free, double shift) {
    std::vector<double> out = r;
    for (std::size_t k = 0; k < r.size(); ++k)
        if (free[k]) out[k] = std::clamp(r[k] + shift, problem.lower[k], problem.upper[k]);
    return out;
}

// r with its free rates shifted alike so that the constraint meets the
// budget from below (or every free rate at its upper bound, when that keeps
// below it); false when even the lower bounds exceed the budget.
bool restore(const AscentProblem& problem, std::vector<double>& r, const std::vector<char>& free,
             Counter& counter, Values& at) {
    const double budget = problem.budget;
    const double slack = 1e-15 * std::max(1.0, budget);
    const double start = constraint_at(problem, r, counter);
    auto finish = [&](const std::vector<double>& point) {
        r = point;
        at = values(problem, r, counter);
        return at.constraint <= budget;
    };
    if (start <= budget && start >= budget - slack) return finish(r);
    double span = 0.0;
    for (std::size_t k = 0; k < r.size(); ++k)
        if (free[k]) span = std::max({span, r[k] - problem.lower[k], problem.upper[k] - r[k]});
    double low = 0.0, high = 0.0, f_low = start - budget, f_high = start - budget;
    if (start > budget) {
        low = -span;
        f_low = constraint_at(problem, shifted(problem, r, free, low), counter) - budget;
        if (f_low > 0.0) return false;
    } else {
        high = span;
        f_high = constraint_at(problem, shifted(problem, r, free, high), counter) - budget;
        if (f_high <= 0.0) return finish(shifted(problem, r, free, high));
    }
    // Illinois' regula falsi on the monotone constraint along the shift;
    // `low` stays on the side within the budget.
    int kept_side = 0;
    for (int step = 0; step < max_root_steps && high - low > 1e-16 * std::max(1.0, span); ++step) {
        double middle = f_high > f_low ? low - f_low * (high - low) / (f_high - f_low) : 0.5 * (low + high);
        if (!(middle > low && middle < high)) middle = 0.5 * (low + high);
        const double f_middle = constraint_at(problem, shifted(problem, r, free, middle), counter) - budget;
        if (f_middle > 0.0) {
            high = middle, f_high = f_middle;
            if (kept_side == -1) f_low *= 0.5;
            kept_side = -1;
        } else {
            low = middle, f_low = f_middle;
            if (kept_side == 1) f_high *= 0.5;
            kept_side = 1;
            if (f_middle >= -slack) break;
        }
    }
    return finish(shifted(problem, r, free, low));
}

// Solves W d = g for the symmetric positive-definite W (n x n), in place;
// false when W is not positive definite.
bool solve_definite(const std::vector<double>& w, std::size_t n, std::vector<double>& g) {
    std::vector<Complex> matrix(w.begin(), w.end()), lower;
    if (!factor_positive_definite(matrix, n, lower)) return false;
    std::vector<Complex> x(g.begin(), g.end());
    solve_lower(lower, n, x.data());
    solve_lower_adjoint(lower, n, x.data());
    for (std::size_t k = 0; k < n; ++k) g[k] = x[k].real();
    return true;
}

}  // namespace

double constraint_value(const AscentProblem& problem, const std::vector<double>& v_bits) {
    Counter counter;
    return values(problem, v_bits, counter).constraint;
}

AscentPoint feasible_ascent(const AscentProblem& problem, std::vector<double> start) {
    const std::size_t n = start.size();
    const bool on_sum = problem.constraint == Constraint::rate_sum;
    Counter counter;
    AscentPoint point;
    for (std::size_t k = 0; k < n; ++k) start[k] = std::clamp(start[k], problem.lower[k], problem.upper[k]);
    std::vector<char> movable(n);
    for (std::size_t k = 0; k < n; ++k) movable[k] = problem.upper[k] > problem.lower[k];
    Values at;
    if (!restore(problem, start, movable, counter, at)) {
        point.v_bits = start;
        point.rate = -INFINITY;
        point.evaluations = counter.evaluations;
        return point;
    }
    std::vector<double> r = start;
    RateDerivatives d;
    rate_derivatives(problem.model, r.data(), d, true);
    ++counter.evaluations;
    std::vector<double> c_gradient(n, 1.0), c_hessian(n * n, 0.0);
    double residual = INFINITY;
    int polishing = 0;
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        point.iterations = iteration + 1;
        if (!on_sum) c_gradient = d.condition_gradient, c_hessian = d.condition_hessian;
        const bool active = at.constraint >= problem.budget - 1e-12 * std::max(1.0, problem.budget);
        // The multiplier from the rates strictly inside their bounds.
        std::vector<char> inside(n), free(n);
        double gc = 0.0, cc = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            inside[k] = r[k] > problem.lower[k] && r[k] < problem.upper[k];
            if (inside[k]) gc += d.rate_gradient[k] * c_gradient[k], cc += c_gradient[k] * c_gradient[k];
        }
        double mu = active && cc > 0.0 ? std::max(gc / cc, 0.0) : 0.0;
        if (active && cc == 0.0) {
            // Every rate at a bound: the multiplier that keeps the most of
            // them there (at the lower bounds, no larger gradient ratio; at
            // the upper bounds, no smaller one).
            double at_lower = 0.0, at_upper = INFINITY;
            for (std::size_t k = 0; k < n; ++k) {
                if (!movable[k] || !(c_gradient[k] > 0.0)) continue;
                const double ratio = d.rate_gradient[k] / c_gradient[k];
                if (r[k] <= problem.lower[k]) at_lower = std::max(at_lower, ratio);
                else at_upper = std::min(at_upper, ratio);
            }
            mu = at_lower <= at_upper ? at_lower : 0.5 * (at_lower + at_upper);
        }
        double largest = 1e-300;
        residual = 0.0;
        std::vector<std::size_t> index;
        for (std::size_t k = 0; k < n; ++k) {
            const double reduced = d.rate_gradient[k] - mu * c_gradient[k];
            largest = std::max(largest, std::abs(d.rate_gradient[k]));
            free[k] = inside[k] || (r[k] <= problem.lower[k] && reduced > 0.0 && movable[k]) ||
                      (r[k] >= problem.upper[k] && reduced < 0.0 && movable[k]);
            if (free[k]) {
                residual = std::max(residual, std::abs(reduced));
                index.push_back(k);
            }
        }
        residual /= largest;
        if (residual <= tolerance || index.empty()) break;
        const std::size_t m = index.size();
        std::vector<double> w(m * m), g(m), cg(m);
        for (std::size_t i = 0; i < m; ++i) {
            g[i] = d.rate_gradient[index[i]];
            cg[i] = c_gradient[index[i]];
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t at_ij = index[i] * n + index[j];
                w[i * m + j] = -(d.rate_hessian[at_ij] - mu * c_hessian[at_ij]);
            }
        }
        std::vector<double> wg = g, wc = cg;
        if (!solve_definite(w, m, wg) || !solve_definite(w, m, wc)) {
            double shift = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < m; ++i) {
                double off = 0.0;
                for (std::size_t j = 0; j < m; ++j) {
                    if (j != i) off += std::abs(w[i * m + j]);
                    scale = std::max(scale, std::abs(w[i * m + j]));
                }
                shift = std::max(shift, off - w[i * m + i]);
            }
            for (std::size_t i = 0; i < m; ++i) w[i * m + i] += shift + 1e-9 * scale + 1e-300;
            wg = g, wc = cg;
            if (!solve_definite(w, m, wg) || !solve_definite(w, m, wc)) break;
        }
        // Tangent to the surface: d = W^-1 (g - nu grad c) with grad c . d = 0.
        double nu = 0.0;
        if (active) {
            const double cwc = std::inner_product(cg.begin(), cg.end(), wc.begin(), 0.0);
            if (cwc > 0.0) nu = std::inner_product(cg.begin(), cg.end(), wg.begin(), 0.0) / cwc;
        }
        std::vector<double> step(n, 0.0);
        double longest = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            step[index[i]] = wg[i] - nu * wc[i];
            longest = std::max(longest, std::abs(step[index[i]]));
        }
        if (!std::isfinite(longest) || longest == 0.0) break;
        const double reach = 4.0 * std::max(1.0, problem.budget);
        if (longest > reach)
            for (double& s : step) s *= reach / longest;
        // Backtracking along the restored path.
        bool moved = false;
        for (double length = 1.0; length >= 1e-12; length /= 2.0) {
            std::vector<double> trial(n);
            for (std::size_t k = 0; k < n; ++k)
                trial[k] = std::clamp(r[k] + length * step[k], problem.lower[k], problem.upper[k]);
            std::vector<char> shift_free(n);
            for (std::size_t k = 0; k < n; ++k) shift_free[k] = free[k] && movable[k];
            Values trial_values;
            if (!restore(problem, trial, shift_free, counter, trial_values)) continue;
            double predicted = 0.0, change = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                predicted += d.rate_gradient[k] * (trial[k] - r[k]);
                change = std::max(change, std::abs(trial[k] - r[k]));
            }
            const double rounding = 1e-14 * std::max(1.0, std::abs(at.rate));
            const double gain = trial_values.rate - at.rate;
            if (predicted > rounding && gain >= 1e-4 * predicted) {
                r = trial;
                at = trial_values;
                moved = true;
                polishing = 0;
                break;
            }
            // A step whose gain is rounding-sized polishes the first-order
            // conditions: taken whole when the rate holds to rounding (a
            // few in a row at most), never searched along.
            if (predicted <= rounding) {
                if (gain >= -rounding && change > 0.0 && ++polishing <= 3) {
                    r = trial;
                    at = trial_values;
                    moved = true;
                }
                break;
            }
        }
        if (!moved) break;
        rate_derivatives(problem.model, r.data(), d, true);
        ++counter.evaluations;
    }
    point.v_bits = r;
    point.rate = at.rate;
    point.converged = residual <= optimality;
    point.evaluations = counter.evaluations;
    return point;
}

}  // namespace velmora::kernels
