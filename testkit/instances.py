"""The instances the tests and benchmarks call the functions on."""
import numpy as np

# The smallest instance with a helper: h = (1, 1), Sigma = 0.
TWO_RECEIVERS = (np.array([1.0, 1.0]), np.zeros((2, 2)))


def configuration(seed, n_helpers, complex_data=True, conditioning=None):
    """A seeded instance for n_helpers helpers: the channel h (unit-variance
    complex Gaussian gains, or real standard Gaussian ones), a Hermitian
    positive semidefinite interference covariance Sigma = a a^H /
    (n_helpers + 1) of a matrix a drawn alike, and helper rates between 0.5
    and 2.5 bits. With a conditioning, a's last column becomes its first
    plus `conditioning` times itself, so that a small one makes Sigma nearly
    singular. `seed` may also be a numpy Generator to draw from."""
    rng = np.random.default_rng(seed)
    n = n_helpers + 1

    def draw(size):
        if not complex_data:
            return rng.normal(size=size)
        return (rng.normal(size=size) + 1j * rng.normal(size=size)) / np.sqrt(2)

    h = draw(n)
    a = draw((n, n))
    if conditioning is not None:
        a[:, -1] = a[:, 0] + conditioning * a[:, -1]
    sigma = a @ a.conj().T / n
    return h, sigma, rng.uniform(0.5, 2.5, size=n_helpers)
