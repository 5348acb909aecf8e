"""The TF.js reader, the numpy reference and the ONNX converter on small graphs made here:
the TensorFlow semantics the reference implements, and that OpenCV DNN running the
converted graph gives the reference's results."""

import base64
import json
import os
import tempfile
import unittest

import models_support

models_support.need_modules()

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from modelconv import reference, tfjs, to_onnx  # noqa: E402


def b64(s):
    return base64.b64encode(s.encode()).decode()


def conv_attr(strides, padding, fused=None):
    a = {"strides": {"list": {"i": [str(s) for s in strides]}}, "padding": {"s": b64(padding)},
         "dilations": {"list": {"i": ["1", "1", "1", "1"]}}, "data_format": {"s": b64("NHWC")}}
    if fused:
        a["fused_ops"] = {"list": {"s": [b64(f) for f in fused]}}
        a["num_args"] = {"i": "2" if "Prelu" in fused else "1"}
    return a


class Graph:
    """Builds a model.json and its weight shard."""

    def __init__(self):
        self.nodes, self.weights, self.data = [], [], b""

    def const(self, name, value, quant=None):
        value = np.asarray(value)
        entry = {"name": name, "shape": list(value.shape), "dtype": "int32" if value.dtype.kind == "i" else "float32"}
        if quant == "float16":
            entry["quantization"] = {"dtype": "float16", "original_dtype": "float32"}
            self.data += value.astype(np.float16).tobytes()
        else:
            self.data += value.astype(np.int32 if value.dtype.kind == "i" else np.float32).tobytes()
        self.weights.append(entry)
        self.nodes.append({"name": name, "op": "Const", "attr": {}})
        return name

    def node(self, name, op, inputs, attr=None):
        self.nodes.append({"name": name, "op": op, "input": inputs, "attr": attr or {}})
        return name

    def write(self, directory, inputs, outputs):
        model = {"format": "graph-model", "modelTopology": {"node": self.nodes},
                 "weightsManifest": [{"paths": ["w.bin"], "weights": self.weights}],
                 "signature": {"inputs": {k: {"name": n + ":0", "tensorShape": {"dim": [{"size": str(s)} for s in shape]}}
                                          for k, n, shape in inputs},
                               "outputs": {k: {"name": n + ":0"} for k, n in outputs}}}
        with open(os.path.join(directory, "model.json"), "w") as f:
            json.dump(model, f)
        with open(os.path.join(directory, "w.bin"), "wb") as f:
            f.write(self.data)
        return os.path.join(directory, "model.json")


def small_graph(rng):
    """Every op kind the real models use, with shapes that make SAME padding uneven."""
    g = Graph()
    r = lambda *s: rng.standard_normal(s).astype(np.float32) * 0.5  # noqa: E731
    g.node("x", "Placeholder", [], {"shape": {"shape": {"dim": [{"size": "-1"}, {"size": "7"}, {"size": "6"}, {"size": "3"}]}}})
    g.const("w1", r(3, 3, 3, 4), quant="float16")
    g.const("b1", r(4))
    g.const("a1", np.abs(r(4)))
    g.node("c1", "_FusedConv2D", ["x", "w1", "b1", "a1"], conv_attr([1, 2, 2, 1], "SAME", ["BiasAdd", "Prelu"]))
    g.const("wd", r(3, 3, 4, 2))
    g.node("d1", "DepthwiseConv2dNative", ["c1", "wd"], conv_attr([1, 1, 1, 1], "SAME"))
    g.node("m1", "Mul", ["d1", g.const("s", r(8))])
    g.node("t1", "AddV2", ["m1", g.const("t", r(8))])
    g.node("r1", "Relu", ["t1"])
    g.node("mn", "Minimum", ["r1", g.const("six", np.float32(0.6))])
    g.node("mx", "Maximum", ["mn", g.const("lo", np.float32(0.05))])
    g.node("p1", "Pad", ["mx", g.const("pads", np.array([[0, 0], [0, 0], [0, 0], [0, 4]], np.int32))])
    g.node("mp", "MaxPool", ["p1"], {"ksize": {"list": {"i": ["1", "3", "3", "1"]}},
                                     "strides": {"list": {"i": ["1", "2", "2", "1"]}}, "padding": {"s": b64("SAME")}})
    g.node("pr", "Prelu", ["mp", g.const("a2", r(12))])
    g.node("s2", "AddV2", ["mp", "pr"])
    g.node("fl", "Reshape", ["s2", g.const("shape", np.array([-1, 48], np.int32))])
    g.const("wf", r(48, 5))
    g.const("bf", r(5))
    g.node("fc", "_FusedMatMul", ["fl", "wf", "bf"], {"fused_ops": {"list": {"s": [b64("BiasAdd"), b64("Relu")]}},
                                                      "transpose_a": {"b": False}, "transpose_b": {"b": False}})
    g.node("sm", "Softmax", ["fc"])
    g.node("mean", "Mean", ["s2", g.const("axes", np.array([1, 2], np.int32))], {"keep_dims": {"b": False}})
    g.const("w2", r(12, 3))
    g.const("b2", r(3))
    g.node("fc2", "_FusedMatMul", ["mean", "w2", "b2"], {"fused_ops": {"list": {"s": [b64("BiasAdd")]}}})
    g.node("sg", "Sigmoid", ["fc2"])
    g.node("out", "Identity", ["sm"])
    return g


