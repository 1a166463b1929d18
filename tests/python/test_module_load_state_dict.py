"""Module.load_state_dict: the library's loader with its messages, strictness and allowed gaps."""
import numpy as np
import pytest


def test_load_state_dict_round_trip_keeps_parameter_identity(small_gpt):
    src, dst = small_gpt(1), small_gpt(2)
    params = dst.parameters()
    dst.load_state_dict(src.state_dict())
    for key, value in src.state_dict().items():
        np.testing.assert_array_equal(dst.state_dict()[key], value)
    assert all(a is b for a, b in zip(params, dst.parameters()))


@pytest.mark.parametrize("edit, kwargs, message", [
    (lambda sd: sd.update(extra=np.ones((1, 8), np.float32)), {}, "load_state_dict: unexpected key extra"),
    (lambda sd: sd.pop("ln_f.bias"), {}, "load_state_dict: missing key ln_f.bias"),
    (lambda sd: sd.pop("ln_f.bias"), {"allow_missing": ("ln_f.weight",)}, "load_state_dict: missing key ln_f.bias"),
    (lambda sd: sd.update({"wpe.weight": np.ones((7, 8), np.float32)}), {"strict": False},
     "load_state_dict: shape mismatch at wpe.weight"),
])
def test_load_state_dict_errors_carry_the_library_messages(edit, kwargs, message, small_gpt):
    sd = small_gpt(1).state_dict()
    edit(sd)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        small_gpt(2).load_state_dict(sd, **kwargs)


def test_allow_missing_and_non_strict_loads(small_gpt):
    src, dst = small_gpt(1), small_gpt(2)
    before = dst.state_dict()
    sd = src.state_dict()
    del sd["ln_f.bias"]
    dst.load_state_dict(sd, allow_missing=["ln_f.bias"])
    np.testing.assert_array_equal(dst.state_dict()["ln_f.bias"], before["ln_f.bias"])
    np.testing.assert_array_equal(dst.state_dict()["wte.weight"], sd["wte.weight"])

    sd["not.a.parameter"] = np.zeros((2, 2), np.float32)
    small_gpt(3).load_state_dict(sd, False)  # unexpected and missing keys both pass when not strict


def test_load_state_dict_is_not_transactional(small_gpt):
    """h.0... sorts before wpe.weight: the block weights are in place when the shape error arrives."""
    src, dst = small_gpt(1), small_gpt(2)
    sd = src.state_dict()
    sd["wpe.weight"] = np.zeros((3, 3), np.float32)
    with pytest.raises(RuntimeError, match="shape mismatch at wpe.weight"):
        dst.load_state_dict(sd)
    np.testing.assert_array_equal(dst.state_dict()["h.0.attn.c_attn.weight"], sd["h.0.attn.c_attn.weight"])
    assert not np.array_equal(dst.state_dict()["wte.weight"], sd["wte.weight"])


def test_load_state_dict_argument_conversion(small_gpt):
    m = small_gpt()
    sd = m.state_dict()
    m.load_state_dict(state_dict={k: v.astype(np.float64) for k, v in sd.items()}, strict=True, allow_missing=())
    with pytest.raises(TypeError):
        m.load_state_dict(list(sd.items()))
    with pytest.raises(TypeError):
        m.load_state_dict(sd, True, "ln_f.bias")  # a str is not a list of names
    with pytest.raises(RuntimeError, match="expected a 1-D or 2-D float32 array"):
        m.load_state_dict({"wte.weight": np.zeros((1, 2, 3), np.float32)})
