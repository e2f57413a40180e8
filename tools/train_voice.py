#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Makes a voice (voice.onnx + voice.onnx.json) by distilling a synthesizer on this machine.

Usage: train_voice.py --espeak-voice en-us --output voices/en-us.onnx [options]
       train_voice.py --espeak-voice en-us --teacher festival --output voices/en-us.onnx

The teacher speaks a few thousand sentences (the docstrings of the Python code installed
here, or --text FILE with one sentence per line for other languages); eSpeak NG gives the
ids, framed as the engine frames them, and the time each id lasts. A small network learns
to predict, per 256-sample frame, the spectral envelope, F0 and voicing, and the exported
graph turns those into a waveform with a fixed synthesis stage (tools/voice_model.py).

Run with Debian's /usr/bin/python3 after scripts/setup-train.sh. The work directory keeps
the teacher's data, so a second run with other training options starts at once.
"""
import argparse
import json
import math
import multiprocessing
import os
import pathlib
import pickle
import sys
import tempfile
import time

import numpy as np
import torch
from torch.nn import functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import teachers  # noqa: E402
import voice_model as vm  # noqa: E402
from intelligibility_text import HELD_OUT, PROSE  # noqa: E402

OPSET = 17
SPECIALS = ["_", "^", "$", " "]   # pad, start, end, word gap: ids 0..3
# What the engine feeds a voice with "punctuation_ids" after each clause, when it is the
# clause's closing punctuation.
PUNCTUATION = [",", ".", "?", "!", ";", ":"]
CLAUSE_PAUSE = 0.12          # seconds of silence a mid-sentence punctuation id lasts
# A question's rise, which the teachers lack: over the last RISE_SECONDS of speech the
# pitch climbs linearly to RISE_SEMITONES above the teacher's.
RISE_SECONDS = 0.5
RISE_SEMITONES = 8.0
QUESTION_EVERY = 4           # one statement in this many is also taught as a question
# Length-scale training: these factors stretch the frames of one utterance in ten each
# (the decoder learns long and short phones; the durations are learnt unstretched).
STRETCHES = (0.75, 1.35, 1.6)

PITCH_MIN, PITCH_MAX = 60.0, 500.0
VOICING_THRESHOLD = 0.5


def log(*args):
    print("train_voice:", *args, file=sys.stderr, flush=True)


# --- Teacher data -------------------------------------------------------------------------

_engine = None
_teacher = None


def _worker_init(espeak_voice, teacher):
    global _engine, _teacher
    torch.set_num_threads(1)
    _engine = teachers.Espeak(espeak_voice)
    _teacher = teacher


def _espeak_job(text):
    try:
        return teachers.espeak_utterance(_engine, text)
    except Exception as error:  # one odd sentence must not end the run
        log(f"skipping {text!r}: {error}")
        return None


def _teacher_job(args):
    text, wav = args
    try:
        return teachers.teacher_utterance(_engine, _teacher, text, wav)
    except Exception as error:
        log(f"skipping {text!r}: {error}")
        return None


def _speak_chunk(teacher, chunk, out_dir):
    try:
        teacher.speak(chunk, out_dir)
    except Exception as error:  # what it spoke before failing is still used
        log(f"{teacher.name} stopped in a batch: {error}")


def teacher_data(teacher, sentences, jobs):
    """-> list of (codepoints, lead, durations, tail, audio int16) for one teacher."""
    context = multiprocessing.get_context("spawn")
    espeak_voice = teacher.voice if isinstance(teacher, teachers.EspeakTeacher) else teacher.language
    with context.Pool(jobs, initializer=_worker_init, initargs=(espeak_voice, teacher)) as pool:
        if isinstance(teacher, teachers.EspeakTeacher):
            results = pool.map(_espeak_job, sentences, chunksize=16)
        else:
            with tempfile.TemporaryDirectory() as tmp:
                chunks = [sentences[i::jobs] for i in range(jobs)]
                dirs = [os.path.join(tmp, str(n)) for n in range(jobs)]
                procs = []
                for chunk, d in zip(chunks, dirs):
                    os.makedirs(d)
                    procs.append(context.Process(target=_speak_chunk, args=(teacher, chunk, d)))
                for p in procs:
                    p.start()
                for p in procs:
                    p.join()
                work = [(text, f"{d}/{n}.wav") for chunk, d in zip(chunks, dirs)
                        for n, text in enumerate(chunk) if os.path.exists(f"{d}/{n}.wav")]
                results = pool.map(_teacher_job, work, chunksize=8)
        # Closed and joined, not terminated on leaving the block: workers killed while
        # they flush would print broken pipes.
        pool.close()
        pool.join()
    kept = [(r[0], r[1], r[2], r[3], np.clip(np.round(r[4] * 32768), -32768, 32767).astype(np.int16))
            for r in results if r is not None]
    log(f"{teacher.name}: {len(kept)} of {len(sentences)} sentences matched eSpeak NG's phonemes")
    return kept


# --- Features -----------------------------------------------------------------------------

def frame_signal(audio, n_frames, size=vm.N_FFT):
    padded = np.pad(audio, (size // 2, size // 2 + vm.HOP * n_frames))
    index = np.arange(size)[None, :] + vm.HOP * np.arange(n_frames)[:, None]
    return padded[index]


def track_pitch(audio, n_frames):
    """Autocorrelation pitch per frame -> (f0 Hz with unvoiced gaps filled, voiced 0/1)."""
    window = np.hanning(vm.N_FFT)
    frames = frame_signal(audio, n_frames) * window
    spectrum = np.fft.rfft(frames, 2 * vm.N_FFT)
    auto = np.fft.irfft(np.abs(spectrum) ** 2)[:, :vm.N_FFT]
    window_auto = np.fft.irfft(np.abs(np.fft.rfft(window, 2 * vm.N_FFT)) ** 2)[:vm.N_FFT]
    norm = auto / np.maximum(auto[:, :1], 1e-9) / np.maximum(window_auto / window_auto[0], 1e-3)
    lo, hi = int(vm.SAMPLE_RATE / PITCH_MAX), int(vm.SAMPLE_RATE / PITCH_MIN)
    part = norm[:, lo:hi]
    best = np.argmax(part, axis=1)
    peak = part[np.arange(n_frames), best]
    # Prefer the shortest lag nearly as strong as the best: the best is often an octave low.
    for n in range(n_frames):
        for divisor in (3, 2):
            lag = (best[n] + lo) / divisor - lo
            if lag >= 1:
                k = int(round(lag))
                around = part[n, max(0, k - 2):k + 3]
                if around.size and around.max() > 0.9 * peak[n]:
                    best[n] = max(0, k - 2) + int(np.argmax(around))
                    peak[n] = part[n, best[n]]
                    break
    lag = best.astype(np.float64) + lo
    inner = (best > 0) & (best < part.shape[1] - 1)
    idx = np.arange(n_frames)[inner]
    a, b, c = part[idx, best[inner] - 1], part[idx, best[inner]], part[idx, best[inner] + 1]
    denom = a - 2 * b + c
    lag[inner] += np.where(np.abs(denom) > 1e-9, 0.5 * (a - c) / np.where(denom == 0, 1, denom), 0)
    f0 = vm.SAMPLE_RATE / lag
    energy = np.sqrt((frames ** 2).mean(axis=1))
    loud = energy > 0.02 * max(energy.max(), 1e-6)
    voiced = (peak > VOICING_THRESHOLD) & loud
    # Single voiced or unvoiced frames are tracker noise.
    v = voiced.copy()
    for n in range(1, n_frames - 1):
        if voiced[n - 1] == voiced[n + 1] != voiced[n]:
            v[n] = voiced[n - 1]
    voiced = v
    log_f0 = np.log(np.clip(f0, PITCH_MIN, PITCH_MAX))
    if voiced.any():
        smooth = log_f0.copy()
        for n in np.nonzero(voiced)[0]:
            lo_n, hi_n = max(0, n - 2), min(n_frames, n + 3)
            vals = log_f0[lo_n:hi_n][voiced[lo_n:hi_n]]
            smooth[n] = np.median(vals)
        log_f0 = np.interp(np.arange(n_frames), np.nonzero(voiced)[0], smooth[voiced])
    else:
        log_f0 = np.full(n_frames, math.log(120.0))
    return log_f0.astype(np.float32), voiced.astype(np.float32)


def engine_ids(codepoints, id_of):
    """The ids the engine feeds for a sentence whose phonemizer output is `codepoints`,
    each with the index of the code point it stands for (None for the framing ids): "^",
    then every mapped code point followed by the pad "_", then "$". Training data must be
    exactly what the engine feeds, so this is the one place that frames them."""
    ids, sources = [id_of["^"], id_of["_"]], [None, None]
    for n, cp in enumerate(codepoints):
        if cp in id_of:
            ids += [id_of[cp], id_of["_"]]
            sources += [n, None]
    ids.append(id_of["$"])
    sources.append(None)
    return ids, sources


class Features:
    def __init__(self, max_harmonic_hz):
        self.synthesis = vm.Synthesis(max_harmonic_hz)
        self.bank = torch.tensor(vm.mel_filterbank())
        self.window = torch.hann_window(vm.N_FFT, periodic=False)

    def mel(self, signal):
        magnitude = torch.stft(signal, vm.N_FFT, vm.HOP, window=self.window, center=True,
                               pad_mode="constant", return_complex=True).abs()
        return self.bank @ magnitude

    def __call__(self, utterance, id_of, rise=False):
        codepoints, lead, durations, tail, audio = utterance
        audio = audio.astype(np.float32) / 32768.0
        ids, sources = engine_ids(codepoints, id_of)
        samples = [lead] + [0 if n is None else durations[n] for n in sources[1:-1]] + [tail]
        ends = np.round(np.cumsum(samples) / vm.HOP).astype(np.int64)
        frames = np.diff(np.concatenate([[0], ends]))
        n_frames = int(ends[-1])
        if n_frames < 4:
            return None
        audio = np.pad(audio, (0, max(0, n_frames * vm.HOP - len(audio))))[:n_frames * vm.HOP]
        log_f0, voiced = track_pitch(audio, n_frames)
        with torch.no_grad():
            f0 = torch.tensor(np.exp(log_f0))[None]
            v = torch.tensor(voiced)[None]
            zero = torch.tensor(0)
            excitation = self.synthesis.excitation(f0, v, torch.tensor(vm.DEFAULT_NOISE_SCALE), zero)
            teacher = self.mel(torch.tensor(audio))[:, :n_frames]
            source = self.mel(excitation[0])[:, :n_frames]
            envelope = torch.log(teacher + 1e-4) - torch.log(source + 1e-4)
        if rise:
            # After the envelope, which is the teacher's own: only the pitch target rises.
            speech_end = int(ends[-2])
            span = int(round(RISE_SECONDS * vm.SAMPLE_RATE / vm.HOP))
            start = max(0, speech_end - span)
            ramp = np.clip((np.arange(n_frames) - start + 1) / max(1, speech_end - start), 0.0, 1.0)
            log_f0 = (log_f0 + ramp * RISE_SEMITONES * math.log(2.0) / 12.0).astype(np.float32)
        return (np.array(ids, np.int64), frames.astype(np.int64),
                envelope.numpy().astype(np.float32), log_f0, voiced)


_features = None


def _features_job(args):
    global _features
    utterance, id_of, max_harmonic_hz, rise = args
    if _features is None:
        torch.set_num_threads(1)
        _features = Features(max_harmonic_hz)
    return _features(utterance, id_of, rise)


# --- Punctuation ids ----------------------------------------------------------------------

def library_ids(sentences, utterances, symbols, espeak_voice, shape, punctuation_ids=True):
    """For each utterance the ids the library feeds the voice for its sentence (a word
    break between clauses, and with punctuation ids the clause's closing punctuation), or
    None where the library's reading differs from the teacher's phonemes (a number or
    abbreviation the front end reads otherwise) or makes more than one sentence of it. The
    library is brimlark's Python binding (python/ of this tree) on $BRIMLARK_LIBRARY or the
    build's."""
    here = pathlib.Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(here / "python"))
    os.environ.setdefault("BRIMLARK_LIBRARY", str(here / "build" / "libbrimlark.so.0"))
    import brimlark
    engine = teachers.Espeak(espeak_voice)
    text_of = {}
    for text in sentences:
        text_of.setdefault("".join(engine.phonemes(text)), text)
    with tempfile.TemporaryDirectory() as tmp:
        # The library loads a whole voice: an untrained one with the voice's symbols.
        net = vm.VoiceNet(len(symbols), 1, 8, 8, 1)
        model = os.path.join(tmp, "framing.onnx")
        export(net, model, symbols, ["framing"], dict(shape, text_channels=8, frame_channels=8,
               decoder_layers=1), espeak_voice, punctuation_ids=punctuation_ids, quiet=True)
        voice = brimlark.Voice(model)
        found = []
        for u in utterances:
            text = text_of.get("".join(u[0]))
            found.append(None if text is None else [int(i) for i in voice.phoneme_ids(text)])
        voice.close()
    return found


