"""The facemesh network and its adapter: the 98-point map is complete and valid, and on the
astronaut the mapped points lie on the face in the order the landmark task reads them."""

import json
import os
import unittest

import models_support

models_support.need_modules()

import numpy as np  # noqa: E402

from modelconv import chain  # noqa: E402

ADAPTER = os.path.join(models_support.ROOT, "examples", "models", "facemesh.adapter.json")


class Map(unittest.TestCase):
    def test_every_landmark_has_valid_facemesh_points(self):
        with open(ADAPTER) as f:
            decl = json.load(f)["landmarks"]
        self.assertEqual(len(decl["map"]), 98)
        for i, points in enumerate(decl["map"]):
            self.assertTrue(points, i)
            self.assertTrue(all(0 <= p < decl["points"] for p in points), i)

    def test_points_are_means_normalised_to_the_crop_and_clamped(self):
        decl = {"points": 3, "values_per_point": 3, "normalise_by": [100, 50], "clamp": [0.0, 1.0],
                "map": [[0], [0, 1], [2]]}
        mesh = np.array([10, 20, 7, 30, 40, -1, 250, -10, 0], np.float64)
        np.testing.assert_allclose(chain.map_landmarks(decl, mesh), [[0.1, 0.4], [0.2, 0.6], [1.0, 0.0]])


class Astronaut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        models_support.models_or_skip("facemesh.onnx", "blazeface_256.onnx", models_support.ASTRONAUT)
        c = chain.FaceChain(models_support.MODELS)
        picture = chain.read_rgb(models_support.ASTRONAUT)
        cls.box = c.detect(picture)[0][0]
        cls.points, cls.flag = c.landmarks(picture, cls.box)

    def test_the_points_lie_on_the_face(self):
        self.assertGreater(self.flag, 0.9)
        margin = 0.05 * (self.box[2] - self.box[0])
        self.assertTrue((self.points >= self.box[:2] - margin).all())
        self.assertTrue((self.points <= self.box[2:] + margin).all())

    def test_the_key_points_are_in_order(self):
        p = self.points
        left_eye, right_eye, nose, mouth_left, mouth_right = p[96], p[97], p[54], p[76], p[82]
        print("key points", np.round([left_eye, right_eye, nose, mouth_left, mouth_right], 1).tolist())
        self.assertLess(left_eye[0], nose[0])
        self.assertLess(nose[0], right_eye[0])
        self.assertLess(mouth_left[0], nose[0])
        self.assertLess(nose[0], mouth_right[0])
        self.assertLess(max(left_eye[1], right_eye[1]), nose[1])
        self.assertLess(nose[1], min(mouth_left[1], mouth_right[1]))
        # the eye centres lie between their corners, the chin is the lowest contour point
        self.assertTrue(p[60, 0] < left_eye[0] < p[64, 0])
        self.assertTrue(p[68, 0] < right_eye[0] < p[72, 0])
        self.assertEqual(int(np.argmax(p[:33, 1])), 16)
        self.assertLess(p[0, 0], p[32, 0])


if __name__ == "__main__":
    models_support.main()