def direct_conv(x, w, stride, pad_top, pad_left):
    """Convolution by its definition, for one image: out[i, j, o] = sum x[i*s + u - top,
    j*s + v - left, c] * w[u, v, c, o] over the window, zero outside the picture."""
    h, wd, _ = x.shape
    kh, kw, _, co = w.shape
    oh, ow = -(-h // stride), -(-wd // stride)
    out = np.zeros((oh, ow, co))
    for i in range(oh):
        for j in range(ow):
            for u in range(kh):
                for v in range(kw):
                    y, xx = i * stride + u - pad_top, j * stride + v - pad_left
                    if 0 <= y < h and 0 <= xx < wd:
                        out[i, j] += x[y, xx] @ w[u, v]
    return out


class ReferenceSemantics(unittest.TestCase):
    def test_same_padding_puts_the_odd_pixel_after(self):
        # (size, kernel, stride) -> TensorFlow's (before, after)
        for case, want in [((7, 3, 2), (1, 1)), ((6, 3, 2), (0, 1)), ((256, 5, 2), (1, 2)),
                           ((4, 1, 1), (0, 0)), ((5, 2, 2), (0, 1))]:
            self.assertEqual(reference.same_pads(*case), want, case)

    def test_convolutions_follow_their_definition(self):
        rng = np.random.default_rng(3)
        x = rng.standard_normal((6, 5, 3))
        w = rng.standard_normal((3, 3, 3, 2))
        got = reference.conv2d(x[None], w, [1, 2, 2, 1], "SAME")[0]
        np.testing.assert_allclose(got, direct_conv(x, w, 2, 0, 1), atol=1e-12)
        # depthwise with multiplier 2: output channel c * 2 + m from input channel c
        wd = rng.standard_normal((3, 3, 3, 2))
        got = reference.depthwise_conv2d(x[None], wd, [1, 1, 1, 1], "SAME")[0]
        for c in range(3):
            for m in range(2):
                k = np.zeros((3, 3, 1, 1))
                k[:, :, 0, 0] = wd[:, :, c, m]
                np.testing.assert_allclose(got[:, :, c * 2 + m], direct_conv(x[:, :, c:c + 1], k, 1, 1, 1)[:, :, 0],
                                           atol=1e-12)

    def test_pooling_ignores_padding_and_prelu_scales_negatives(self):
        x = -np.arange(9.0).reshape(1, 3, 3, 1) - 1
        got = reference.max_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "SAME")
        np.testing.assert_array_equal(got.reshape(-1), [-1, -3, -7, -9])
        np.testing.assert_array_equal(reference.prelu(np.array([-2.0, 0.0, 3.0]), 0.25), [-0.5, 0.0, 3.0])


