"""Models written in Python: subclasses of nn.Module whose attributes register parameters and
children, and corvane.models.GPT, which rebuilds nn.GPT2 from the bound layers."""
import gc
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _corvane as cv
from _corvane import nn, ops
from corvane.models import GPT


def leaf(shape, value=1.0):
    return cv.tensor(np.full(shape, value, np.float32), requires_grad=True)


class Head(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(3, 2, seed=1)
        self.gain = leaf((1, 2), 2.0)

    def forward(self, x):
        return ops.mul_row(self.proj(x), self.gain)


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = leaf((1, 3))
        self.layers = [nn.Linear(3, 3, seed=2), nn.Linear(3, 3, bias=False, seed=3)]
        self.drop = nn.Dropout(0.5, seed=4)
        self.head = Head()
        self.steps = 0                # plain attributes stay plain
        self.notes = ["a", nn.Linear(2, 2)]  # a list of anything else is not registered
        self._cache = nn.Linear(2, 2)        # nor is a name starting with "_"

    def forward(self, x):
        x = ops.mul_row(x, self.scale)
        for layer in self.layers:
            x = ops.gelu(layer(x))
        return self.head(self.drop(x))


NAMES = ["scale", "layers.0.weight", "layers.0.bias", "layers.1.weight", "head.gain", "head.proj.weight",
         "head.proj.bias"]


def test_parameters_names_and_order_follow_assignment_depth_first():
    net = Net()
    assert [n for n, _ in net.named_parameters()] == NAMES
    assert sorted(net.state_dict()) == sorted(NAMES)
    assert [p.shape for p in net.parameters()] == [(1, 3), (3, 3), (1, 3), (3, 3), (1, 2), (3, 2), (1, 2)]
    assert net.parameters()[1] is net.layers[0].parameters()[0]
    assert net.steps == 0 and net.notes[0] == "a" and isinstance(net._cache, nn.Linear)


def test_a_shared_parameter_is_listed_once_and_named_under_each_path():
    class Tied(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(2, 2)
            self.b = self.a
            self.w = self.a.parameters()[0]

    tied = Tied()
    params = tied.parameters()
    assert len(params) == 2 and params[0] is tied.w
    assert sorted(tied.state_dict()) == ["a.bias", "a.weight", "b.bias", "b.weight", "w"]
    tied.load_state_dict(tied.state_dict())


def test_reassigning_and_deleting_attributes_update_the_registry():
    net = Net()
    net.layers = [nn.Linear(3, 3)]
    net.scale = 5
    del net.head
    assert [n for n, _ in net.named_parameters()] == ["layers.0.weight", "layers.0.bias"]
    net.head = Head()
    assert [n for n, _ in net.named_parameters()][-2:] == ["head.proj.weight", "head.proj.bias"]
    with pytest.raises(AttributeError):
        del net.missing


def test_state_dict_round_trip_with_dotted_names(rng):
    src, dst = Net(), Net()
    sd = src.state_dict()
    sd["layers.1.weight"] = rng.standard_normal((3, 3)).astype(np.float32)
    dst.load_state_dict(sd)
    np.testing.assert_array_equal(dst.layers[1].state_dict()["weight"], sd["layers.1.weight"])
    with pytest.raises(RuntimeError, match="^load_state_dict: missing key head.gain$"):
        dst.load_state_dict({k: v for k, v in sd.items() if k != "head.gain"})


def test_train_and_eval_recurse_into_python_children():
    net = Net()
    x = cv.tensor(np.ones((4, 3), np.float32))
    assert net.training and net.head.training
    net.eval()
    assert not net.training and not net.head.training and not net.layers[0].training
    assert net.drop(x) is x
    net.train()
    assert net.drop(x) is not x


def test_a_python_model_trains():
    net = Net()
    net.eval()
    opt = nn.AdamW(net.parameters(), lr=0.05, weight_decay=0.0)
    x = cv.tensor(np.random.default_rng(0).standard_normal((8, 3)).astype(np.float32))
    losses = []
    for _ in range(20):
        opt.zero_grad()
        loss = ops.cross_entropy(net(x), [0, 1] * 4)
        cv.backward(loss)
        opt.step()
        losses.append(float(loss.data[0, 0]))
    assert losses[-1] < 0.5 * losses[0]


def test_init_rules():
    with pytest.raises(TypeError, match="_corvane.nn.Module: No constructor defined!"):
        nn.Module()

    class Early(nn.Module):
        def __init__(self):
            self.a = nn.Linear(2, 2)

    with pytest.raises(AttributeError, match="before Module.__init__"):
        Early()

    class Forgot(nn.Module):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Forgot().parameters()

    class NoForward(nn.Module):
        pass

    with pytest.raises(AttributeError):
        NoForward()(1)


def test_bound_layers_keep_fixed_attributes():
    with pytest.raises(AttributeError):
        nn.Linear(2, 2).extra = leaf((1, 1))


def test_python_module_lives_as_long_as_a_holder():
    net = Net()
    stack = nn.AttnResStack([net.head.proj], 3)
    params = stack.parameters()
    del net
    gc.collect()
    assert len(params) == 1 + 2


# corvane.models.GPT against nn.GPT2


def config():
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 32, 16, 16, 2, 2
    return c


@pytest.mark.parametrize("checkpoint_blocks", [False, True])
def test_gpt_written_in_python_is_gpt2(checkpoint_blocks):
    reference, model = nn.GPT2(config(), seed=1), GPT(config(), seed=2)
    assert [n for n, _ in model.named_parameters()] == [n for n, _ in reference.named_parameters()]
    model.load_state_dict(reference.state_dict())
    model.checkpoint_blocks = checkpoint_blocks
    ids = np.random.default_rng(1).integers(0, 32, 24).tolist()
    for m in (reference, model):
        cv.backward(ops.cross_entropy(m(ids, 8), ids[1:] + ids[:1]))
    np.testing.assert_array_equal(model(ids, 8).data, reference(ids, 8).data)
    np.testing.assert_array_equal(model(ids[:16], 0).data, reference(ids[:16], 0).data)
    for a, b in zip(model.parameters(), reference.parameters()):
        np.testing.assert_array_equal(a.grad, b.grad)


def test_gpt_with_the_same_seed_has_gpt2s_weights():
    a, b = GPT(config(), seed=5).state_dict(), nn.GPT2(config(), seed=5).state_dict()
    assert a.keys() == b.keys()
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])


