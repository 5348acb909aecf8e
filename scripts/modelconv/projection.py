"""The fixed orthonormal projection that turns the recognition network's 1024 features into
the 512 floats of the engine's feature vector. Its rows are orthonormal, so it keeps
lengths and angles of the part of a feature it sees; the seed fixes it for good, so
features from two builds compare."""

import numpy as np

SEED = 20240516
ROWS, COLS = 512, 1024


def matrix(seed=SEED, rows=ROWS, cols=COLS):
    """[rows, cols] with orthonormal rows: Q of the QR decomposition of a seeded Gaussian
    [cols, rows] matrix, transposed, with the signs fixed so that R has a positive diagonal
    (QR itself leaves the signs to the LAPACK build)."""
    g = np.random.Generator(np.random.PCG64(seed)).standard_normal((cols, rows))
    q, r = np.linalg.qr(g)
    q *= np.sign(np.diag(r))
    return q.T.astype(np.float32)
