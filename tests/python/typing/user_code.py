"""User code written against the typed API: mypy must accept it as it stands, and it runs."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

import _corvane as cv
from _corvane import nn, ops


class TwoLayer(nn.Module):
    """A Module subclass: its layers and its own Variable become parameters."""

    def __init__(self, d: int, hidden: int) -> None:
        super().__init__()
        self.ln = nn.LayerNorm(d)
        self.up = nn.Linear(d, hidden, seed=1)
        self.down = nn.Linear(hidden, d, bias=False, seed=2)
        self.gain = cv.tensor(np.ones((1, d), np.float32), requires_grad=True)

    def forward(self, x: cv.Variable) -> cv.Variable:
        return ops.mul_row(ops.add(x, self.down(ops.gelu(self.up(self.ln(x))))), self.gain)


def train_steps(steps: int) -> list[float]:
    rng = np.random.default_rng(0)
    x = cv.tensor(rng.standard_normal((6, 8)).astype(np.float32))
    model = TwoLayer(8, 16)
    params: list[cv.Variable] = model.parameters()
    opt = nn.AdamW(params, lr=1e-2, weight_decay=0.0)
    schedule = nn.CosineWarmupLR(opt, warmup=1, total=steps, min_lr=1e-3)
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        loss = ops.cross_entropy(model(x), [0, 1, 2, 3, 4, 5])
        cv.backward(loss, retain_graph=False)
        norm: float = ops.clip_grad_norm(params, 1.0)
        assert norm >= 0.0
        schedule.step()
        opt.step()
        value: npt.NDArray[np.float32] = loss.data
        losses.append(float(value[0, 0]))
    names = [name for name, _ in model.named_parameters()]
    assert len(names) == 6, names
    return losses


def language_model() -> float:
    config = nn.GPT2Config()
    config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 256, 8, 16, 1, 2
    gpt = nn.GPT2(config, seed=3)
    muon = nn.Muon([p for p in gpt.parameters() if p.shape[0] > 1 and p.shape[1] > 1], lr=0.02, n_heads=2)
    sgd = nn.SGD(gpt.parameters(), lr=0.1, momentum=0.9)
    nn.StepLR(sgd, step_size=1, gamma=0.5).step()
    ids = [104, 105, 33, 10, 104, 105, 33, 10]
    with cv.no_grad():
        logits = gpt(np.asarray(ids, np.int64), 4)  # a NumPy array of ids is a sequence of integers too
    attn = nn.SlidingWindowAttention(16, 2, window=2, n_global=1)
    mixed = nn.AttnResStack([nn.MLP(16, 32), lambda v: ops.scale(v, 0.5)], 16)
    x = ops.embedding(cv.tensor(np.zeros((256, 16), np.float32)), ids)
    y = mixed(attn(x, 4))
    mask: npt.NDArray[np.float32] = ops.window_mask(8, 2, 1, 4)
    muon.zero_grad()
    hidden = [p for p in gpt.parameters() if p.shape[0] > 1 and p.shape[1] > 1 and p.shape[0] != 256]
    rest = [p for p in gpt.parameters() if all(p is not h for h in hidden)]
    both = nn.Muon([{"params": rest, "use_muon": False, "lr": 1e-3}, {"params": hidden}], lr=0.02)
    both.param_groups[0]["lr"] = 2e-3
    cosine = nn.CosineWarmupLR(both, 1, 10, min_lr=[1e-4, 2e-3])
    cosine.load_state_dict(cosine.state_dict())
    group_lr: float = both.param_groups[1]["lr"]
    return float(logits.data.sum() + y.data.sum() + mask.sum() + sgd.lr + group_lr)


if __name__ == "__main__":
    losses = train_steps(3)
    print(losses, language_model())
