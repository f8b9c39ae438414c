// The entry page in headless Chromium against the demo setup (the Tally
// simulator with demo books, `runner`, the Messages API stand-in): draft a
// receipt from a debtor against its oldest bills, post it and see it done;
// draft a ledger; open a draft that the assistant made from a question; the
// page at a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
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
  });
}

// The Messages API stand-in: the first round drafts a Contra from the bank to
// cash, the second answers in words.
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
      const rounds = messages.filter((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result")).length;
      const content = rounds === 0
        ? [{ type: "tool_use", id: "t1", name: "draft_voucher", input: {
            voucher_type: "Contra", date: "2024-06-12", narration: "Cash withdrawn for the shop",
            lines: [{ ledger: "Cash", side: "dr", amount: 5000 }, { ledger: "HDFC Bank", side: "cr", amount: 5000 }] } }]
        : [{ type: "text", text: "I have made a draft of the Contra entry. Check it and press Post to Tally." }];
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ id: "msg_" + calls.length, type: "message", role: "assistant", model: msg.model || "claude-sonnet-5",
        content, stop_reason: rounds === 0 ? "tool_use" : "end_turn", stop_sequence: null,
        usage: { input_tokens: 100, output_tokens: 20 } }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, calls, port: server.address().port })));
}

const api = async (p, body) => {
  const res = await fetch(`http://127.0.0.1:${appPort}${p}`, body === undefined ? {} :
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return res.json();
};

before(async () => {
  for (const bin of [runnerBin, simBin]) assert.ok(fs.existsSync(bin), `missing ${bin}: build first`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-entry-"));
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
  await start("tally_sim", simBin, ["--port", String(tallyPort), "--demo", "--seed", "7", "--vouchers", "600", "--companies", "1"],
    { cwd: work }, /^listening on/m);
  await start("runner", path.join(work, "runner"), ["serve", "--no-browser"], { cwd: work }, /is running:/);
  const synced = await api("/api/sync", {});
  assert.ok(synced.ok !== false, "the first sync: " + JSON.stringify(synced));
  browser = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 900 },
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

// Nothing wider than the window: the page scrolls only downwards.
async function fitsWidth(page, width) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= width, `the page is ${wide} px wide in a ${width} px window`);
}

test("draft a receipt from a debtor against the oldest bills, post it, see it done", async () => {
  const masters = await api("/api/masters");
  assert.equal(masters.ok, true);
  // A debtor with pending bills, so that FIFO has bills to settle.
  const debtor = masters.debtors.find((n) => /Traders|Enterprises|Stores|Agencies/.test(n)) || masters.debtors[0];
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/entry`);
  await page.locator("#v-type option[value='Receipt']").waitFor({ state: "attached", timeout: 20000 });
  await page.selectOption("#v-type", "Receipt");
  await page.fill("#v-date", "2024-06-10");
  const rows = page.locator("#v-lines .line");
  await rows.nth(0).locator(".ledger").fill("Cash");
  await rows.nth(0).locator(".amt").fill("2500");
  await rows.nth(1).locator(".ledger").fill(debtor);
  await rows.nth(1).locator(".side").selectOption("cr");
  await rows.nth(1).locator(".amt").fill("2500");
  assert.match(await page.locator("#v-totals").innerText(), /Balanced/);
  await page.selectOption("#v-billmode", "fifo");
  await page.fill("#v-narration", "Received against old bills");
  await page.getByRole("button", { name: "Check and make draft" }).first().click();
  await page.locator("#draft-card h2", { hasText: "Receipt voucher ₹2,500.00" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-status").innerText(), /Draft/);
  assert.match(await page.locator("#draft-card dl").innerText(), /Bill-wise/);
  await page.screenshot({ path: path.join(shots, "entry-draft-1280.png"), fullPage: true });

  await page.getByRole("button", { name: "Post to Tally" }).click();
  await page.locator("#result.ok").waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#draft-status").innerText(), "Posted");
  await page.locator("#log li", { hasText: "Receipt voucher" }).first().waitFor({ timeout: 10000 });
  assert.match(await page.locator("#log li").first().innerText(), /✓/);
  await page.screenshot({ path: path.join(shots, "entry-posted-1280.png"), fullPage: true });

  // The same page on a phone: the posted draft and the forms fit the width.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload();
  await page.locator("#draft-status", { hasText: "Posted" }).waitFor({ timeout: 20000 });
  await fitsWidth(page, 390);
  await page.screenshot({ path: path.join(shots, "entry-posted-390.png"), fullPage: true });
  await page.close();
});

test("a refused draft says why in plain words; a new ledger is drafted", async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`http://localhost:${appPort}/entry`);
  await page.locator("#v-type option[value='Journal']").waitFor({ state: "attached", timeout: 20000 });
  await page.selectOption("#v-type", "Journal");
  const rows = page.locator("#v-lines .line");
  await rows.nth(0).locator(".ledger").fill("Cash");
  await rows.nth(0).locator(".amt").fill("100");
  await rows.nth(1).locator(".ledger").fill("HDFC Bank");
  await rows.nth(1).locator(".side").selectOption("cr");
  await rows.nth(1).locator(".amt").fill("90");
  assert.match(await page.locator("#v-totals").innerText(), /Difference ₹10\.00/);
  await page.getByRole("button", { name: "Check and make draft" }).first().click();
  await page.locator("#v-error", { hasText: "do not match" }).waitFor({ timeout: 20000 });
  await fitsWidth(page, 390);
  await page.screenshot({ path: path.join(shots, "entry-refused-390.png"), fullPage: true });

  await page.getByRole("tab", { name: "New ledger" }).click();
  await page.fill("#l-name", "Browser Test Traders");
  await page.fill("#l-group", "Sundry Debtors");
  await page.fill("#l-gstin", "27abcde1234f1z5");
  await page.fill("#l-opening", "1500");
  await page.locator("#l-submit").click();
  await page.locator("#draft-card h2", { hasText: "New ledger: Browser Test Traders" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-card dl").innerText(), /Maharashtra/);
  assert.match(await page.locator("#warnings").innerText(), /On Account/);
  await fitsWidth(page, 390);
  await page.screenshot({ path: path.join(shots, "entry-ledger-390.png"), fullPage: true });
  await page.close();
});

test("a draft the assistant made opens from the answer's link", async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/`);
  await page.locator("#question").fill("Cash 5000 nikala HDFC se, entry bana do");
  await page.getByRole("button", { name: "Ask" }).click();
  const link = page.locator("a", { hasText: "View entry and Post to Tally" });
  await link.waitFor({ timeout: 60000 });
  const href = await link.getAttribute("href");
  assert.match(href, /^\/entry\?id=[0-9a-f]{10}$/);
  await page.goto(`http://localhost:${appPort}${href}`);
  await page.locator("#draft-card h2", { hasText: "Contra voucher ₹5,000.00" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-card dl").innerText(), /Cash withdrawn for the shop/);
  assert.ok(await page.getByRole("button", { name: "Post to Tally" }).isEnabled());
  await page.screenshot({ path: path.join(shots, "entry-from-question-1280.png"), fullPage: true });
  await page.close();
});
