#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the test and demo voices: small ONNX models and their JSON configurations.

Usage: make_test_voices.py OUTPUT_DIR
       make_test_voices.py --bench OUTPUT_DIR

Every model takes "input" int64 [1, N], "input_lengths" int64 [1], "scales" float32 [3]
(noise scale, length scale, noise width) and, for multi-speaker voices, "sid" int64 [1];
it returns "output", whose last dimension is the sample count. The test voices compute
simple, exactly predictable waveforms; the demo voice turns each id into a short tone.
The output is the same byte for byte on every run.

With --bench it writes the benchmark voices instead: "realistic", whose compute and output
resemble a small neural voice (an id embedding, a stack of 1-D convolutions and upsampling
to 256 samples per id), "ten_million", whose output is 10,000,000 samples long whatever
the text, and "realistic_de.json", a configuration of the realistic model that phonemizes
with eSpeak NG's German voice (for voices with different eSpeak NG voices in one process).
"""
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
SAMPLE_RATE = 22050

# Ids 0..3 are the pad, sentence start, sentence end and word gap. Then come the characters
# that espeak-ng 1.52 writes for the en-us voice in IPA mode, collected from its output over
# English sentences, numbers, dates, abbreviations, letters, symbols and names (foreign
# ones too, which bring in "ɬ", "x" and "r"), in code point order. The engine's phonemizer
# drops the parentheses around language switches, so they are not here.
SPECIAL_SYMBOLS = ["_", "^", "$", " "]
IPA_SYMBOLS = [
    "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "r", "s", "t",
    "u", "v", "w", "x", "z",
    "æ",       # U+00E6
    "ð",       # U+00F0
    "ŋ",       # U+014B
    "ɐ",       # U+0250
    "ɑ",       # U+0251
    "ɔ",       # U+0254
    "ə",       # U+0259
    "ɚ",       # U+025A
    "ɛ",       # U+025B
    "ɜ",       # U+025C
    "ɡ",       # U+0261
    "ɪ",       # U+026A
    "ɬ",       # U+026C
    "ɹ",       # U+0279
    "ɾ",       # U+027E
    "ʃ",       # U+0283
    "ʊ",       # U+028A
    "ʌ",       # U+028C
    "ʒ",       # U+0292
    "ʔ",       # U+0294
    "ˈ",       # U+02C8 primary stress
    "ˌ",       # U+02CC secondary stress
    "ː",       # U+02D0 length
    "\u0329",  # U+0329 syllabic mark (combining), as in "bˈʌʔn̩"
    "θ",       # U+03B8
    "ᵻ",       # U+1D7B
]
SYMBOLS = SPECIAL_SYMBOLS + IPA_SYMBOLS
PHONEME_ID_MAP = {symbol: [i] for i, symbol in enumerate(SYMBOLS)}

DEFAULT_INFERENCE = {"noise_scale": 0.667, "length_scale": 1, "noise_w": 0.8}

# The demo voice: one tone per id, on a pentatonic scale over three octaves from G3.
DEMO_SECONDS_PER_ID = 0.06
DEMO_FADE_SAMPLES = 110          # 5 ms fade in and out
DEMO_MAX_SAMPLES_PER_ID = 2 * SAMPLE_RATE
DEMO_AMPLITUDE = 0.3
DEMO_NOISE = 0.1                 # noise level relative to the tone, times the noise scale
DEMO_TABLE_SIZE = 64
PENTATONIC = [0, 2, 4, 7, 9]


# --- Graph building ----------------------------------------------------------------------

class Graph:
    """Collects nodes and gives every intermediate value a fresh name."""

    def __init__(self, with_sid):
        self.nodes = []
        self.count = 0
        self.inputs = [
            helper.make_tensor_value_info("input", TensorProto.INT64, [1, "N"]),
            helper.make_tensor_value_info("input_lengths", TensorProto.INT64, [1]),
            helper.make_tensor_value_info("scales", TensorProto.FLOAT, [3]),
        ]
        if with_sid:
            self.inputs.append(helper.make_tensor_value_info("sid", TensorProto.INT64, [1]))

    def op(self, op_type, *inputs, out=None, **attrs):
        if out is None:
            self.count += 1
            out = "%s_%d" % (op_type.lower(), self.count)
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def const(self, value, dtype=np.float32):
        array = np.asarray(value, dtype=dtype)
        self.count += 1
        name = "const_%d" % self.count
        self.nodes.append(helper.make_node(
            "Constant", [], [name], value=numpy_helper.from_array(array, name)))
        return name

    def model(self, name, output_type, output_shape, extra_outputs=()):
        output = helper.make_tensor_value_info("output", output_type, output_shape)
        graph = helper.make_graph(self.nodes, name, self.inputs, [output, *extra_outputs])
        model = helper.make_model(graph, producer_name="brimlark-test-voices",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        onnx.checker.check_model(model, full_check=True)
        return model


def ids_column(g, modulus):
    """The ids as an int64 column [N, 1], each reduced to 0..modulus-1."""
    ids = g.op("Mod", "input", g.const(modulus, np.int64))
    return g.op("Reshape", ids, g.const([-1, 1], np.int64))


def tone_per_id(g, freq_index, samples_per_id, amplitude):
    """amplitude * sin(2 pi (freq_index + 1) k / samples_per_id), k = 0..samples_per_id-1,
    for each row of freq_index [N, 1]; flattened to [N * samples_per_id]."""
    cycles = g.op("Cast", g.op("Add", freq_index, g.const(1, np.int64)), to=TensorProto.FLOAT)
    k = np.arange(samples_per_id, dtype=np.float64) * (2.0 * math.pi / samples_per_id)
    phase = g.op("Mul", cycles, g.const(k.reshape(1, -1)))
    wave = g.op("Mul", g.op("Sin", phase), g.const(amplitude))
    return g.op("Reshape", wave, g.const([-1], np.int64))


def reshape(g, value, shape, out="output"):
    return g.op("Reshape", value, g.const(shape, np.int64), out=out)


# --- The voices ----------------------------------------------------------------------------

def single_model():
    # 64 samples per id: 0.3 sin(2 pi f k / 64) with f = (id mod 31) + 1, so every id's
    # stretch reaches exactly 0.3.
    g = Graph(with_sid=False)
    wave = tone_per_id(g, ids_column(g, 31), 64, 0.3)
    reshape(g, wave, [1, 1, -1])
    return g.model("single", TensorProto.FLOAT, [1, 1, "n"])


def timed_model():
    # As single, but id i lasts (i mod 3) + 1 frames of 64 samples, and the model says so in
    # "durations" [1, N]: word timings are exact and unlike an even spread.
    g = Graph(with_sid=False)
    frames = g.op("Add", g.op("Mod", "input", g.const(3, np.int64)), g.const(1, np.int64))
    g.op("Identity", frames, out="durations")
    wave = tone_per_id(g, ids_column(g, 31), 192, 0.3)          # three frames of each id
    wave = g.op("Reshape", wave, g.const([-1, 192], np.int64))
    limit = g.op("Reshape", g.op("Mul", frames, g.const(64, np.int64)), g.const([-1, 1], np.int64))
    keep = g.op("Less", g.const(np.arange(192).reshape(1, -1), np.int64), limit)
    flat = g.op("Compress", g.op("Reshape", wave, g.const([-1], np.int64)),
                g.op("Reshape", keep, g.const([-1], np.int64)), axis=0)
    reshape(g, flat, [1, 1, -1])
    durations = helper.make_tensor_value_info("durations", TensorProto.INT64, [1, "N"])
    return g.model("timed", TensorProto.FLOAT, [1, 1, "n"], [durations])


def multi_model():
    # As single, with f = ((id + 7 sid) mod 31) + 1: each speaker sings other notes.
    g = Graph(with_sid=True)
    shifted = g.op("Add", "input", g.op("Mul", "sid", g.const(7, np.int64)))
    index = g.op("Reshape", g.op("Mod", shifted, g.const(31, np.int64)),
                 g.const([-1, 1], np.int64))
    wave = tone_per_id(g, index, 64, 0.3)
    reshape(g, wave, [1, 1, -1])
    return g.model("multi", TensorProto.FLOAT, [1, 1, "n"])


def echo_model(with_sid):
    # The ids, input_lengths, the three scales (and sid) as floats, in that order.
    g = Graph(with_sid=with_sid)
    parts = [g.op("Cast", g.op("Reshape", "input", g.const([-1], np.int64)),
                  to=TensorProto.FLOAT),
             g.op("Cast", "input_lengths", to=TensorProto.FLOAT),
             "scales"]
    if with_sid:
        parts.append(g.op("Cast", "sid", to=TensorProto.FLOAT))
    reshape(g, g.op("Concat", *parts, axis=0), [1, 1, -1])
    return g.model("echo_sid" if with_sid else "echo", TensorProto.FLOAT, [1, 1, "n"])


def short_tone(g):
    # 16 samples per id: 0.25 sin(2 pi f k / 16) with f = (id mod 7) + 1; peak exactly 0.25.
    return tone_per_id(g, ids_column(g, 7), 16, 0.25)


def shape_model(name, shape, declared):
    g = Graph(with_sid=False)
    reshape(g, short_tone(g), shape)
    return g.model(name, TensorProto.FLOAT, declared)


def fixed_model(name, values, dtype=np.float32, elem=TensorProto.FLOAT):
    """An output that ignores the inputs (which are still declared and may be fed)."""
    g = Graph(with_sid=False)
    array = np.asarray(values, dtype=dtype)
    g.op("Identity", g.const(array, dtype), out="output")
    return g.model(name, elem, list(array.shape))


def duration_model():
    # 24000 samples (1.5 s at 16 kHz) of 0.5 sin(2 pi 400 t): a period of 40 samples.
    g = Graph(with_sid=False)
    k = g.op("Range", g.const(0.0), g.const(24000.0), g.const(1.0))
    wave = g.op("Mul", g.op("Sin", g.op("Mul", k, g.const(2.0 * math.pi / 40.0))),
                g.const(0.5))
    reshape(g, wave, [1, 1, 24000])
    return g.model("duration", TensorProto.FLOAT, [1, 1, 24000])


def cast_model(name, elem, gain):
    # The short tone of the shape voices, times gain, in another element type.
    g = Graph(with_sid=False)
    wave = g.op("Mul", short_tone(g), g.const(gain))
    reshape(g, g.op("Cast", wave, to=elem), [1, 1, -1])
    return g.model(name, elem, [1, 1, "n"])


def position_noise(g, k_steps, samples):
    """Noise of unit variance for sample k of id n that depends on (n, k) only: two rounds of
    a linear congruential hash in exact int64 arithmetic, so that the same ids give the same
    samples in every run, thread and process (a random operator's state would advance)."""
    rows = g.op("Gather", g.op("Shape", "input"), g.const(1, np.int64), axis=0)
    n = g.op("Unsqueeze", g.op("Range", g.const(0, np.int64), rows, g.const(1, np.int64)),
             g.const([1], np.int64))                                     # [N, 1]
    k = g.op("Unsqueeze", k_steps, g.const([0], np.int64))             # [1, d]
    h = g.op("Add", g.op("Mul", n, g.const(DEMO_MAX_SAMPLES_PER_ID + 1, np.int64)), k)
    for _ in range(2):
        h = g.op("Mod", g.op("Add", g.op("Mul", h, g.const(1103515245, np.int64)),
                             g.const(12345, np.int64)), g.const(2 ** 31, np.int64))
    u = g.op("Div", g.op("Cast", h, to=TensorProto.FLOAT), g.const(float(2 ** 31)))
    return g.op("Mul", g.op("Sub", u, g.const(0.5)), g.const(math.sqrt(12.0)))


def demo_model():
    g = Graph(with_sid=False)
    # Samples per id: round(0.06 * 22050 * length_scale), clamped to 1..2 s. The float is
    # clamped before the cast so that huge scales stay in range; the int clamp catches NaN.
    length_scale = g.op("Gather", "scales", g.const(1, np.int64), axis=0)
    noise_scale = g.op("Gather", "scales", g.const(0, np.int64), axis=0)
    samples = g.op("Mul", length_scale, g.const(DEMO_SECONDS_PER_ID * SAMPLE_RATE))
    samples = g.op("Floor", g.op("Add", samples, g.const(0.5)))
    samples = g.op("Clip", samples, g.const(0.0), g.const(float(DEMO_MAX_SAMPLES_PER_ID)))
    samples = g.op("Cast", samples, to=TensorProto.INT64)
    samples = g.op("Clip", samples, g.const(1, np.int64),
                   g.const(DEMO_MAX_SAMPLES_PER_ID, np.int64))

    k_steps = g.op("Range", g.const(0, np.int64), samples, g.const(1, np.int64))
    k = g.op("Cast", k_steps, to=TensorProto.FLOAT)
    k = g.op("Unsqueeze", k, g.const([0], np.int64))                   # [1, d]
    d = g.op("Cast", samples, to=TensorProto.FLOAT)

    # Fade in and out over 5 ms, or a quarter of the tone when it is shorter.
    fade = g.op("Max", g.op("Min", g.op("Mul", d, g.const(0.25)),
                            g.const(float(DEMO_FADE_SAMPLES))), g.const(1.0))
    rise = g.op("Div", g.op("Add", k, g.const(1.0)), fade)
    fall = g.op("Div", g.op("Sub", d, k), fade)
    envelope = g.op("Min", g.op("Min", rise, fall), g.const(1.0))    # [1, d]

    freqs = np.zeros(DEMO_TABLE_SIZE)
    amps = np.zeros(DEMO_TABLE_SIZE)
    for i in range(1, DEMO_TABLE_SIZE):
        step = (i - 1) % (3 * len(PENTATONIC))
        semitones = 12 * (step // len(PENTATONIC)) + PENTATONIC[step % len(PENTATONIC)]
        freqs[i] = 196.0 * 2.0 ** (semitones / 12.0)
        amps[i] = DEMO_AMPLITUDE
    index = ids_column(g, DEMO_TABLE_SIZE)                              # [N, 1]
    freq = g.op("Gather", g.const(freqs), index, axis=0)
    amp = g.op("Gather", g.const(amps), index, axis=0)                  # pad: 0

    phase = g.op("Mul", g.op("Mul", freq, k), g.const(2.0 * math.pi / SAMPLE_RATE))
    tone = g.op("Sin", phase)                                            # [N, d]
    noise = g.op("Mul", position_noise(g, k_steps, samples),
                 g.op("Mul", noise_scale, g.const(DEMO_NOISE)))
    wave = g.op("Mul", g.op("Mul", g.op("Add", tone, noise), envelope), amp)
    reshape(g, wave, [1, 1, -1])
    return g.model("demo", TensorProto.FLOAT, [1, 1, "n"])


# --- The benchmark voices ------------------------------------------------------------------

# "realistic": a small neural voice in outline. Each id becomes a 192-wide embedding; six
# convolutions (kernel 5) work over the sequence; a convolution widens it to 256 channels;
# four transposed convolutions upsample it 8 x 8 x 2 x 2 = 256 times while halving the
# channels, each followed by two residual convolutions (kernel 3, dilations 1 and 3); a last
# convolution and tanh give the waveform [1, 1, 256 N]. The weights are random, scaled to
# keep the activations near unit size: what comes out is noise shaped by the ids, and what
# matters for measuring is that the run costs what a real voice's does.
REAL_EMBED = 192
REAL_ENCODER_LAYERS = 6
REAL_ENCODER_KERNEL = 5
REAL_DECODER_CHANNELS = 256
REAL_UPSAMPLE = [8, 8, 2, 2]
REAL_RES_DILATIONS = [1, 3]
REAL_LEAK = 0.1
REAL_SEED = 20240611

# "ten_million": 10,000,000 samples whatever the text, all at one level that the ids nudge,
# so that the run is little more than filling the output.
TEN_MILLION = 10000000


class WeightedGraph(Graph):
    """A Graph whose weights are initializers, as in a trained model's file."""

    def __init__(self, with_sid, seed):
        super().__init__(with_sid)
        self.initializers = []
        self.rng = np.random.default_rng(seed)

    def weight(self, array):
        self.count += 1
        name = "weight_%d" % self.count
        self.initializers.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def conv(self, x, c_in, c_out, kernel, dilation=1):
        scale = math.sqrt(2.0 / (c_in * kernel))
        w = self.weight(self.rng.standard_normal((c_out, c_in, kernel)) * scale)
        b = self.weight(self.rng.standard_normal(c_out) * 0.01)
        pad = dilation * (kernel - 1) // 2
        return self.op("Conv", x, w, b, kernel_shape=[kernel], dilations=[dilation],
                       pads=[pad, pad])

    def upsample(self, x, c_in, c_out, stride):
        # Kernel 2 * stride with stride / 2 cut from each end: exactly stride times longer.
        kernel = 2 * stride
        scale = math.sqrt(2.0 / (c_in * 2))
        w = self.weight(self.rng.standard_normal((c_in, c_out, kernel)) * scale)
        b = self.weight(self.rng.standard_normal(c_out) * 0.01)
        return self.op("ConvTranspose", x, w, b, kernel_shape=[kernel], strides=[stride],
                       pads=[stride // 2, stride // 2])

    def leaky(self, x):
        return self.op("LeakyRelu", x, alpha=REAL_LEAK)

    def model(self, name, output_type, output_shape):
        output = helper.make_tensor_value_info("output", output_type, output_shape)
        graph = helper.make_graph(self.nodes, name, self.inputs, [output],
                                  initializer=self.initializers)
        model = helper.make_model(graph, producer_name="brimlark-test-voices",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        onnx.checker.check_model(model, full_check=True)
        return model


def realistic_model():
    g = WeightedGraph(with_sid=False, seed=REAL_SEED)
    table = g.weight(g.rng.standard_normal((len(SYMBOLS), REAL_EMBED)))
    ids = g.op("Clip", "input", g.const(0, np.int64), g.const(len(SYMBOLS) - 1, np.int64))
    x = g.op("Transpose", g.op("Gather", table, ids, axis=0), perm=[0, 2, 1])   # [1, C, N]
    for _ in range(REAL_ENCODER_LAYERS):
        x = g.leaky(g.conv(x, REAL_EMBED, REAL_EMBED, REAL_ENCODER_KERNEL))
    channels = REAL_DECODER_CHANNELS
    x = g.conv(x, REAL_EMBED, channels, 7)
    for stride in REAL_UPSAMPLE:
        x = g.upsample(g.leaky(x), channels, channels // 2, stride)
        channels //= 2
        for dilation in REAL_RES_DILATIONS:
            x = g.op("Add", x, g.conv(g.leaky(x), channels, channels, 3, dilation))
    x = g.conv(g.leaky(x), channels, 1, 7)
    g.op("Tanh", x, out="output")                                               # [1, 1, n]
    return g.model("realistic", TensorProto.FLOAT, [1, 1, "n"])


def ten_million_model():
    g = Graph(with_sid=False)
    total = g.op("ReduceSum", "input", keepdims=0)
    nudge = g.op("Cast", g.op("Mod", total, g.const(8, np.int64)), to=TensorProto.FLOAT)
    level = g.op("Add", g.op("Mul", nudge, g.const(0.01)), g.const(0.25))
    level = g.op("Reshape", level, g.const([1, 1, 1], np.int64))
    g.op("Expand", level, g.const([1, 1, TEN_MILLION], np.int64), out="output")
    return g.model("ten_million", TensorProto.FLOAT, [1, 1, TEN_MILLION])


# --- Files ---------------------------------------------------------------------------------

def config(inference=None, sample_rate=SAMPLE_RATE, speakers=None):
    cfg = {
        "audio": {"sample_rate": sample_rate, "quality": "low"},
        "espeak": {"voice": "en-us"},
        "inference": dict(inference or DEFAULT_INFERENCE),
        "phoneme_type": "espeak",
        "phoneme_id_map": PHONEME_ID_MAP,
        "num_symbols": len(SYMBOLS),
        "num_speakers": 1,
    }
    if speakers:
        cfg["num_speakers"] = len(speakers)
        cfg["speaker_id_map"] = {name: i for i, name in enumerate(speakers)}
    return cfg


def timed_config(hop):
    cfg = config()
    if hop is not None:
        cfg["audio"]["hop_length"] = hop
    return cfg


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_voice(directory, name, model, cfg):
    os.makedirs(directory, exist_ok=True)
    base = os.path.join(directory, name + ".onnx")
    write(base, model if isinstance(model, bytes) else model.SerializeToString())
    text = json.dumps(cfg, ensure_ascii=False, indent=2) + "\n"
    write(base + ".json", text.encode("utf-8"))


def write_bench_voices(out):
    write_voice(out, "realistic", realistic_model(), config())
    write_voice(out, "ten_million", ten_million_model(), config())
    german = config()
    german["espeak"] = {"voice": "de"}
    text = json.dumps(german, ensure_ascii=False, indent=2) + "\n"
    write(os.path.join(out, "realistic_de.json"), text.encode("utf-8"))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--bench":
        write_bench_voices(sys.argv[2])
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_voices.py [--bench] OUTPUT_DIR")
    out = sys.argv[1]
    nan, inf = float("nan"), float("inf")
    echo_inference = {"noise_scale": 0.667, "length_scale": 1.0, "noise_w": 0.8}
    voices = [
        ("single", single_model(), config()),
        ("multi", multi_model(), config(speakers=["ava", "ben", "cleo", "dev"])),
        ("timed", timed_model(), timed_config(64)),
        ("timed_nohop", timed_model(), timed_config(None)),
        ("echo", echo_model(False), config(echo_inference)),
        ("echo_sid", echo_model(True), config()),
        # Scales that are exact in binary and unlike the defaults.
        ("echo_scales", echo_model(False),
         config({"noise_scale": 0.25, "length_scale": 1.5, "noise_w": 0.125})),
        ("shape_n", shape_model("shape_n", [-1], ["n"]), config()),
        ("shape_1_n", shape_model("shape_1_n", [1, -1], [1, "n"]), config()),
        ("empty", fixed_model("empty", np.zeros((1, 1, 0))), config()),
        ("peak", fixed_model("peak", [[[0.1, -0.05, 0.25, -0.2, 0.0]]]), config()),
        ("negpeak", fixed_model("negpeak", [[[0.1, -0.25, 0.2, -0.1]]]), config()),
        ("quiet", fixed_model("quiet", [[[0.005, -0.002, 0.001]]]), config()),
        ("zeros", fixed_model("zeros", np.zeros((1, 1, 8))), config()),
        ("nan", fixed_model("nan", [[[0.5, nan, -0.25, 0.1]]]), config()),
        ("inf", fixed_model("inf", [[[0.5, inf, -0.25]]]), config()),
        ("duration", duration_model(), config(sample_rate=16000)),
        ("output_double", cast_model("output_double", TensorProto.DOUBLE, 1.0), config()),
        ("output_int16", cast_model("output_int16", TensorProto.INT16, 8000.0), config()),
        ("shape_2_0_5", fixed_model("shape_2_0_5", np.zeros((2, 0, 5))), config()),
        ("scalar_output", fixed_model("scalar_output", 0.5), config()),
        ("not_a_model", b"not an ONNX model: this voice is broken on purpose\n", config()),
    ]
    for name, model, cfg in voices:
        write_voice(out, name, model, cfg)
    write_voice(os.path.join(out, "demo"), "demo", demo_model(), config())


if __name__ == "__main__":
    main()
