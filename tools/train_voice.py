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
from intelligibility_text import HELD_OUT  # noqa: E402

OPSET = 17
SPECIALS = ["_", "^", "$", " "]   # pad, start, end, word gap: ids 0..3

PITCH_MIN, PITCH_MAX = 60.0, 500.0
VOICING_THRESHOLD = 0.5


def log(*args):
    print("train_voice:", *args, file=sys.stderr, flush=True)


# --- Teacher data -------------------------------------------------------------------------

_engine = None


def _espeak_worker_init(voice):
    global _engine
    torch.set_num_threads(1)
    _engine = teachers.Espeak(voice)


def _espeak_job(text):
    try:
        return teachers.espeak_utterance(_engine, text)
    except Exception as error:  # one odd sentence must not end the run
        log(f"skipping {text!r}: {error}")
        return None


def _festival_job(args):
    text, wav, segs = args
    try:
        return teachers.festival_utterance(_engine, text, wav, segs)
    except Exception as error:
        log(f"skipping {text!r}: {error}")
        return None


def teacher_data(args, sentences):
    """-> list of (codepoints, lead, durations, tail, audio)"""
    with multiprocessing.get_context("spawn").Pool(
            args.jobs, initializer=_espeak_worker_init, initargs=(args.espeak_voice,)) as pool:
        if args.teacher == "espeak":
            results = pool.map(_espeak_job, sentences, chunksize=16)
        else:
            with tempfile.TemporaryDirectory() as tmp:
                chunks = [sentences[i::args.jobs] for i in range(args.jobs)]
                dirs = []
                procs = []
                for n, chunk in enumerate(chunks):
                    d = os.path.join(tmp, str(n))
                    os.makedirs(d)
                    dirs.append(d)
                    procs.append(multiprocessing.get_context("spawn").Process(
                        target=teachers.festival_batch, args=(chunk, d)))
                for p in procs:
                    p.start()
                for p in procs:
                    p.join()
                jobs = []
                for chunk, d in zip(chunks, dirs):
                    for n, text in enumerate(chunk):
                        wav, segs = f"{d}/{n}.wav", f"{d}/{n}.segs"
                        if os.path.exists(wav) and os.path.exists(segs):
                            jobs.append((text, wav, segs))
                results = pool.map(_festival_job, jobs, chunksize=8)
        # Closed and joined, not terminated on leaving the block: workers killed while
        # they flush would print broken pipes.
        pool.close()
        pool.join()
    kept = [r[:5] for r in results if r is not None]
    log(f"{len(kept)} of {len(sentences)} sentences matched eSpeak NG's phonemes")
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


class Features:
    def __init__(self):
        self.synthesis = vm.Synthesis()
        self.bank = torch.tensor(vm.mel_filterbank())
        self.window = torch.hann_window(vm.N_FFT, periodic=False)

    def mel(self, signal):
        magnitude = torch.stft(signal, vm.N_FFT, vm.HOP, window=self.window, center=True,
                               pad_mode="constant", return_complex=True).abs()
        return self.bank @ magnitude

    def __call__(self, utterance, id_of):
        codepoints, lead, durations, tail, audio = utterance
        ids = [id_of["^"], id_of["_"]]
        samples = [lead, 0]
        for cp, d in zip(codepoints, durations):
            if cp not in id_of:
                continue
            ids += [id_of[cp], id_of["_"]]
            samples += [d, 0]
        ids.append(id_of["$"])
        samples.append(tail)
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
        return (np.array(ids, np.int64), frames.astype(np.int64),
                envelope.numpy().astype(np.float32), log_f0, voiced)


_features = None


def _features_job(args):
    global _features
    if _features is None:
        torch.set_num_threads(1)
        _features = Features()
    utterance, id_of = args
    return _features(utterance, id_of)


def symbol_table(utterances):
    seen = sorted({cp for u in utterances for cp in u[0]} - set(SPECIALS))
    symbols = SPECIALS + seen
    return symbols, {s: i for i, s in enumerate(symbols)}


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
    for k, (i, d, e, f, v) in enumerate(items):
        n, t = len(i), int(d.sum())
        ids[k, :n] = torch.tensor(i)
        durations[k, :n] = torch.tensor(d)
        id_mask[k, :n] = 1
        env[k, :, :t] = torch.tensor(e)
        log_f0[k, :t] = torch.tensor(f)
        voiced[k, :t] = torch.tensor(v)
        frame_mask[k, :t] = 1
    return ids, durations, id_mask, env, log_f0, voiced, frame_mask


def losses(net, batch):
    ids, durations, id_mask, env, log_f0, voiced, frame_mask = batch
    hidden, log_d = net.encode(ids, id_mask)
    n_frames = env.shape[2]
    frames = net.regulate(hidden, durations, n_frames)
    pred_env, pred_f0, pred_v = net.decode(frames, frame_mask)
    count = frame_mask.sum()
    env_loss = ((pred_env - env).abs() * frame_mask.unsqueeze(1)).sum() / (count * vm.N_MELS)
    voiced_mask = voiced * frame_mask
    f0_loss = ((pred_f0 - log_f0).abs() * voiced_mask).sum() / voiced_mask.sum().clamp(min=1)
    v_loss = (F.binary_cross_entropy_with_logits(pred_v, voiced, reduction="none")
              * frame_mask).sum() / count
    target_d = torch.log1p(durations.float())
    d_loss = (((log_d - target_d) ** 2) * id_mask).sum() / id_mask.sum()
    return env_loss, f0_loss, v_loss, d_loss


