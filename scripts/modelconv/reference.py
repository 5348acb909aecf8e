"""A plain numpy evaluation of a TF.js graph model, with TensorFlow's semantics (NHWC,
SAME padding that puts the odd pixel after, PReLU as x < 0 ? alpha * x : x). It is the
reference the converted ONNX graphs are checked against, and computes in float64 so that
its own rounding does not hide in the comparison."""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def same_pads(size, kernel, stride):
    """TensorFlow's SAME padding of one axis: (before, after)."""
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


def _pad_spatial(x, kh, kw, strides, padding, value=0.0):
    if padding == "VALID":
        return x
    if padding != "SAME":
        raise ValueError(f"padding {padding} is not handled")
    top, bottom = same_pads(x.shape[1], kh, strides[1])
    left, right = same_pads(x.shape[2], kw, strides[2])
    return np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)), constant_values=value)


def _windows(x, kh, kw, strides):
    # [N, Ho, Wo, C, kh, kw] view of the padded input
    w = sliding_window_view(x, (kh, kw), axis=(1, 2))
    return w[:, :: strides[1], :: strides[2]]


def conv2d(x, w, strides, padding, dilations=(1, 1, 1, 1)):
    if tuple(dilations) != (1, 1, 1, 1):
        raise ValueError("dilated convolution is not handled")
    kh, kw = w.shape[0], w.shape[1]
    win = _windows(_pad_spatial(x, kh, kw, strides, padding), kh, kw, strides)
    return np.einsum("nhwcij,ijco->nhwo", win, w, optimize=True)


def depthwise_conv2d(x, w, strides, padding, dilations=(1, 1, 1, 1)):
    if tuple(dilations) != (1, 1, 1, 1):
        raise ValueError("dilated convolution is not handled")
    kh, kw, c, m = w.shape
    win = _windows(_pad_spatial(x, kh, kw, strides, padding), kh, kw, strides)
    out = np.einsum("nhwcij,ijcm->nhwcm", win, w, optimize=True)
    return out.reshape(out.shape[0], out.shape[1], out.shape[2], c * m)


def max_pool(x, ksize, strides, padding):
    win = _windows(_pad_spatial(x, ksize[1], ksize[2], strides, padding, -np.inf),
                   ksize[1], ksize[2], strides)
    return win.max(axis=(4, 5))


def prelu(x, alpha):
    return np.where(x < 0, alpha * x, x)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def _fused(y, ops, extra):
    """Applies the fused ops after a convolution or product; extra holds the fused
    arguments (bias, then the PReLU alpha)."""
    if not ops or ops[0] != "BiasAdd":
        raise ValueError(f"fused ops {ops} are not handled")
    y = y + extra[0]
    for op in ops[1:]:
        if op == "Relu":
            y = np.maximum(y, 0)
        elif op == "Relu6":
            y = np.clip(y, 0, 6)
        elif op == "Prelu":
            y = prelu(y, extra[1])
        else:
            raise ValueError(f"fused op {op} is not handled")
    return y


def _binary(fn):
    return lambda n, a: fn(a[0], a[1])


_ELEMENTWISE = {
    "Add": _binary(np.add), "AddV2": _binary(np.add), "Sub": _binary(np.subtract),
    "Mul": _binary(np.multiply), "RealDiv": _binary(np.divide),
    "Minimum": _binary(np.minimum), "Maximum": _binary(np.maximum),
    "Relu": lambda n, a: np.maximum(a[0], 0), "Relu6": lambda n, a: np.clip(a[0], 0, 6),
    "Sigmoid": lambda n, a: sigmoid(a[0]), "Softmax": lambda n, a: softmax(a[0]),
    "Prelu": lambda n, a: prelu(a[0], a[1]), "Identity": lambda n, a: a[0],
}


def _eval_node(n, a):
    if n.op in _ELEMENTWISE:
        return _ELEMENTWISE[n.op](n, a)
    if n.op == "Conv2D":
        return conv2d(a[0], a[1], n.attr["strides"], n.attr["padding"], n.attr.get("dilations", (1,) * 4))
    if n.op == "_FusedConv2D":
        y = conv2d(a[0], a[1], n.attr["strides"], n.attr["padding"], n.attr.get("dilations", (1,) * 4))
        return _fused(y, n.attr["fused_ops"], a[2:])
    if n.op == "DepthwiseConv2dNative":
        return depthwise_conv2d(a[0], a[1], n.attr["strides"], n.attr["padding"],
                                n.attr.get("dilations", (1,) * 4))
    if n.op == "FusedDepthwiseConv2dNative":
        y = depthwise_conv2d(a[0], a[1], n.attr["strides"], n.attr["padding"],
                             n.attr.get("dilations", (1,) * 4))
        return _fused(y, n.attr["fused_ops"], a[2:])
    if n.op == "MaxPool":
        return max_pool(a[0], n.attr["ksize"], n.attr["strides"], n.attr["padding"])
    if n.op == "Pad":
        return np.pad(a[0], [tuple(p) for p in a[1].astype(int)], constant_values=0.0)
    if n.op == "Reshape":
        return a[0].reshape([int(s) for s in a[1]])
    if n.op == "Mean":
        axes = tuple(int(i) for i in np.atleast_1d(a[1]))
        return a[0].mean(axis=axes, keepdims=bool(n.attr.get("keep_dims", False)))
    if n.op in ("MatMul", "_FusedMatMul"):
        x = a[0].T if n.attr.get("transpose_a") else a[0]
        w = a[1].T if n.attr.get("transpose_b") else a[1]
        y = x @ w
        return _fused(y, n.attr["fused_ops"], a[2:]) if n.op == "_FusedMatMul" else y
    raise ValueError(f"op {n.op} ({n.name}) is not handled")


def run(model, feeds, outputs):
    """Evaluates the graph for feeds ({input name: NHWC array}) and returns the named
    output tensors as float64 arrays."""
    values = {}
    for name, value in feeds.items():
        values[name] = np.asarray(value, dtype=np.float64)
    for name, w in model.weights.items():
        values[name] = w.astype(np.float64) if w.dtype.kind == "f" else w
    for n in model.nodes:
        if n.op in ("Const", "Placeholder") or n.name in values:
            continue
        try:
            args = [values[i] for i in n.inputs]
        except KeyError as e:
            raise ValueError(f"{n.name}: input {e} has no value") from None
        values[n.name] = _eval_node(n, args)
    return [values[o] for o in outputs]
