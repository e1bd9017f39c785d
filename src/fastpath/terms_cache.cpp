#include "fastpath/terms_cache.h"

#include <cstring>

namespace velmora::fastpath {

bool TermsCache::Source::same_as(const Source& other) const {
    if (n != other.n || complex_channel != other.complex_channel ||
        complex_covariance != other.complex_covariance ||
        single_precision_channel != other.single_precision_channel) {
        return false;
    }
    const auto count = static_cast<std::size_t>(n);
    return std::memcmp(use, other.use, count * sizeof use[0]) == 0 &&
           std::memcmp(h, other.h, 2 * count * sizeof h[0]) == 0 &&
           std::memcmp(rates, other.rates, count * sizeof rates[0]) == 0 &&
           std::memcmp(sigma, other.sigma, 2 * count * count * sizeof sigma[0]) == 0;
}

const float* TermsCache::find(const Source& source, bool underflow_ignored) {
    for (int k : {last_found_, 1 - last_found_}) {
        const Entry& entry = entries_[k];
        if (entry.filled && (underflow_ignored || !entry.made_ignoring_underflow) &&
            entry.source.same_as(source)) {
            last_found_ = k;
            return entries_[k].terms;
        }
    }
    return nullptr;
}

void TermsCache::keep(const Source& source, const float* terms, bool made_ignoring_underflow) {
    Entry& entry = entries_[1 - last_found_];
    entry.source = source;
    entry.made_ignoring_underflow = made_ignoring_underflow;
    std::memcpy(entry.terms, terms, (std::size_t{1} << source.n) * sizeof terms[0]);
    entry.filled = true;
}

}  // namespace velmora::fastpath
