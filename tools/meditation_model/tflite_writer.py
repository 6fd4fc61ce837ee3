"""A small writer of single-subgraph float32 TFLite models.

The flatbuffer accessors are compiled at run time by flatc from the schema subset that the
SDK's built-in engine reads (sdk/src/algo/nn/tflite_schema.fbs), so the writer and the
reader never disagree on field ids.
"""

import importlib
import os
import subprocess
import sys
import tempfile

import flatbuffers
import numpy as np

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCHEMA = os.path.join(REPO, "sdk", "src", "algo", "nn", "tflite_schema.fbs")

_fb = None


def schema():
    """The generated Python accessors (module orvik.tflite), compiled once per process."""
    global _fb
    if _fb is None:
        out = tempfile.mkdtemp(prefix="tflite_schema_")
        subprocess.run(["flatc", "--python", "-o", out, SCHEMA], check=True)
        sys.path.insert(0, out)
        _fb = importlib.import_module("orvik.tflite")
        for name in ("Model", "SubGraph", "Tensor", "Buffer", "Operator", "OperatorCode",
                     "BuiltinOperator", "BuiltinOptions", "Conv2DOptions", "Pool2DOptions",
                     "FullyConnectedOptions", "ConcatenationOptions", "AddOptions",
                     "MulOptions", "ReshapeOptions", "ReducerOptions", "TensorType"):
            setattr(_fb, name, importlib.import_module("orvik.tflite." + name))
    return _fb


# Operator codes as the format numbers them.
ADD, AVERAGE_POOL_2D, CONCATENATION, CONV_2D = 0, 1, 2, 3
FULLY_CONNECTED, LOGISTIC, MAX_POOL_2D, MUL, RESHAPE, TANH, MEAN = 9, 14, 17, 18, 22, 28, 40

SAME, VALID = 0, 1
NONE, RELU, RELU_N1_TO_1, RELU6, ACT_TANH = 0, 1, 2, 3, 4

FLOAT32, INT32 = 0, 2


