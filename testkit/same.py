"""What a call gives, and the byte-exact comparison of two outcomes: of any
two calls, or of a velmora function's and its reference's."""
import struct
import warnings

import numpy as np

from testkit.registry import EXTENSION, FUNCTION, REFERENCE


def outcome(function, *args, **kwargs):
    """What a call gives: ("value", result) or ("raise", type, message), and
    the (category, message) of every warning it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            result = ("value", function(*args, **kwargs))
        except Exception as error:
            result = ("raise", type(error), str(error))
    return result, [(w.category, str(w.message)) for w in issued]


def assert_same(actual, expected):
    """The same object kind with the same bits: numpy arrays and scalars by
    dtype, shape and bytes, Python floats and complex numbers by their bytes
    (repr makes every NaN alike), tuples and lists item by item, anything
    else by repr."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, (np.ndarray, np.generic)):
        assert actual.dtype == expected.dtype and np.shape(actual) == np.shape(expected)
        assert actual.tobytes() == expected.tobytes(), (actual, expected)
    elif isinstance(expected, (float, complex)):
        bits = lambda z: struct.pack("<2d", z.real, z.imag)  # noqa: E731
        assert bits(actual) == bits(expected), (actual, expected)
    elif isinstance(expected, (tuple, list)):
        assert len(actual) == len(expected), (actual, expected)
        for a, e in zip(actual, expected):
            assert_same(a, e)
    else:
        assert repr(actual) == repr(expected), (actual, expected)


def assert_same_outcome(actual, expected):
    (result, issued), (expected_result, expected_issued) = actual, expected
    assert issued == expected_issued
    assert result[0] == expected_result[0], (result, expected_result)
    if result[0] == "value":
        assert_same(result[1], expected_result[1])
    else:
        assert result[1:] == expected_result[1:]


def assert_as_the_reference(name, *args, **errstate):
    """The registry's function `name` gives its reference's outcome under
    numpy's error settings `errstate`."""
    outcomes = []
    for implementation in (EXTENSION, REFERENCE):
        with np.errstate(**errstate):
            outcomes.append(outcome(FUNCTION[name].of(implementation), *args))
    assert_same_outcome(*outcomes)
