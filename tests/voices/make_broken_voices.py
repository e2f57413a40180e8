#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes damaged voices for the robustness tests.

Usage: make_broken_voices.py OUTPUT_DIR

Two kinds of file, each damaged in one way:

- models (NAME.onnx) that break the engine's tensor contract or that the runtime cannot
  load: a missing or renamed tensor, a wrong element type or rank, an input the engine
  never feeds, a graph that fails while it runs, an unknown operator, a newer format;
- configurations (NAME.json) that are cut short, are not objects, or hold a useless
  phoneme map, sample rate or eSpeak NG voice.

A damaged model is spoken with a good configuration and a damaged configuration with a
good model; the tests pair them. Truncated and bit-flipped models are made at test time
from a good one. The output is the same byte for byte on every run.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17

# A small map for the damaged configurations: the frame symbols (pad, start, end, word gap)
# and the phonemes of short English words such as "Hi" and "hello".
FRAME_IDS = {"_": [0], "^": [1], "$": [2], " ": [3]}
PHONEME_IDS = {"h": [4], "a": [5], "ɪ": [6], "ə": [7], "l": [8], "o": [9], "ʊ": [10],
               "ˈ": [11], "ɛ": [12], "n": [13], "t": [14], "s": [15], "i": [16], "ː": [17]}


# --- Models --------------------------------------------------------------------------------

def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def model(name, inputs, nodes, outputs, opset=OPSET, check=True):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    m = helper.make_model(graph, producer_name="brimlark-broken-voices",
                          opset_imports=[helper.make_opsetid("", opset)])
    if check:
        onnx.checker.check_model(m, full_check=True)
    return m


def contract_inputs(input_elem=TensorProto.INT64, input_shape=(1, "N"),
                    scales_elem=TensorProto.FLOAT, scales_shape=(3,), names=None):
    names = names or ["input", "input_lengths", "scales"]
    return [value(names[0], input_elem, list(input_shape)),
            value(names[1], TensorProto.INT64, [1]),
            value(names[2], scales_elem, list(scales_shape))]


def ids_to_wave(source="input", out="output"):
    """output [1, 1, N] = 0.01 * ids as floats: a waveform if the engine could feed it."""
    return [
        const("flat_shape", np.array([1, 1, -1], np.int64)),
        helper.make_node("Reshape", [source, "flat_shape"], ["flat"]),
        helper.make_node("Cast", ["flat"], ["flat_float"], to=TensorProto.FLOAT),
        const("gain", np.array(0.01, np.float32)),
        helper.make_node("Mul", ["flat_float", "gain"], [out]),
    ]


def wave_output(name="output"):
    return [value(name, TensorProto.FLOAT, [1, 1, "n"])]


def broken_models():
    models = {}

    # The contract's names are missing: the engine feeds tensors that the model lacks,
    # or asks for an output that it does not have.
    models["no_input"] = model(
        "no_input", contract_inputs(names=["ids", "input_lengths", "scales"]),
        ids_to_wave("ids"), wave_output())
    models["no_scales"] = model(
        "no_scales", contract_inputs()[:2], ids_to_wave(), wave_output())
    models["no_output"] = model(
        "no_output", contract_inputs(), ids_to_wave(out="audio"), wave_output("audio"))

    # Element types and ranks other than the contract's.
    models["input_float32"] = model(
        "input_float32", contract_inputs(input_elem=TensorProto.FLOAT),
        ids_to_wave(), wave_output())
    models["input_int32"] = model(
        "input_int32", contract_inputs(input_elem=TensorProto.INT32),
        ids_to_wave(), wave_output())
    models["input_rank1"] = model(
        "input_rank1", contract_inputs(input_shape=("N",)), ids_to_wave(), wave_output())
    models["input_rank3"] = model(
        "input_rank3", contract_inputs(input_shape=(1, 1, "N")), ids_to_wave(), wave_output())
    models["scales_shape2"] = model(
        "scales_shape2", contract_inputs(scales_shape=(2,)), ids_to_wave(), wave_output())
    models["scales_int64"] = model(
        "scales_int64", contract_inputs(scales_elem=TensorProto.INT64),
        ids_to_wave(), wave_output())

    # Inputs the engine does not feed: "sid" for a single-speaker call, and one of its own.
    models["needs_sid"] = model(
        "needs_sid", contract_inputs() + [value("sid", TensorProto.INT64, [1])],
        [helper.make_node("Add", ["input", "sid"], ["shifted"])] + ids_to_wave("shifted"),
        wave_output())
    models["extra_input"] = model(
        "extra_input", contract_inputs() + [value("noise", TensorProto.FLOAT, [1])],
        ids_to_wave(out="clean") + [helper.make_node("Add", ["clean", "noise"], ["output"])],
        wave_output())

    # "output" is a sequence of tensors, not a tensor.
    models["output_sequence"] = model(
        "output_sequence", contract_inputs(),
        ids_to_wave(out="wave") + [helper.make_node("SequenceConstruct", ["wave"], ["output"])],
        [helper.make_tensor_sequence_value_info("output", TensorProto.FLOAT, None)])

    # Loads, and fails whenever it runs: no id sequence (at most 4096 ids) has 4097 ids.
    models["run_fails"] = model(
        "run_fails", contract_inputs(),
        [const("impossible", np.array([1, 4097], np.int64)),
         helper.make_node("Reshape", ["input", "impossible"], ["reshaped"])] +
        ids_to_wave("reshaped"), wave_output())

    # An embedding of four rows, looked up by the ids: every phoneme id (4 and up) is
    # beyond it, so the lookup fails at run time.
    table = np.arange(4, dtype=np.float32).reshape(4, 1) * 0.1
    models["id_beyond_table"] = model(
        "id_beyond_table", contract_inputs(),
        [const("table", table),
         helper.make_node("Gather", ["table", "input"], ["rows"], axis=0),
         const("flat_shape", np.array([1, 1, -1], np.int64)),
         helper.make_node("Reshape", ["rows", "flat_shape"], ["output"])],
        wave_output())

    # Models that the runtime refuses to load.
    models["unknown_operator"] = model(
        "unknown_operator", contract_inputs(),
        [helper.make_node("BrimlarkNoSuchOperator", ["input"], ["output"])],
        wave_output(), check=False)
    models["opset_unsupported"] = model(
        "opset_unsupported", contract_inputs(), ids_to_wave(), wave_output(),
        opset=999, check=False)
    newer = model("ir_version_unsupported", contract_inputs(), ids_to_wave(), wave_output())
    newer.ir_version = 99
    models["ir_version_unsupported"] = newer

    # The gain is stored in a weights file beside the model, and that file is missing.
    nodes = ids_to_wave()
    external = numpy_helper.from_array(np.array(0.01, np.float32), "gain")
    external.ClearField("raw_data")
    external.data_location = TensorProto.EXTERNAL
    entry = external.external_data.add()
    entry.key, entry.value = "location", "missing_weights.bin"
    graph = helper.make_graph([n for n in nodes if n.output[0] != "gain"], "missing_weights",
                              contract_inputs(), wave_output(), initializer=[external])
    models["missing_weights"] = helper.make_model(
        graph, producer_name="brimlark-broken-voices",
        opset_imports=[helper.make_opsetid("", OPSET)])
    return models