def with_punctuation(utterance, ids, symbols, id_of):
    """The utterance as the library frames it for the voice: its code points with the word
    breaks (and, for a voice with punctuation ids, the punctuation) the library adds, a pause of CLAUSE_PAUSE
    silence on each mid-sentence punctuation id (the teacher's pauses were cut) and none on
    the last. None when the two disagree."""
    codepoints, lead, durations, tail, audio = utterance
    if ids is None or ids.count(id_of["^"]) != 1:
        return None
    fed = [symbols[i] for i in ids[1:-1] if symbols[i] != "_"]
    out, out_durations, pieces = [], [], []
    position, taken, j = lead, 0, 0
    pause = np.zeros(int(CLAUSE_PAUSE * vm.SAMPLE_RATE), audio.dtype)
    for n, symbol in enumerate(fed):
        if j < len(codepoints) and codepoints[j] == symbol:
            out.append(symbol)
            out_durations.append(durations[j])
            position += durations[j]
            j += 1
        elif symbol in PUNCTUATION or symbol == " ":
            mid = symbol in PUNCTUATION and n < len(fed) - 1
            out.append(symbol)
            out_durations.append(len(pause) if mid else 0)
            if mid:
                pieces += [audio[taken:position], pause]
                taken = position
        else:
            return None
    if j != len(codepoints):
        return None
    pieces.append(audio[taken:])
    framed = (out, lead, out_durations, tail, np.concatenate(pieces))
    if engine_ids(out, id_of)[0] != ids:
        return None
    return framed


