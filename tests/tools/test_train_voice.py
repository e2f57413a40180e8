# SPDX-License-Identifier: GPL-3.0-or-later
"""Smoke tests of tools/train_voice.py: a tiny two-speaker voice taught by eSpeak NG on a
dozen sentences, spoken through the brimlark command; the output checked before any work;
the trained network kept when the export fails; the aligner that times a teacher's
recording from eSpeak NG's; and tools/add_durations_output.py on a voice exported before
voices had "durations"."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import onnx
import pytest
import torch

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
import teachers  # noqa: E402
import train_voice  # noqa: E402

SENTENCES = [
    "The cat sat on the warm mat.", "A green boat drifts along the river.",
    "Seven people waited by the door.", "Bring the red cup to the table.",
    "My sister reads a book every night.", "The wind blew the leaves away.",
    "We will meet again next week.", "He found a coin under the chair.",
    "Fresh bread smells very good.", "The bus was late this morning.",
    "Please close the window now.", "Birds sing early in the spring.",
]
TINY = ["--sentences", "12", "--epochs", "1", "--threads", "2", "--jobs", "2",
        "--text-channels", "16", "--frame-channels", "16", "--decoder-layers", "2"]


def run_tool(*args):
    return subprocess.run([sys.executable, str(TOOLS / "train_voice.py"), *args],
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """One run of the tool: two speakers (eSpeak NG and one of its variants)."""
    root = tmp_path_factory.mktemp("train")
    text = root / "text.txt"
    text.write_text("\n".join(SENTENCES) + "\n", encoding="utf-8")
    (root / "voices").mkdir()
    common = ["--text", str(text), "--work-dir", str(root / "work"), *TINY,
              "--teacher", "espeak", "--teacher", "espeak+f3"]
    result = run_tool(*common, "--output", str(root / "voices" / "pair.onnx"))
    assert result.returncode == 0, result.stderr
    return root, common


@pytest.mark.parametrize("output", ["no-such-dir/de.onnx", "/etc/hostname/de.onnx"])
def test_refuses_an_output_it_cannot_write_before_any_work(tmp_path, output):
    work = tmp_path / "work"
    result = run_tool("--espeak-voice", "de", "--output", output, "--work-dir", str(work),
                      "--sentences", "40", "--epochs", "1")
    assert result.returncode == 2
    assert "cannot write" in result.stderr and output in result.stderr, result.stderr
    assert not work.exists(), "no teacher data is made for a voice that cannot be written"


def test_a_two_speaker_voice_declares_its_speakers_and_language(made):
    root, _ = made
    config = json.loads((root / "voices" / "pair.onnx.json").read_text(encoding="utf-8"))
    assert config["num_speakers"] == 2
    assert config["speaker_id_map"] == {"espeak": 0, "espeak-f3": 1}
    assert config["teachers"] == {"espeak": "espeak", "espeak-f3": "espeak-f3"}
    assert config["language"]["code"] == config["espeak"]["voice"] == "en-us"
    assert config["audio"]["sample_rate"] == 22050
    assert config["audio"]["hop_length"] == 256
    graph = onnx.load(str(root / "voices" / "pair.onnx")).graph
    assert [o.name for o in graph.output] == ["output", "durations"]
    assert graph.output[1].type.tensor_type.elem_type == onnx.TensorProto.INT64
    assert config["punctuation_ids"] is False
    ids = config["phoneme_id_map"]
    assert [ids[s] for s in "_^$ "] == [[0], [1], [2], [3]]
    assert (root / "work" / "pair.pt").exists(), "the checkpoint is kept beside the data"
    umask = os.umask(0)
    os.umask(umask)
    for made in ("pair.onnx", "pair.onnx.json"):
        assert (root / "voices" / made).stat().st_mode & 0o777 == 0o666 & ~umask, made


def test_the_command_speaks_each_speaker_by_name_the_same_every_time(made, tmp_path):
    command = os.environ.get("BRIMLARK_CLI")
    if not command:
        pytest.skip("BRIMLARK_CLI (the brimlark command) is not set")
    root, _ = made
    env = dict(os.environ, BRIMLARK_VOICES=str(root / "voices"))

    def say(speaker, name):
        out = tmp_path / name
        result = subprocess.run([command, "say", "-q", "-v", "pair", "-s", speaker, "-o", str(out),
                                 "Seven people waited."], env=env, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        return out.read_bytes()
    first, again, other = say("espeak", "a.wav"), say("espeak", "b.wav"), say("espeak-f3", "c.wav")
    assert first == again
    assert first != other, "two speakers, two voices"
    refused = subprocess.run([command, "say", "-q", "-v", "pair", "-s", "nobody", "-o",
                              str(tmp_path / "d.wav"), "Hello."], env=env, capture_output=True,
                             text=True)
    assert refused.returncode != 0 and "nobody" in refused.stderr


def test_a_failed_export_keeps_the_network_and_the_previous_voice(made, tmp_path, monkeypatch):
    root, common = made
    output = tmp_path / "again.onnx"
    output.write_bytes(b"the previous voice")

    def fail(*_args, **_kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(train_voice, "export", fail)
    with pytest.raises(SystemExit) as ended:
        train_voice.main([*common, "--output", str(output)])
    message = str(ended.value)
    checkpoint = root / "work" / "again.pt"
    assert "No space left on device" in message and f"--resume {checkpoint}" in message
    assert output.read_bytes() == b"the previous voice"
    assert checkpoint.exists()
    monkeypatch.undo()

    # The kept network exports as it is.
    train_voice.main([*common, "--output", str(output), "--resume", str(checkpoint),
                      "--epochs", "0"])
    assert output.read_bytes()[:4] != b"the "
    config = json.loads(output.with_suffix(".onnx.json").read_text(encoding="utf-8"))
    assert config["num_speakers"] == 2
    saved = torch.load(checkpoint)
    assert saved["speakers"] == ["espeak", "espeak-f3"]


@pytest.mark.parametrize("resume", [False, True])
def test_features_kept_from_an_earlier_run_need_no_teacher_audio(made, tmp_path, resume):
    """With every speaker's features kept, the teachers' audio (a gigabyte each for a real
    voice) is not read at all: a run that held all of it beside the features took more
    memory than the machine had."""
    import shutil
    root, common = made
    work = tmp_path / "work"
    shutil.copytree(root / "work", work)
    for spoken in work.glob("teacher-*.pkl"):
        spoken.write_bytes(b"not a pickle: reading it fails")
    args = [a if a != str(root / "work") else str(work) for a in common]
    extra = ["--resume", str(root / "work" / "pair.pt")] if resume else []
    train_voice.main([*args, *extra, "--output", str(tmp_path / "again.onnx")])
    config = json.loads((tmp_path / "again.onnx.json").read_text(encoding="utf-8"))
    first = json.loads((root / "voices" / "pair.onnx.json").read_text(encoding="utf-8"))
    assert config["phoneme_id_map"] == first["phoneme_id_map"]
    assert config["speaker_id_map"] == first["speaker_id_map"]


def test_aligning_two_recordings_carries_each_phone_to_its_place():
    engine = teachers.Espeak("en-us")
    audio, events = engine.speak("The wind blew hard, and the leaves flew away.")
    reference = audio.astype(np.float32) / 32768.0
    starts = [s for s, _ in events] + [len(audio)]
    spans = [(s, starts[n + 1]) for n, (s, u) in enumerate(events) if u]
    # The same recording with silence before it and a longer pause at the comma.
    gap, after = max((spans[n + 1][0] - spans[n][1], n + 1) for n in range(len(spans) - 1))
    assert gap > 0.05 * teachers.SAMPLE_RATE, "eSpeak NG pauses at the comma"
    cut = spans[after][0] - gap // 2
    lead, pause = int(0.3 * teachers.SAMPLE_RATE), int(0.4 * teachers.SAMPLE_RATE)
    other = np.concatenate([np.zeros(lead, np.float32), reference[:cut],
                            np.zeros(pause, np.float32), reference[cut:]])
    carried = teachers.recording_spans(reference, spans, other)
    assert len(carried) == len(spans)
    tolerance = 2 * teachers.ALIGN_HOP
    for n, ((start, end), (a, b)) in enumerate(zip(spans, carried)):
        shift = lead + (pause if n >= after else 0)
        assert abs(a - (start + shift)) <= tolerance, (n, start + shift, a)
        assert a <= b <= len(other)


@pytest.mark.parametrize("codepoints, units, expected", [
    # Finnish "tuuli tappaa": the long vowel and the double consonant are single events
    # without their length mark, which goes with them and takes no time.
    ("tˈuːli tˈapːaː", ["t", "ˈu", "l", "i", "t", "ˈa", "p", "a"],
     [[0], [1, 2, 3], [4], [5], [7], [8, 9], [10, 11], [12, 13]]),
    # An event that has its mark matches as it is.
    ("tˈuːli", ["t", "ˈuː", "l", "i"], [[0], [1, 2, 3], [4], [5]]),
    # Other differences still disagree.
    ("tˈuːli", ["t", "ˈo", "l", "i"], None),
    ("tˈuːli", ["t", "ˈu", "l"], None),
    ("ːtuli", ["t", "u", "l", "i"], None),
])
def test_phoneme_events_cover_the_phoneme_string(codepoints, units, expected):
    assert teachers.split_units(list(codepoints), units) == expected


def test_a_finnish_sentence_is_timed_throughout():
    engine = teachers.Espeak("fi")
    text = "Tiedostoa ei voitu muuntaa, koska levy on täynnä."
    codepoints = engine.phonemes(text)
    assert "ː" in codepoints
    utterance = teachers.espeak_utterance(engine, text)
    assert utterance is not None
    durations = utterance[2]
    assert all(durations[n] == 0 for n, c in enumerate(codepoints) if c == "ː")
    assert sum(durations) > 0.5 * teachers.SAMPLE_RATE


# --- add_durations_output.py ----------------------------------------------------------------

def add_durations(*paths):
    return subprocess.run([sys.executable, str(TOOLS / "add_durations_output.py"), *map(str, paths)],
                          capture_output=True, text=True)


def older_voice(made, directory):
    """The tiny voice as voices were exported before "durations": the output and the
    configuration's hop_length taken away."""
    root, _ = made
    directory.mkdir()
    model = onnx.load(str(root / "voices" / "pair.onnx"))
    del model.graph.output[1]
    # Inside, the tensor had the exporter's own name.
    for node in model.graph.node:
        for names in (node.input, node.output):
            for i, name in enumerate(names):
                if name == "durations":
                    names[i] = "/Cast_2_output_0"
    onnx.save(model, str(directory / "pair.onnx"))
    config = json.loads((root / "voices" / "pair.onnx.json").read_text(encoding="utf-8"))
    del config["audio"]["hop_length"]
    (directory / "pair.onnx.json").write_text(json.dumps(config, indent=2) + "\n", encoding="utf-8")
    return directory / "pair.onnx"


