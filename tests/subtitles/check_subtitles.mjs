// SPDX-License-Identifier: GPL-3.0-or-later
// `brimlark say --subtitles` for texts with markup, non-ASCII letters and numbers, its files
// read by parsers of their own: webvtt-parser (the W3C validator's) and srt-validator.
//   node check_subtitles.mjs BRIMLARK_CLI VOICE_DIR WORK_DIR
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import webvtt from "webvtt-parser";
import srt from "srt-validator";

const [cli, voices, work] = process.argv.slice(2);
const env = { ...process.env, BRIMLARK_VOICES: voices, XDG_DATA_HOME: "/nonexistent" };

const cases = [
  {
    name: "plain",
    ssml: false,
    text: "Hello world. It costs $5, on 2027-01-02!\nCafé “crème” — naïve 42 times? A <b> & C --> D.",
  },
  {
    name: "ssml",
    ssml: true,
    text: '<speak>Hello <mark name="m"/><emphasis>big</emphasis> world.<break time="500ms"/> ' +
      'Caf&#233; at <sub alias="World Wide Web Consortium">W3C</sub>, line\n<s>two.</s></speak>',
  },
];

let failures = 0;
function check(condition, what, detail = "") {
  if (!condition) {
    failures++;
    console.log(`FAIL ${what}${detail ? ": " + detail : ""}`);
  }
}

function seconds(stamp) { // "01:02:03.456" or "01:02:03,456"
  const [h, m, s] = stamp.replace(",", ".").split(":");
  return Number(h) * 3600 + Number(m) * 60 + Number(s);
}

function wavSeconds(file) {
  const bytes = fs.readFileSync(file);
  return bytes.readUInt32LE(40) / 2 / bytes.readUInt32LE(24);
}

const unescape = (s) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
const squeeze = (s) => s.replace(/\s+/g, " ").trim();

// The cues in order: times rise, each ends after it starts and within the audio.
function checkTimes(what, cues, audioSeconds) {
  check(cues.length > 0, `${what}: cues`, "none");
  cues.forEach((cue, k) => {
    check(cue.end > cue.start, `${what}: cue ${k + 1} ends after it starts`, JSON.stringify(cue));
    if (k > 0)
      check(cue.start >= cues[k - 1].start, `${what}: cue ${k + 1} starts in order`);
  });
  if (cues.length)
    check(cues[cues.length - 1].end <= audioSeconds + 0.002, `${what}: within the audio`,
          `${cues[cues.length - 1].end} > ${audioSeconds}`);
}

function readVtt(what, file) {
  const result = new webvtt.WebVTTParser().parse(fs.readFileSync(file, "utf8"), "metadata");
  check(result.errors.length === 0, `${what}: WebVTT parses without errors`,
        JSON.stringify(result.errors));
  return result.cues.map((c) => ({ start: c.startTime, end: c.endTime, text: unescape(c.text) }));
}

function readSrt(what, file) {
  const text = fs.readFileSync(file, "utf8");
  const errors = srt.default(text);
  check(errors.length === 0, `${what}: SRT validates`, JSON.stringify(errors));
  return text.split("\n\n").filter((block) => block.trim()).map((block) => {
    const [, times, ...lines] = block.split("\n");
    const [start, end] = times.split(" --> ");
    return { start: seconds(start), end: seconds(end), text: lines.join("\n") };
  });
}

for (const c of cases) {
  for (const by of ["word", "sentence"]) {
    for (const ext of ["vtt", "srt"]) {
      const what = `${c.name}, by ${by}, .${ext}`;
      const dir = fs.mkdtempSync(path.join(work, "case-"));
      execFileSync(cli, ["say", "-q", "-v", "demo", "-o", "out.wav", "--subtitles", `out.${ext}`,
                         "--subtitles-by", by, "--timings", "out.jsonl", c.text],
                   { cwd: dir, env, stdio: ["ignore", "inherit", "inherit"] });
      const cues = ext === "vtt" ? readVtt(what, path.join(dir, "out.vtt"))
                                 : readSrt(what, path.join(dir, "out.srt"));
      checkTimes(what, cues, wavSeconds(path.join(dir, "out.wav")));
      const words = fs.readFileSync(path.join(dir, "out.jsonl"), "utf8").split("\n").filter(Boolean)
        .map((line) => JSON.parse(line)).filter((line) => "word" in line);
      const source = Buffer.from(c.text, "utf8");
      for (const w of words)
        check(w.word === source.subarray(w.text_offset, w.text_offset + w.text_length).toString(),
              `${what}: the timing of "${w.word}" names its bytes of the text`);
      if (c.ssml)
        for (const cue of cues)
          check(!/[<>]/.test(cue.text), `${what}: no markup in "${cue.text}"`);
      if (by === "word" && !c.ssml) {
        // The words of a number read out all span it as written: one cue.
        const shown = words.filter((w, k) => k === 0 || w.text_offset !== words[k - 1].text_offset ||
                                             w.text_length !== words[k - 1].text_length);
        check(JSON.stringify(cues.map((cue) => cue.text)) === JSON.stringify(shown.map((w) => squeeze(w.word))),
              `${what}: a cue per word, as written`,
              JSON.stringify(cues.map((cue) => cue.text)));
      }
      if (by === "sentence" && !c.ssml)
        check(squeeze(cues.map((cue) => cue.text).join(" ")) === squeeze(c.text),
              `${what}: the sentences' cues together are the text`,
              JSON.stringify(cues.map((cue) => cue.text)));
      if (c.ssml) {
        const shown = squeeze(cues.map((cue) => cue.text).join(" "));
        check(shown.includes("Café") && shown.includes("W3C") && !shown.includes("&#"),
              `${what}: entities read, a sub shown as written`, shown);
      }
      console.log(`checked ${what}: ${cues.length} cues`);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
}
console.log(failures ? `${failures} checks failed` : "all subtitles parse and agree");
process.exit(failures ? 1 : 0);
