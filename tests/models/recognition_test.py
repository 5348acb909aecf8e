"""The recognition network through the whole chain (detector, landmarks, alignment onto
the template, feature): the same face changed stays close, other people stay far, and the
fixed 512 projection keeps the cosines of the 1024 features."""

import os
import unittest

import models_support

models_support.need_modules()

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from modelconv import projection  # noqa: E402


class Projection(unittest.TestCase):
    def test_rows_are_orthonormal_and_fixed_by_the_seed(self):
        q = projection.matrix().astype(np.float64)
        self.assertEqual(q.shape, (512, 1024))
        np.testing.assert_allclose(q @ q.T, np.eye(512), atol=1e-5)
        np.testing.assert_array_equal(projection.matrix(), projection.matrix())
        self.assertFalse(np.array_equal(projection.matrix(seed=1), projection.matrix()))


def rotate(picture, degrees):
    h, w = picture.shape[:2]
    m = cv2.getRotationMatrix2D((w / 2, h / 2), degrees, 1.0)
    return cv2.warpAffine(picture, m, (w, h))


def shrink(picture, factor):
    h, w = picture.shape[:2]
    return cv2.resize(picture, (round(w * factor), round(h * factor)), interpolation=cv2.INTER_AREA)


class Cosines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        models_support.models_or_skip("faceres.onnx", "facemesh.onnx", "blazeface_256.onnx", models_support.HUMAN,
                                   models_support.ASTRONAUT, models_support.HOPPER, models_support.CAMERAMAN)
        from modelconv import chain, reference, tfjs

        c = chain.FaceChain(models_support.MODELS)
        model = tfjs.load(os.path.join(models_support.HUMAN, "faceres.json"))
        astronaut = chain.read_rgb(models_support.ASTRONAUT)
        pictures = {"astronaut": astronaut, "shrunk to a third": shrink(astronaut, 1 / 3),
                    "rotated 8 degrees": rotate(astronaut, 8), "mirrored": astronaut[:, ::-1].copy(),
                    "Grace Hopper": chain.read_rgb(models_support.HOPPER),
                    "cameraman": chain.read_rgb(models_support.CAMERAMAN)}
        cls.faces, cls.full = {}, {}
        for name, picture in pictures.items():
            faces = c.faces(picture)
            assert len(faces) == 1, (name, len(faces))
            cls.faces[name] = faces[0]["feature"]
            # the 1024 features before the projection, from the original graph
            x = faces[0]["aligned"].astype(np.float64)[None]
            (f,) = reference.run(model, {"input_1": x}, ["global_pooling/Mean"])
            cls.full[name] = f.reshape(-1) / np.linalg.norm(f)
        base = cls.faces["astronaut"]
        cls.cosines = {k: float(base @ v) for k, v in cls.faces.items() if k != "astronaut"}
        cls.before = {k: float(cls.full["astronaut"] @ v) for k, v in cls.full.items() if k != "astronaut"}
        for k in cls.cosines:
            print(f"cosine with the astronaut, {k}: {cls.cosines[k]:.3f} (1024 features: {cls.before[k]:.3f})")

    def test_the_same_face_stays_close(self):
        for name in ("shrunk to a third", "rotated 8 degrees", "mirrored"):
            self.assertGreater(self.cosines[name], 0.8, name)

    def test_other_people_stay_far(self):
        for name in ("Grace Hopper", "cameraman"):
            self.assertLess(self.cosines[name], 0.5, name)

    def test_the_projection_keeps_the_cosines(self):
        # half the dimensions of a random orthonormal basis: a few hundredths at most
        for name, c in self.cosines.items():
            self.assertLess(abs(c - self.before[name]), 0.05, name)

    def test_features_are_unit_vectors_of_512(self):
        for name, f in self.faces.items():
            self.assertEqual(f.shape, (512,), name)
            self.assertAlmostEqual(float(np.linalg.norm(f)), 1.0, places=6)


if __name__ == "__main__":
    models_support.main()
