"""The engine's model files for the host NPU, written beside the networks: per network id the
host model file (the name the engine looks for), its check file, its description and the
description's check file. A host model of the onnx backend names its adapter; an adapter of
the emulated backend would give fixed outputs and say so ("backend": "emulated"), but every
network id here has a real network.

With OVRA_PLUGIN_DIR pointing at the directory, the engine loads these networks."""

import json
import os

# Network id, model file, adapter, and the picture the engine gives the network (height,
# width): a stretched input is the network's own size; the detector is letterboxed, so each
# detector id takes the shape of frame it is meant for: network 0 square pictures, network
# 4 the 16:9 frames of the face recognition task (256 x 144 fills the 256 square's width
# without scaling).
HOST_MODELS = [
    (0, "mot.tflite_sgsimg.img", "blazeface_256", (256, 256)),
    (4, "obj_detection.tflite_sgsimg.img", "blazeface_256", (144, 256)),
    (7, "fcls.tflite_sgsimg.img", "fcls", None),
    (8, "face_landmark.tflite_sgsimg.img", "facemesh", None),
    (9, "fangle.tflite_sgsimg.img", "fangle", None),
    (10, "fas.tflite_sgsimg.img", "antispoof", None),
    (11, "face_recognition.tflite_sgsimg.img", "faceres", None),
]

# The detectors' one class, index 0, reaches the engine as label 1: the face, class 2.
DETECTOR_DESCRIPTION = {"version": 1, "type": "SSD", "class_labels": [1], "class_ids": [2]}
VARIABLE_BUFFER_SIZE = 1 << 20


def picture_size(adapter):
    """The (height, width) of a stretched input: the network's own."""
    shape = adapter["input"]["shape"]
    if adapter["input"]["layout"] == "NCHW":
        return shape[2], shape[3]
    return shape[1], shape[2]


def outputs(adapter):
    """The output tensors the engine reads from the network, as its adapter makes them."""
    if adapter["backend"] == "emulated":
        return [{"shape": o["shape"], "values": o["values"]} for o in adapter["outputs"]]
    if "detection" in adapter:
        rows = adapter["detection"]["max_detections"]
        return [{"shape": [1, rows, 4]}, {"shape": [1, rows]}, {"shape": [1, rows]}, {"shape": [1]}]
    if "landmarks" in adapter:
        return [{"shape": [1, 2 * adapter["landmarks"]["count"]]}]
    if "output_map" in adapter:
        return [{"shape": [1, adapter["output_map"]["length"]]}]
    if "angles" in adapter:
        return [{"shape": [1, 3]}]
    return [{"shape": adapter["outputs"][0]["shape"]}]


def host_model(adapter_name, adapter, picture):
    height, width = picture or picture_size(adapter)
    model = {"host_npu_model": 1, "variable_buffer_size": VARIABLE_BUFFER_SIZE,
             "input": [1, height, width, 3]}
    if adapter["backend"] == "onnx":
        model.update({"backend": "onnx", "adapter": adapter_name + ".adapter.json"})
    else:
        model["backend"] = "emulated"
    model["outputs"] = outputs(adapter)
    return model, (height, width)


def write_all(out, adapters_dir, write_file):
    """Writes every host model with its companions into out; returns the names written."""
    written = []
    for net_id, name, adapter_name, picture in HOST_MODELS:
        with open(os.path.join(adapters_dir, adapter_name + ".adapter.json")) as f:
            adapter = json.load(f)
        assert net_id in adapter["network_ids"], (net_id, adapter_name)
        model, (height, width) = host_model(adapter_name, adapter, picture)
        description = {"input_width": width, "input_height": height}
        description.update(DETECTOR_DESCRIPTION if "detection" in adapter else {"version": 1})
        files = {name: json.dumps(model) + "\n", name + "_check": "1\n",
                 name + ".dsc": json.dumps(description) + "\n", name + ".dsc_check": "1\n"}
        for file_name, text in files.items():
            write_file(os.path.join(out, file_name), text.encode())
            written.append(file_name)
    return written