def train(net, train_items, valid_items, args):
    rng = np.random.default_rng(1)
    optimizer = torch.optim.Adam(net.parameters(), lr=args.learning_rate)
    steps_per_epoch = math.ceil(len(train_items) / args.batch_size)
    total = args.epochs * steps_per_epoch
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
    return time.time() - start


# --- Export -------------------------------------------------------------------------------

def export(net, path, symbols, args):
    net.eval()
    voice = vm.ExportedVoice(net).eval()
    ids = torch.tensor([[1, 0, 5, 0, 6, 0, 3, 0, 7, 0, 2]], dtype=torch.long)
    lengths = torch.tensor([ids.shape[1]], dtype=torch.long)
    scales = torch.tensor([vm.DEFAULT_NOISE_SCALE, 1.0, 0.8])
    with torch.no_grad():
        torch.onnx.export(voice, (ids, lengths, scales), path, opset_version=OPSET,
                          input_names=["input", "input_lengths", "scales"],
                          output_names=["output"],
                          dynamic_axes={"input": {1: "phonemes"}, "output": {2: "samples"}})
    import onnx
    model = onnx.load(path)
    names = [i.name for i in model.graph.input]
    if names != ["input", "input_lengths", "scales"]:
        raise SystemExit(f"exported graph declares inputs {names}")
    config = {
        "audio": {"sample_rate": vm.SAMPLE_RATE, "quality": "low"},
        "espeak": {"voice": args.espeak_voice},
        "inference": {"noise_scale": vm.DEFAULT_NOISE_SCALE, "length_scale": 1, "noise_w": 0.8},
        "phoneme_type": "espeak",
        "phoneme_id_map": {s: [i] for i, s in enumerate(symbols)},
        "num_symbols": len(symbols),
        "num_speakers": 1,
        "teacher": args.teacher,
    }
    with open(path + ".json", "w", encoding="utf-8") as f:
        f.write(json.dumps(config, ensure_ascii=False, indent=2) + "\n")
    log(f"wrote {path} ({os.path.getsize(path) / 1e6:.2f} MB) and {path}.json")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--espeak-voice", default="en-us", help="eSpeak NG voice name")
    parser.add_argument("--teacher", choices=["espeak", "festival"], default="espeak")
    parser.add_argument("--output", required=True, help="voice.onnx to write")
    parser.add_argument("--text", help="one sentence per line (default: English docstrings "
                        "of the Python code here, or the installed message translations)")
    parser.add_argument("--sentences", type=int, default=5000)
    parser.add_argument("--work-dir", default=None, help="cache of the teacher's data")
    parser.add_argument("--epochs", type=int, default=16)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--learning-rate", type=float, default=2e-3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--jobs", type=int, default=8, help="teacher processes")
    args = parser.parse_args()
    if args.teacher == "festival" and not args.espeak_voice.startswith("en"):
        parser.error("the Festival teacher speaks English only")
    torch.set_num_threads(args.threads)
    # Tiny activations late in training would otherwise run at denormal speed.
    torch.set_flush_denormal(True)
    torch.manual_seed(1)

    work = pathlib.Path(args.work_dir or f"/tmp/brimlark-voice-{args.espeak_voice}-{args.teacher}")
    work.mkdir(parents=True, exist_ok=True)
    cache = work / f"features-{args.sentences}.pkl"
    started = time.time()
    if cache.exists():
        with open(cache, "rb") as f:
            symbols, items = pickle.load(f)
        log(f"read {len(items)} utterances from {cache}")
    else:
        if args.text:
            with open(args.text, encoding="utf-8") as f:
                sentences = [line.strip() for line in f if line.strip()]
            held = {s.lower() for s in HELD_OUT}
            sentences = [s for s in sentences if s.lower() not in held][:args.sentences]
        elif args.espeak_voice.split("-")[0] == "en":
            sentences = teachers.corpus_sentences(exclude=HELD_OUT)[:args.sentences]
        else:
            language = args.espeak_voice.split("-")[0]
            sentences = teachers.catalog_sentences(language)[:args.sentences]
            if not sentences:
                raise SystemExit(f"no {language} text installed here: give --text FILE")
        log(f"{len(sentences)} sentences for the {args.teacher} teacher")
        utterances = teacher_data(args, sentences)
        symbols, id_of = symbol_table(utterances)
        with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
            items = [i for i in pool.map(_features_job, [(u, id_of) for u in utterances],
                                         chunksize=16) if i is not None]
            pool.close()
            pool.join()
        with open(cache, "wb") as f:
            pickle.dump((symbols, items), f)
        log(f"teacher data and features: {time.time() - started:.0f} s")
    n_valid = max(16, len(items) // 50)
    net = vm.VoiceNet(len(symbols))
    log(f"{sum(p.numel() for p in net.parameters()) / 1e6:.2f} M parameters, "
        f"{len(symbols)} symbols, {len(items) - n_valid} training utterances")
    seconds = train(net, items[n_valid:], items[:n_valid], args)
    log(f"training: {seconds:.0f} s")
    export(net, args.output, symbols, args)
    torch.save(net.state_dict(), str(work / "net.pt"))


if __name__ == "__main__":
    main()