def symbol_table(utterances, punctuation=False):
    seen = sorted({cp for u in utterances for cp in u[0]} - set(SPECIALS) - set(PUNCTUATION))
    symbols = SPECIALS + seen + (PUNCTUATION if punctuation else [])
    return symbols, {s: i for i, s in enumerate(symbols)}


def stretched(item, factor):
    """The item with every id's frames scaled by factor and the frame features resampled
    to match: what the teacher would say at that length scale, each phone evenly."""
    ids, frames, env, log_f0, voiced = item[:5]
    new_frames = np.where(frames > 0, np.maximum(1, np.round(frames * factor)), 0).astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(frames)[:-1]])
    new_ends = np.cumsum(new_frames)
    source = np.zeros(int(new_ends[-1]))
    at = 0
    for start, old, new in zip(starts, frames, new_frames):
        if new:
            source[at:at + new] = start + (np.arange(new) + 0.5) * old / new - 0.5
            at += new
    source = np.clip(source, 0, env.shape[1] - 1)
    lo = np.floor(source).astype(np.int64)
    hi = np.minimum(lo + 1, env.shape[1] - 1)
    t = (source - lo).astype(np.float32)
    return (ids, new_frames, (env[:, lo] * (1 - t) + env[:, hi] * t).astype(np.float32),
            (log_f0[lo] * (1 - t) + log_f0[hi] * t).astype(np.float32),
            voiced[np.round(source).astype(np.int64)])


