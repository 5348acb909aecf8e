"""Model preparation for the host NPU: reading TF.js graph models, a numpy evaluation of
their graphs, their conversion to ONNX, and the face detector's anchor decoding."""
