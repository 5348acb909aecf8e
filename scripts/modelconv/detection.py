"""The detection stage of an SSD-style face detector: the anchor grid, decoding of the
regressed offsets, sigmoid scores and non-maximum suppression, and the square letterbox
that puts a picture of any shape into the detector's input."""

import numpy as np


def anchors(input_size, grids):
    """Anchor centres, normalised to the input, for grids [(cells per side, anchors per
    cell)], cell by cell in row order with the anchors of a cell next to each other."""
    out = []
    for cells, per_cell in grids:
        c = (np.arange(cells) + 0.5) / cells
        cy, cx = np.meshgrid(c, c, indexing="ij")
        xy = np.stack([cx.ravel(), cy.ravel()], axis=1)
        out.append(np.repeat(xy, per_cell, axis=0))
    return np.concatenate(out)


def sigmoid_scores(logits, clamp):
    return 1.0 / (1.0 + np.exp(-np.clip(logits, -clamp, clamp)))


def decode(regressors, anchor_xy, input_size, keypoints):
    """regressors [N, 4 + 2 * keypoints]: centre x, y, width, height and the key points'
    x, y, all in input pixels relative to the anchor centre. Returns boxes [N, 4] as
    (xmin, ymin, xmax, ymax) and key points [N, keypoints, 2], normalised to the input."""
    r = np.asarray(regressors, np.float64) / input_size
    cx = anchor_xy[:, 0] + r[:, 0]
    cy = anchor_xy[:, 1] + r[:, 1]
    w, h = r[:, 2], r[:, 3]
    boxes = np.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], axis=1)
    kp = r[:, 4:4 + 2 * keypoints].reshape(-1, keypoints, 2) + anchor_xy[:, None, :]
    return boxes, kp


def iou(a, b):
    ix = np.maximum(0.0, np.minimum(a[2], b[:, 2]) - np.maximum(a[0], b[:, 0]))
    iy = np.maximum(0.0, np.minimum(a[3], b[:, 3]) - np.maximum(a[1], b[:, 1]))
    inter = ix * iy
    area_a = (a[2] - a[0]) * (a[3] - a[1])
    area_b = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    union = area_a + area_b - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)


def nms(boxes, scores, threshold, iou_threshold, max_detections):
    """Greedy suppression by falling score: indices of the kept boxes, best first."""
    order = [i for i in np.argsort(-scores, kind="stable") if scores[i] >= threshold]
    keep = []
    while order and len(keep) < max_detections:
        best = order[0]
        keep.append(best)
        rest = np.array(order[1:], dtype=int)
        if rest.size == 0:
            break
        order = [int(i) for i in rest[iou(boxes[best], boxes[rest]) <= iou_threshold]]
    return keep


def letterbox(image, size):
    """Places an H x W x C picture centred on a square of side max(H, W) filled with 0,
    and scales it to size x size (bilinear). Returns the square picture and the
    (offset x, offset y, side) that maps square coordinates back to the picture."""
    import cv2

    h, w = image.shape[:2]
    side = max(h, w)
    ox, oy = (side - w) // 2, (side - h) // 2
    square = np.zeros((side, side) + image.shape[2:], image.dtype)
    square[oy:oy + h, ox:ox + w] = image
    return cv2.resize(square, (size, size), interpolation=cv2.INTER_LINEAR), (ox, oy, side)


def unletterbox(points, frame):
    """Maps (x, y) pairs normalised to the letterboxed square back to picture pixels."""
    ox, oy, side = frame
    p = np.asarray(points, np.float64) * side
    p[..., 0] -= ox
    p[..., 1] -= oy
    return p


class Detector:
    """The detection stage of one detector as its adapter declares it."""

    def __init__(self, adapter):
        d = adapter["detection"]
        self.size = adapter["input"]["shape"][1]
        self.grids = [(g["cells"], g["anchors_per_cell"]) for g in d["anchor_grids"]]
        self.anchor_xy = anchors(self.size, self.grids)
        self.keypoints = d["keypoints"]
        self.clamp = d["score_clamp"]
        self.threshold = d["score_threshold"]
        self.iou = d["nms_iou"]
        self.max_detections = d["max_detections"]

    def run(self, scores, regressors):
        """scores [N] as logits, regressors [N, 16], anchors in grid order. Returns the kept
        detections as (box, score, key points), normalised to the network input."""
        s = sigmoid_scores(np.asarray(scores, np.float64).reshape(-1), self.clamp)
        boxes, kp = decode(np.asarray(regressors).reshape(len(s), -1), self.anchor_xy, self.size,
                           self.keypoints)
        keep = nms(boxes, s, self.threshold, self.iou, self.max_detections)
        return [(boxes[i], float(s[i]), kp[i]) for i in keep]