# --- Training -----------------------------------------------------------------------------

def batches(items, batch_size, rng):
    order = sorted(range(len(items)), key=lambda i: len(items[i][1]) + rng.random() * 4)
    groups = [order[i:i + batch_size] for i in range(0, len(order), batch_size)]
    rng.shuffle(groups)
    return groups


def collate(items):
    n_ids = max(len(i[0]) for i in items)
    n_frames = max(int(i[1].sum()) for i in items)
    b = len(items)
    ids = torch.zeros(b, n_ids, dtype=torch.long)
    durations = torch.zeros(b, n_ids, dtype=torch.long)
    id_mask = torch.zeros(b, n_ids)
    env = torch.zeros(b, vm.N_MELS, n_frames)
    log_f0 = torch.zeros(b, n_frames)
    voiced = torch.zeros(b, n_frames)
    frame_mask = torch.zeros(b, n_frames)
    sid = torch.zeros(b, dtype=torch.long)
    timed = torch.zeros(b, 1)
    for k, (i, d, e, f, v, speaker, *rest) in enumerate(items):
        # A stretched item teaches the frames only, not the durations.
        timed[k, 0] = rest[0] if rest else 1.0
        n, t = len(i), int(d.sum())
        ids[k, :n] = torch.tensor(i)
        durations[k, :n] = torch.tensor(d)
        id_mask[k, :n] = 1
        env[k, :, :t] = torch.tensor(e)
        log_f0[k, :t] = torch.tensor(f)
        voiced[k, :t] = torch.tensor(v)
        frame_mask[k, :t] = 1
        sid[k] = speaker
    return ids, durations, id_mask, env, log_f0, voiced, frame_mask, sid, timed


def losses(net, batch):
    ids, durations, id_mask, env, log_f0, voiced, frame_mask, sid, timed = batch
    hidden, log_d = net.encode(ids, id_mask, sid)
    n_frames = env.shape[2]
    frames = net.regulate(hidden, durations, n_frames)
    pred_env, pred_f0, pred_v = net.decode(frames, frame_mask, sid)
    count = frame_mask.sum()
    mask = frame_mask.unsqueeze(1)
    env_loss = ((pred_env - env).abs() * mask).sum() / (count * vm.N_MELS)
    # The envelope's slopes across bands and from frame to frame as well as its values: a
    # loss on values alone is met best by a smoothed envelope (formants smeared together,
    # dull vowels, blurred onsets).
    across = torch.diff(pred_env, dim=1) - torch.diff(env, dim=1)
    env_loss = env_loss + (across.abs() * mask).sum() / (count * (vm.N_MELS - 1))
    along = torch.diff(pred_env, dim=2) - torch.diff(env, dim=2)
    both = mask[:, :, 1:] * mask[:, :, :-1]
    env_loss = env_loss + 0.5 * (along.abs() * both).sum() / (both.sum().clamp(min=1) * vm.N_MELS)
    voiced_mask = voiced * frame_mask
    f0_loss = ((pred_f0 - log_f0).abs() * voiced_mask).sum() / voiced_mask.sum().clamp(min=1)
    v_loss = (F.binary_cross_entropy_with_logits(pred_v, voiced, reduction="none")
              * frame_mask).sum() / count
    target_d = torch.log1p(durations.float())
    d_mask = id_mask * timed
    d_loss = (((log_d - target_d) ** 2) * d_mask).sum() / d_mask.sum().clamp(min=1)
    return env_loss, f0_loss, v_loss, d_loss


