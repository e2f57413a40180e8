// SPDX-License-Identifier: GPL-3.0-or-later
// The speech service as the official openai client sees it: every format, server-sent
// events, SSML with its timings, and errors surfaced as the client's APIError with the
// service's message.
//
//   node openai_client.mjs BRIMLARK_CLI VOICE_DIR WORK_DIR
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, symlinkSync, writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import OpenAI from "openai";

const [cli, voiceDir, workDir] = process.argv.slice(2);
const dir = mkdtempSync(join(workDir, "openai-"));
for (const ext of [".onnx", ".onnx.json"]) {
  for (const v of ["echo", "multi"]) symlinkSync(join(voiceDir, v + ext), join(dir, v + ext));
  symlinkSync(join(voiceDir, "demo", "demo" + ext), join(dir, "demo" + ext)); // length follows speed
}

// Starts `brimlark serve` on a free port and resolves with its port once it listens.
function startService(args, env = {}) {
  const child = spawn(cli, ["serve", "--port", "0", "--voices", dir, "--quiet", ...args], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  const port = new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      log += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(log);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`serve exited with ${code}:\n${log}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      child.removeAllListeners("exit");
      child.on("exit", (code) => resolve(code));
      child.kill("SIGTERM");
    });
  return { port, stop, log: () => log };
}

// What sox makes of the bytes: the number of 16-bit samples at 22050 Hz.
function soxSamples(bytes, ext) {
  const path = join(dir, "out." + ext);
  writeFileSync(path, bytes);
  // (A streamed WAV's sizes are the largest: sox warns, then reads to the end.)
  const raw = execFileSync("sox", ["-V1", path, "-t", "s16", "-r", "22050", "-"],
                           { maxBuffer: 1 << 28, stdio: ["ignore", "pipe", "ignore"] });
  return raw.length / 2;
}

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}

const text = "Hello from the client. This is the second sentence. And a third one.";
const service = startService([]);
const port = await service.port;
const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "unused", maxRetries: 0 });
const speak = async (params) =>
  Buffer.from(await (await client.audio.speech.create({ model: "tts-1", voice: "echo", input: text, ...params })).arrayBuffer());

const wav = await speak({ response_format: "wav" });
const samples = (wav.length - 44) / 2;

await check("wav is RIFF at the voice's rate, and sox reads every sample", async () => {
  assert.equal(wav.toString("latin1", 0, 4), "RIFF");
  assert.equal(wav.readUInt32LE(24), 22050);
  assert.equal(soxSamples(wav, "wav"), samples);
});

await check("flac decodes to the same samples as wav", async () => {
  const flac = await speak({ response_format: "flac" });
  assert.equal(flac.toString("latin1", 0, 4), "fLaC");
  assert.equal(soxSamples(flac, "flac"), samples);
});

await check("mp3 is the default and decodes to about as long", async () => {
  const mp3 = await speak({});
  assert.ok(Math.abs(soxSamples(mp3, "mp3") - samples) < 3000, "mp3 length");
});

await check("opus comes in Ogg with an Opus header", async () => {
  const opus = await speak({ response_format: "opus" });
  assert.equal(opus.toString("latin1", 0, 4), "OggS");
  assert.ok(opus.includes("OpusHead"));
  assert.ok(opus.length > 200);
});

await check("pcm is headerless 24 kHz", async () => {
  const pcm = await speak({ response_format: "pcm" });
  assert.ok(Math.abs(pcm.length / 2 - (samples * 24000) / 22050) < 4, `pcm has ${pcm.length} bytes`);
});

await check("speed 2 halves the length; a speaker by name", async () => {
  const normal = await speak({ response_format: "wav", voice: "demo" });
  const fast = await speak({ response_format: "wav", voice: "demo", speed: 2 });
  const ratio = (fast.length - 44) / (normal.length - 44);
  assert.ok(Math.abs(ratio - 0.5) < 0.05, `speed 2 gave ${ratio} of the length`);
  const ben = await speak({ response_format: "wav", voice: "multi:ben" });
  const one = await speak({ response_format: "wav", voice: "multi:1" });
  assert.ok(ben.equals(one));
});

await check("the OpenAI voice names speak: alloy with the first voice, aac is a BadRequestError naming the formats", async () => {
  const alloy = await speak({ response_format: "wav", voice: "alloy" });
  assert.ok(alloy.equals(await speak({ response_format: "wav", voice: "demo" })));
  await assert.rejects(speak({ voice: "alloy", response_format: "aac" }), (e) => {
    assert.ok(e instanceof OpenAI.BadRequestError);
    assert.match(e.message, /'aac' is not supported; use mp3, opus, flac, wav or pcm/);
    assert.equal(e.param, "response_format");
    return true;
  });
});

await check("stream_format sse: base64 deltas that join into the audio, then done", async () => {
  const response = await client.audio.speech.create({
    model: "tts-1", voice: "echo", input: text, response_format: "pcm", stream_format: "sse",
  });
  assert.equal(response.headers.get("content-type"), "text/event-stream");
  const body = await response.text();
  const events = body.split("\n\n").filter((e) => e.startsWith("data: ")).map((e) => JSON.parse(e.slice(6)));
  assert.equal(events.at(-1).type, "speech.audio.done");
  const deltas = events.filter((e) => e.type === "speech.audio.delta");
  assert.ok(deltas.length >= 1);
  const audio = Buffer.concat(deltas.map((e) => Buffer.from(e.audio, "base64")));
  assert.ok(audio.equals(await speak({ response_format: "pcm" })));
});

const ssml = '<speak>Hello <break time="500ms"/> from SSML. <mark name="two"/>Words follow.</speak>';

await check("SSML in input, with word timings as SSE events and as one JSON answer", async () => {
  const response = await client.audio.speech.create({
    model: "tts-1", voice: "echo", input: ssml, response_format: "pcm", stream_format: "sse",
    timestamps: ["word", "mark"],
  });
  const events = (await response.text()).split("\n\n").filter((e) => e.startsWith("data: "))
    .map((e) => JSON.parse(e.slice(6)));
  const timed = events.filter((e) => e.type === "speech.audio.timestamps");
  const words = timed.flatMap((e) => e.words).map((w) => w.word);
  assert.deepEqual(words, ["Hello", "from", "SSML", "Words", "follow"]);
  assert.deepEqual(timed.flatMap((e) => e.marks).map((m) => m.name), ["two"]);
  const answer = await (await client.audio.speech.create({
    model: "tts-1", voice: "echo", input: ssml, response_format: "wav", stream_format: "json",
  })).json();
  assert.deepEqual(answer.words.map((w) => w.word), words);
  assert.ok(Buffer.from(answer.audio, "base64").equals(
    Buffer.from(await (await client.audio.speech.create({
      model: "tts-1", voice: "echo", input: ssml, response_format: "wav" })).arrayBuffer())));
});

await check("malformed SSML is a BadRequestError with its place", async () => {
  await assert.rejects(speak({ input: "<speak>Unclosed <emphasis>here</speak>" }), (e) => {
    assert.ok(e instanceof OpenAI.BadRequestError);
    assert.match(e.message, /not valid SSML.*line 1/);
    assert.equal(e.code, "invalid_ssml");
    return true;
  });
});

await check("an unknown voice is a NotFoundError with the service's message", async () => {
  await assert.rejects(speak({ voice: "nobody" }), (e) => {
    assert.ok(e instanceof OpenAI.APIError);
    assert.ok(e instanceof OpenAI.NotFoundError);
    assert.equal(e.status, 404);
    assert.match(e.message, /unknown voice 'nobody'/);
    assert.equal(e.param, "voice");
    assert.equal(e.code, "voice_not_found");
    return true;
  });
});

await check("a bad speed is a BadRequestError naming the field", async () => {
  await assert.rejects(speak({ speed: 9 }), (e) => {
    assert.ok(e instanceof OpenAI.BadRequestError);
    assert.match(e.message, /'speed' must be from 0\.25 to 4\.0/);
    assert.equal(e.param, "speed");
    return true;
  });
});

assert.equal(await service.stop(), 0, "serve exits 0 on SIGTERM");

await check("with a key: the right one passes, a wrong one is an AuthenticationError", async () => {
  const keyed = startService([], { BRIMLARK_API_KEY: "sesame" });
  const p = await keyed.port;
  const good = new OpenAI({ baseURL: `http://127.0.0.1:${p}/v1`, apiKey: "sesame", maxRetries: 0 });
  const bad = new OpenAI({ baseURL: `http://127.0.0.1:${p}/v1`, apiKey: "open", maxRetries: 0 });
  const params = { model: "tts-1", voice: "echo", input: "Hi.", response_format: "wav" };
  const ok = Buffer.from(await (await good.audio.speech.create(params)).arrayBuffer());
  assert.equal(ok.toString("latin1", 0, 4), "RIFF");
  await assert.rejects(bad.audio.speech.create(params), (e) => e instanceof OpenAI.AuthenticationError && e.status === 401);
  assert.equal(await keyed.stop(), 0);
});

rmSync(dir, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);