def said_by_each(models, tmp_path, length_scales):
    """-> for each speaker of the tiny voice and each length scale, the raw samples each of
    models says one sentence with (skips the test where the command is not built)."""
    command = os.environ.get("BRIMLARK_CLI")
    if not command:
        pytest.skip("BRIMLARK_CLI (the brimlark command) is not set")
    heard = {}
    for speaker in ("espeak", "espeak-f3"):
        for length_scale in length_scales:
            samples = []
            for model in models:
                out = tmp_path / "said.pcm"
                said = subprocess.run([command, "say", "-q", "--raw", "-m", str(model), "-s", speaker,
                                       "--length-scale", length_scale, "-o", str(out),
                                       "Seven people waited, and the bus was late."],
                                      capture_output=True, text=True)
                assert said.returncode == 0, said.stderr
                samples.append(out.read_bytes())
            heard[speaker, length_scale] = samples
    return heard


def copy_of(voice, directory):
    """voice (and its configuration) copied into a new directory -> the copy's path."""
    directory.mkdir()
    for name in (voice.name, voice.name + ".json"):
        (directory / name).write_bytes((voice.parent / name).read_bytes())
    return directory / voice.name


def test_adding_durations_declares_them_and_leaves_the_computation_and_the_audio(made, tmp_path):
    before = older_voice(made, tmp_path / "before")
    after = copy_of(before, tmp_path / "after")
    result = add_durations(after)
    assert result.returncode == 0, result.stderr
    old, new = onnx.load(str(before)), onnx.load(str(after))
    assert [o.name for o in new.graph.output] == ["output", "durations"]
    dims = [d.dim_param or d.dim_value for d in new.graph.output[1].type.tensor_type.shape.dim]
    assert dims == [1, "phonemes"]
    assert [i.SerializeToString() for i in old.graph.initializer] == \
        [i.SerializeToString() for i in new.graph.initializer], "the weights are untouched"
    assert [(n.op_type, list(n.attribute)) for n in old.graph.node] == \
        [(n.op_type, list(n.attribute)) for n in new.graph.node], "no node added or changed"
    config = json.loads(after.with_suffix(".onnx.json").read_text(encoding="utf-8"))
    assert config["audio"] == {"sample_rate": 22050, "quality": "low", "hop_length": 256}

    # A second run changes nothing.
    kept = after.read_bytes(), after.with_suffix(".onnx.json").read_bytes()
    again = add_durations(after)
    assert again.returncode == 0 and "left as it is" in again.stdout, again.stderr
    assert (after.read_bytes(), after.with_suffix(".onnx.json").read_bytes()) == kept

    for (speaker, length_scale), heard in said_by_each((before, after), tmp_path, ("1", "1.5")).items():
        assert heard[0] == heard[1], f"the same samples ({speaker}, length scale {length_scale})"


