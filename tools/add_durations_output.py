#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Gives a voice made by tools/train_voice.py before it exported "durations" that output,
and its configuration "audio.hop_length", without retraining.

Usage: add_durations_output.py VOICE.onnx [VOICE.onnx ...]

The exported graph already computes, for each input id, the whole number of frames it
lasts: the tensor the length regulator accumulates (CumSum) and sums to the frame count
(ReduceSum). This declares that tensor as a second graph output named "durations"; no node,
weight or attribute changes, so "output" is the same sample for sample. A voice that
already has the output is left as it is. Each file is written beside itself and renamed
over the old one, so a failure leaves the voice whole. Needs the onnx package (Debian's
/usr/bin/python3 after scripts/setup-train.sh).
"""
import json
import os
import sys

import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voice_model as vm  # noqa: E402
from voice_files import Refused, main_over_voices, write_beside  # noqa: E402

OUTPUT = "durations"



def _attribute(node, name):
    for attribute in node.attribute:
        if attribute.name == name:
            return helper.get_attribute_value(attribute)
    return None


def durations_tensor(graph):
    """The name of the int64 durations per id: a Cast to int64 of a Round whose result the
    graph both accumulates (CumSum) and sums (ReduceSum), as voice_model.ExportedVoice does."""
    producer = {out: node for node in graph.node for out in node.output}
    users = {}
    for node in graph.node:
        for name in node.input:
            users.setdefault(name, set()).add(node.op_type)
    found = []
    for node in graph.node:
        if node.op_type != "Cast" or _attribute(node, "to") != TensorProto.INT64:
            continue
        source = producer.get(node.input[0])
        used_by = users.get(node.output[0], set())
        if source is not None and source.op_type == "Round" and {"CumSum", "ReduceSum"} <= used_by:
            found.append(node.output[0])
    if len(found) != 1:
        raise Refused(f"expected one tensor of integer durations in the graph, found {len(found)}: "
                      "not a voice exported by tools/train_voice.py")
    return found[0]


def with_durations(model):
    """-> the model with "durations" [1, phonemes] int64 declared, or None if it has it."""
    graph = model.graph
    outputs = [o.name for o in graph.output]
    if OUTPUT in outputs:
        return None
    if outputs != ["output"]:
        raise Refused(f"expected the one output \"output\", found {outputs}")
    inputs = {i.name: i for i in graph.input}
    if "input" not in inputs:
        raise Refused("the graph has no input named \"input\"")
    tensor = durations_tensor(graph)
    # The same dimensions as the ids fed, so that a reader sees N = the number of ids.
    dims = [d.dim_param or d.dim_value for d in inputs["input"].type.tensor_type.shape.dim]
    # Renaming the tensor to the output's name everywhere it appears keeps every node as it
    # was but for that one name: nothing is added to the computation.
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name == tensor:
                node.input[i] = OUTPUT
        for i, name in enumerate(node.output):
            if name == tensor:
                node.output[i] = OUTPUT
    for info in list(graph.value_info):
        if info.name == tensor:
            graph.value_info.remove(info)
    graph.output.append(helper.make_tensor_value_info(OUTPUT, TensorProto.INT64, dims))
    onnx.checker.check_model(model)
    return model


def add_to(path):
    """-> a line saying what was done to the voice at path; raises Refused or OSError."""
    config_path = path + ".json"
    with open(config_path, encoding="utf-8") as f:
        try:
            config = json.load(f)
        except json.JSONDecodeError as error:
            raise Refused(f"{config_path}: not JSON: {error}")
    try:
        model = onnx.load(path)
    except Exception as error:  # onnx raises protobuf's DecodeError and others
        raise Refused(f"not an ONNX model: {error}")
    changed = with_durations(model)
    audio = config.setdefault("audio", {})
    hop_known = audio.get("hop_length") == vm.HOP
    if "hop_length" in audio and not hop_known:
        raise Refused(f"{config_path} says hop_length {audio['hop_length']}, the graph makes "
                      f"{vm.HOP}-sample frames")
    if changed is None and hop_known:
        return f"{path}: has \"{OUTPUT}\" and hop_length already; left as it is"
    if changed is not None:
        write_beside(path, changed.SerializeToString(), ".add_durations-")
    if not hop_known:
        audio["hop_length"] = vm.HOP
        write_beside(config_path, (json.dumps(config, ensure_ascii=False, indent=2) + "\n").encode(),
                     ".add_durations-")
    return f"{path}: \"{OUTPUT}\" declared, audio.hop_length {vm.HOP}"


def main(argv=None):
    return main_over_voices("add_durations_output", __doc__.split("\n\n")[1], add_to, argv)


if __name__ == "__main__":
    sys.exit(main())
