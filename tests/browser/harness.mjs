// The shared set-up of the browser tests: the Tally simulator with demo books,
// `runner` serving on a free port from a temporary program folder, a scripted
// stand-in for the Messages API, and headless Chromium. Each test file starts
// its own kit in `before` and stops it in `after`.
//
//   import { startKit, openPage, assertFits } from "./harness.mjs";
//   let kit;
//   before(async () => { kit = await startKit({ vouchers: 2000 }); });
//   after(() => kit && kit.stop());
//   test("...", async () => {
//     for (const width of [390, 1280]) {
//       const page = await openPage(kit, "/entry", width);
//       await assertFits(page);
//       await kit.shot(page, `entry-${width}`);
//       await page.close();
//     }
//   });
//
// KIVO_BUILD_DIR names the build folder (default "build"); KIVO_RUNNER
// overrides the program; CHROMIUM the browser (default /usr/bin/chromium).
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
export const root = path.resolve(here, "..", "..");
export const build = path.resolve(root, process.env.KIVO_BUILD_DIR || "build");
export const runnerBin = path.resolve(process.env.KIVO_RUNNER || path.join(build, "runner"));
export const simBin = path.join(build, "tests", "fakes", "tally_sim");
export const relayBin = path.join(build, "tests", "fakes", "relay_fake");
export const shots = path.join(build, "browser-shots");

// An amount as the pages show it (Indian grouping, two decimals, the sign
// before ₹), written here apart from web/format.js so a test can catch it.
export function expectedRupees(v) {
  const digits = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return (v < 0 ? "-₹" : "₹") + digits.format(Math.abs(v));
}

export function freePort() {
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
// The child is added to `children` so the kit can end it.
export function start(children, name, cmd, args, opts, ready, timeoutMs = 60000) {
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

// A Messages API reply of the assistant.
export function assistantMessage(id, model, content, stop) {
  return {
    id, type: "message", role: "assistant", model: model || "claude-sonnet-5",
    content, stop_reason: stop, stop_sequence: null, usage: { input_tokens: 120, output_tokens: 30 },
  };
}

// The Messages API stand-in. `script(request, calls)` returns the reply's
// `[content, stop_reason]` for each request; by default it answers in text.
export function messagesFake(script) {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      // The phone companion's relay calls reach this host too (it stands at
      // the relay's address): they are not questions.
      if (!req.url.startsWith("/v1/messages")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ ok: false, error: "not found" }));
        return;
      }
      let msg = {};
      try { msg = JSON.parse(body); } catch { /* answered below */ }
      calls.push(msg);
      const [content, stop] = script ? script(msg, calls) : [[{ type: "text", text: "Done." }], "end_turn"];
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(assistantMessage("msg_" + calls.length, msg.model, content, stop)));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, calls, port: server.address().port })));
}

