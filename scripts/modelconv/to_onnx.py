"""Converts a TF.js graph model into an ONNX graph of opset 10 that OpenCV DNN 4.6 runs.

The graph is rewritten to NCHW: the input is [1, C, H, W], convolution kernels are turned
into OIHW, per-channel constants into [1, C, 1, 1]. What OpenCV 4.6 cannot read is avoided:
Clip takes its bounds as attributes (opset 10), Gemm always has transB=1 and a bias,
flattening a map wider than 1x1 goes through NHWC order first so that dense layers see the
features in TensorFlow's order. Only the nodes the requested outputs need are converted."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from . import reference

OPSET = 10


class Converter:
    def __init__(self, model, input_shape):
        self.model = model
        self.nodes = []
        self.inits = []
        self.names = {}   # TF tensor name -> ONNX tensor name
        self.rank = {}    # TF tensor name -> rank of the value
        self.shapes = node_shapes(model, input_shape)
        self.used = set()

    # -- helpers ---------------------------------------------------------------------------
    def const(self, name):
        return self.model.weights[name]

    def is_const(self, name):
        return name in self.model.weights

    def init(self, name, array):
        onnx_name = name
        i = 1
        while onnx_name in self.used:
            onnx_name = f"{name}_{i}"
            i += 1
        self.used.add(onnx_name)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), onnx_name))
        return onnx_name

    def emit(self, op, inputs, name, **attrs):
        out = name
        i = 1
        while out in self.used:
            out = f"{name}_{i}"
            i += 1
        self.used.add(out)
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def channel_const(self, name, rank):
        """A constant operand of an elementwise op, shaped for an NCHW tensor."""
        c = self.const(name).astype(np.float32)
        if rank == 4 and c.size > 1:
            if c.size != c.shape[-1]:
                raise ValueError(f"{name}: constant of shape {list(c.shape)} is not per channel")
            c = c.reshape(1, -1, 1, 1)
        return self.init(name, c)

    def conv_pads(self, node, kh, kw):
        s = node.attr["strides"]
        if node.attr["padding"] == "VALID":
            return [0, 0, 0, 0]
        if node.attr["padding"] != "SAME":
            raise ValueError(f"{node.name}: padding {node.attr['padding']} is not handled")
        shape = self.shapes[node.inputs[0]]
        top, bottom = reference.same_pads(shape[1], kh, s[1])
        left, right = reference.same_pads(shape[2], kw, s[2])
        return [top, left, bottom, right]

    def fused(self, y, node, extra):
        ops = node.attr.get("fused_ops", [])
        for op in ops[1:]:
            if op == "Relu":
                y = self.emit("Relu", [y], node.name + "/relu")
            elif op == "Relu6":
                y = self.emit("Clip", [y], node.name + "/relu6", min=0.0, max=6.0)
            elif op == "Prelu":
                slope = self.const(extra[1]).astype(np.float32).reshape(-1, 1, 1)
                y = self.emit("PRelu", [y, self.init(extra[1], slope)], node.name + "/prelu")
            else:
                raise ValueError(f"{node.name}: fused op {op} is not handled")
        return y

    # -- ops -------------------------------------------------------------------------------
    def conv(self, node, depthwise):
        x, wname = node.inputs[0], node.inputs[1]
        if tuple(node.attr.get("dilations", (1,) * 4)) != (1, 1, 1, 1):
            raise ValueError(f"{node.name}: dilated convolution is not handled")
        w = self.const(wname).astype(np.float32)
        kh, kw = w.shape[0], w.shape[1]
        attrs = dict(kernel_shape=[kh, kw], strides=node.attr["strides"][1:3],
                     pads=self.conv_pads(node, kh, kw))
        if depthwise:
            c, m = w.shape[2], w.shape[3]
            w = w.transpose(2, 3, 0, 1).reshape(c * m, 1, kh, kw)
            attrs["group"] = c
        else:
            w = w.transpose(3, 2, 0, 1)
        inputs = [self.names[x], self.init(wname, w)]
        ops = node.attr.get("fused_ops", [])
        if ops:
            if ops[0] != "BiasAdd":
                raise ValueError(f"{node.name}: fused ops {ops} are not handled")
            inputs.append(self.init(node.inputs[2], self.const(node.inputs[2]).astype(np.float32)))
        y = self.emit("Conv", inputs, node.name, **attrs)
        return self.fused(y, node, node.inputs[2:])

    def matmul(self, node):
        if node.attr.get("transpose_a"):
            raise ValueError(f"{node.name}: transposed left operand is not handled")
        w = self.const(node.inputs[1]).astype(np.float32)
        if not node.attr.get("transpose_b"):
            w = w.T
        ops = node.attr.get("fused_ops", [])
        if ops and ops[0] != "BiasAdd":
            raise ValueError(f"{node.name}: fused ops {ops} are not handled")
        bias = (self.const(node.inputs[2]).astype(np.float32) if ops
                else np.zeros(w.shape[0], np.float32))
        b = self.init(node.inputs[1], w)
        c = self.init(node.inputs[2] if ops else node.name + "/zero_bias", bias)
        y = self.emit("Gemm", [self.names[node.inputs[0]], b, c], node.name, transB=1)
        return self.fused(y, node, node.inputs[2:])

    def binary(self, node):
        op = {"Add": "Add", "AddV2": "Add", "Sub": "Sub", "Mul": "Mul", "RealDiv": "Div",
              "Minimum": "Min", "Maximum": "Max"}[node.op]
        a, b = node.inputs
        if self.is_const(a) and not self.is_const(b) and op in ("Add", "Mul", "Min", "Max"):
            a, b = b, a
        if self.is_const(a):
            raise ValueError(f"{node.name}: {node.op} with a constant first operand is not handled")
        rank = self.rank[a]
        if self.is_const(b) and op in ("Min", "Max") and self.const(b).size == 1:
            bound = float(self.const(b).reshape(()))
            lo, hi = (-3.4e38, bound) if op == "Min" else (bound, 3.4e38)
            return self.emit("Clip", [self.names[a]], node.name, min=lo, max=hi)
        rhs = self.channel_const(b, rank) if self.is_const(b) else self.names[b]
        return self.emit(op, [self.names[a], rhs], node.name)

    def reshape(self, node):
        x = node.inputs[0]
        target = [int(s) for s in self.const(node.inputs[1])]
        src = self.shapes[x]
        if self.rank[x] == 4 and len(target) == 2:
            y = self.names[x]
            if src[1] * src[2] > 1 and src[3] > 1:
                y = self.emit("Transpose", [y], node.name + "/nhwc", perm=[0, 2, 3, 1])
            return self.emit("Flatten", [y], node.name, axis=1)
        if self.rank[x] == 2 and len(target) == 2:
            shape = self.init(node.name + "/shape", np.array(target, np.int64))
            return self.emit("Reshape", [self.names[x], shape], node.name)
        raise ValueError(f"{node.name}: reshape {src} -> {target} is not handled")

    def mean(self, node):
        axes = sorted(int(i) for i in np.atleast_1d(self.const(node.inputs[1])))
        if self.rank[node.inputs[0]] != 4 or axes != [1, 2]:
            raise ValueError(f"{node.name}: mean over {axes} is not handled")
        y = self.emit("GlobalAveragePool", [self.names[node.inputs[0]]], node.name + "/pool")
        if node.attr.get("keep_dims"):
            return y
        return self.emit("Flatten", [y], node.name, axis=1)

    def pad(self, node):
        p = self.const(node.inputs[1]).astype(int)
        if self.rank[node.inputs[0]] != 4:
            raise ValueError(f"{node.name}: padding a tensor of rank {self.rank[node.inputs[0]]}")
        order = [0, 3, 1, 2]
        pads = [int(p[i][0]) for i in order] + [int(p[i][1]) for i in order]
        return self.emit("Pad", [self.names[node.inputs[0]]], node.name, mode="constant",
                         pads=pads, value=0.0)

    def max_pool(self, node):
        k, s = node.attr["ksize"], node.attr["strides"]
        return self.emit("MaxPool", [self.names[node.inputs[0]]], node.name,
                         kernel_shape=k[1:3], strides=s[1:3], pads=self.conv_pads(node, k[1], k[2]))

    def convert_node(self, node):
        op = node.op
        x = node.inputs[0] if node.inputs else None
        if op == "Identity":
            return self.names[x]
        if op in ("Conv2D", "_FusedConv2D"):
            return self.conv(node, depthwise=False)
        if op in ("DepthwiseConv2dNative", "FusedDepthwiseConv2dNative"):
            return self.conv(node, depthwise=True)
        if op in ("MatMul", "_FusedMatMul"):
            return self.matmul(node)
        if op in ("Add", "AddV2", "Sub", "Mul", "RealDiv", "Minimum", "Maximum"):
            return self.binary(node)
        if op == "Relu":
            return self.emit("Relu", [self.names[x]], node.name)
        if op == "Relu6":
            return self.emit("Clip", [self.names[x]], node.name, min=0.0, max=6.0)
        if op == "Sigmoid":
            return self.emit("Sigmoid", [self.names[x]], node.name)
        if op == "Softmax":
            if self.rank[x] != 2:
                raise ValueError(f"{node.name}: softmax of rank {self.rank[x]}")
            return self.emit("Softmax", [self.names[x]], node.name, axis=1)
        if op == "Prelu":
            slope = self.const(node.inputs[1]).astype(np.float32)
            if self.rank[x] == 4:
                slope = slope.reshape(-1, 1, 1)
            return self.emit("PRelu", [self.names[x], self.init(node.inputs[1], slope)], node.name)
        if op == "MaxPool":
            return self.max_pool(node)
        if op == "Pad":
            return self.pad(node)
        if op == "Reshape":
            return self.reshape(node)
        if op == "Mean":
            return self.mean(node)
        raise ValueError(f"{node.name}: op {op} is not handled")

    def needed(self, outputs):
        need, stack = set(), list(outputs)
        while stack:
            name = stack.pop()
            if name in need:
                continue
            need.add(name)
            node = self.model.by_name.get(name)
            if node is not None:
                stack.extend(node.inputs)
        return need

    def run(self, input_name, outputs, projection=None):
        """outputs: [(ONNX output name, TF tensor name)]. projection: an optional matrix
        [k, n] applied to the first output (a vector of n) as a final Gemm."""
        need = self.needed([tf for _, tf in outputs])
        for node in self.model.nodes:
            if node.name not in need or node.op == "Const":
                continue
            if node.op == "Placeholder":
                self.names[node.name] = input_name
                self.used.add(input_name)
            else:
                self.names[node.name] = self.convert_node(node)
            self.rank[node.name] = len(self.shapes[node.name])

        graph_outputs = []
        for i, (out_name, tf_name) in enumerate(outputs):
            y = self.names[tf_name]
            shape = list(self.shapes[tf_name])
            if len(shape) == 4:
                shape = [shape[0], shape[3], shape[1], shape[2]]
            if i == 0 and projection is not None:
                q = np.asarray(projection, np.float32)
                b = self.init(out_name + "/projection", q)
                c = self.init(out_name + "/projection_bias", np.zeros(q.shape[0], np.float32))
                y = self.emit("Gemm", [y, b, c], out_name + "/project", transB=1)
                shape = [1, q.shape[0]]
            self.nodes.append(helper.make_node("Identity", [y], [out_name], name=out_name + "/out"))
            graph_outputs.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1] + shape[1:]))
        return graph_outputs


def node_shapes(model, input_shape):
    """The NHWC shape of every tensor, from an evaluation on zeros."""
    feeds = {name: np.zeros([1] + list(input_shape[1:])) for _, name, _ in model.inputs}
    shapes = {}
    values = dict(feeds)
    for name, w in model.weights.items():
        values[name] = w.astype(np.float64) if w.dtype.kind == "f" else w
    for n in model.nodes:
        if n.op not in ("Const", "Placeholder"):
            values[n.name] = reference._eval_node(n, [values[i] for i in n.inputs])
        if n.name in values:
            shapes[n.name] = values[n.name].shape
    return shapes


def convert(model, outputs, input_name="input", projection=None, doc=""):
    """Builds the ONNX model; outputs as for Converter.run."""
    (_, tf_input, shape), = model.inputs
    conv = Converter(model, shape)
    graph_outputs = conv.run(input_name, outputs, projection)
    n, h, w, c = [1] + list(shape[1:])
    graph = helper.make_graph(
        conv.nodes, "converted", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, c, h, w])],
        graph_outputs, conv.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="camsupport-modelconv", doc_string=doc)
    m.ir_version = 5
    onnx.checker.check_model(m)
    return m


# The ops this converter writes; each one is read by OpenCV DNN 4.6 in the form written.
WRITTEN_OPS = {"Add", "Clip", "Conv", "Div", "Flatten", "Gemm", "GlobalAveragePool", "Identity",
               "Max", "MaxPool", "Min", "Mul", "PRelu", "Pad", "Relu", "Reshape", "Sigmoid",
               "Softmax", "Sub", "Transpose"}


def opencv_limits(m):
    """What in an ONNX model OpenCV DNN 4.6 would refuse or read wrongly: a list of
    problems, empty when there are none."""
    problems = []
    opsets = {o.domain: o.version for o in m.opset_import}
    if opsets.get("", 0) > OPSET:
        problems.append(f"opset {opsets['']} (Clip takes its bounds as inputs from 11 on)")
    for n in m.graph.node:
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        if n.op_type not in WRITTEN_OPS:
            problems.append(f"{n.name}: op {n.op_type}")
        if n.op_type == "Clip" and len(n.input) != 1:
            problems.append(f"{n.name}: Clip with {len(n.input)} inputs")
        if n.op_type == "Gemm" and (attrs.get("transB") != 1 or attrs.get("transA", 0) != 0 or len(n.input) != 3):
            problems.append(f"{n.name}: Gemm needs transB=1, no transA and a bias")
    return problems
