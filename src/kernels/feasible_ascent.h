// Ascent of a helper rate on {lower <= r <= upper, c(r) <= budget}, where the
// rate and the constraint c both grow with every helper's rate: the GA
// problem (c the sum of the rates) and the single-condition DC problem (c the
// information I(Y; U | Y_0) the descriptions carry).
//
// Every iterate lies on the constraint's surface (or at the upper bounds when
// those keep below it): a trial point is moved back onto it by one monotone
// scalar root, all free rates shifted alike. The step is Newton's on the
// free rates, tangent to the surface, with the Lagrangian's curvature made
// concave (Gershgorin's shift) where it is not, so every step climbs.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/helper_model.h"

namespace velmora::kernels {

enum class Constraint { rate_sum, information };

struct AscentProblem {
    const HelperModel& model;  // prepared for derivatives
    Constraint constraint;
    double budget;
    std::vector<double> lower, upper;
};

struct AscentPoint {
    std::vector<double> v_bits;
    double rate = 0.0;       // smooth model, bits
    bool converged = false;  // the first-order conditions hold
    int iterations = 0;
    int evaluations = 0;
};

AscentPoint feasible_ascent(const AscentProblem& problem, std::vector<double> start);

// The constraint of the smooth model at r.
double constraint_value(const AscentProblem& problem, const std::vector<double>& v_bits);

}  // namespace velmora::kernels
