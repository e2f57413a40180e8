#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Lets ONNX Runtime compute a voice's Fourier bases once, when it loads the voice, instead of
on every run.

Usage: constant_bases.py VOICE.onnx [VOICE.onnx ...]

The synthesis of a voice made by tools/train_voice.py shapes its excitation with a short-time
Fourier transform whose bases (two 1026 x 1024 matrices) are computed in the graph from
constant ranges plus a zero taken from the input, so that the exporter does not fold them
into 8 MB of weights in the file. Being tied to the input, they are computed again on every
run: about a third of the run of a sentence, and most of its working memory. This replaces
that zero, where it is added to a constant, by a constant zero: the runtime's constant folding
then computes the bases when the voice loads (ONNX Runtime's optimisations, which the engine
enables), and the file stays the size it was. The values are the same, so the speech is the
same sample for sample. A voice whose bases are constant already is left as it is. Each file
is written beside itself and renamed over the old one, so a failure leaves the voice whole.
Needs the onnx package (Debian's /usr/bin/python3 after scripts/setup-train.sh).
"""
import os
import sys

import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from voice_files import Refused, main_over_voices, write_beside  # noqa: E402

CONSTANT_ZERO = "constant_zero"



def _constant_value(name, producer, initializers):
    """The value of a tensor that a Constant node or an initializer holds, else None."""
    if name in initializers:
        return numpy_helper.to_array(initializers[name])
    node = producer.get(name)
    if node is None or node.op_type != "Constant":
        return None
    for attribute in node.attribute:
        if attribute.name == "value":
            return numpy_helper.to_array(attribute.t)
    return None


def run_time_zero(graph):
    """The name of the int64 zero that voice_model.ExportedVoice takes from the input
    (input_lengths[0] * 0), or None when the graph has none."""
    producer = {out: node for node in graph.node for out in node.output}
    initializers = {t.name: t for t in graph.initializer}
    found = []
    for node in graph.node:
        if node.op_type != "Mul" or len(node.input) != 2:
            continue
        for a, b in (node.input, reversed(node.input)):
            value = _constant_value(b, producer, initializers)
            source = producer.get(a)
            if (value is not None and value.size == 1 and value.item() == 0 and source is not None
                    and source.op_type == "Gather" and source.input[0] == "input_lengths"):
                found.append(node.output[0])
                break
    if len(found) > 1:
        raise Refused(f"expected at most one zero taken from input_lengths, found {len(found)}")
    return found[0] if found else None


def with_constant_bases(model):
    """-> the model with a constant zero wherever the run-time zero is added to a constant,
    or None when there is nothing to change."""
    graph = model.graph
    if "input_lengths" not in [i.name for i in graph.input]:
        raise Refused("the graph has no input named \"input_lengths\": not a voice exported by "
                      "tools/train_voice.py")
    zero = run_time_zero(graph)
    if zero is None:
        return None
    producer = {out: node for node in graph.node for out in node.output}
    initializers = {t.name: t for t in graph.initializer}
    changed = 0
    for node in graph.node:
        if node.op_type != "Add" or zero not in node.input:
            continue
        other = [name for name in node.input if name != zero]
        # Only a constant plus the zero becomes constant: what depends on the input stays so.
        if len(other) == 1 and _constant_value(other[0], producer, initializers) is not None:
            node.input[list(node.input).index(zero)] = CONSTANT_ZERO
            changed += 1
    if changed == 0:
        return None
    if CONSTANT_ZERO not in producer:
        graph.node.insert(0, helper.make_node(
            "Constant", [], [CONSTANT_ZERO],
            value=helper.make_tensor(CONSTANT_ZERO, TensorProto.INT64, [], [0])))
    onnx.checker.check_model(model)
    return model


def apply_to(path):
    """-> a line saying what was done to the voice at path; raises Refused or OSError."""
    try:
        model = onnx.load(path)
    except OSError:
        raise
    except Exception as error:  # onnx raises protobuf's DecodeError and others
        raise Refused(f"not an ONNX model: {error}")
    changed = with_constant_bases(model)
    if changed is None:
        return f"{path}: its bases are constant already; left as it is"
    write_beside(path, changed.SerializeToString(), ".constant_bases-")
    return f"{path}: its bases are now computed when it loads"


def main(argv=None):
    return main_over_voices("constant_bases", __doc__.split("\n\n")[1], apply_to, argv)


if __name__ == "__main__":
    sys.exit(main())