// Starts the simulator, the program and the browser.
// options: seed (7), vouchers (4000), companies (1), endDate ("2025-03-31"), messages (a script for
// messagesFake), config (extra config.ini lines), simArgs (extra simulator
// arguments), relay (true: the relay server fake runs too and stands at the
// address of the AI relay, so the phone companion reaches it; kit.relay
// drives its phone side).
export async function startKit(options = {}) {
  const { seed = 7, vouchers = 4000, companies = 1, endDate = "2025-03-31", messages, config = [], simArgs = [],
    relay = false } = options;
  for (const bin of [runnerBin, simBin]) assert.ok(fs.existsSync(bin), `missing ${bin}: build first`);
  const children = [];
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-browser-"));
  // The program folder is the one that holds `web`: a link to the program
  // beside a link to the pages makes the temporary folder its home.
  fs.symlinkSync(path.join(root, "web"), path.join(work, "web"));
  fs.symlinkSync(runnerBin, path.join(work, "runner"));
  fs.mkdirSync(shots, { recursive: true });

  let tallyPort = await freePort();
  let appPort = await freePort();
  const fake = await messagesFake(messages);
  // A kit that did not start leaves nothing behind: a listening fake would
  // keep the test file from ever ending.
  const undo = () => {
    for (const c of children) c.kill("SIGKILL");
    fake.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  };
  try {
    let relayKit = null;
    if (relay) {
      assert.ok(fs.existsSync(relayBin), `missing ${relayBin}: build first`);
      const proc = await start(children, "relay_fake", relayBin, ["--max-hold", "1"], { cwd: work }, /^listening on/m);
      const port = Number(/listening on (\d+)/.exec(proc.log())[1]);
      const call = async (p, body) => {
        const r = await fetch(`http://127.0.0.1:${port}${p}`, body === undefined ? {} : {
          method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
        });
        return r.json();
      };
      relayKit = { port, post: (p, body) => call(p, body || {}), get: (p) => call(p) };
    }
    const aiPort = relayKit ? relayKit.port : fake.port;
    const writeConfig = () => fs.writeFileSync(path.join(work, "config.ini"), [
      "[tally]", `port = ${tallyPort}`, "",
      "[sync]", "interval_minutes = 0", "",
      "[ai]", `proxy_url = http://127.0.0.1:${aiPort}/v1/messages`, "smart_routing = no", "",
      "[server]", "host = 127.0.0.1", `port = ${appPort}`, "",
      ...config, "",
    ].join("\n"));
    writeConfig();

    // A fixed last day: the simulator's demo books otherwise run up to today,
    // and a test's figures would move with the calendar.
    const simArgv = ["--port", String(tallyPort), "--demo", "--seed", String(seed), "--vouchers", String(vouchers),
      "--companies", String(companies), "--end-date", endDate, ...simArgs];
    // A free port can be taken again (by another test file, or as the local
    // end of some connection) before the simulator binds it: then another one.
    let sim;
    for (let tries = 1; ; tries++) {
      try {
        sim = await start(children, "tally_sim", simBin, simArgv, { cwd: work }, /^listening on/m);
        break;
      } catch (e) {
        if (tries >= 5 || !/Address already in use/.test(String(e.message))) throw e;
        tallyPort = await freePort();
        simArgv[1] = String(tallyPort);
        writeConfig();
      }
    }
    // The same for the program's own port.
    let runner;
    for (let tries = 1; ; tries++) {
      try {
        runner = await start(children, "runner", path.join(work, "runner"), ["serve", "--no-browser"], { cwd: work }, /is running:/);
        break;
      } catch (e) {
        if (tries >= 5 || !/is in use by another program/.test(String(e.message))) throw e;
        appPort = await freePort();
        writeConfig();
      }
    }

    // A fresh profile folder of its own (Chromium's --user-data-dir).
    const browser = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });

    const kit = {
      work, tallyPort, appPort, fake, browser, sim, runner, children, relay: relayKit,
      base: `http://localhost:${appPort}`,
      // POSTs JSON to the program as the pages do.
      async post(p, body) {
        const r = await fetch(`http://localhost:${appPort}${p}`, {
          method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}),
        });
        return { status: r.status, json: await r.json().catch(() => null) };
      },
      async get(p) {
        const r = await fetch(`http://localhost:${appPort}${p}`);
        return { status: r.status, json: await r.json().catch(() => null) };
      },
      // A sync that has run to its end: one the program started itself (at
      // start-up, or after a posting) is waited for, then this one runs.
      async syncOk(body = {}) {
        let last;
        for (let i = 0; i < 240; i++) {
          last = await kit.post("/api/sync", body);
          if (last.json && last.json.ok) return last.json;
          if (!(last.json && /already running/.test(last.json.message || ""))) break;
          await new Promise((resolve) => setTimeout(resolve, 500));
        }
        throw new Error("no sync ran: " + JSON.stringify(last && last.json));
      },
      // A screenshot under the build folder's browser-shots (for a person to look at).
      async shot(page, name, fullPage = true) {
        await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage }).catch(() => {});
      },
      // Ends the program (to test what a page says when it stops answering).
      stopRunner() {
        runner.kill("SIGKILL");
      },
      async stop() {
        await browser.close().catch(() => {});
        for (const c of children) c.kill("SIGKILL");
        fake.server.close();
        fs.rmSync(work, { recursive: true, force: true });
      },
    };
    return kit;
  } catch (e) {
    undo();
    throw e;
  }
}

// A new page of the kit's browser at `width` px (390: a phone; 1280: a
// desktop), opened on `p`; with `ready`, once `ready(page)` has settled.
export async function openPage(kit, p, width = 1280, ready = null) {
  const page = await kit.browser.newPage();
  await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
  await page.goto(`${kit.base}${p}`);
  if (ready) await ready(page);
  return page;
}

// Waits up to `seconds` for the text of `locator` to match `want` (a RegExp,
// or a text it must contain), then fails with what it says.
export async function waitText(locator, want, seconds = 30) {
  const hit = (text) => (want instanceof RegExp ? want.test(text) : text.includes(want));
  for (let i = 0; i < seconds * 10; i++) {
    if (hit(await locator.innerText())) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  const text = await locator.innerText();
  if (want instanceof RegExp) assert.match(text, want);
  else assert.fail(`"${want}" did not appear in: ${text}`);
}

// The page does not scroll sideways: everything fits its width (wide tables
// scroll inside their own card).
export async function assertFits(page, label = "") {
  const { doc, view } = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth, view: window.innerWidth,
  }));
  assert.ok(doc <= view, `${label} page is ${doc} px wide in a ${view} px window`);
}