def not_a_voice(directory):
    """A valid ONNX model with one output that is no voice of ours."""
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node("Identity", ["input"], ["output"])], "other",
        [onnx.helper.make_tensor_value_info("input", onnx.TensorProto.INT64, [1, "phonemes"])],
        [onnx.helper.make_tensor_value_info("output", onnx.TensorProto.INT64, [1, "phonemes"])])
    path = directory / "other.onnx"
    onnx.save(onnx.helper.make_model(graph), str(path))
    path.with_suffix(".onnx.json").write_text('{"audio": {"sample_rate": 22050}}\n')
    return path


@pytest.mark.parametrize("case, message", [
    ("other model", "one tensor of integer durations"),
    ("not onnx", "not an ONNX model"),
    ("other hop", "hop_length 128"),
    ("no config", "No such file"),
    ("bad config", "not JSON"),
])
def test_adding_durations_refuses_what_it_cannot_do_and_leaves_the_voice(made, tmp_path, case, message):
    if case == "other model":
        voice = not_a_voice(tmp_path)
    else:
        voice = older_voice(made, tmp_path / "voice")
        config = voice.with_suffix(".onnx.json")
        if case == "not onnx":
            voice.write_bytes(b"not a model at all")
        elif case == "other hop":
            data = json.loads(config.read_text())
            data["audio"]["hop_length"] = 128
            config.write_text(json.dumps(data))
        elif case == "no config":
            config.unlink()
        elif case == "bad config":
            config.write_text('{"audio": ')
    files = sorted(voice.parent.iterdir())
    contents = [f.read_bytes() for f in files]
    result = add_durations(voice)
    assert result.returncode == 1
    assert message in result.stderr and str(voice) in result.stderr and "left as it was" in result.stderr, \
        result.stderr
    assert sorted(voice.parent.iterdir()) == files, "no file made or left behind"
    assert [f.read_bytes() for f in files] == contents