# --- Configurations ----------------------------------------------------------------------

def config_text(sample_rate=22050, voice="en-us", phoneme_id_map=None):
    """A configuration in the usual member order: audio, espeak, inference, the map."""
    cfg = {
        "audio": {"sample_rate": sample_rate},
        "espeak": {"voice": voice},
        "inference": {"noise_scale": 0.667, "length_scale": 1, "noise_w": 0.8},
        "phoneme_type": "espeak",
        "phoneme_id_map": dict(FRAME_IDS, **PHONEME_IDS) if phoneme_id_map is None
                          else phoneme_id_map,
        "num_speakers": 1,
    }
    return (json.dumps(cfg, ensure_ascii=False, indent=2) + "\n").encode("utf-8")


def cut_before(data, marker, extra=0):
    """The bytes up to `marker` (plus `extra` bytes of it)."""
    at = data.index(marker)
    return data[:at + extra]


def broken_configs():
    good = config_text()
    configs = {
        # Not an object: the reader refuses them.
        "config_empty": b"",
        "config_whitespace": b" \t\r\n",
        "config_array": b"[" + good + b"]",
        "config_string": b"\"en-us\"\n",
        "config_bom": b"\xef\xbb\xbf" + good,
        # Cut short: the reader keeps what came before the cut, and no phoneme map came.
        "config_cut_after_brace": b"{",
        "config_cut_in_audio": cut_before(good, b"\"sample_rate\"", 5),
        "config_cut_in_first_entry": cut_before(good, b"\"_\": [", 6),
        "config_nul_before_map": good.replace(b"\"phoneme_id_map\"", b"\0\"phoneme_id_map\""),
        # Phoneme maps that give no ids.
        "map_empty": config_text(phoneme_id_map={}),
        "map_no_ids": config_text(phoneme_id_map={k: [] for k in dict(FRAME_IDS, **PHONEME_IDS)}),
        "map_not_object": config_text(phoneme_id_map=[["_", [0]], ["^", [1]], ["$", [2]]]),
        # A map without the frame symbols: the phonemes' ids alone, unframed.
        "map_without_frame": config_text(phoneme_id_map=PHONEME_IDS),
        # Sample rates that no WAV file can have.
        "sample_rate_zero": config_text(sample_rate=0),
        "sample_rate_negative": config_text(sample_rate=-22050),
        "sample_rate_string": config_text(sample_rate="22050"),
        "sample_rate_wraps_to_zero": config_text(sample_rate=4294967296),
        # eSpeak NG voices: one it does not have, and one that is not a string (which ends
        # the read before the map).
        "voice_unknown": config_text(voice="xx-brimlark-none"),
        "voice_not_string": config_text(voice=5),
    }
    return configs


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_broken_voices.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, m in broken_models().items():
        with open(os.path.join(out, name + ".onnx"), "wb") as f:
            f.write(m.SerializeToString())
    for name, data in broken_configs().items():
        with open(os.path.join(out, name + ".json"), "wb") as f:
            f.write(data)
    # Directories where a model and a configuration file belong.
    os.makedirs(os.path.join(out, "model_directory.onnx"), exist_ok=True)
    os.makedirs(os.path.join(out, "config_directory.json"), exist_ok=True)
    # A model file of no bytes, and one of bytes that are no model at all.
    with open(os.path.join(out, "model_empty.onnx"), "wb") as f:
        pass
    with open(os.path.join(out, "model_garbage.onnx"), "wb") as f:
        f.write(np.random.default_rng(20240611).integers(0, 256, 4096, np.uint8).tobytes())


if __name__ == "__main__":
    main()