// What a shop owner must see of a table on a phone: for the first `rows`
// rows of every table of class "data" on show, each cell that holds
// something (the name, the amount, the status) lies inside the window and
// inside the box that holds the table, so nothing sits past an edge that
// only scrolls sideways. At least one figure (a cell of class "num") must be
// among them, so a page whose tables did not draw does not pass.
export async function assertRowsInView(page, label = "", rows = 3) {
  const { seen, out } = await page.evaluate((rows) => {
    const out = [];
    let seen = 0;
    for (const t of document.querySelectorAll("table.data")) {
      if (!t.getClientRects().length) continue; // not on show
      const body = Array.from(t.rows).filter((r) => r.parentElement.tagName !== "THEAD" && !r.classList.contains("headrow"));
      const wrap = (t.closest(".tablewrap") || t.parentElement).getBoundingClientRect();
      for (const r of body.slice(0, rows)) {
        for (const c of r.cells) {
          const text = c.textContent.trim();
          if (!text && !c.querySelector("input, select, button, a")) continue;
          const range = document.createRange();
          range.selectNodeContents(c);
          const b = range.getBoundingClientRect();
          if (c.classList.contains("num") && text) seen++;
          if (b.left < -0.5 || b.right > innerWidth + 0.5 || b.left < wrap.left - 0.5 || b.right > wrap.right + 0.5)
            out.push(`${t.id || "table"}: "${text.slice(0, 40)}" at ${Math.round(b.left)}..${Math.round(b.right)} px`);
        }
      }
    }
    return { seen, out };
  }, rows);
  assert.ok(seen > 0, `${label} no figure of a table is on show`);
  assert.deepEqual(out, [], `${label} cells outside a ${page.viewportSize().width} px window`);
}

// No table of class "data" on show is wider than its box (a column hidden
// past the right edge).
export async function assertColumnsInView(page, label = "") {
  const wide = await page.evaluate(() => Array.from(document.querySelectorAll("table.data"))
    .filter((t) => t.getClientRects().length)
    .map((t) => [t.id || "table", t.getBoundingClientRect().width, (t.closest(".tablewrap") || t.parentElement).clientWidth])
    .filter(([, w, box]) => w > box + 0.5));
  assert.deepEqual(wide, [], `${label} tables wider than their box`);
}

// A double click on `button` (a locator) while the reply to the calls
// matching `url` is held back: the button is disabled while its call runs, so
// one call goes out, and enabled again once the reply is in. A page that
// draws its list anew after the reply drops the button clicked: that one is
// the button watched, taken before the reply can come.
export async function heldCall(page, url, button) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let calls = 0;
  await page.route(url, async (r) => { calls++; await held; await r.continue(); });
  await button.dblclick();
  assert.ok(await button.isDisabled(), `${url}: the button is disabled while its call runs`);
  const clicked = await button.elementHandle();
  release();
  await page.waitForFunction((b) => !b.disabled, clicked);
  await page.unroute(url);
  assert.equal(calls, 1, `${url}: one call for a double click`);
}

// What pages say once the program stops answering, at a phone's and a
// desktop's width: each of `paths` (one or a list) is opened and
// `ready(page, p)` waited for while the program runs, then the program is
// stopped and `act(page, width, p)` does what needs an answer and checks the
// words. The top bar's own status check is held back meanwhile, so it is the
// page's failing calls that must turn the bar to "not answering" at once.
// Each page must still fit its width; its picture is `<p>-stopped-<width>`.
// The program stays stopped for the rest of the file, so this comes last.
export async function whenStopped(kit, paths, ready, act) {
  const pages = [];
  for (const p of [paths].flat()) {
    for (const width of [390, 1280]) {
      const page = await openPage(kit, p, width);
      await ready(page, p);
      await page.route("**/api/status", () => {}); // never answered
      pages.push([p, width, page]);
    }
  }
  kit.stopRunner();
  for (const [p, width, page] of pages) {
    await act(page, width, p);
    assert.equal(await page.locator("#tally-text").innerText(), "Kivo AI is not answering", `${p} at ${width}: the top bar`);
    await assertFits(page, `${p} with the program stopped, at ${width}:`);
    await kit.shot(page, `${p.slice(1).replace(/\W+/g, "-") || "index"}-stopped-${width}`);
    await page.close();
  }
}
