"""Fit a small linear regression with corvane: y = x W + b, mean squared error, plain gradient descent.

Each step builds the loss as a graph from leaf tensors, runs backward, and updates the NumPy
copies of W and b from the gradients. If this build's `ops` lacks the operations the loss needs,
the gradient of the same loss is formed in NumPy and only tensor/backward are exercised.
"""
import sys

import numpy as np

import _corvane as cv

NEEDED_OPS = ("matmul", "add_bias", "sub", "mul", "mean")


def make_data(rng, n=256, d_in=4, d_out=2):
    x = rng.standard_normal((n, d_in)).astype(np.float32)
    w_true = rng.standard_normal((d_in, d_out)).astype(np.float32)
    b_true = rng.standard_normal((1, d_out)).astype(np.float32)
    y = x @ w_true + b_true + 0.01 * rng.standard_normal((n, d_out)).astype(np.float32)
    return x, y, w_true, b_true


def loss_and_grads_with_ops(x_var, y_var, w, b):
    w_var = cv.tensor(w, requires_grad=True)
    b_var = cv.tensor(b, requires_grad=True)
    residual = cv.ops.sub(cv.ops.add_bias(cv.ops.matmul(x_var, w_var), b_var), y_var)
    loss = cv.ops.mean(cv.ops.mul(residual, residual))
    cv.backward(loss)
    return float(loss.data[0, 0]), w_var.grad, b_var.grad


def loss_and_grads_with_numpy(x, y, w, b):
    residual = x @ w + b - y
    scale = 2.0 / residual.size
    # backward on a [1, 1] leaf still runs through the engine; its gradient is the seed 1.
    loss_var = cv.tensor(np.array([[np.mean(residual ** 2)]], np.float32), requires_grad=True)
    cv.backward(loss_var)
    seed = loss_var.grad[0, 0]
    return float(loss_var.data[0, 0]), seed * scale * x.T @ residual, seed * scale * residual.sum(0, keepdims=True)


def main():
    rng = np.random.default_rng(0)
    x, y, w_true, b_true = make_data(rng)
    w = np.zeros_like(w_true)
    b = np.zeros_like(b_true)
    with_ops = all(hasattr(cv.ops, name) for name in NEEDED_OPS)
    print("loss graph:", "corvane ops" if with_ops else "NumPy (ops not built yet)")
    x_var, y_var = cv.tensor(x), cv.tensor(y)
    lr = 0.1
    for step in range(301):
        if with_ops:
            loss, gw, gb = loss_and_grads_with_ops(x_var, y_var, w, b)
        else:
            loss, gw, gb = loss_and_grads_with_numpy(x, y, w, b)
        w -= lr * gw
        b -= lr * gb
        if step % 50 == 0:
            print(f"step {step:3d}  loss {loss:.6f}")
    w_err = float(np.abs(w - w_true).max())
    b_err = float(np.abs(b - b_true).max())
    print(f"max |W - W_true| = {w_err:.4f}, max |b - b_true| = {b_err:.4f}")
    if max(w_err, b_err) > 0.02:
        print("regression did not converge", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
