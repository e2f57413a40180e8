# SPDX-License-Identifier: GPL-3.0-or-later
"""deploy/slurm/brimlark-merge: the check that a sharded batch's manifests cover every
line once, on small hand-made manifests in the command's format."""
import json
import os
import subprocess
import sys

import pytest

MERGE = os.path.join(os.environ.get("BRIMLARK_SOURCE_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..")), "deploy", "slurm", "brimlark-merge")

# Line 1 after a byte-order mark, a blank line 3, a line of spaces 5, CRLF ends: the
# command speaks lines 1, 2, 4 and 6.
BATCH = b"\xef\xbb\xbfOne.\r\nTwo.\r\n\r\nFour.\r\n \t \r\nSix."
SPOKEN = [1, 2, 4, 6]


def entry(line, status="ok", out="out", error=None):
    return {"line": line, "output": f"{out}/{line:04d}.wav",
            "seconds": 0.5 if status == "ok" else None, "status": status, "error": error}


def make(tmp_path, shards, outputs=SPOKEN):
    """Writes the batch, the output files of `outputs` and one manifest per shard (a list
    of entries, or raw text), and returns the merge command's arguments."""
    (tmp_path / "lines.txt").write_bytes(BATCH)
    out = tmp_path / "out"
    out.mkdir()
    for line in outputs:
        (out / f"{line:04d}.wav").write_bytes(b"RIFF....WAVE")
    for k, shard in enumerate(shards):
        text = shard if isinstance(shard, str) else "".join(
            json.dumps(e, separators=(",", ":")) + "\n" for e in shard)
        (out / f"manifest-{k}.jsonl").write_text(text)
    return [str(tmp_path / "lines.txt"), str(out)]


def merge(args, cwd):
    return subprocess.run([sys.executable, MERGE, *args], cwd=cwd, capture_output=True,
                          text=True)


def test_shards_that_cover_every_line_once_are_merged_in_line_order(tmp_path):
    args = make(tmp_path, [[entry(4), entry(2, "skipped")], [entry(1), entry(6)]])
    result = merge(args, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "4 lines from 2 manifests" in result.stdout
    merged = [json.loads(l) for l in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()]
    assert [m["line"] for m in merged] == SPOKEN
    assert merged[1]["status"] == "skipped"
    # A merge run again reads the shards, not its own result.
    assert merge(args, tmp_path).returncode == 0


def test_blank_lines_listed_as_empty_are_kept_in_line_order(tmp_path):
    # The command lists every line of its batch, a blank one as "empty", with no output.
    shards = [[entry(1), entry(3, "empty"), entry(4)], [entry(2), entry(5, "empty"), entry(6)]]
    result = merge(make(tmp_path, shards), tmp_path)
    assert result.returncode == 0, result.stderr
    merged = [json.loads(l) for l in (tmp_path / "out" / "manifest.jsonl").read_text().splitlines()]
    assert [(m["line"], m["status"]) for m in merged] == [
        (1, "ok"), (2, "ok"), (3, "empty"), (4, "ok"), (5, "empty"), (6, "ok")]


@pytest.mark.parametrize("shards, outputs, message", [
    # A shard that never ran, or died before its manifest had everything.
    ([[entry(1), entry(2)], [entry(4)]], SPOKEN, "1 lines of the batch are in no manifest: 6"),
    # Two runs with different shard counts left manifests that overlap.
    ([[entry(1), entry(2), entry(4)], [entry(4), entry(6)]], SPOKEN,
     "1 lines are in more than one manifest entry: 4"),
    ([[entry(1), entry(2), entry(4, "failed", error="synthesis failed: no"), entry(6)]],
     SPOKEN, "1 lines failed: 4 (synthesis failed: no)"),
    # The manifest says ok but the file is gone (deleted, or another directory).
    ([[entry(1), entry(2), entry(4), entry(6)]], [1, 2, 4], "1 lines have no output file: 6"),
    # A blank line of the batch is not spoken: an entry for it is from another batch.
    ([[entry(1), entry(2), entry(3), entry(4), entry(6)]], SPOKEN,
     "1 manifest lines are not lines of the batch: 3"),
    (['{"line":1,"output":"out/0001.wav","status":"ok"}\n{"line": 2, "out\n'], SPOKEN,
     "manifest-0.jsonl:2: not a JSON line"),
], ids=["missing", "repeated", "failed", "no-output", "not-in-batch", "truncated-manifest"])
def test_incomplete_or_inconsistent_manifests_are_refused_and_nothing_is_written(
        tmp_path, shards, outputs, message):
    result = merge(make(tmp_path, shards, outputs), tmp_path)
    assert result.returncode == 1
    assert message in result.stderr
    assert "resubmit the array" in result.stderr
    assert not (tmp_path / "out" / "manifest.jsonl").exists()


def test_missing_inputs_are_named(tmp_path):
    result = merge([str(tmp_path / "none.txt"), str(tmp_path)], tmp_path)
    assert result.returncode == 1 and "cannot read the batch" in result.stderr
    (tmp_path / "lines.txt").write_bytes(BATCH)
    result = merge([str(tmp_path / "lines.txt"), str(tmp_path)], tmp_path)
    assert result.returncode == 1 and "no manifest-*.jsonl" in result.stderr
    assert merge([], tmp_path).returncode == 2
