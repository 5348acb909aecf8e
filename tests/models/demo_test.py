"""ovra-demo --photos on a folder of photos, as a user scripts it: --json gives one JSON
object per photo and line, with every face's box, key points, pose, face class, scores,
verdicts and feature norm; photos without a face say so and are no failure; a photo larger
than the task takes is scaled for it and reported in its own pixels; a JPEG's Exif
orientation is followed; a file that is not a picture fails the run with its own object."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import models_support

models_support.need_modules()

import cv2  # noqa: E402
import numpy as np  # noqa: E402

DEMO = os.environ.get("OVRA_DEMO", "")
SKIMAGE = os.path.dirname(models_support.ASTRONAUT)
NO_FACE = [os.path.join(SKIMAGE, "chelsea.png"), os.path.join(SKIMAGE, "rocket.jpg")]


def with_orientation(jpeg, orientation):
    """The JPEG file's bytes with an Exif segment (big-endian) saying orientation."""
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
    tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    payload = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:]


def run_demo(out, *args):
    env = dict(os.environ, OVRA_PLUGIN_DIR=models_support.MODELS)
    r = subprocess.run([DEMO, "--photos", out, *args], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=600)
    return r.returncode, [json.loads(line) for line in r.stdout.splitlines()], r.stderr


class Folder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEMO or not os.access(DEMO, os.X_OK):
            raise unittest.SkipTest(models_support.MODELS_ABSENT + "no ovra-demo (OVRA_DEMO)")
        models_support.models_or_skip("facemesh.onnx", "fangle.tflite_sgsimg.img",
                                      models_support.ASTRONAUT, models_support.HOPPER, *NO_FACE)
        cls.tmp = tempfile.mkdtemp()
        photos = os.path.join(cls.tmp, "photos")
        os.mkdir(photos)
        shutil.copy(models_support.ASTRONAUT, photos)
        shutil.copy(models_support.HOPPER, photos)
        for p in NO_FACE:
            shutil.copy(p, photos)
        astronaut = cv2.imread(models_support.ASTRONAUT)
        # Three times the size: more than the task's 1920 x 1080.
        cv2.imwrite(os.path.join(photos, "large.png"), cv2.resize(astronaut, (1536, 1536)))
        cv2.imwrite(os.path.join(photos, "tiny.png"), astronaut[:16, :20])
        # Grace Hopper stored on her side, as a phone stores a photo taken upright: Exif
        # orientation 6 turns it clockwise for viewing.
        hopper = cv2.imread(models_support.HOPPER)
        ok, jpeg = cv2.imencode(".jpg", cv2.rotate(hopper, cv2.ROTATE_90_COUNTERCLOCKWISE),
                                [cv2.IMWRITE_JPEG_QUALITY, 95])
        with open(os.path.join(photos, "sideways.jpg"), "wb") as f:
            f.write(with_orientation(jpeg.tobytes(), 6))
        with open(os.path.join(photos, "notes.txt"), "w") as f:
            f.write("not a picture, not listed\n")
        cls.code, objects, cls.text = run_demo(os.path.join(cls.tmp, "out"), "--json", photos)
        cls.photos = {os.path.basename(o["photo"]): o for o in objects}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_every_picture_of_the_folder_has_its_object_and_the_run_succeeds(self):
        self.assertEqual(self.code, 0, self.text[-2000:])
        self.assertEqual(sorted(self.photos), ["astronaut.png", "chelsea.png", "grace_hopper.jpg",
                                               "large.png", "rocket.jpg", "sideways.jpg", "tiny.png"])
        self.assertIn("no face found", self.text)

    def test_photos_without_a_face_have_none(self):
        for name in ("chelsea.png", "rocket.jpg", "tiny.png"):
            self.assertEqual(self.photos[name]["faces"], [], name)
        self.assertIn("note", self.photos["tiny.png"])

    def test_a_face_has_everything_a_script_needs(self):
        a = self.photos["astronaut.png"]
        self.assertEqual((a["width"], a["height"]), (512, 512))
        self.assertEqual(len(a["faces"]), 1)
        f = a["faces"][0]
        np.testing.assert_allclose(f["box"], [176.3, 76.2, 276.9, 176.8], atol=3)
        x0, y0, x1, y1 = f["box"]
        for name, (x, y) in f["points"].items():
            self.assertTrue(x0 <= x <= x1 and y0 <= y <= y1, name)
        self.assertLess(f["points"]["left_eye"][0], f["points"]["right_eye"][0])
        pose = f["pose"]
        self.assertEqual(pose["roll"], pose["network"]["roll"])
        self.assertEqual((pose["yaw_from"], pose["pitch_from"]), ("geometric", "geometric"))
        self.assertGreater(pose["pitch"], 20)
        self.assertLess(abs(pose["network"]["pitch"]), 10)
        self.assertGreater(f["face_class"]["front"], 0.99)
        self.assertEqual(set(f["scores"]), {"pitch", "yaw", "roll", "angle", "sharpness", "pose",
                                            "brightness", "symmetry", "aspect", "quality"})
        v = f["verdicts"]
        self.assertEqual((v["angle_gate"], v["back_of_head_gate"], v["kept_by_camera_task"]),
                         (False, True, False))
        self.assertFalse(v["anti_spoofing"]["live"])
        self.assertAlmostEqual(f["feature_norm"], 1.0, places=4)

        h = self.photos["grace_hopper.jpg"]["faces"]
        self.assertEqual(len(h), 1)
        v = h[0]["verdicts"]
        self.assertTrue(v["angle_gate"] and v["back_of_head_gate"] and v["pose_gate"])
        self.assertTrue(v["kept_by_camera_task"] and v["anti_spoofing"]["live"])

    def test_a_large_photo_is_scaled_for_the_task_and_reported_in_its_own_pixels(self):
        large = self.photos["large.png"]
        self.assertEqual((large["width"], large["height"]), (1536, 1536))
        self.assertEqual(large["analysed"], {"width": 1080, "height": 1080})
        self.assertEqual(len(large["faces"]), 1)
        np.testing.assert_allclose(large["faces"][0]["box"], np.array([176.3, 76.2, 276.9, 176.8]) * 3,
                                   atol=12)

    def test_a_photo_stored_sideways_is_turned_upright(self):
        s = self.photos["sideways.jpg"]
        self.assertEqual((s["width"], s["height"]), (512, 600))
        self.assertEqual(len(s["faces"]), 1)
        np.testing.assert_allclose(s["faces"][0]["box"], self.photos["grace_hopper.jpg"]["faces"][0]["box"],
                                   atol=4)


class Unreadable(unittest.TestCase):
    def test_a_file_that_is_no_picture_fails_the_run_but_not_the_others(self):
        if not DEMO or not os.access(DEMO, os.X_OK):
            self.skipTest(models_support.MODELS_ABSENT + "no ovra-demo (OVRA_DEMO)")
        models_support.models_or_skip("facemesh.onnx", *NO_FACE)
        with tempfile.TemporaryDirectory() as tmp:
            broken = os.path.join(tmp, "broken.png")
            with open(broken, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n but no more")
            code, objects, text = run_demo(os.path.join(tmp, "out"), broken, NO_FACE[0], "--json")
        self.assertEqual(code, 1)
        self.assertEqual([os.path.basename(o["photo"]) for o in objects], ["broken.png", "chelsea.png"])
        self.assertIn("error", objects[0])
        self.assertEqual(objects[1]["faces"], [])
        self.assertIn("cannot read", text)


if __name__ == "__main__":
    models_support.main()