def test_adding_durations_goes_on_past_a_voice_it_refuses(made, tmp_path):
    other = not_a_voice(tmp_path)
    voice = older_voice(made, tmp_path / "voice")
    result = add_durations(other, voice)
    assert result.returncode == 1
    assert [o.name for o in onnx.load(str(voice)).graph.output] == ["output", "durations"]


# --- Punctuation ids, questions and stretched frames ----------------------------------------

def test_a_voice_with_punctuation_ids_declares_them_and_is_fed_them(tmp_path):
    text = tmp_path / "text.txt"
    text.write_text("\n".join(SENTENCES + ["Is the door open?", "Yes, the door, I think, is open."])
                    + "\n", encoding="utf-8")
    (tmp_path / "voices").mkdir()
    result = run_tool("--text", str(text), "--work-dir", str(tmp_path / "work"), *TINY,
                      "--sentences", "14", "--punctuation-ids", "--stretch",
                      "--output", str(tmp_path / "voices" / "punct.onnx"))
    assert result.returncode == 0, result.stderr
    assert "14 of 14 sentences read by the library" in result.stderr, result.stderr
    config = json.loads((tmp_path / "voices" / "punct.onnx.json").read_text(encoding="utf-8"))
    assert config["punctuation_ids"] is True
    assert all(p in config["phoneme_id_map"] for p in train_voice.PUNCTUATION)
    command = os.environ.get("BRIMLARK_CLI")
    if not command:
        pytest.skip("BRIMLARK_CLI (the brimlark command) is not set")
    said = subprocess.run([command, "phonemes", "-m", str(tmp_path / "voices" / "punct.onnx"),
                           "Yes, sir. Is it?"], capture_output=True, text=True)
    assert said.returncode == 0, said.stderr
    ids = config["phoneme_id_map"]
    fed = [int(i) for i in said.stdout.split("ids (")[1].split(":", 1)[1].split()]
    assert ids[","][0] in fed and ids["."][0] in fed and ids["?"][0] in fed


def framing():
    symbols = train_voice.SPECIALS + sorted(set("jɛsɪzt")) + train_voice.PUNCTUATION
    return symbols, {s: i for i, s in enumerate(symbols)}


def test_punctuation_gets_a_pause_mid_sentence_and_none_at_its_end():
    symbols, id_of = framing()
    # "jɛs ɪz, ɪt." as the teacher was timed (no punctuation, the pause cut) and as the
    # library feeds it (the comma and a word break after it, the full stop).
    codepoints = list("jɛs ɪzɪt")
    durations = [100, 200, 300, 0, 400, 500, 600, 700]
    lead, tail = 50, 60
    audio = np.arange(lead + sum(durations) + tail, dtype=np.float32) + 1
    fed = list("jɛs ɪz, ɪt.")
    ids = train_voice.engine_ids(fed, id_of)[0]
    framed = train_voice.with_punctuation((codepoints, lead, durations, tail, audio), ids,
                                          symbols, id_of)
    assert framed is not None
    out, out_lead, out_durations, out_tail, out_audio = framed
    pause = int(train_voice.CLAUSE_PAUSE * 22050)
    assert out == fed and (out_lead, out_tail) == (lead, tail)
    assert out_durations == [100, 200, 300, 0, 400, 500, pause, 0, 600, 700, 0]
    cut = lead + 100 + 200 + 300 + 400 + 500
    assert np.array_equal(out_audio[:cut], audio[:cut])
    assert not out_audio[cut:cut + pause].any(), "the pause is silence"
    assert np.array_equal(out_audio[cut + pause:], audio[cut:])


@pytest.mark.parametrize("fed", [
    list("jɛs ɪtɪz."),         # another reading of the words
    list("jɛs ɪz."),           # fewer phonemes than the teacher said
    None,                       # the sentence was not found
])
def test_a_reading_other_than_the_teachers_is_left_out(fed):
    symbols, id_of = framing()
    codepoints = list("jɛs ɪzɪt")
    utterance = (codepoints, 10, [1] * len(codepoints), 10, np.zeros(28, np.float32))
    ids = None if fed is None else train_voice.engine_ids(fed, id_of)[0]
    assert train_voice.with_punctuation(utterance, ids, symbols, id_of) is None


def test_two_sentences_in_one_reading_are_left_out():
    symbols, id_of = framing()
    codepoints = list("jɛs ɪz")
    utterance = (codepoints, 10, [1] * len(codepoints), 10, np.zeros(26, np.float32))
    ids = train_voice.engine_ids(list("jɛs."), id_of)[0] + train_voice.engine_ids(list("ɪz."), id_of)[0]
    assert train_voice.with_punctuation(utterance, ids, symbols, id_of) is None