class WeightReading(unittest.TestCase):
    def test_quantised_weights_expand_to_float32(self):
        with tempfile.TemporaryDirectory() as d:
            halves = np.array([0.5, -1.25, 65504.0], np.float16)
            codes = np.array([0, 255, 7], np.uint8)
            with open(os.path.join(d, "a.bin"), "wb") as f:
                f.write(halves.tobytes() + codes.tobytes() + np.int32([9, -3]).tobytes())
            manifest = [{"paths": ["a.bin"], "weights": [
                {"name": "h", "shape": [3], "dtype": "float32", "quantization": {"dtype": "float16"}},
                {"name": "q", "shape": [3], "dtype": "float32",
                 "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1.0}},
                {"name": "i", "shape": [2], "dtype": "int32"}]}]
            w = tfjs.read_weights(manifest, d)
        np.testing.assert_array_equal(w["h"], [0.5, -1.25, 65504.0])
        np.testing.assert_array_equal(w["q"], [-1.0, 126.5, 2.5])
        np.testing.assert_array_equal(w["i"], [9, -3])
        self.assertEqual(w["h"].dtype, np.float32)

    def test_shards_of_the_wrong_size_are_refused(self):
        manifest = [{"paths": ["a.bin"], "weights": [{"name": "v", "shape": [2, 2], "dtype": "float32"}]}]
        for size, message in [(12, "past the end"), (20, "left over")]:
            with tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "a.bin"), "wb") as f:
                    f.write(bytes(size))
                with self.assertRaisesRegex(ValueError, message):
                    tfjs.read_weights(manifest, d)


class Conversion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        path = small_graph(np.random.default_rng(5)).write(cls.dir.name, [("x", "x", [-1, 7, 6, 3])],
                                                            [("probs", "out"), ("gate", "sg")])
        cls.model = tfjs.load(path)
        cls.onnx = to_onnx.convert(cls.model, [("probs", "out"), ("gate", "sg")])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_opencv_runs_the_converted_graph_with_the_reference_results(self):
        net = cv2.dnn.readNetFromONNX(self.onnx.SerializeToString())
        rng = np.random.default_rng(11)
        for _ in range(3):
            x = rng.standard_normal((1, 7, 6, 3)).astype(np.float32)
            want = reference.run(self.model, {"x": x}, ["out", "sg"])
            net.setInput(np.ascontiguousarray(x.transpose(0, 3, 1, 2)))
            got = net.forward(["probs", "gate"])
            for w, g in zip(want, got):
                np.testing.assert_allclose(np.asarray(g).reshape(-1), w.reshape(-1), atol=2e-6)

    def test_the_graph_stays_within_what_opencv_reads(self):
        self.assertEqual(to_onnx.opencv_limits(self.onnx), [])
        ops = {n.op_type for n in self.onnx.graph.node}
        # the clip pair became one Clip, the flatten of a 2x2 map goes through NHWC order
        self.assertIn("Clip", ops)
        self.assertIn("Transpose", ops)
        self.assertNotIn("Min", ops)

    def test_limits_report_what_opencv_refuses(self):
        from onnx import helper

        bad = helper.make_model(helper.make_graph(
            [helper.make_node("Clip", ["x", "lo", "hi"], ["y"], name="clip"),
             helper.make_node("Gemm", ["y", "w"], ["z"], name="gemm"),
             helper.make_node("Resize", ["z"], ["o"], name="resize")], "g", [], []),
            opset_imports=[helper.make_opsetid("", 12)])
        problems = to_onnx.opencv_limits(bad)
        self.assertEqual(len(problems), 4, problems)

    def test_an_op_without_a_translation_names_its_node(self):
        g = Graph()
        g.node("x", "Placeholder", [])
        g.node("odd", "Erf", ["x"])
        with tempfile.TemporaryDirectory() as d:
            m = tfjs.load(g.write(d, [("x", "x", [-1, 2, 2, 1])], [("y", "odd")]))
        with self.assertRaisesRegex(ValueError, "odd"):
            to_onnx.convert(m, [("y", "odd")])


if __name__ == "__main__":
    models_support.main()
