"""A byte-level transformer written in Python, the way PyTorch users write models.

Subclass corvane.nn.Module, assign layers, lists of layers and Variables as attributes, and the
module finds its parameters (`parameters()`, `state_dict()` with dotted names such as
`blocks.0.attn.c_attn.weight`), switches `train()`/`eval()` through its children and loads weights
with `load_state_dict`. This one mixes sliding-window attention with a learned output gain and
trains for a few steps on this file's own text.

    python examples/python_transformer.py [--steps 30]
"""
import argparse

import numpy as np

import corvane as cv
from corvane import nn, ops


class Block(nn.Module):
    def __init__(self, d, n_heads, window, seed):
        super().__init__()
        self.ln_1 = nn.LayerNorm(d)
        self.attn = nn.SlidingWindowAttention(d, n_heads, window, n_global=1, seed=seed)
        self.ln_2 = nn.LayerNorm(d)
        self.mlp = nn.MLP(d, 4 * d, seed=seed + 1)

    def forward(self, x, T):
        x = ops.add(x, self.attn(self.ln_1(x), T))
        return ops.add(x, self.mlp(self.ln_2(x)))


class TinyLM(nn.Module):
    def __init__(self, n_ctx=64, d=64, n_layers=2, n_heads=4, window=16):
        super().__init__()
        self.wte = nn.Embedding(256, d, seed=1)
        self.wpe = nn.Embedding(n_ctx, d, seed=2)
        self.blocks = [Block(d, n_heads, window, seed=10 * i) for i in range(n_layers)]
        self.ln_f = nn.LayerNorm(d)
        self.gain = cv.tensor(np.ones((1, d), np.float32), requires_grad=True)

    def forward(self, ids, T):
        x = ops.add(self.wte(ids), self.wpe([k % T for k in range(len(ids))]))
        for block in self.blocks:
            x = block(x, T)
        x = ops.mul_row(self.ln_f(x), self.gain)
        return ops.matmul(x, ops.transpose(self.wte.weight))  # logits through the tied table


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=30)
    args = ap.parse_args()

    text = np.frombuffer(open(__file__, "rb").read(), np.uint8)
    model, T, batch = TinyLM(), 64, 4
    print(f"{len(model.parameters())} parameters, e.g. {[n for n in model.state_dict()][:3]}")
    opt = nn.AdamW(model.parameters(), lr=3e-3)
    rng = np.random.default_rng(0)
    for step in range(args.steps):
        starts = rng.integers(0, len(text) - T - 1, batch)
        ids = np.concatenate([text[s:s + T] for s in starts]).tolist()
        targets = np.concatenate([text[s + 1:s + T + 1] for s in starts]).tolist()
        opt.zero_grad()
        loss = ops.cross_entropy(model(ids, T), targets)
        cv.backward(loss)
        opt.step()
        if step % 10 == 0 or step == args.steps - 1:
            print(f"step {step:3d}  loss {loss.data[0, 0]:.3f} nats/byte")

    model.eval()
    restored = TinyLM()
    restored.load_state_dict(model.state_dict())
    with cv.no_grad():
        same = np.array_equal(restored(ids[:T], T).data, model(ids[:T], T).data)
    print("restored copy gives the same logits:", same)


if __name__ == "__main__":
    main()
