// SPDX-License-Identifier: GPL-3.0-or-later
// The page at GET / in headless Chromium, driven over the DevTools protocol on a pipe: it
// lists the voices, speaks a text with the demo voice, and its audio element plays it.
//
//   node page.mjs BROWSER BRIMLARK_CLI VOICE_DIR WORK_DIR
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, symlinkSync, rmSync } from "node:fs";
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
  "--remote-debugging-pipe", "about:blank",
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
  const text = encodeURIComponent("Hello from the page. A second sentence follows the first.");
  await send("Page.navigate", { url: `http://127.0.0.1:${port}/?voice=demo&speak&text=${text}` }, sessionId);
  const read = async () => {
    const { result } = await send("Runtime.evaluate", {
      returnByValue: true,
      expression: `JSON.stringify({
        state: document.body ? document.body.dataset.state : "",
        status: document.getElementById("status") ? document.getElementById("status").textContent : "",
        bytes: Number(document.getElementById("audio")?.dataset.bytes || 0),
        duration: document.getElementById("audio")?.duration || 0,
        playing: document.getElementById("audio") ? !document.getElementById("audio").paused : false,
        voices: [...document.querySelectorAll("#voice option")].map((o) => o.value),
      })`,
    }, sessionId);
    return JSON.parse(result.value);
  };
  let seen = {};
  for (let i = 0; i < 600 && seen.state !== "playing" && seen.state !== "error"; i++) {
    await sleep(50);
    seen = await read();
  }
  console.log("page:", JSON.stringify(seen));
  assert.equal(seen.state, "playing", `the page did not play: ${seen.status}`);
  assert.deepEqual(seen.voices, ["demo", "multi"]);
  assert.ok(seen.bytes > 10000, `the audio element got ${seen.bytes} bytes`);
  assert.ok(seen.duration > 1, `the audio lasts ${seen.duration} s`);
  assert.ok(seen.playing, "the audio element is not playing");
  console.log("ok - the page spoke and played the audio");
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
