"""Head angles from facemesh's 468-point mesh, and the canonical frontal mesh they are
measured against.

The canonical mesh is made once per model build from the network's own output: the meshes
of the sample photos' faces (the astronaut and Grace Hopper, both looking into the camera)
and of the same faces mirrored, each centred and scaled to a common size, averaged, and
made exactly symmetric. Mirroring needs to know which point is which point's mirror image;
that too comes from the network: the mesh of a mirrored face, mirrored back, lies on the
mesh of the face with its points exchanged in pairs, and the pairing that matches the two
best (over both faces, after a rigid alignment) is taken. The points on the face's middle
line are their own mirror images.

So yaw and roll are zero for a face that looks like its mirror image, and pitch is zero for
the sample faces' mean nod, which is how these two faces look into the camera.

The angles follow the engine's geometric head pose (hp_estimate_head_pose): in the engine's
frame (X to the right of the picture, Y up, Z towards the viewer) the rotation R that
carries the canonical mesh onto the face's is R = Rx(pitch) Ry(yaw) Rz(roll): yaw > 0 when
the nose points to the right of the picture, pitch > 0 when it points down, roll > 0 when
the face is turned counter-clockwise on screen. For a turn about one axis at a time these
are the geometric head pose's angles. The host NPU's angles stage computes the same
(ovra/platform/host/mesh_pose.cpp, output_stage.cpp); this module is its reference."""

import json
import os

import numpy as np

AXES = "x right, y down, z away from the viewer"
POINTS = 468
SIDE = 192  # facemesh's input, pixels
# The photos whose faces make the canonical mesh: Debian's scikit-image and matplotlib data.
PHOTOS = ["/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
          "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"]
FILE = "facemesh_canonical.json"

# The network's frame (x right, y down, z away) to the engine's (X right, Y up, Z towards
# the viewer).
TO_ENGINE = np.diag([1.0, -1.0, -1.0])


def face_crop(rgb, box):
    """The face as the landmark task gives it to facemesh: the box widened by 2.5 % on every
    side, resized to 192 x 192."""
    import cv2

    from . import chain

    h, w = rgb.shape[:2]
    e = chain.expand_box(box, 0.025, 0.025, w, h)
    x0, y0, x1, y1 = int(e[0]), int(e[1]), int(e[2]), int(e[3])
    return cv2.resize(rgb[y0:y1, x0:x1], (SIDE, SIDE), interpolation=cv2.INTER_LINEAR)


def mesh_of(network, picture):
    """facemesh's 468 points (x, y, z in input pixels) and its face-presence score."""
    mesh, flag = network.forward(network.tensor(picture))
    return np.asarray(mesh, np.float64).reshape(POINTS, 3), float(np.asarray(flag).reshape(-1)[0])


def mirrored_mesh(network, picture):
    """The mesh of the picture mirrored left to right, mirrored back: point j lies where the
    mirror image of the face's point pair(j) is."""
    m, _ = mesh_of(network, np.ascontiguousarray(picture[:, ::-1]))
    m[:, 0] = SIDE - m[:, 0]
    return m


def similarity(src, dst):
    """s, R, t with dst ~ s R src + t, least squares (R a proper rotation)."""
    ms, md = src.mean(0), dst.mean(0)
    a, b = src - ms, dst - md
    u, sv, vt = np.linalg.svd(b.T @ a)
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(u @ vt))])
    r = u @ d @ vt
    s = float((sv * np.diag(d)).sum() / (a ** 2).sum())
    return s, r, md - s * r @ ms


def mirror_pairs(network, pictures):
    """pair[i]: the point that is point i's mirror image, from the network's meshes of the
    pictures and of the pictures mirrored."""
    from scipy.optimize import linear_sum_assignment

    cost = np.zeros((POINTS, POINTS))
    for picture in pictures:
        m, _ = mesh_of(network, picture)
        back = mirrored_mesh(network, picture)
        match = ((m[:, None] - back[None]) ** 2).sum(-1).argmin(1)
        for _ in range(5):
            s, r, t = similarity(back[match], m)
            aligned = (s * (r @ back.T)).T + t
            d = ((m[:, None] - aligned[None]) ** 2).sum(-1)
            _, match = linear_sum_assignment(d)
        cost += d
    _, pair = linear_sum_assignment(cost)
    if not (pair[pair] == np.arange(POINTS)).all():
        raise ValueError("the mirror pairing of the mesh's points is not symmetric")
    return pair


