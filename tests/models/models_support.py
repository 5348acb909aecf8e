"""What the model checks share: where the prepared models are, the test photos, and the
skip with its reason when something they need is absent (CTest reads exit code 77)."""

import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

SKIP = 77
MODELS = os.environ.get("CAM_MODELS_DIR", os.path.join(ROOT, "build", "models"))
HUMAN = os.path.join(MODELS, "cache", "human", "package", "models")
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
# Other people: Grace Hopper (matplotlib's sample data) and the cameraman (scikit-image).
HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
CAMERAMAN = "/usr/lib/python3/dist-packages/skimage/data/camera.png"


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def need_modules():
    try:
        import cv2  # noqa: F401
        import numpy  # noqa: F401
        import onnx  # noqa: F401
    except ImportError as e:
        skip(f"{e.name} is not installed (scripts/bootstrap --models)")


def missing_models(files):
    """Why the models cannot be used, or None."""
    if not os.path.isfile(os.path.join(MODELS, "manifest.json")):
        return f"no models in {MODELS} (run scripts/models)"
    for f in files:
        if not os.path.exists(f if os.path.isabs(f) else os.path.join(MODELS, f)):
            return f"{f} is missing (run scripts/models, scripts/bootstrap --models)"
    return None


def need_models(*files):
    """For a whole program: leaves with the skip code when the models are absent."""
    need_modules()
    reason = missing_models(files)
    if reason:
        skip(reason)


def models_or_skip(*files):
    """For one test class (from setUpClass): skips the class when the models are absent,
    while the program's other classes still run."""
    reason = missing_models(files)
    if reason:
        raise unittest.SkipTest(MODELS_ABSENT + reason)


MODELS_ABSENT = "models absent: "


def main():
    """Runs the program's tests: exit 1 on a failure, 77 when no failure but a class had to
    skip for want of the models, else 0."""
    program = unittest.main(verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    reasons = sorted({r for _, r in result.skipped if r.startswith(MODELS_ABSENT)})
    if reasons:
        skip("; ".join(r[len(MODELS_ABSENT):] for r in reasons))
    sys.exit(0)
