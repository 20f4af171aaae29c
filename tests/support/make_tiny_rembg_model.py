# Writes a small stand-in for the AI remover's network, for the test that runs one network on both
# runtimes: the real one's input and output (1 x 3 x 1024 x 1024 in, its mask "output" of
# 1 x 1 x 1024 x 1024 out) through a few of its kinds of layers, with fixed random weights.
#
#   python3 make_tiny_rembg_model.py OUT.onnx
import sys

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = numpy.random.default_rng(5)


def weights(name, *shape):
    return numpy_helper.from_array(rng.normal(0, 0.5, shape).astype(numpy.float32), name)


nodes = [
    # A strided convolution and pooling, as the network's stages shrink the picture ...
    helper.make_node("Conv", ["input", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                     strides=[2, 2]),
    helper.make_node("Relu", ["c1"], ["r1"]),
    helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
    helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
    # ... and a resize back to the input's side before the sigmoid.
    helper.make_node("Resize", ["c2", "roi", "scales"], ["up"], mode="linear",
                     coordinate_transformation_mode="half_pixel"),
    helper.make_node("Sigmoid", ["up"], ["output"]),
]
graph = helper.make_graph(
    nodes, "tiny-remover",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 1024, 1024])],
    [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 1024, 1024])],
    [weights("w1", 4, 3, 3, 3), weights("b1", 4), weights("w2", 1, 4, 3, 3), weights("b2", 1),
     numpy_helper.from_array(numpy.zeros(0, numpy.float32), "roi"),
     numpy_helper.from_array(numpy.array([1, 1, 4, 4], numpy.float32), "scales")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 6
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