def test_without_punctuation_ids_the_library_s_word_break_between_clauses_takes_no_time():
    """--library-ids: the word break the library puts between two clauses, which eSpeak NG's
    phonemes join directly, is taught with no frames, and the audio is the teacher's."""
    symbols = train_voice.SPECIALS + sorted(set("jɛsɪzt"))
    id_of = {s: i for i, s in enumerate(symbols)}
    codepoints = list("jɛs ɪzɪt")
    durations = [100, 200, 300, 0, 400, 500, 600, 700]
    audio = np.arange(50 + sum(durations) + 60, dtype=np.float32) + 1
    fed = list("jɛs ɪz ɪt")
    framed = train_voice.with_punctuation((codepoints, 50, durations, 60, audio),
                                          train_voice.engine_ids(fed, id_of)[0], symbols, id_of)
    assert framed is not None
    out, lead, out_durations, tail, out_audio = framed
    assert out == fed and (lead, tail) == (50, 60)
    assert out_durations == [100, 200, 300, 0, 400, 500, 0, 600, 700]
    assert np.array_equal(out_audio, audio)


def test_a_voice_taught_the_library_s_ids_without_punctuation(tmp_path):
    text = tmp_path / "text.txt"
    text.write_text("\n".join(SENTENCES + ["Yes, the door, I think, is open."]) + "\n",
                    encoding="utf-8")
    (tmp_path / "voices").mkdir()
    result = run_tool("--text", str(text), "--work-dir", str(tmp_path / "work"), *TINY,
                      "--sentences", "13", "--library-ids",
                      "--output", str(tmp_path / "voices" / "fed.onnx"))
    assert result.returncode == 0, result.stderr
    assert "13 of 13 sentences read by the library" in result.stderr, result.stderr
    assert "0 questions with a rise" in result.stderr, result.stderr
    config = json.loads((tmp_path / "voices" / "fed.onnx.json").read_text(encoding="utf-8"))
    assert config["punctuation_ids"] is False
    assert not any(p in config["phoneme_id_map"] for p in train_voice.PUNCTUATION)
    # Its features are its own: a run without the option does not take them.
    assert len(list((tmp_path / "work").glob("features-*-library.pkl"))) == 1


@pytest.mark.parametrize("every, questions", [(0, 1), (3, 5)])
def test_statements_also_taught_as_questions_are_one_in_question_every(tmp_path, every, questions):
    text = tmp_path / "text.txt"
    text.write_text("\n".join(SENTENCES + ["Is the door open?"]) + "\n", encoding="utf-8")
    result = run_tool("--text", str(text), "--work-dir", str(tmp_path / "work"), *TINY,
                      "--sentences", "13", "--punctuation-ids", "--question-every", str(every),
                      "--output", str(tmp_path / "q.onnx"))
    assert result.returncode == 0, result.stderr
    # The one question, and every N-th of the 12 statements asked again.
    assert f"{questions} questions with a rise" in result.stderr, result.stderr


def test_a_negative_question_every_is_refused(tmp_path):
    result = run_tool("--output", str(tmp_path / "x.onnx"), "--question-every", "-1",
                      "--work-dir", str(tmp_path / "work"))
    assert result.returncode == 2 and "--question-every" in result.stderr, result.stderr
    assert not (tmp_path / "work").exists()


def test_a_teacher_s_slower_speech_teaches_the_frames_and_not_the_durations(tmp_path, monkeypatch):
    import shutil
    if not shutil.which("festival"):
        pytest.skip("no festival")
    text = tmp_path / "text.txt"
    text.write_text("\n".join(SENTENCES[:4]) + "\n", encoding="utf-8")
    taught = []
    monkeypatch.setattr(train_voice, "train", lambda net, items, valid, args, checkpoint:
                        taught.extend(items + valid) or 0.0)
    train_voice.main(["--text", str(text), "--work-dir", str(tmp_path / "work"), *TINY,
                      "--sentences", "4", "--teacher", "slt", "--decoder-teacher", "slt-x1.5",
                      "--decoder-sentences", "2", "--output", str(tmp_path / "slow.onnx")])
    timed = [item for item in taught if len(item) == 6]
    frames_only = [item for item in taught if len(item) == 7]
    assert len(timed) == 4 and len(frames_only) == 2
    assert all(item[6] == 0.0 and item[5] == 0 for item in frames_only)
    by_ids = {tuple(item[0]): int(item[1].sum()) for item in timed}
    for item in frames_only:
        assert 1.3 < int(item[1].sum()) / by_ids[tuple(item[0])] < 1.7, "the same ids, said slower"