def train(net, train_items, valid_items, args, checkpoint):
    """Trains for args.epochs, calling checkpoint() after every epoch."""
    rng = np.random.default_rng(1)
    optimizer = torch.optim.Adam(net.parameters(), lr=args.learning_rate)
    steps_per_epoch = math.ceil(len(train_items) / args.batch_size)
    total = max(1, args.epochs * steps_per_epoch)
    scheduler = torch.optim.lr_scheduler.LambdaLR(
        optimizer, lambda s: min(1.0, (s + 1) / 200) * 0.5 * (1 + math.cos(math.pi * min(s, total) / total)))
    start = time.time()
    step = 0
    for epoch in range(args.epochs):
        net.train()
        for group in batches(train_items, args.batch_size, rng):
            env_l, f0_l, v_l, d_l = losses(net, collate([train_items[i] for i in group]))
            loss = env_l + 2.0 * f0_l + 0.5 * v_l + d_l
            optimizer.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            optimizer.step()
            scheduler.step()
            step += 1
            if step % 100 == 0:
                log(f"step {step}/{total}  {time.time() - start:.0f} s  loss {float(loss):.3f}")
        net.eval()
        with torch.no_grad():
            parts = [losses(net, collate(valid_items[i:i + 32])) for i in range(0, len(valid_items), 32)]
            means = [float(np.mean([float(p[k]) for p in parts])) for k in range(4)]
        log(f"epoch {epoch + 1}/{args.epochs}  {time.time() - start:.0f} s  valid: envelope "
            f"{means[0]:.3f}  log-F0 {means[1]:.3f}  voicing {means[2]:.3f}  duration {means[3]:.3f}")
        checkpoint()
    return time.time() - start


# --- Output -------------------------------------------------------------------------------

