"""The canonical frontal mesh of the face angle network (written by scripts/models) and the
reference of the angles stage: the mesh is symmetric under the mirror pairing the network
gives, made again from the networks it comes out the same, and the angles read off a fit
follow the engine's geometric head pose."""

import json
import os
import unittest

import models_support

models_support.need_modules()

import numpy as np  # noqa: E402

from modelconv import mesh_angles  # noqa: E402

ADAPTER = os.path.join(models_support.ROOT, "examples", "models", "fangle.adapter.json")


def canonical():
    with open(os.path.join(models_support.MODELS, mesh_angles.FILE)) as f:
        return json.load(f)


class Reference(unittest.TestCase):
    def test_a_fit_gives_the_turn_it_was_made_with(self):
        rng = np.random.default_rng(3)
        c = rng.normal(size=(40, 3)) * 50
        rx = lambda t: np.array([[1, 0, 0], [0, np.cos(t), -np.sin(t)], [0, np.sin(t), np.cos(t)]])  # noqa: E731
        ry = lambda t: np.array([[np.cos(t), 0, np.sin(t)], [0, 1, 0], [-np.sin(t), 0, np.cos(t)]])  # noqa: E731
        for yaw, pitch, roll in [(20, 0, 0), (0, -15, 0), (0, 0, 10), (-30, 12, 25)]:
            r = rx(np.radians(pitch)) @ ry(np.radians(yaw)) @ mesh_angles.in_plane(roll)
            # the turned mesh in the network's frame: y down, z away from the viewer
            mesh = 0.7 * (c @ mesh_angles.TO_ENGINE @ r.T) @ mesh_angles.TO_ENGINE + [96, 90, 0]
            np.testing.assert_allclose(mesh_angles.angles_of(mesh_angles.fit(c, mesh)), [yaw, pitch, roll],
                                       atol=1e-6)


class Canonical(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        models_support.models_or_skip(mesh_angles.FILE, "facemesh.onnx", "blazeface_256.onnx",
                                      *mesh_angles.PHOTOS)
        cls.doc = canonical()
        cls.mesh = np.array(cls.doc["mesh"])
        cls.pair = np.array(cls.doc["mirror"])

    def test_it_is_what_the_adapter_reads(self):
        with open(ADAPTER) as f:
            decl = json.load(f)["angles"]
        self.assertEqual(decl["canonical_mesh"], mesh_angles.FILE)
        self.assertEqual(self.doc["axes"], decl["axes"])
        self.assertEqual(self.mesh.shape, (decl["points"], 3))

    def test_it_is_its_own_mirror_image(self):
        self.assertTrue((self.pair[self.pair] == np.arange(len(self.pair))).all())
        middle = self.pair == np.arange(len(self.pair))
        # the nose tip (1), the chin (152) and the forehead (10) are on the middle line
        self.assertTrue(middle[[1, 10, 152]].all())
        self.assertGreater(middle.sum(), 20)
        mirrored = self.mesh[self.pair] * [-1, 1, 1]
        np.testing.assert_allclose(mirrored, self.mesh, atol=2e-4)
        np.testing.assert_allclose(self.mesh.mean(0), 0, atol=1e-3)
        # the eyes lie above the nose tip above the mouth, left before right, the nose in front
        left_eye, nose, chin = self.mesh[33], self.mesh[1], self.mesh[152]
        self.assertLess(left_eye[0], 0)
        self.assertLess(left_eye[1], nose[1])
        self.assertLess(nose[1], chin[1])
        self.assertLess(nose[2], left_eye[2])

    def test_made_again_it_comes_out_the_same(self):
        faces, network = mesh_angles.sample_faces(models_support.MODELS)
        mesh, pair = mesh_angles.canonical_mesh(network, faces)
        np.testing.assert_array_equal(pair, self.pair)
        np.testing.assert_allclose(mesh, self.mesh, atol=1e-3)
        # the sample faces look into the camera: their angles are small
        for face in faces:
            angles = mesh_angles.face_angles(network, self.mesh, face, 3)
            print("sample face: yaw %.2f pitch %.2f roll %.2f" % tuple(angles))
            self.assertLess(np.abs(angles).max(), 5)


if __name__ == "__main__":
    models_support.main()