@pytest.mark.parametrize("slow", ["espeak", "slt", "kal-x1.5", "slt-xfast"])
def test_a_decoder_teacher_must_be_a_slower_teacher_of_the_voice(tmp_path, slow):
    result = run_tool("--output", str(tmp_path / "x.onnx"), "--teacher", "slt",
                      "--decoder-teacher", slow, "--work-dir", str(tmp_path / "work"))
    assert result.returncode == 2, result.stderr
    assert "--decoder-teacher" in result.stderr or "no teacher" in result.stderr, result.stderr
    assert not (tmp_path / "work").exists()


def test_a_slower_festival_teacher_speaks_longer(tmp_path):
    slow = teachers.teacher("slt-x1.5")
    assert (slow.name, slow.length, slow.voice) == ("slt-x1.5", 1.5, teachers.TEACHERS["slt"].voice)
    for name in ("slt-x9", "slt-xfast", "espeak-x1.5", "nobody-x1.5"):
        with pytest.raises(KeyError):
            teachers.teacher(name)
    import shutil
    if not shutil.which("festival"):
        pytest.skip("no festival")
    seconds = {}
    for t in (teachers.TEACHERS["slt"], slow):
        out = tmp_path / t.name
        out.mkdir()
        t.speak(["The new bridge will open next spring."], str(out))
        seconds[t.name] = len(teachers.resample_to_voice_rate(str(out / "0.wav")))
    assert 1.4 < seconds["slt-x1.5"] / seconds["slt"] < 1.6, seconds


@pytest.mark.parametrize("factor", [0.75, 1.6])
def test_stretching_scales_each_phone_and_keeps_its_frames_own(factor):
    frames = np.array([2, 0, 10, 4], np.int64)
    ids = np.arange(len(frames))
    # Each id's frames have its own constant features: stretched, they stay its own.
    per_frame = np.repeat(np.arange(len(frames), dtype=np.float32), frames)
    env = np.tile(per_frame, (80, 1))
    new = train_voice.stretched((ids, frames, env, per_frame, np.ones_like(per_frame)), factor)
    _, new_frames, new_env, new_f0, new_voiced = new
    assert list(new_frames) == [max(1, round(f * factor)) if f else 0 for f in frames]
    assert new_env.shape == (80, new_frames.sum()) and len(new_f0) == len(new_voiced) == new_frames.sum()
    owner = np.repeat(np.arange(len(frames)), new_frames)
    # Within an id, only frames at its edges mix with the neighbour's.
    inner = np.concatenate([np.arange(1, n - 1) + s for s, n in
                            zip(np.cumsum(new_frames) - new_frames, new_frames) if n > 2])
    assert np.allclose(new_f0[inner], owner[inner])
    assert np.allclose(new_env[:, inner], owner[inner][None, :])


# --- Length scales made by resampling the decoded frames -------------------------------------

def test_resampling_frames_keeps_each_ids_own_and_equal_durations_exactly():
    import voice_model as vm
    durations = torch.tensor([[2, 0, 10, 4, 1]])
    # Each id's frames carry its own constant value; the one frame past the end its own too.
    per_frame = torch.repeat_interleave(torch.arange(5.0), durations[0])
    features = torch.cat([per_frame, torch.tensor([9.0])]).repeat(1, 3, 1)
    same = vm.stretch_frames(features, durations, durations, int(durations.sum()) + 1)
    assert torch.equal(same, features)
    for new in ([3, 0, 15, 6, 2], [1, 1, 7, 3, 0], [2, 0, 5, 8, 1]):
        new = torch.tensor([new])
        out = vm.stretch_frames(features, durations, new, int(new.sum()) + 1)
        assert out.shape == (1, 3, int(new.sum()) + 1)
        owner = torch.repeat_interleave(torch.arange(5.0), new[0])
        starts = torch.cumsum(new[0], 0) - new[0]
        # Within an id, only frames at its edges mix with the neighbours'.
        inner = torch.cat([torch.arange(1, n - 1) + s for s, n in zip(starts, new[0]) if n > 2])
        assert torch.allclose(out[0, :, inner], owner[inner].expand(3, -1)), new
        assert float(out[0, 0, -1]) == 9.0, "the last frame stays the last"


def speak_tiny(length_scale, **how):
    """Waveform and durations of a tiny untrained voice with durations of a few frames."""
    import voice_model as vm
    torch.manual_seed(3)
    net = vm.VoiceNet(12, 1, 16, 16, 2).eval()
    ids = torch.tensor([[1, 0, 5, 0, 6, 0, 3, 0, 7, 0, 4, 8, 0, 9, 2]])
    scales = torch.tensor([vm.DEFAULT_NOISE_SCALE, length_scale, 0.8])
    with torch.no_grad():
        net.duration.weight.mul_(1.5)
        net.duration.bias.fill_(1.5)
        return vm.ExportedVoice(net, **how)(ids, torch.tensor([ids.shape[1]]), scales)


