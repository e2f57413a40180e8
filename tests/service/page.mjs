// SPDX-License-Identifier: GPL-3.0-or-later
// The page at GET / in headless Chromium, driven over the DevTools protocol on a pipe: it
// lists the voices, plays a long text with the demo voice while the rest is being made,
// highlights the word being said, draws the waveform with its sentence boundaries,
// downloads a chosen format, and shows the service's message for malformed SSML.
//
//   node page.mjs BROWSER BRIMLARK_CLI VOICE_DIR WORK_DIR
// With BRIMLARK_PAGE_SCREENSHOT=FILE.png it also saves a screenshot taken mid-speech.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [browser, cli, voiceDir, workDir] = process.argv.slice(2);
const dir = mkdtempSync(join(workDir, "page-"));
for (const ext of [".onnx", ".onnx.json"]) {
  symlinkSync(join(voiceDir, "demo", "demo" + ext), join(dir, "demo" + ext));
  symlinkSync(join(voiceDir, "multi" + ext), join(dir, "multi" + ext));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const serve = spawn(cli, ["serve", "--port", "0", "--voices", dir, "--quiet"], {
  stdio: ["ignore", "ignore", "pipe"],
});
let serveLog = "";
const port = await new Promise((resolve, reject) => {
  serve.stderr.on("data", (d) => {
    serveLog += d;
    const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(serveLog);
    if (m) resolve(Number(m[1]));
  });
  serve.on("exit", (code) => reject(new Error(`serve exited with ${code}:\n${serveLog}`)));
});

// The browser takes protocol messages on descriptor 3 and answers on 4, each ending in NUL.
const chrome = spawn(browser, [
  "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
  `--user-data-dir=${join(dir, "profile")}`, "--autoplay-policy=no-user-gesture-required",
  "--window-size=1000,1000", "--remote-debugging-pipe", "about:blank",
], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const pending = new Map();
let nextId = 0;
let inbox = "";
chrome.stdio[4].on("data", (d) => {
  inbox += d;
  for (let end; (end = inbox.indexOf("\0")) >= 0; inbox = inbox.slice(end + 1)) {
    const msg = JSON.parse(inbox.slice(0, end));
    if (msg.id !== undefined && pending.has(msg.id)) {
      pending.get(msg.id)(msg);
      pending.delete(msg.id);
    }
  }
});
function send(method, params = {}, sessionId = undefined) {
  return new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, (msg) => (msg.error ? reject(new Error(`${method}: ${msg.error.message}`)) : resolve(msg.result)));
    chrome.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
  });
}

