"""Reads a TF.js graph model (model.json and its weight shards) into plain Python data."""

import base64
import json
import os

import numpy as np

_DTYPES = {"float32": np.float32, "int32": np.int32, "uint8": np.uint8, "bool": np.bool_}
_QUANT = {"float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}


class Node:
    """One node of the graph: its name, op, input names (without ':0' and control inputs)
    and its attributes decoded into Python values."""

    def __init__(self, raw):
        self.name = raw["name"]
        self.op = raw["op"]
        self.inputs = [_tensor_name(i) for i in raw.get("input", []) if not i.startswith("^")]
        self.attr = {k: _attr_value(v) for k, v in raw.get("attr", {}).items()}

    def __repr__(self):
        return f"Node({self.name!r}, {self.op!r}, {self.inputs!r})"


class Model:
    """A graph model: its nodes in file order, weights by name, and the signature's inputs
    and outputs as (key, tensor name, shape) triples."""

    def __init__(self, nodes, weights, inputs, outputs):
        self.nodes = nodes
        self.weights = weights
        self.inputs = inputs
        self.outputs = outputs
        self.by_name = {n.name: n for n in nodes}


def _tensor_name(name):
    return name.split(":")[0]


def _attr_value(v):
    if "list" in v:
        lst = v["list"]
        if "i" in lst:
            return [int(x) for x in lst["i"]]
        if "f" in lst:
            return [float(x) for x in lst["f"]]
        if "s" in lst:
            return [base64.b64decode(x).decode() for x in lst["s"]]
        return []
    if "s" in v:
        return base64.b64decode(v["s"]).decode()
    if "i" in v:
        return int(v["i"])
    if "f" in v:
        return float(v["f"])
    if "b" in v:
        return bool(v["b"])
    if "type" in v:
        return v["type"]
    if "shape" in v:
        return [int(d.get("size", -1)) for d in v["shape"].get("dim", [])]
    return v


def _shape(sig):
    return [int(d.get("size", -1)) for d in sig.get("tensorShape", {}).get("dim", [])]


def read_weights(manifest, directory):
    """Decodes the weight shards named by the manifest. Quantised float weights are
    expanded to float32 the way TF.js does when it loads them (float16 as is, integer
    quantisation as value * scale + min)."""
    weights = {}
    for group in manifest:
        data = b"".join(_read(os.path.join(directory, p)) for p in group["paths"])
        offset = 0
        for w in group["weights"]:
            shape = [int(s) for s in w["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = w.get("quantization")
            stored = _QUANT[quant["dtype"]] if quant else _DTYPES[w["dtype"]]
            size = count * np.dtype(stored).itemsize
            if offset + size > len(data):
                raise ValueError(f"weight {w['name']} runs past the end of its shard")
            raw = np.frombuffer(data, dtype=stored, count=count, offset=offset)
            offset += size
            if quant and quant["dtype"] != "float16":
                raw = raw.astype(np.float32) * np.float32(quant["scale"]) + np.float32(quant["min"])
            weights[w["name"]] = raw.astype(_DTYPES[w["dtype"]]).reshape(shape)
        if offset != len(data):
            raise ValueError(f"{len(data) - offset} bytes left over in {group['paths']}")
    return weights


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def load(path):
    """Loads model.json at path with the weight shards beside it."""
    with open(path) as f:
        j = json.load(f)
    if j.get("format") != "graph-model":
        raise ValueError(f"{path}: not a TF.js graph model")
    nodes = [Node(raw) for raw in j["modelTopology"]["node"]]
    weights = read_weights(j["weightsManifest"], os.path.dirname(path))
    sig = j.get("signature", {})
    inputs = [(k, _tensor_name(v["name"]), _shape(v)) for k, v in sig.get("inputs", {}).items()]
    outputs = [(k, _tensor_name(v["name"]), _shape(v)) for k, v in sig.get("outputs", {}).items()]
    return Model(nodes, weights, inputs, outputs)
