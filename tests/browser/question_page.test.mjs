// The question page in headless Chromium against the demo setup: the Tally
// simulator with demo books, `runner` serving on a free port, and a scripted
// stand-in for the Messages API (the relay endpoint of config.ini). The user
// presses Sync and sees the progress end, then asks a question and sees the
// answer with its table and chart.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
// KIVO_RUNNER overrides the program (default $KIVO_BUILD_DIR/runner).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const build = path.resolve(root, process.env.KIVO_BUILD_DIR || "build");
const runnerBin = path.resolve(process.env.KIVO_RUNNER || path.join(build, "runner"));
const simBin = path.join(build, "tests", "fakes", "tally_sim");
const shots = path.join(build, "browser-shots");

const children = [];
let work, browser, appPort, fake;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a program and resolves once a line of its output matches `ready`.
function start(name, cmd, args, opts, ready, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    children.push(child);
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${out}`)), timeoutMs);
    const onData = (d) => {
      out += d.toString();
      if (ready.test(out)) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended with ${code}:\n${out}`));
    });
    child.log = () => out;
  });
}

// The Messages API stand-in: asks for the trial balance, then presents it as
// a bar chart, then answers in text. Every call is answered from what the
// request holds, so it needs no state of its own.
function messagesFake() {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      let msg = {};
      try { msg = JSON.parse(body); } catch { /* answered below */ }
      calls.push(msg);
      const messages = msg.messages || [];
      const last = messages[messages.length - 1] || {};
      const results = Array.isArray(last.content) ? last.content.filter((b) => b.type === "tool_result") : [];
      const reply = (content, stop) => {
        const out = JSON.stringify({
          id: "msg_" + calls.length, type: "message", role: "assistant", model: msg.model || "claude-sonnet-5",
          content, stop_reason: stop, stop_sequence: null, usage: { input_tokens: 120, output_tokens: 30 },
        });
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(out);
      };
      const toolRounds = messages.filter((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result")).length;
      if (toolRounds === 0) {
        return reply([{ type: "text", text: "Let me look at the books." },
          { type: "tool_use", id: "t1", name: "trial_balance", input: { by: "group" } }], "tool_use");
      }
      if (toolRounds === 1) {
        // The preview names the dataset and its columns.
        let prev = {};
        const content = results[0] && results[0].content;
        const text = typeof content === "string" ? content : Array.isArray(content) ? content.map((c) => c.text || "").join("") : "";
        try { prev = JSON.parse(text); } catch { /* no chart then */ }
        const cols = prev.columns || [];
        const id = prev.dataset_id || prev.id || "d1";
        const x = cols[0];
        const y = cols.filter((c, i) => i > 0 && /debit|credit|balance|amount|closing/i.test(c)).slice(0, 2);
        if (x && y.length) {
          return reply([{ type: "tool_use", id: "t2", name: "present", input: { dataset_id: id, title: "Trial balance by group", chart: "bar", x, y } }], "tool_use");
        }
      }
      return reply([{ type: "text", text: "Here is your trial balance by group. The table below lists every primary group with its closing balance." }], "end_turn");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, calls, port: server.address().port })));
}

before(async () => {
  for (const bin of [runnerBin, simBin]) assert.ok(fs.existsSync(bin), `missing ${bin}: build first`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-browser-"));
  // The program folder is the one that holds `web`: a link to the program
  // beside a link to the pages makes the temporary folder its home.
  fs.symlinkSync(path.join(root, "web"), path.join(work, "web"));
  fs.symlinkSync(runnerBin, path.join(work, "runner"));
  fs.mkdirSync(shots, { recursive: true });

  const tallyPort = await freePort();
  appPort = await freePort();
  fake = await messagesFake();
  fs.writeFileSync(path.join(work, "config.ini"), [
    "[tally]", `port = ${tallyPort}`, "",
    "[sync]", "interval_minutes = 0", "",
    "[ai]", `proxy_url = http://127.0.0.1:${fake.port}/v1/messages`, "smart_routing = no", "",
    "[server]", "host = 127.0.0.1", `port = ${appPort}`, "",
  ].join("\n"));

  await start("tally_sim", simBin, ["--port", String(tallyPort), "--demo", "--seed", "7", "--vouchers", "4000", "--companies", "1"],
    { cwd: work }, /^listening on/m);
  await start("runner", path.join(work, "runner"), ["serve", "--no-browser"], { cwd: work }, /is running:/);

  // A fresh profile folder of its own (Chromium's --user-data-dir).
  browser = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1366, height: 768 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) c.kill("SIGKILL");
  if (fake) fake.server.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("press Sync, see the progress run and end", async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/`);
  await page.getByText("Tally online").waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Sync" }).click();
  // The progress bar shows while the sync runs, then goes away with the result.
  await page.locator("#syncbar.show").waitFor({ timeout: 10000 });
  await page.screenshot({ path: path.join(shots, "syncing.png") }).catch(() => {});
  await page.locator("#sync-result:not([hidden])").waitFor({ timeout: 240000 });
  assert.match(await page.locator("#sync-result").innerText(), /^Sync finished/);
  await page.locator("#syncbar").waitFor({ state: "hidden", timeout: 10000 });
  await page.locator("#last-sync", { hasText: "just now" }).waitFor({ timeout: 20000 });
  await page.screenshot({ path: path.join(shots, "after-sync.png") });
  await page.close();
});

test("ask a question, see the answer with its table", async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/`);
  await page.locator("#question").fill("Show my trial balance by group");
  await page.getByRole("button", { name: "Ask" }).click();
  const answer = page.locator(".a .text", { hasText: "trial balance by group" });
  await answer.waitFor({ timeout: 120000 });
  const table = page.locator("table.data").first();
  await table.waitFor();
  assert.ok(await table.locator("tbody tr").count() > 0, "the table has rows");
  assert.ok(await page.locator(".chart svg").count() > 0, "the chart is drawn");
  assert.ok(fake.calls.length >= 2, "the Messages API stand-in was asked");
  await page.screenshot({ path: path.join(shots, "answer.png"), fullPage: true });

  // The kept answer opens on its own page.
  const href = await page.locator("a", { hasText: "Link to this answer" }).getAttribute("href");
  assert.match(href, /^\/\?rid=[0-9a-f]{10}$/);
  await page.goto(`http://localhost:${appPort}${href}`);
  await page.locator("table.data").first().waitFor({ timeout: 20000 });
  assert.equal(await page.locator(".q").innerText(), "Show my trial balance by group");

  // A small laptop screen still shows the question box and the table.
  await page.setViewportSize({ width: 1024, height: 600 });
  await page.screenshot({ path: path.join(shots, "kept-answer-small.png") });
  await page.close();
});
