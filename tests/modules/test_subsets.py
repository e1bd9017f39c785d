"""Subset indices as binary vectors, and the table of principal-minor
determinants."""
import numpy as np
import pytest

import velmora.orlisk
from testkit.same import assert_same
from testkit.standins import assert_numpy_use_is_the_references


class TestNum2bv:
    @pytest.mark.parametrize(
        "num, n_len, expected",
        [
            (5, 4, [False, True, False, True]),
            (1, 3, [False, False, True]),
            (0, 2, [False, False]),
            (9, 3, [False, False, True]),  # bits at or above 2**n_len are ignored
            (-1, 3, [True, True, True]),  # Python's unbounded two's complement
            (-6, 4, [True, False, True, False]),
            (3, 0, []),
            (3, -2, []),
            (np.int64(6), 3, [True, True, False]),
            (True, 1, [True]),
            (2**70 + 1, 71, [True] + [False] * 69 + [True]),  # no machine-integer limit
        ],
    )
    def test_bits_most_significant_first(self, impl, num, n_len, expected):
        bv = impl.orlisk.num2bv(num, n_len)
        assert type(bv) is list
        assert bv == expected
        assert all(type(bit) is bool for bit in bv)

    @pytest.mark.parametrize(
        "num, n_len",
        [(1.5, 3), (1, 2.0), ("1", 2), (None, 2), (1, None)],
    )
    def test_non_integers_fail_with_type_error(self, impl, num, n_len):
        with pytest.raises(TypeError):
            impl.orlisk.num2bv(num, n_len)

    def test_the_list_indexes_as_a_mask(self, impl):
        v = np.array([10, 20, 30])
        assert v[impl.orlisk.num2bv(5, 3)].tolist() == [10, 30]


class TestDetMinors:
    def test_two_by_two(self, impl):
        a, b, c, d = 2.0, 1.0, 3.0, 4.0
        v_dets = impl.orlisk.det_minors(np.array([[a, b], [c, d]]))
        assert v_dets.dtype == np.complex64 and v_dets.shape == (4,)
        assert v_dets.tolist() == pytest.approx([0, d, a, a * d - b * c])

    @pytest.mark.parametrize(
        "matrix, expected",
        [
            (np.array([[3.5]]), [0, 3.5]),
            (np.array([[2 + 1j]]), [0, 2 + 1j]),
            (np.zeros((0, 0)), [0]),
            (np.array([[1e39]]), [0, np.inf]),  # beyond single precision
            (np.array([[1e-47]]), [0, 0]),  # below the smallest single-precision value
        ],
    )
    def test_small_and_extreme(self, impl, matrix, expected):
        with np.errstate(over="ignore"):
            v_dets = impl.orlisk.det_minors(matrix)
        assert v_dets.dtype == np.complex64
        assert v_dets.tolist() == expected

    def test_entry_is_the_minor_of_its_subset(self, impl):
        rng = np.random.default_rng(7)
        m = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
        v_dets = impl.orlisk.det_minors(m)
        assert v_dets[0] == 0
        # Index 0b1010 selects rows and columns 0 and 2.
        assert v_dets[0b1010] == np.complex64(np.linalg.det(m[np.ix_([0, 2], [0, 2])]))
        assert v_dets[-1] == np.complex64(np.linalg.det(m))

    @pytest.mark.parametrize(
        "matrix, error",
        [
            ([[1.0, 0.0], [0.0, 1.0]], AttributeError),  # no shape
            (np.ones((2, 3)), Exception),  # not square: numpy's own error
            (np.ones(3), Exception),
        ],
    )
    def test_errors_are_numpys(self, impl, matrix, error):
        with pytest.raises(error):
            impl.orlisk.det_minors(matrix)

    def test_too_large_a_table_is_numpys_error(self, impl):
        class Huge:
            shape = (200,)

        with pytest.raises((ValueError, MemoryError)):
            impl.orlisk.det_minors(Huge())


@pytest.mark.parametrize("seed", range(20))
def test_det_minors_matches_the_reference_bit_for_bit(seed):
    from testkit import reference

    rng = np.random.default_rng(seed)
    n = 1 + seed % 5
    m = rng.normal(size=(n, n))
    if seed % 2:
        m = m + 1j * rng.normal(size=(n, n))
    for matrix in (m, m.T, np.asfortranarray(m)):
        assert_same(velmora.orlisk.det_minors(matrix), reference.orlisk.det_minors(matrix))


@pytest.mark.parametrize("matrix", [np.eye(2), np.zeros((0, 0)), np.arange(9.0).reshape(3, 3) + 1j])
def test_det_minors_makes_the_numpy_calls_of_the_reference(matrix):
    call = lambda m: m.orlisk.det_minors(matrix)  # noqa: E731
    assert_numpy_use_is_the_references(call)
