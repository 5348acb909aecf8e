"""Runs the prepared networks through OpenCV DNN the way their adapters declare them: the
input conversion, the detection stage, the landmark map, the alignment onto the engine's
five-point template and the recognition feature. It is what the checks of the converted
models run, and the behaviour the host NPU backend reproduces."""

import json
import os

import numpy as np

# The engine's five-point face template, normalised to the aligned image: left eye, right
# eye, nose tip, left and right mouth corner.
TEMPLATE = np.array([[0.341916, 0.461574], [0.656534, 0.459834], [0.500262, 0.640505],
                     [0.370976, 0.824692], [0.631517, 0.823251]])
KEY_POINTS = (96, 97, 54, 76, 82)


def read_rgb(path):
    import cv2

    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        raise FileNotFoundError(path)
    return cv2.cvtColor(image, cv2.COLOR_BGR2RGB)


def expand_box(box, fx, fy, width, height):
    """The box (pixels) widened by fx of its width on the left and right and fy of its
    height above and below, clamped to the picture."""
    w, h = box[2] - box[0], box[3] - box[1]
    return np.array([max(0.0, box[0] - fx * w), max(0.0, box[1] - fy * h),
                     min(float(width), box[2] + fx * w), min(float(height), box[3] + fy * h)])


class Network:
    """One network and its adapter."""

    def __init__(self, directory, adapter_name):
        import cv2

        with open(os.path.join(directory, adapter_name + ".adapter.json")) as f:
            self.adapter = json.load(f)
        self.net = cv2.dnn.readNetFromONNX(os.path.join(directory, self.adapter["onnx"]))
        self.output_names = [o["name"] for o in self.adapter["outputs"]]

    @property
    def input_size(self):
        shape = self.adapter["input"]["shape"]
        return (shape[2], shape[1]) if self.adapter["input"]["layout"] == "NHWC" else (shape[3], shape[2])

    def tensor(self, rgb):
        """The network input for an RGB uint8 picture already of the input size."""
        decl = self.adapter["input"]
        x = rgb.astype(np.float32)
        if decl["channels"] == "BGR":
            x = x[..., ::-1]
        x = (x - np.float32(decl["mean"])) * np.float32(decl["scale"])
        if decl["layout"] == "NCHW":
            x = x.transpose(2, 0, 1)
        return np.ascontiguousarray(x[None], np.float32)

    def forward(self, tensor):
        self.net.setInput(tensor)
        return [np.asarray(o) for o in self.net.forward(self.output_names)]

    def run(self, rgb):
        """Resizes the picture to the input (stretched) and runs the network."""
        import cv2

        resized = cv2.resize(rgb, self.input_size, interpolation=cv2.INTER_LINEAR)
        return self.forward(self.tensor(resized))


class FaceChain:
    """Detector, landmarks and recognition as the engine strings them together."""

    def __init__(self, directory):
        from . import detection

        self.detector = Network(directory, "blazeface_256")
        self.stage = detection.Detector(self.detector.adapter)
        self.landmarker = Network(directory, "facemesh")
        self.recogniser = Network(directory, "faceres")
        self.antispoof = Network(directory, "antispoof")

    def detect(self, rgb):
        """Faces as (box in pixels (xmin, ymin, xmax, ymax), score, 6 key points in pixels)."""
        from . import detection

        d = self.detector.adapter["detection"]
        square, frame = detection.letterbox(rgb, self.detector.input_size[0])
        out = dict(zip(self.detector.output_names, self.detector.forward(self.detector.tensor(square))))
        scores = np.concatenate([out[n].reshape(-1) for n in d["scores"]])
        regressors = np.concatenate([out[n].reshape(-1, d["regressor_length"]) for n in d["regressors"]])
        return [(detection.unletterbox(box.reshape(2, 2), frame).reshape(-1), score,
                 detection.unletterbox(kp, frame))
                for box, score, kp in self.stage.run(scores, regressors)]

    def landmarks(self, rgb, box):
        """The 98 landmark points in picture pixels for a face box, from a crop widened by
        2.5 % on every side, and the face-presence score."""
        h, w = rgb.shape[:2]
        e = expand_box(box, 0.025, 0.025, w, h)
        x0, y0, x1, y1 = int(e[0]), int(e[1]), int(e[2]), int(e[3])
        mesh, flag = self.landmarker.run(rgb[y0:y1, x0:x1])
        points = map_landmarks(self.landmarker.adapter["landmarks"], mesh)
        return np.stack([x0 + points[:, 0] * (x1 - x0), y0 + points[:, 1] * (y1 - y0)], axis=1), float(flag.reshape(-1)[0])

    def align(self, rgb, points98):
        """The face warped onto the template at the recognition input size."""
        key = points98[list(KEY_POINTS)]
        return align_eye_line(rgb, key, self.recogniser.input_size)

    def feature(self, aligned):
        """The 512-float feature of an aligned face, normalised to unit length."""
        (f,) = self.recogniser.forward(self.recogniser.tensor(aligned))
        f = f.reshape(-1).astype(np.float64)
        return f / np.linalg.norm(f)

    def faces(self, rgb):
        """Every detected face with its landmarks, aligned picture and feature."""
        out = []
        for box, score, _ in self.detect(rgb):
            points, flag = self.landmarks(rgb, box)
            aligned = self.align(rgb, points)
            out.append({"box": box, "score": score, "points": points, "flag": flag,
                        "aligned": aligned, "feature": self.feature(aligned)})
        return out


def map_landmarks(decl, mesh):
    """The 98 landmark points, normalised to the crop, from a facemesh output."""
    p = np.asarray(mesh, np.float64).reshape(decl["points"], decl["values_per_point"])[:, :2]
    p = p / np.array(decl["normalise_by"], np.float64)
    out = np.array([p[idx].mean(axis=0) for idx in decl["map"]])
    lo, hi = decl["clamp"]
    return np.clip(out, lo, hi)


def align_eye_line(rgb, key, size):
    """A similarity transform that turns the eye line horizontal, scales the eye distance
    to the template's and puts the eye centre on the template's; nearest-neighbour warp
    with white outside the picture, as the engine aligns faces."""
    import cv2

    w, h = size
    dst = TEMPLATE * np.array([w, h])
    cs = (key[0] + key[1]) / 2
    cd = (dst[0] + dst[1]) / 2
    d = key[1] - key[0]
    scale = np.linalg.norm(dst[1] - dst[0]) / np.linalg.norm(d)
    theta = np.arctan2(d[1], d[0])
    a, b = scale * np.cos(theta), scale * np.sin(theta)
    m = np.array([[a, b, 0.0], [-b, a, 0.0]])
    m[:, 2] = cd - m[:, :2] @ cs
    return cv2.warpAffine(rgb, m, (w, h), flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                          borderValue=(255, 255, 255))
