import numpy as np
import _corvane as cv


def test_tensor_round_trip():
    v = cv.tensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert v.shape == (2, 3)
    np.testing.assert_array_equal(v.data, np.arange(6, dtype=np.float32).reshape(2, 3))
