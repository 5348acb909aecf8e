"""The face detector's detection stage: the anchor grid, decoding, scores and suppression
on made-up outputs, then the shipped 256 detector on the astronaut, also letterboxed from
a picture that is not square."""

import unittest

import models_support

models_support.need_modules()

import numpy as np  # noqa: E402

from modelconv import detection  # noqa: E402

GRIDS = [(16, 2), (8, 6)]


class Stage(unittest.TestCase):
    def test_anchor_grid_order(self):
        a = detection.anchors(256, GRIDS)
        self.assertEqual(a.shape, (16 * 16 * 2 + 8 * 8 * 6, 2))
        # the anchors of a cell are neighbours, cells go along the row first
        np.testing.assert_allclose(a[:3], [[1 / 32, 1 / 32], [1 / 32, 1 / 32], [3 / 32, 1 / 32]])
        np.testing.assert_allclose(a[32], [1 / 32, 3 / 32])
        np.testing.assert_allclose(a[512:518], [[1 / 16, 1 / 16]] * 6)
        np.testing.assert_allclose(a[-1], [15 / 16, 15 / 16])

    def test_offsets_are_input_pixels_around_the_anchor(self):
        anchor = np.array([[0.25, 0.5]])
        reg = np.zeros((1, 16))
        reg[0, :4] = [12.8, -25.6, 51.2, 25.6]
        reg[0, 4:6] = [-12.8, 0.0]
        boxes, kp = detection.decode(reg, anchor, 256, 6)
        np.testing.assert_allclose(boxes[0], [0.2, 0.35, 0.4, 0.45])
        np.testing.assert_allclose(kp[0, 0], [0.2, 0.5])
        np.testing.assert_allclose(kp[0, 1:], [[0.25, 0.5]] * 5)

    def test_scores_are_clamped_logits(self):
        s = detection.sigmoid_scores(np.array([0.0, 1e6, -1e6, np.log(3.0)]), 100.0)
        np.testing.assert_allclose(s, [0.5, 1 / (1 + np.exp(-100)), 1 / (1 + np.exp(100)), 0.75])

    def test_suppression_by_overlap_and_threshold(self):
        boxes = np.array([[0, 0, 10, 10], [0, 5, 10, 15], [20, 20, 30, 30], [0, 0, 10, 13], [0, 12, 10, 22]],
                         np.float64)
        scores = np.array([0.9, 0.95, 0.6, 0.85, 0.7])
        # against box 1, the best: box 0 overlaps 1/3, box 3 8/15, box 4 3/17, box 2 not at all
        np.testing.assert_allclose(detection.iou(boxes[1], boxes), [1 / 3, 1, 0, 8 / 15, 3 / 17])
        self.assertEqual(detection.nms(boxes, scores, 0.5, 0.3, 50), [1, 4, 2])
        # a looser overlap keeps box 0, which then suppresses box 3 (IoU 10/13)
        self.assertEqual(detection.nms(boxes, scores, 0.5, 0.6, 50), [1, 0, 4, 2])
        self.assertEqual(detection.nms(boxes, scores, 0.7, 0.3, 1), [1])
        self.assertEqual(detection.nms(boxes, scores, 0.99, 0.3, 50), [])

    def test_letterbox_round_trip(self):
        picture = np.zeros((100, 300, 3), np.uint8)
        picture[40:60, 200:220] = 255
        square, frame = detection.letterbox(picture, 150)
        self.assertEqual(square.shape, (150, 150, 3))
        self.assertEqual(frame, (0, 100, 300))
        ys, xs = np.nonzero(square[..., 0] > 127)
        corners = detection.unletterbox(np.array([[xs.min(), ys.min()], [xs.max() + 1, ys.max() + 1]]) / 150, frame)
        np.testing.assert_allclose(corners, [[200, 40], [220, 60]], atol=2)


class Astronaut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        models_support.models_or_skip("blazeface_256.onnx", models_support.ASTRONAUT)
        from modelconv import chain

        cls.chain = chain.FaceChain(models_support.MODELS)
        cls.picture = chain.read_rgb(models_support.ASTRONAUT)

    def test_the_face_is_found(self):
        faces = self.chain.detect(self.picture)
        self.assertEqual(len(faces), 1)
        box, score, kp = faces[0]
        print(f"astronaut box {np.round(box, 2).tolist()} score {score:.4f}")
        np.testing.assert_allclose(box, [172, 74, 277, 180], atol=3)
        self.assertAlmostEqual(score, 0.88, delta=0.01)
        # the key points lie in the box: eyes, nose and mouth first, then the ears
        inside = (kp[:4] >= box[:2]) & (kp[:4] <= box[2:])
        self.assertTrue(inside.all(), kp)
        self.assertLess(kp[0, 0], kp[1, 0])       # left eye left of the right eye
        self.assertLess(kp[0, 1], kp[2, 1])       # eyes above the nose
        self.assertLess(kp[2, 1], kp[3, 1])       # nose above the mouth

    def test_a_picture_that_is_not_square_is_letterboxed(self):
        canvas = np.full((512, 900, 3), 40, np.uint8)
        canvas[:, 300:812] = self.picture
        faces = self.chain.detect(canvas)
        self.assertEqual(len(faces), 1)
        # the face is smaller in the detector's input now: the same place, a similar size
        box = faces[0][0]
        np.testing.assert_allclose((box[:2] + box[2:]) / 2, [224.5 + 300, 127], atol=4)
        np.testing.assert_allclose(box[2:] - box[:2], [105, 106], rtol=0.1)


if __name__ == "__main__":
    models_support.main()