@pytest.mark.parametrize("length_scale", [0.8, 1.0, 1.5])
def test_length_scales_made_by_resampling_keep_the_timing_and_the_speech_at_one(length_scale):
    import voice_model as vm
    plain, plain_durations = speak_tiny(length_scale)
    assert len(set(plain_durations[0].tolist())) > 4, "the ids last different lengths"
    for fast, slow in [(0.5, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 0.5)]:
        resampled, durations = speak_tiny(length_scale, frame_stretch=(fast, slow))
        assert torch.equal(durations, plain_durations)
        assert resampled.shape == plain.shape == (1, 1, (int(durations.sum()) + 1) * vm.HOP)
        share = fast if length_scale < 1 else slow if length_scale > 1 else 0.0
        if share:
            assert not torch.allclose(resampled, plain, atol=1e-4), (fast, slow)
        else:
            assert torch.allclose(resampled, plain, atol=1e-5), (fast, slow)
        if length_scale == 1.0:
            assert torch.equal(resampled, plain)


@pytest.mark.parametrize("value", ["1.5", "-0.1", "0.5,2", "fast", "1,1,1"])
def test_shares_of_resampling_out_of_range_are_refused(tmp_path, value):
    result = run_tool("--output", str(tmp_path / "x.onnx"), "--frame-stretch", value,
                      "--work-dir", str(tmp_path / "work"))
    assert result.returncode == 2 and "--frame-stretch" in result.stderr, result.stderr
    assert not (tmp_path / "work").exists()


# --- constant_bases.py ------------------------------------------------------------------------

def constant_bases(*paths):
    return subprocess.run([sys.executable, str(TOOLS / "constant_bases.py"), *map(str, paths)],
                          capture_output=True, text=True)


def voice_with_run_time_bases(made, directory):
    """The tiny voice as voices were exported before their bases were made constant: the
    zero taken from the input added to the constant ranges again."""
    root, _ = made
    directory.mkdir()
    model = onnx.load(str(root / "voices" / "pair.onnx"))
    zero = None
    for node in model.graph.node:
        if node.op_type == "Mul" and any(n.startswith("/Gather") for n in node.input):
            zero = zero or node.output[0]
    assert zero is not None
    rewired = 0
    for node in model.graph.node:
        for i, name in enumerate(node.input):
            if name == "constant_zero":
                node.input[i] = zero
                rewired += 1
    assert rewired == 2, "the export makes both ranges of the bases constant"
    kept = [n for n in model.graph.node if "constant_zero" not in n.output]
    del model.graph.node[:]
    model.graph.node.extend(kept)
    onnx.save(model, str(directory / "pair.onnx"))
    (directory / "pair.onnx.json").write_bytes((root / "voices" / "pair.onnx.json").read_bytes())
    return directory / "pair.onnx"


def test_constant_bases_makes_the_export_s_graph_and_keeps_the_audio(made, tmp_path):
    root, _ = made
    exported = root / "voices" / "pair.onnx"
    before = voice_with_run_time_bases(made, tmp_path / "before")
    after = copy_of(before, tmp_path / "after")
    result = constant_bases(after)
    assert result.returncode == 0 and "computed when it loads" in result.stdout, result.stderr
    new, export = onnx.load(str(after)), onnx.load(str(exported))
    assert [(n.op_type, list(n.input)) for n in new.graph.node] == \
        [(n.op_type, list(n.input)) for n in export.graph.node], "the graph the export makes"
    assert [i.SerializeToString() for i in new.graph.initializer] == \
        [i.SerializeToString() for i in export.graph.initializer], "the weights are untouched"

    # What depends on the input stays so: the ids' positions and the noise's index.
    zero = next(n.output[0] for n in new.graph.node
                if n.op_type == "Mul" and any(x.startswith("/Gather") for x in n.input))
    assert sum(zero in n.input for n in new.graph.node) == 2

    # A second run, and the export's own voice, are left as they are.
    kept = after.read_bytes(), exported.read_bytes()
    for voice in (after, exported):
        again = constant_bases(voice)
        assert again.returncode == 0 and "left as it is" in again.stdout, again.stderr
    assert (after.read_bytes(), exported.read_bytes()) == kept

    for key, heard in said_by_each((before, after), tmp_path, ("1", "0.8", "1.5")).items():
        old, new = (np.frombuffer(h, dtype=np.int16).astype(np.int32) for h in heard)
        assert len(old) == len(new) > 0
        # The runtime may round a folded product differently: a step of 16 bits at most,
        # in about one sample of a thousand (a wrong basis changes most of them by far more).
        differ = np.abs(old - new)
        assert differ.max() <= 1 and np.count_nonzero(differ) <= len(differ) // 100, \
            (key, differ.max(), np.count_nonzero(differ))


@pytest.mark.parametrize("case, message", [
    ("other model", "no input named \"input_lengths\""),
    ("not onnx", "not an ONNX model"),
    ("missing", "No such file"),
])
def test_constant_bases_refuses_what_it_cannot_do_and_goes_on(made, tmp_path, case, message):
    good = voice_with_run_time_bases(made, tmp_path / "good")
    if case == "other model":
        voice = not_a_voice(tmp_path)
    elif case == "not onnx":
        voice = tmp_path / "broken.onnx"
        voice.write_bytes(b"not a model at all")
    else:
        voice = tmp_path / "missing.onnx"
    contents = voice.read_bytes() if voice.exists() else None
    files = sorted(tmp_path.rglob("*"))
    result = constant_bases(voice, good)
    assert result.returncode == 1
    assert message in result.stderr and str(voice) in result.stderr and "left as it was" in result.stderr, \
        result.stderr
    assert (voice.read_bytes() if voice.exists() else None) == contents
    assert sorted(tmp_path.rglob("*")) == files, "no file made or left behind"
    assert "computed when it loads" in result.stdout, "the voice after it is still done"