class Graph:
    """Tensors, constant buffers and operators of one subgraph, written in insertion order."""

    def __init__(self):
        self.tensors = []      # dicts: name, shape, type, buffer, signature
        self.buffers = [b""]   # buffer 0 stays empty: the format reserves it
        self.ops = []          # dicts: code, version, inputs, outputs, options
        self.inputs = []
        self.outputs = []
        self.version = 3       # the schema version the format requires

    def tensor(self, name, shape, dtype=FLOAT32, data=None, signature=None):
        buf = 0
        if data is not None:
            arr = np.ascontiguousarray(data, dtype=np.float32 if dtype == FLOAT32 else np.int32)
            assert list(arr.shape) == list(shape) or arr.size == int(np.prod(shape)), name
            self.buffers.append(arr.tobytes())
            buf = len(self.buffers) - 1
        self.tensors.append(dict(name=name, shape=list(shape), type=dtype, buffer=buf,
                                 signature=signature))
        return len(self.tensors) - 1

    def const(self, name, data, dtype=FLOAT32):
        arr = np.asarray(data)
        return self.tensor(name, arr.shape, dtype, arr)

    def op(self, code, inputs, outputs, options=None, version=1):
        self.ops.append(dict(code=code, version=version, inputs=list(inputs),
                             outputs=list(outputs), options=options))

    def serialize(self, description="orvik"):
        fb = schema()
        b = flatbuffers.Builder(4096)
        b.ForceDefaults(True)

        def int_vector(values):
            b.StartVector(4, len(values), 4)
            for v in reversed(values):
                b.PrependInt32(int(v))
            return b.EndVector()

        def offset_vector(offsets):
            b.StartVector(4, len(offsets), 4)
            for o in reversed(offsets):
                b.PrependUOffsetTRelative(o)
            return b.EndVector()

        # Buffers: data 16-byte aligned, as the format asks, so readers may use it in place.
        buffer_offsets = []
        for data in self.buffers:
            data_off = None
            if data:
                b.StartVector(1, len(data), 16)
                b.head = b.head - len(data)
                b.Bytes[b.head:b.head + len(data)] = data
                data_off = b.EndVector()
            fb.Buffer.BufferStart(b)
            if data_off is not None:
                fb.Buffer.BufferAddData(b, data_off)
            buffer_offsets.append(fb.Buffer.BufferEnd(b))

        tensor_offsets = []
        for t in self.tensors:
            name = b.CreateString(t["name"])
            shape = int_vector(t["shape"])
            sig = int_vector(t["signature"]) if t["signature"] is not None else None
            fb.Tensor.TensorStart(b)
            fb.Tensor.TensorAddShape(b, shape)
            fb.Tensor.TensorAddType(b, t["type"])
            fb.Tensor.TensorAddBuffer(b, t["buffer"])
            fb.Tensor.TensorAddName(b, name)
            if sig is not None:
                fb.Tensor.TensorAddShapeSignature(b, sig)
            tensor_offsets.append(fb.Tensor.TensorEnd(b))

        codes = []
        for o in self.ops:
            key = (o["code"], o["version"])
            if key not in codes:
                codes.append(key)
        code_offsets = []
        for code, version in codes:
            fb.OperatorCode.OperatorCodeStart(b)
            fb.OperatorCode.OperatorCodeAddDeprecatedBuiltinCode(b, min(code, 127))
            fb.OperatorCode.OperatorCodeAddVersion(b, version)
            fb.OperatorCode.OperatorCodeAddBuiltinCode(b, code)
            code_offsets.append(fb.OperatorCode.OperatorCodeEnd(b))

        op_offsets = []
        for o in self.ops:
            opt_type, opt_off = self._options(b, fb, o["options"])
            ins = int_vector(o["inputs"])
            outs = int_vector(o["outputs"])
            fb.Operator.OperatorStart(b)
            fb.Operator.OperatorAddOpcodeIndex(b, codes.index((o["code"], o["version"])))
            fb.Operator.OperatorAddInputs(b, ins)
            fb.Operator.OperatorAddOutputs(b, outs)
            if opt_type:
                fb.Operator.OperatorAddBuiltinOptionsType(b, opt_type)
                fb.Operator.OperatorAddBuiltinOptions(b, opt_off)
            op_offsets.append(fb.Operator.OperatorEnd(b))

        tensors = offset_vector(tensor_offsets)
        sg_inputs = int_vector(self.inputs)
        sg_outputs = int_vector(self.outputs)
        operators = offset_vector(op_offsets)
        sg_name = b.CreateString("main")
        fb.SubGraph.SubGraphStart(b)
        fb.SubGraph.SubGraphAddTensors(b, tensors)
        fb.SubGraph.SubGraphAddInputs(b, sg_inputs)
        fb.SubGraph.SubGraphAddOutputs(b, sg_outputs)
        fb.SubGraph.SubGraphAddOperators(b, operators)
        fb.SubGraph.SubGraphAddName(b, sg_name)
        subgraph = fb.SubGraph.SubGraphEnd(b)

        subgraphs = offset_vector([subgraph])
        opcodes = offset_vector(code_offsets)
        buffers = offset_vector(buffer_offsets)
        desc = b.CreateString(description)
        fb.Model.ModelStart(b)
        fb.Model.ModelAddVersion(b, self.version)
        fb.Model.ModelAddOperatorCodes(b, opcodes)
        fb.Model.ModelAddSubgraphs(b, subgraphs)
        fb.Model.ModelAddDescription(b, desc)
        fb.Model.ModelAddBuffers(b, buffers)
        model = fb.Model.ModelEnd(b)
        b.Finish(model, file_identifier=b"TFL3")
        return bytes(b.Output())

    @staticmethod
    def _options(b, fb, options):
        """options: (kind, dict) or None. Returns (union type, offset)."""
        if options is None:
            return 0, 0
        kind, v = options
        BO = fb.BuiltinOptions.BuiltinOptions
        if kind == "conv":
            m = fb.Conv2DOptions
            m.Conv2DOptionsStart(b)
            m.Conv2DOptionsAddPadding(b, v.get("padding", VALID))
            m.Conv2DOptionsAddStrideW(b, v.get("stride_w", 1))
            m.Conv2DOptionsAddStrideH(b, v.get("stride_h", 1))
            m.Conv2DOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            m.Conv2DOptionsAddDilationWFactor(b, v.get("dilation_w", 1))
            m.Conv2DOptionsAddDilationHFactor(b, v.get("dilation_h", 1))
            return BO.Conv2DOptions, m.Conv2DOptionsEnd(b)
        if kind == "pool":
            m = fb.Pool2DOptions
            m.Pool2DOptionsStart(b)
            m.Pool2DOptionsAddPadding(b, v.get("padding", VALID))
            m.Pool2DOptionsAddStrideW(b, v["stride_w"])
            m.Pool2DOptionsAddStrideH(b, v["stride_h"])
            m.Pool2DOptionsAddFilterWidth(b, v["filter_w"])
            m.Pool2DOptionsAddFilterHeight(b, v["filter_h"])
            m.Pool2DOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            return BO.Pool2DOptions, m.Pool2DOptionsEnd(b)
        if kind == "fc":
            m = fb.FullyConnectedOptions
            m.FullyConnectedOptionsStart(b)
            m.FullyConnectedOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            m.FullyConnectedOptionsAddKeepNumDims(b, v.get("keep_num_dims", False))
            return BO.FullyConnectedOptions, m.FullyConnectedOptionsEnd(b)
        if kind == "concat":
            m = fb.ConcatenationOptions
            m.ConcatenationOptionsStart(b)
            m.ConcatenationOptionsAddAxis(b, v["axis"])
            m.ConcatenationOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            return BO.ConcatenationOptions, m.ConcatenationOptionsEnd(b)
        if kind == "add":
            m = fb.AddOptions
            m.AddOptionsStart(b)
            m.AddOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            return BO.AddOptions, m.AddOptionsEnd(b)
        if kind == "mul":
            m = fb.MulOptions
            m.MulOptionsStart(b)
            m.MulOptionsAddFusedActivationFunction(b, v.get("act", NONE))
            return BO.MulOptions, m.MulOptionsEnd(b)
        if kind == "reshape":
            m = fb.ReshapeOptions
            shape = v["new_shape"]
            b.StartVector(4, len(shape), 4)
            for d in reversed(shape):
                b.PrependInt32(int(d))
            vec = b.EndVector()
            m.ReshapeOptionsStart(b)
            m.ReshapeOptionsAddNewShape(b, vec)
            return BO.ReshapeOptions, m.ReshapeOptionsEnd(b)
        if kind == "reducer":
            m = fb.ReducerOptions
            m.ReducerOptionsStart(b)
            m.ReducerOptionsAddKeepDims(b, v.get("keep_dims", False))
            return BO.ReducerOptions, m.ReducerOptionsEnd(b)
        raise ValueError(kind)
