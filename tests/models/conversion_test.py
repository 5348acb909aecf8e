"""The converted TF.js networks against the original graphs: OpenCV DNN 4.6 loads each
ONNX file and its outputs match a numpy evaluation of the TF.js graph from the package's
own weights, on random inputs and on a real face."""

import json
import os
import unittest

import models_support

models_support.need_models("facemesh.onnx", "faceres.onnx", "antispoof.onnx", "liveness.onnx",
                           models_support.HUMAN, models_support.ASTRONAUT)

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import onnx  # noqa: E402

from modelconv import build, chain, projection, reference, tfjs, to_onnx  # noqa: E402

TOLERANCE = 1.4e-4
# The face box the detector gives on the astronaut, for a real input.
FACE = (172, 74, 277, 180)


def inputs(adapter, rng):
    """Two random pictures and the astronaut's face, as network inputs (NHWC, in the range
    the adapter's conversion gives) and as the NCHW tensor OpenCV gets."""
    decl = adapter["input"]
    _, _, h, w = decl["shape"]
    pictures = [rng.integers(0, 256, (h, w, 3), dtype=np.uint8) for _ in range(2)]
    face = chain.read_rgb(models_support.ASTRONAUT)[FACE[1]:FACE[3], FACE[0]:FACE[2]]
    pictures.append(cv2.resize(face, (w, h), interpolation=cv2.INTER_LINEAR))
    for p in pictures:
        x = (p.astype(np.float32) - np.float32(decl["mean"])) * np.float32(decl["scale"])
        yield x[None], np.ascontiguousarray(x.transpose(2, 0, 1)[None])


class Converted(unittest.TestCase):
    worst = {}

    @classmethod
    def tearDownClass(cls):
        for name, err in sorted(cls.worst.items()):
            print(f"largest difference {name}: {err:.3g}")

    def check(self, name, scale=None, project=False):
        with open(os.path.join(models_support.MODELS, name + ".adapter.json")) as f:
            adapter = json.load(f)
        model = tfjs.load(os.path.join(models_support.HUMAN, name + ".json"))
        outputs = build.CONVERSIONS[name]
        net = cv2.dnn.readNetFromONNX(os.path.join(models_support.MODELS, adapter["onnx"]))
        q = projection.matrix().astype(np.float64) if project else None
        rng = np.random.default_rng(7)
        for nhwc, nchw in inputs(adapter, rng):
            want = reference.run(model, {model.inputs[0][1]: nhwc}, [tf for _, tf in outputs])
            net.setInput(nchw)
            got = net.forward([o for o, _ in outputs])
            for (out, _), w, g in zip(outputs, want, got):
                w = w.reshape(-1)
                if q is not None:
                    w = q @ w
                g = np.asarray(g, np.float64).reshape(-1)
                self.assertEqual(g.shape, w.shape, out)
                err = np.abs(g - w).max()
                key = f"{name}.{out}"
                self.worst[key + " (raw)"] = max(self.worst.get(key + " (raw)", 0.0), err)
                if scale and out in scale:
                    err /= scale[out]
                    self.worst[key] = max(self.worst.get(key, 0.0), err)
                self.assertLess(err, TOLERANCE, f"{key}: {err}")

    def test_facemesh(self):
        # the engine reads the points normalised to the crop, as the adapter divides them
        self.check("facemesh", scale={"mesh": 192.0})

    def test_faceres_with_its_projection(self):
        self.check("faceres", project=True)

    def test_antispoof(self):
        self.check("antispoof")

    def test_liveness(self):
        self.check("liveness")

    def test_every_network_meets_opencvs_limits(self):
        for name in build.CONVERSIONS:
            m = onnx.load(os.path.join(models_support.MODELS, name + ".onnx"))
            self.assertEqual(to_onnx.opencv_limits(m), [], name)
            self.assertEqual([o.version for o in m.opset_import if o.domain == ""], [to_onnx.OPSET])


if __name__ == "__main__":
    models_support.main()