def test_every_shipped_voice_has_constant_bases():
    """A voice committed without them would compute its bases on every run again."""
    sys.path.insert(0, str(TOOLS))
    import constant_bases
    voices = sorted((TOOLS.parent / "voices").glob("*.onnx"))
    assert voices
    for voice in voices:
        assert constant_bases.with_constant_bases(onnx.load(str(voice))) is None, voice.name


# --- reexport_voice.py ----------------------------------------------------------------------

def test_reexporting_a_voice_from_its_weights_keeps_its_speech_and_refuses_what_is_none(made, tmp_path):
    root, _ = made
    voice = root / "voices" / "pair.onnx"
    again = tmp_path / "again.onnx"
    result = subprocess.run([sys.executable, str(TOOLS / "reexport_voice.py"), str(voice), str(again)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert json.loads(again.with_suffix(".onnx.json").read_text()) == \
        json.loads(voice.with_suffix(".onnx.json").read_text())
    for key, heard in said_by_each((voice, again), tmp_path, ("1", "0.8")).items():
        assert heard[0] == heard[1], f"the same samples {key}"

    other = not_a_voice(tmp_path)
    refused = subprocess.run([sys.executable, str(TOOLS / "reexport_voice.py"), str(other),
                              str(tmp_path / "none.onnx")], capture_output=True, text=True)
    assert refused.returncode == 1 and str(other) in refused.stderr, refused.stderr
    assert not (tmp_path / "none.onnx").exists()


# --- question_rise.py ---------------------------------------------------------------------

VOICES = TOOLS.parent / "voices"


def question_rise(*args):
    env = dict(os.environ)
    if os.environ.get("BRIMLARK_CLI"):
        env["BRIMLARK"] = os.environ["BRIMLARK_CLI"]
    return subprocess.run([sys.executable, str(TOOLS / "question_rise.py"), *map(str, args)],
                          capture_output=True, text=True, env=env)


def shipped_config(name):
    return json.loads((VOICES / f"{name}.onnx.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", sorted(v.name[:-len(".onnx")] for v in VOICES.glob("*.onnx")
                                        if shipped_config(v.name[:-len(".onnx")]).get("punctuation_ids"))
                         + ["en-us"])
def test_the_question_rise_is_measured_in_the_voice_s_own_language(name):
    """Each voice says its own language's held-out statements; a voice fed punctuation
    ids rises at a "?", and one that is not fed them (en-us) does not."""
    if not os.environ.get("BRIMLARK_CLI"):
        pytest.skip("BRIMLARK_CLI (the brimlark command) is not set")
    language = shipped_config(name)["language"]["code"]
    sys.path.insert(0, str(TOOLS))
    import question_rise as qr
    bases = qr.statements(language)
    held = (train_voice.HELD_OUT if language.startswith("en")
            else teachers.catalog_split(language.split("-")[0])[1])
    assert bases and all(b + "." in held for b in bases), "held-out statements of its language"
    result = question_rise(VOICES / f"{name}.onnx")
    assert result.returncode == 0, result.stderr
    assert f"{len(bases)} held-out {language} statements" in result.stdout, result.stdout
    mean, least, reached = result.stdout.strip().splitlines()[-1].split()[1:4]
    voiced, total = map(int, reached.split("/"))
    assert total >= len(bases) - 2, "nearly every pair is voiced both ways"
    if shipped_config(name).get("punctuation_ids"):
        assert float(mean) >= 2.0 and voiced >= total * 2 // 3, result.stdout
    else:
        assert abs(float(mean)) < 0.5 and voiced == 0, result.stdout


@pytest.mark.parametrize("case, message", [
    ("two languages", "is a voice of ca, not of it"),
    ("no configuration", "cannot read its configuration"),
    ("no language", "names no language"),
    ("unknown language", "no held-out xx sentences"),
    ("unknown teacher", "no teacher 'nobody'"),
])
def test_the_question_rise_refuses_a_run_it_cannot_make(tmp_path, case, message):
    voice = tmp_path / "v.onnx"
    voice.write_bytes(b"not looked at")
    args = {
        "two languages": [VOICES / "it.onnx", VOICES / "ca.onnx"],
        "no configuration": [voice],
        "no language": [voice],
        "unknown language": ["--language", "xx", "teacher:espeak"],
        "unknown teacher": ["--language", "it", "teacher:nobody"],
    }[case]
    if case == "no language":
        (tmp_path / "v.onnx.json").write_text('{"audio": {"sample_rate": 22050}}', encoding="utf-8")
    result = question_rise(*args)
    assert result.returncode == 2
    assert message in result.stderr, result.stderr
    assert result.stdout == "", "nothing is measured"