let status = 1;
try {
  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true });
  await send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send("Runtime.evaluate", {
      returnByValue: true, awaitPromise: true, expression }, sessionId);
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  };
  const read = async () => JSON.parse(await evaluate(`JSON.stringify({
    ...(document.body ? document.body.dataset : {}),
    status: document.getElementById("status") ? document.getElementById("status").textContent : "",
    now: [...document.querySelectorAll("#transcript .now")].map((e) => e.textContent),
    voices: [...document.querySelectorAll("#voice option")].map((o) => o.value),
  })`));
  const waitFor = async (what, done, tries = 1200) => {
    let seen = {};
    for (let i = 0; i < tries; i++) {
      seen = await read();
      if (done(seen) || seen.state === "error") break;
      await sleep(25);
    }
    assert.ok(done(seen), `${what}: ${JSON.stringify(seen)}`);
    return seen;
  };

  // The demo voice takes a while for each of these sentences: the first plays long
  // before the last is made.
  const sentences = Array.from({ length: 24 }, (_, i) => `Sentence number ${i + 1} is read aloud here.`);
  const text = encodeURIComponent(sentences.join(" "));
  await send("Page.navigate", { url: `http://127.0.0.1:${port}/?voice=demo&speak&text=${text}` }, sessionId);
  const playing = await waitFor("the page plays", (s) => s.state === "playing");
  console.log("at the first audio:", JSON.stringify({ stream: playing.stream, pieces: playing.pieces }));
  assert.deepEqual(playing.voices, ["demo", "multi"]);
  assert.equal(playing.stream, "open", "the page played only once the whole text was made");
  assert.ok(Number(playing.pieces) < sentences.length, `${playing.pieces} pieces had come`);
  console.log("ok - the page plays before the last sentence is made");

  const said = await waitFor("a word is highlighted", (s) => Number(s.highlighted) >= 2);
  assert.equal(said.now.length, 1, `highlighted: ${JSON.stringify(said.now)}`);
  assert.ok(sentences.join(" ").includes(said.now[0]) && said.now[0].trim() !== "",
            `the highlighted "${said.now[0]}" is not a word of the text`);
  assert.equal(said.word, said.now[0]);
  console.log(`ok - the page highlights the word being said ("${said.now[0]}")`);

  // The waveform: drawn samples, and dark lines where sentences begin.
  const drawn = JSON.parse(await evaluate(`(() => {
    const c = document.getElementById("wave"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let wave = 0, line = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] === 0x6b && d[i + 1] === 0x8f && d[i + 2] === 0xd6) wave++;
      if (d[i] === 0x33 && d[i + 1] === 0x33 && d[i + 2] === 0x33) line++;
    }
    return JSON.stringify({ wave, line, height: c.height });
  })()`));
  assert.ok(drawn.wave > 100, `waveform pixels: ${JSON.stringify(drawn)}`);
  assert.ok(drawn.line >= 2 * drawn.height, `sentence lines: ${JSON.stringify(drawn)}`);
  console.log("ok - the waveform shows the audio and its sentence boundaries");
  if (process.env.BRIMLARK_PAGE_SCREENSHOT) { // a picture of the page mid-speech, for people
    const { data } = await send("Page.captureScreenshot", { format: "png" }, sessionId);
    writeFileSync(process.env.BRIMLARK_PAGE_SCREENSHOT, Buffer.from(data, "base64"));
  }

  await waitFor("the stream ends", (s) => s.stream === "done");
  await evaluate(`document.getElementById("stop").click()`);

  // A download in a format of the list.
  await evaluate(`document.getElementById("format").value = "flac";
                  document.getElementById("text").value = "A short one to keep.";
                  document.getElementById("download").click()`);
  const saved = await waitFor("the download", (s) => (s.downloaded || "").startsWith("audio/flac"));
  const file = join(dir, "speech.flac");
  for (let i = 0; i < 200 && !existsSync(file); i++) await sleep(25);
  assert.ok(existsSync(file), `no ${file}`);
  assert.equal(readFileSync(file).subarray(0, 4).toString("latin1"), "fLaC");
  assert.equal(statSync(file).size, Number(saved.downloaded.split(" ")[1]));
  console.log("ok - the page downloads the chosen format");

  // SSML: its words shown and lit without the markup, an entity as its character.
  await evaluate(`document.getElementById("text").value =
                    "<speak>Hello <emphasis>bright</emphasis> world &amp; <break time='200ms'/>friends.</speak>";
                  document.getElementById("speak").click()`);
  await waitFor("the SSML is spoken", (s) => s.stream === "done" && Number(s.highlighted) >= 1);
  const shown = JSON.parse(await evaluate(`JSON.stringify({
    text: document.getElementById("transcript").textContent,
    words: [...document.querySelectorAll("#transcript .word")].map((e) => e.textContent) })`));
  assert.equal(shown.text, "Hello bright world & friends.");
  assert.deepEqual(shown.words, ["Hello", "bright", "world", "&", "friends"]);
  console.log("ok - SSML is shown and highlighted without its markup");

  // Markup in error: the service's message, with its position, and no audio.
  await evaluate(`document.getElementById("text").value = "<speak>Broken <break></speak>";
                  document.getElementById("speak").click()`);
  const refused = await waitFor("malformed SSML is refused", (s) => s.state === "error", 400);
  assert.match(refused.status, /SSML.*line/, refused.status);
  console.log(`ok - malformed SSML shows the service's message: ${refused.status}`);
  status = 0;
} catch (e) {
  console.log(`not ok - ${e.stack}\n--- serve\n${serveLog}`);
} finally {
  // Closed through the protocol, so that its helper processes are gone with it.
  const closed = new Promise((resolve) => chrome.on("exit", resolve));
  await Promise.race([send("Browser.close").catch(() => {}), sleep(5000)]);
  if (await Promise.race([closed.then(() => true), sleep(5000).then(() => false)]) === false)
    chrome.kill("SIGKILL");
  const code = await new Promise((resolve) => {
    serve.removeAllListeners("exit");
    serve.on("exit", resolve);
    serve.kill("SIGTERM");
  });
  if (code !== 0) {
    console.log(`not ok - serve exited with ${code} on SIGTERM`);
    status = 1;
  }
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    console.log(`(could not remove ${dir}: ${e.message})`);
  }
}
process.exit(status);