def check_output(path):
    """Fails before any work when the voice could not be written: the directory must exist
    and take a new file."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        return f"cannot write {path}: no directory {directory}"
    try:
        with tempfile.NamedTemporaryFile(dir=directory, prefix=".train_voice-"):
            pass
    except OSError as error:
        return f"cannot write {path}: {error.strerror} in {directory}"
    return None


def export(net, path, symbols, speakers, shape, espeak_voice, punctuation_ids=False, quiet=False):
    """Writes path and path.json beside themselves first, then renames them over any
    previous voice: a failure leaves the previous one whole."""
    net.eval()
    voice = vm.ExportedVoice(net, shape["max_harmonic_hz"],
                             shape.get("frame_stretch", (0.0, 0.0))).eval()
    ids = torch.tensor([[1, 0, 5, 0, 6, 0, 3, 0, 7, 0, 2]], dtype=torch.long)
    lengths = torch.tensor([ids.shape[1]], dtype=torch.long)
    scales = torch.tensor([vm.DEFAULT_NOISE_SCALE, 1.0, 0.8])
    names = ["input", "input_lengths", "scales"]
    inputs = (ids, lengths, scales)
    if len(speakers) > 1:
        names.append("sid")
        inputs += (torch.tensor([0], dtype=torch.long),)
    directory = os.path.dirname(os.path.abspath(path))
    model_tmp = tempfile.NamedTemporaryFile(dir=directory, prefix=".train_voice-", delete=False).name
    config_tmp = model_tmp + ".json"
    try:
        with torch.no_grad():
            torch.onnx.export(voice, inputs, model_tmp, opset_version=OPSET, input_names=names,
                              output_names=["output", "durations"],
                              dynamic_axes={"input": {1: "phonemes"}, "output": {2: "samples"},
                                            "durations": {1: "phonemes"}})
        import onnx
        graph = onnx.load(model_tmp).graph
        declared = [i.name for i in graph.input]
        if declared != names:
            raise RuntimeError(f"exported graph declares inputs {declared}, expected {names}")
        outputs = [o.name for o in graph.output]
        if outputs != ["output", "durations"]:
            raise RuntimeError(f"exported graph declares outputs {outputs}, expected output, durations")
        # The Fourier bases of the synthesis computed once when the voice loads, not per run.
        import constant_bases
        constant = constant_bases.with_constant_bases(onnx.load(model_tmp))
        if constant is not None:
            onnx.save(constant, model_tmp)
        config = {
            # hop_length: the samples of one frame of "durations" (the waveform has one
            # frame more than they sum to).
            "audio": {"sample_rate": vm.SAMPLE_RATE, "quality": "low", "hop_length": vm.HOP},
            "espeak": {"voice": espeak_voice},
            "language": {"code": espeak_voice},
            "inference": {"noise_scale": vm.DEFAULT_NOISE_SCALE, "length_scale": 1, "noise_w": 0.8},
            "phoneme_type": "espeak",
            "phoneme_id_map": {s: [i] for i, s in enumerate(symbols)},
            "num_symbols": len(symbols),
            "num_speakers": len(speakers),
            "punctuation_ids": punctuation_ids,
            # Each speaker's teacher (tools/teachers.py), which the measuring tools compare with.
            "teachers": {name: name for name in speakers},
        }
        if len(speakers) > 1:
            config["speaker_id_map"] = {name: n for n, name in enumerate(speakers)}
        with open(config_tmp, "w", encoding="utf-8") as f:
            f.write(json.dumps(config, ensure_ascii=False, indent=2) + "\n")
        # Temporary files are private; a voice is read by whoever uses it.
        umask = os.umask(0)
        os.umask(umask)
        for made in (model_tmp, config_tmp):
            os.chmod(made, 0o666 & ~umask)
        os.replace(model_tmp, path)
        os.replace(config_tmp, path + ".json")
    finally:
        for leftover in (model_tmp, config_tmp):
            if os.path.exists(leftover):
                os.unlink(leftover)
    if not quiet:
        log(f"wrote {path} ({os.path.getsize(path) / 1e6:.2f} MB) and {path}.json")


def save_checkpoint(path, net, symbols, speakers, shape, espeak_voice, punctuation_ids=False):
    tmp = path + ".tmp"
    torch.save({"state": net.state_dict(), "symbols": symbols, "speakers": speakers,
                "shape": shape, "espeak_voice": espeak_voice,
                "punctuation_ids": punctuation_ids}, tmp)
    os.replace(tmp, path)


# --- The run ------------------------------------------------------------------------------

def read_sentences(args, every=False):
    """The first --sentences of the text (every one of them with every=True: the teacher
    data kept from an earlier run may have been spoken from other sentences of it, when
    the machine's docstrings changed since)."""
    count = None if every else args.sentences
    if args.text:
        with open(args.text, encoding="utf-8") as f:
            sentences = [line.strip() for line in f if line.strip()]
        held = {s.lower() for s in HELD_OUT + PROSE}
        return [s for s in sentences if s.lower() not in held][:count]
    language = args.espeak_voice.split("-")[0]
    if language == "en":
        return teachers.corpus_sentences(exclude=HELD_OUT + PROSE)[:count]
    sentences = teachers.catalog_split(language)[0][:count]
    if not sentences:
        raise SystemExit(f"train_voice: no {language} text installed here: give --text FILE")
    return sentences


def cached(path, make):
    if path.exists():
        with open(path, "rb") as f:
            return pickle.load(f)
    value = make()
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        pickle.dump(value, f)
    os.replace(tmp, path)
    return value


def frame_stretch(text):
    """--frame-stretch's FAST[,SLOW] -> (fast, slow), each from 0 to 1."""
    try:
        shares = tuple(float(part) for part in text.split(","))
    except ValueError:
        shares = ()
    if len(shares) not in (1, 2) or not all(0.0 <= share <= 1.0 for share in shares):
        raise argparse.ArgumentTypeError(f"takes FAST[,SLOW], shares from 0 to 1, not '{text}'")
    return shares + (0.0,) * (2 - len(shares))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--espeak-voice", default="en-us", help="eSpeak NG voice name")
    parser.add_argument("--teacher", action="append", default=None,
                        help="espeak (the default), espeak+VARIANT, or a voice of teachers.py's "
                        "TEACHERS (festival is slt); give it more than once for a voice with "
                        "several speakers, speaker N being the N-th teacher")
    parser.add_argument("--output", required=True, help="voice.onnx to write")
    parser.add_argument("--text", help="one sentence per line (default: English docstrings "
                        "of the Python code here, or the installed message translations)")
    parser.add_argument("--sentences", type=int, default=5000)
    parser.add_argument("--work-dir", default=None, help="cache of the teacher's data")
    parser.add_argument("--epochs", type=int, default=16)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--learning-rate", type=float, default=2e-3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--jobs", type=int, default=6, help="teacher processes")
    parser.add_argument("--text-channels", type=int, default=96)
    parser.add_argument("--frame-channels", type=int, default=128)
    parser.add_argument("--decoder-layers", type=int, default=6, choices=range(1, 9))
    parser.add_argument("--max-harmonic-hz", type=float, default=vm.MAX_HARMONIC_HZ,
                        help="highest harmonic of the voiced excitation; noise above it")
    parser.add_argument("--punctuation-ids", action="store_true",
                        help="train on the ids the engine feeds a voice with \"punctuation_ids\" "
                        "(clauses' punctuation, a pause at commas) and teach questions a rise; "
                        "needs a build of the library (or $BRIMLARK_LIBRARY)")
    parser.add_argument("--library-ids", action="store_true",
                        help="without --punctuation-ids: train on the ids the library feeds the "
                        "voice (a word break between clauses) rather than on eSpeak NG's "
                        "phonemes with the clauses joined directly; needs a build of the library")
    parser.add_argument("--question-every", type=int, default=QUESTION_EVERY, metavar="N",
                        help="with --punctuation-ids: one statement in N is also taught as a "
                        f"question (default {QUESTION_EVERY}; 0: none)")
    parser.add_argument("--decoder-teacher", default=None, metavar="TEACHER-xLENGTH",
                        help="also teach the frames (not the durations) of the first "
                        "--decoder-sentences as a teacher of the voice says them LENGTH times "
                        "slower, timed by its own phones (slt-x1.5: for length scales above 1)")
    parser.add_argument("--decoder-sentences", type=int, default=2000)
    parser.add_argument("--stretch", action="store_true",
                        help="also teach the frames of utterances stretched by "
                        + ", ".join(map(str, STRETCHES)) + " (for length scales away from 1)")
    parser.add_argument("--frame-stretch", type=frame_stretch, default=None, metavar="FAST[,SLOW]",
                        help="shares (0 to 1) of a length scale below 1 (faster speech) and "
                        "above 1 (slower; default 0) the voice makes by resampling the frames "
                        "its network decodes at a scale nearer 1 (default 0,0: the network "
                        "decodes the scaled durations)")
    parser.add_argument("--resume", help="a checkpoint of an earlier run to start from "
                        "(with --epochs 0: export it as it is)")
    args = parser.parse_args(argv)
    if args.question_every < 0:
        parser.error(f"--question-every takes 0 or more, not {args.question_every}")
    problem = check_output(args.output)
    if problem:
        parser.error(problem)
    try:
        chosen = [teachers.teacher(t, args.espeak_voice) for t in args.teacher or ["espeak"]]
    except KeyError as error:
        parser.error(error.args[0])
    for t in chosen:
        if t.language.split("-")[0] != args.espeak_voice.split("-")[0]:
            parser.error(f"the teacher {t.name} speaks {t.language}, not {args.espeak_voice}")
    speakers = [t.name for t in chosen]
    if args.decoder_teacher:
        try:
            args.decoder_teacher = teachers.teacher(args.decoder_teacher, args.espeak_voice)
        except KeyError as error:
            parser.error(error.args[0])
        if getattr(args.decoder_teacher, "length", 1.0) == 1.0 or \
                args.decoder_teacher.name.rpartition("-x")[0] not in speakers:
            parser.error(f"--decoder-teacher takes a teacher of the voice as TEACHER-xLENGTH, "
                         f"not {args.decoder_teacher.name}")
    if len(set(speakers)) != len(speakers):
        parser.error(f"a teacher given twice: {', '.join(speakers)}")
    torch.set_num_threads(args.threads)
    # Tiny activations late in training would otherwise run at denormal speed.
    torch.set_flush_denormal(True)
    torch.manual_seed(1)

    work = pathlib.Path(args.work_dir or f"/tmp/brimlark-voice-{args.espeak_voice}")
    work.mkdir(parents=True, exist_ok=True)
    shape = {"text_channels": args.text_channels, "frame_channels": args.frame_channels,
             "decoder_layers": args.decoder_layers, "max_harmonic_hz": args.max_harmonic_hz}
    resumed = None
    if args.resume:
        resumed = torch.load(args.resume)
        speakers, shape = resumed["speakers"], dict(resumed["shape"])
    # How length scales are made is the export's, not the network's: a resumed run may
    # change it.
    if args.frame_stretch is not None:
        shape["frame_stretch"] = args.frame_stretch
    started = time.time()
    sentences = None

    def spoken(t, count=None):
        """The teacher's utterances (of the first count sentences), spoken now or kept
        from an earlier run."""
        count = count or args.sentences

        def make():
            nonlocal sentences
            if sentences is None:
                sentences = read_sentences(args)
                log(f"{len(sentences)} sentences for the teachers")
            return teacher_data(t, sentences[:count], args.jobs)
        return cached(work / f"teacher-{t.name}-{count}.pkl", make)

    # One teacher's audio in memory at a time: five speakers' of it at once (about a
    # gigabyte each) with their features took more memory than the machine had.
    punctuation_ids = bool(resumed.get("punctuation_ids")) if resumed else args.punctuation_ids
    if resumed:
        symbols = resumed["symbols"]
    else:
        seen = set()
        for t in chosen:
            seen |= set(cached(work / f"codepoints-{t.name}-{args.sentences}.pkl",
                               lambda t=t: sorted({cp for u in spoken(t) for cp in u[0]})))
        symbols, _ = symbol_table([(sorted(seen),)], punctuation_ids)
    id_of = {s: i for i, s in enumerate(symbols)}
    library = punctuation_ids or args.library_ids
    if punctuation_ids:
        variant = "-punctuation" + (f"-q{args.question_every}" if args.question_every != QUESTION_EVERY else "")
    else:
        variant = "-library" if library else ""
    # (speaker, teacher, its name, sentences, whether its durations are taught)
    sources = [(speaker, t, speakers[speaker], args.sentences, True) for speaker, t in enumerate(chosen)]
    if args.decoder_teacher:
        slow = args.decoder_teacher
        sources.append((speakers.index(slow.name.rpartition("-x")[0]), slow, slow.name,
                        args.decoder_sentences, False))
    items = []
    for speaker, t, name, count, timed in sources:
        key = (f"features-{name}-{count}-{len(symbols)}-"
               f"{int(shape['max_harmonic_hz'])}{variant}.pkl")

        def make(t=t, count=count, name=name):
            utterances = spoken(t, count)
            jobs = [(u, id_of, shape["max_harmonic_hz"], False) for u in utterances]
            if library:
                fed = library_ids(read_sentences(args, every=True), utterances, symbols,
                                  args.espeak_voice, shape, punctuation_ids)
                framed = [with_punctuation(u, i, symbols, id_of) for u, i in zip(utterances, fed)]
                jobs = []
                statements = 0
                for u in framed:
                    if u is None:
                        continue
                    jobs.append((u, id_of, shape["max_harmonic_hz"], punctuation_ids and u[0][-1] == "?"))
                    if punctuation_ids and u[0][-1] == ".":
                        statements += 1
                        if args.question_every and statements % args.question_every == 0:
                            asked = (u[0][:-1] + ["?"],) + u[1:]
                            jobs.append((asked, id_of, shape["max_harmonic_hz"], True))
                log(f"{name}: {sum(u is not None for u in framed)} of {len(utterances)} "
                    f"sentences read by the library as the teacher read them; "
                    f"{sum(j[3] for j in jobs)} questions with a rise")
                del framed
            del utterances
            with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
                found = pool.map(_features_job, jobs, chunksize=16)
                pool.close()
                pool.join()
            return [f for f in found if f is not None]
        # A teacher's slower speech teaches the frames only, not the durations.
        items += [f + ((speaker,) if timed else (speaker, 0.0)) for f in cached(work / key, make)]
    if args.stretch:
        extra = [stretched(item, STRETCHES[(n // 10) % len(STRETCHES)]) + (item[5], 0.0)
                 for n, item in enumerate(items) if n % 10 in (0, 3, 6)]
        log(f"{len(extra)} stretched utterances")
        items += extra
    log(f"teacher data and features: {time.time() - started:.0f} s")
    # Validation takes from every speaker; the sentence order is already shuffled.
    order = np.random.default_rng(2).permutation(len(items))
    items = [items[i] for i in order]
    n_valid = max(16, len(items) // 50)
    net = vm.VoiceNet(len(symbols), len(speakers), shape["text_channels"],
                      shape["frame_channels"], shape["decoder_layers"])
    if resumed:
        net.load_state_dict(resumed["state"])
    log(f"{sum(p.numel() for p in net.parameters()) / 1e6:.2f} M parameters, "
        f"{len(symbols)} symbols, {len(speakers)} speaker(s), {len(items) - n_valid} training utterances")
    # Named after the voice, so that runs sharing the teacher's data keep their own.
    checkpoint_path = str(work / (pathlib.Path(args.output).name.removesuffix(".onnx") + ".pt"))

    def checkpoint():
        save_checkpoint(checkpoint_path, net, symbols, speakers, shape, args.espeak_voice,
                        punctuation_ids)
    try:
        seconds = train(net, items[n_valid:], items[:n_valid], args, checkpoint)
        log(f"training: {seconds:.0f} s")
    finally:
        # Whatever ends the run (Ctrl-C, an error), the network trained so far is kept.
        checkpoint()
        log(f"checkpoint: {checkpoint_path}")
    try:
        export(net, args.output, symbols, speakers, shape, args.espeak_voice, punctuation_ids)
    except Exception as error:
        raise SystemExit(f"train_voice: exporting {args.output} failed: {error}; the trained "
                         f"network is kept: export it with --resume {checkpoint_path} --epochs 0")


if __name__ == "__main__":
    main()