@pytest.mark.parametrize("kwargs, names", [
    ({"attention": "window", "window": 4, "global_tokens": 1}, ["h.0.attn.c_attn.weight"]),
    ({"attention": "linear"}, ["h.1.mlp.c_proj.bias"]),
    ({"depth_attention": True}, ["depth.w.1", "depth.w.2", "depth.f.0.ln_1.weight"]),
])
def test_gpt_variants_run_and_learn(kwargs, names):
    model = GPT(config(), seed=0, **kwargs)
    sd = model.state_dict()
    assert all(n in sd for n in names)
    assert len(model.parameters()) == len(sd)
    opt = nn.AdamW(model.parameters(), lr=0.01)
    ids = list(range(16)) * 2
    losses = []
    for _ in range(3):
        opt.zero_grad()
        loss = ops.cross_entropy(model(ids, 16), ids[1:] + ids[:1])
        cv.backward(loss)
        opt.step()
        losses.append(float(loss.data[0, 0]))
    assert losses[-1] < losses[0]


@pytest.mark.parametrize("kwargs, message", [
    ({"attention": "flash"}, "unknown attention 'flash'"),
    ({"attention": "window", "window": 0}, "window must be an integer >= 1"),
])
def test_gpt_refuses_unknown_architectures(kwargs, message):
    with pytest.raises(ValueError, match=message):
        GPT(config(), **kwargs)


@pytest.mark.parametrize("ids, seq_len, message", [(list(range(17)), 0, "sequence too long"),
                                                   (list(range(10)), 4, "ids not a multiple of seq_len")])
def test_gpt_forward_errors_are_gpt2s(ids, seq_len, message):
    for model in (GPT(config()), nn.GPT2(config())):
        with pytest.raises(RuntimeError, match=message):
            model(ids, seq_len)


def test_the_example_model_trains_and_restores():
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python_transformer.py"
    out = subprocess.run([sys.executable, str(example), "--steps", "3"], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "blocks.0.attn.c_attn.bias" in out.stdout
    assert "restored copy gives the same logits: True" in out.stdout


def test_a_module_cannot_contain_itself():
    net = Net()
    before = [n for n, _ in net.named_parameters()]
    for assign in (lambda: setattr(net, "me", net), lambda: setattr(net.head, "up", net),
                   lambda: setattr(net, "loop", [nn.Linear(2, 2), net]),
                   lambda: setattr(net, "head", nn.AttnResStack([net], 3))):
        with pytest.raises(ValueError, match="it contains this module"):
            assign()
    assert [n for n, _ in net.named_parameters()] == before  # a refused assignment changes nothing


class Box(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = leaf((1, 1))


def test_modules_nest_at_most_1000_deep():
    # Top down, as a loop grows a chain, and bottom up: the 1001st level is refused either way.
    root = cur = Box()
    for level in range(2, 100_000):
        try:
            cur.c = Box()
        except ValueError as e:
            assert str(e) == "cannot register c: modules would nest more than 1000 deep"
            break
        cur = cur.c
    assert level == 1001
    low = Box()
    for level in range(2, 100_000):
        up = Box()
        try:
            up.c = low
        except ValueError as e:
            assert str(e) == "cannot register c: modules would nest more than 1000 deep"
            break
        low = up
    assert level == 1001
    # Lists and library layers count their levels too; the chain still walks and trains.
    with pytest.raises(ValueError, match="nest more than 1000 deep"):
        cur.layers = [nn.Linear(1, 1)]
    with pytest.raises(ValueError, match="nest more than 1000 deep"):
        Box().c = nn.AttnResStack([root], 1)
    assert len(root.parameters()) == 1000 and len(root.state_dict()) == 1000
    assert "c." * 999 + "w" in root.state_dict()
    root.eval()
    assert not cur.training
    # Letting go of a part frees its levels for new ones.
    del cur
    parent = root
    for _ in range(997):
        parent = parent.c
    del parent.c
    parent.c = Box()
    parent.c.c = Box()
    with pytest.raises(ValueError, match="nest more than 1000 deep"):
        parent.c.c.c = Box()
    del root, parent, low, up
    gc.collect()


@pytest.mark.parametrize("value", [leaf((1, 1)), nn.Linear(1, 1), [nn.Linear(1, 1)]])
def test_registered_names_have_no_dot(value):
    net = Net()
    before = net.state_dict()
    with pytest.raises(ValueError, match=r"^cannot register head.gain: parameter and module names must not contain '.'$"):
        setattr(net, "head.gain", value)
    assert net.state_dict().keys() == before.keys()
    np.testing.assert_array_equal(net.state_dict()["head.gain"], before["head.gain"])
    setattr(net, "plain.value", 3)  # a plain attribute registers nothing and may be named so
    assert getattr(net, "plain.value") == 3
