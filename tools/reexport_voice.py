#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Exports a voice made by tools/train_voice.py again from its own weights, with other export
options, when the checkpoint it was trained into is gone.

Usage: reexport_voice.py VOICE.onnx OUTPUT.onnx [--frame-stretch FAST[,SLOW]]

The exported graph keeps the network's weights under their training names (net.*), and the
configuration keeps its symbols (phoneme_id_map), speakers, eSpeak NG voice and punctuation
ids: enough to rebuild the network exactly and export it as train_voice.py would. With no
option the new voice speaks as the old one sample for sample; --frame-stretch makes length
scales away from 1 by resampling frames (see train_voice.py --help). OUTPUT and its .json are
written beside themselves and renamed into place. Needs torch and onnx (Debian's
/usr/bin/python3 after scripts/setup-train.sh).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_voice  # noqa: E402
import voice_model as vm  # noqa: E402
from voice_files import Refused  # noqa: E402


def network_of(model_path):
    """-> (net, symbols, speakers, shape, espeak voice, punctuation ids) of an exported voice."""
    import onnx
    import torch
    from onnx import numpy_helper
    with open(model_path + ".json", encoding="utf-8") as f:
        config = json.load(f)
    id_map = config.get("phoneme_id_map") or {}
    symbols = [s for s, _ in sorted(id_map.items(), key=lambda item: item[1][0])]
    if [id_map[s][0] for s in symbols] != list(range(len(symbols))):
        raise Refused("its phoneme_id_map is not one id per symbol from 0 up: not a voice of "
                      "train_voice.py")
    try:
        graph = onnx.load(model_path).graph
    except Exception as error:  # onnx raises protobuf's DecodeError and others
        raise Refused(f"not an ONNX model: {error}")
    weights = {t.name[4:]: torch.from_numpy(numpy_helper.to_array(t).copy())
               for t in graph.initializer if t.name.startswith("net.")}
    if "embedding.weight" not in weights or "decoder.0.conv.weight" not in weights:
        raise Refused("its graph holds no network weights named as train_voice.py names them")
    speaker_map = config.get("speaker_id_map") or {}
    speakers = ([name for name, _ in sorted(speaker_map.items(), key=lambda item: item[1])]
                or list(config.get("teachers") or {"voice": ""}))
    shape = {"text_channels": weights["embedding.weight"].shape[1],
             "frame_channels": weights["decoder.0.conv.weight"].shape[0],
             "decoder_layers": len({k.split(".")[1] for k in weights if k.startswith("decoder.")}),
             "max_harmonic_hz": vm.MAX_HARMONIC_HZ}
    net = vm.VoiceNet(len(symbols), len(speakers), shape["text_channels"],
                      shape["frame_channels"], shape["decoder_layers"])
    expected = net.state_dict()
    if sorted(expected) != sorted(weights) or any(
            expected[k].shape != weights[k].shape for k in expected):
        raise Refused("its weights do not make the network train_voice.py builds for its shape")
    net.load_state_dict(weights)
    return (net, symbols, speakers, shape, config["espeak"]["voice"],
            bool(config.get("punctuation_ids")))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("voice", help="the voice.onnx to read (with its .json beside it)")
    parser.add_argument("output", help="the voice.onnx to write")
    parser.add_argument("--frame-stretch", type=train_voice.frame_stretch, default=None,
                        metavar="FAST[,SLOW]", help="as train_voice.py takes it")
    args = parser.parse_args(argv)
    try:
        net, symbols, speakers, shape, espeak_voice, punctuation_ids = network_of(args.voice)
    except (Refused, OSError, KeyError, ValueError) as error:
        print(f"reexport_voice: {args.voice}: {error}", file=sys.stderr)
        return 1
    if args.frame_stretch is not None:
        shape["frame_stretch"] = args.frame_stretch
    train_voice.export(net, args.output, symbols, speakers, shape, espeak_voice, punctuation_ids)
    return 0


if __name__ == "__main__":
    sys.exit(main())