def rotation_onto(n, axis):
    """The least rotation that turns the unit vector n onto the unit vector axis."""
    v = np.cross(n, axis)
    c = float(np.dot(n, axis))
    k = np.array([[0, -v[2], v[1]], [v[2], 0, -v[0]], [-v[1], v[0], 0]])
    return np.eye(3) + k + k @ k / (1 + c)


def canonical_mesh(network, pictures):
    """The symmetric canonical mesh (network frame, centred, in input pixels) and the mirror
    pairs, from the faces of the pictures (192 x 192, RGB)."""
    pair = mirror_pairs(network, pictures)
    samples, sizes = [], []
    for picture in pictures:
        m, _ = mesh_of(network, picture)
        back = mirrored_mesh(network, picture)
        mirror = np.empty_like(back)
        mirror[pair] = back
        for s in (m, mirror):
            s = s - s.mean(0)
            size = np.sqrt((s ** 2).sum(1).mean())
            samples.append(s / size)
            sizes.append(size)
    mean = np.mean(samples, 0)
    # The plane of symmetry: its normal is the direction of the pairs' differences.
    diff = mean - mean[pair]
    w, v = np.linalg.eigh(diff.T @ diff)
    n = v[:, np.argmax(w)]
    n = n if n[0] > 0 else -n
    mean = (rotation_onto(n, np.array([1.0, 0.0, 0.0])) @ mean.T).T
    reflected = mean * np.array([-1.0, 1.0, 1.0])
    mean = (mean + reflected[pair]) / 2
    mean -= mean.mean(0)
    return mean * float(np.mean(sizes)), pair


def fit(canonical, mesh):
    """The rotation, in the engine's frame, that carries the canonical mesh onto mesh."""
    _, r, _ = similarity(canonical @ TO_ENGINE, np.asarray(mesh, np.float64)[:, :3] @ TO_ENGINE)
    return r


def angles_of(r):
    """yaw, pitch, roll in degrees of r = Rx(pitch) Ry(yaw) Rz(roll)."""
    sy = r[0, 2]
    if abs(sy) > 0.998:
        return np.degrees(np.array([np.sign(sy) * np.pi / 2, np.arctan2(r[2, 1], r[1, 1]), 0.0]))
    return np.degrees(np.array([np.arcsin(sy), np.arctan2(-r[1, 2], r[2, 2]), np.arctan2(-r[0, 1], r[0, 0])]))


def in_plane(degrees):
    t = np.radians(degrees)
    return np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])


def turned(picture, degrees):
    """The picture turned counter-clockwise on screen about its centre, its border repeated."""
    import cv2

    h, w = picture.shape[:2]
    m = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), degrees, 1.0)
    return cv2.warpAffine(picture, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)


def face_angles(network, canonical, picture, passes):
    """yaw, pitch, roll of the face in a 192 x 192 picture: the fit of the mesh, then per
    further pass the fit on the picture turned back by the roll found so far, turned forward
    again."""
    r = fit(canonical, mesh_of(network, picture)[0])
    angles = angles_of(r)
    for _ in range(1, passes):
        roll = angles[2]
        r = in_plane(roll) @ fit(canonical, mesh_of(network, turned(picture, -roll))[0])
        angles = angles_of(r)
    return angles


def sample_faces(directory):
    """The faces of the sample photos as facemesh sees them, found by the detector."""
    from . import chain

    detector = chain.FaceChain(directory)
    faces = []
    for path in PHOTOS:
        rgb = chain.read_rgb(path)
        found = detector.detect(rgb)
        if len(found) != 1:
            raise ValueError(f"{path}: {len(found)} faces found, not one")
        faces.append(face_crop(rgb, found[0][0]))
    return faces, detector.landmarker


def write(directory, write_file):
    """Makes the canonical mesh from the networks in directory and writes it there."""
    faces, network = sample_faces(directory)
    mesh, pair = canonical_mesh(network, faces)
    doc = {"canonical_mesh": 1, "network": "facemesh.onnx", "axes": AXES, "points": POINTS,
           "made_from": [os.path.basename(p) for p in PHOTOS],
           "made_how": "meshes of the photos' faces and of the faces mirrored, centred, scaled alike, "
                       "averaged and made symmetric about x = 0",
           "mirror": [int(p) for p in pair],
           "mesh": [[round(float(v), 4) for v in p] for p in mesh]}
    write_file(os.path.join(directory, FILE), (json.dumps(doc) + "\n").encode())
    return FILE
