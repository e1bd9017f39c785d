// The best GA and DC rates for a total budget: multi-start feasible ascent
// (general interference) and reverse water-filling (independent noise).
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/helper_model.h"

namespace velmora::kernels {

struct BestPoint {
    std::vector<double> v_bits;  // rates of the helpers (0 for those out of use)
    std::vector<double> split;   // R_k of the chain rule, helper order
    double rate = 0.0;
    double condition = 0.0;      // I(Y; U | Y_0) of v_bits
    bool converged = false;
    int starts = 0;
    int iterations = 0;
    int evaluations = 0;
};

// GA: helper rates within [0, upper_k], summing to at most `budget`.
// `threshold`: a helper at or below it takes no part.
BestPoint best_ga_point(const HelperModel& model, double budget, const std::vector<double>& upper,
                        double threshold);

// DC through the single condition I(Y; U | Y_0) <= budget, from the GA
// optimum `ga` and further starts.
BestPoint best_dc_point(const HelperModel& model, double budget, const BestPoint& ga, double threshold);

// DC for independent noise (diagonal interference): reverse water-filling
// of rho_k = I(Y_k; U_k | x) with one multiplier.
BestPoint independent_dc_point(const HelperModel& model, double budget, double threshold);

// The rate, condition and split of v_bits, judged with the threshold.
BestPoint judge_point(const HelperModel& model, const std::vector<double>& v_bits, double threshold);

}  // namespace velmora::kernels
