"""The Gaussian-approximation rate of the smallest configuration.

A base station and one helper, both with unit channel gain and no
interference; the helper forwards its observation at 1 bit. The helper's
quantiser adds distortion 2, so the rate is log2(7/3), about 1.2224 bits.
"""
import numpy as np

import velmora.rates

v_channel = np.array([1.0, 1.0])
nda_interf = np.zeros((2, 2))
v_bits = [1.0]

d_rate = velmora.rates.rate_ga(v_channel, nda_interf, v_bits)
print(f"rate_ga = {d_rate:.6f} bits (log2(7/3) = {np.log2(7 / 3):.6f})")
