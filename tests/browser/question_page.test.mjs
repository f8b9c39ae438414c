// The question page in headless Chromium against the demo setup: the Tally
// simulator with demo books, `runner` serving on a free port, and a scripted
// stand-in for the Messages API (the relay endpoint of config.ini). The user
// presses Sync and sees the progress end, then asks a question and sees the
// answer with its table and chart. Then the page at a phone's 390 px and a
// desktop's 1,280 px in its hard states: a long status, a running sync, wide
// tables, charts, an AI failure, and the program stopped.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
// KIVO_RUNNER overrides the program (default $KIVO_BUILD_DIR/runner).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startKit, assertFits as pageFits, assertRowsInView, shots } from "./harness.mjs";

let kit, browser, appPort, fake;

// The Messages API stand-in: asks for the trial balance, then presents it as
// a bar chart, then answers in text. Every call is answered from what the
// request holds, so it needs no state of its own.
function script(msg) {
  const messages = msg.messages || [];
  const last = messages[messages.length - 1] || {};
  const results = Array.isArray(last.content) ? last.content.filter((b) => b.type === "tool_result") : [];
  const toolRounds = messages.filter((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result")).length;
  if (toolRounds === 0) {
    return [[{ type: "text", text: "Let me look at the books." },
      { type: "tool_use", id: "t1", name: "trial_balance", input: { by: "group" } }], "tool_use"];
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
      return [[{ type: "tool_use", id: "t2", name: "present", input: { dataset_id: id, title: "Trial balance by group", chart: "bar", x, y } }], "tool_use"];
    }
  }
  return [[{ type: "text", text: "Here is your trial balance by group. The table below lists every primary group with its closing balance." }], "end_turn"];
}

before(async () => {
  kit = await startKit({ seed: 7, vouchers: 4000, companies: 1, messages: script });
  ({ browser, appPort, fake } = kit);
  // The program's own first sync ends first: a Sync pressed meanwhile is
  // answered "already running", not with the progress this test watches.
  await kit.syncOk();
});

after(async () => {
  if (kit) await kit.stop();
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

test("a page's status listener that fails keeps neither the others nor the checks from going on", async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/`);
  await page.locator("#tally-text", { hasText: /^Tally (online|offline)$/ }).waitFor();
  const heard = await page.evaluate(async () => {
    let n = 0;
    Kivo.onStatus(() => { throw new Error("a page's own fault"); });
    Kivo.onStatus((st) => { if (st) n += 1; });
    await Kivo.refreshStatus();
    return n;
  });
  assert.equal(heard, 2, "the listener after the failing one heard the last status and the next");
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

const WIDTHS = [390, 1280];

// Nothing on the page is wider than the window (no sideways scrolling), and
// no part of the bar, the notices, the answers or the question box lies
// outside it.
async function assertFits(page, width, what) {
  await pageFits(page, `${what} at ${width} px:`);
  const wide = await page.evaluate(() => {
    const out = [];
    for (const e of document.querySelectorAll("header *, .syncbar, #notices *, .thread > *, .askbar *")) {
      const r = e.getBoundingClientRect();
      if (r.width && (r.right > window.innerWidth + 1 || r.left < -1)) out.push(`${e.tagName}.${e.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return out.slice(0, 5);
  });
  assert.deepEqual(wide, [], `${what} at ${width} px: elements outside the window`);
}

// A status as the server gives it, with a long company name in a running
// sync and a long last error.
function longStatus() {
  const name = "Shree Ganesh Trading Company Private Limited (Wholesale Division, Ahmedabad) 2024-25";
  return {
    version: "1.3", tally_url: "http://localhost:9000", tally_online: true, companies: [name, "Second Co"],
    tally_companies: [name], api_key_set: true, ai_hint: "", model: "claude-sonnet-5", usage: {}, branding: {}, source: {},
    sync: {
      running: true, pct: 42, eta: 300, full: false, last_ok: 0, started: Date.now() / 1000,
      message: `${name}: reading vouchers 01-04-2024 to 31-03-2025, batch 7 of 19 (about 2,500 entries each)`,
      last_error: "Tally did not answer in time (timed out) while reading the daybook of " + name,
    },
  };
}

// An answer with a ledger statement of many columns, a month chart, a pie of
// fourteen slices and a field name that needs a readable heading.
function wideAnswer() {
  const columns = ["date", "voucher_type", "vno", "party", "narration", "invoice_value_incl_tax", "taxable_value",
    "gst_amount", "debit", "credit", "running_balance", "balance_type"];
  const rows = [];
  for (let i = 0; i < 30; i++) {
    rows.push([`2024-04-${String(1 + (i % 28)).padStart(2, "0")}`, "Sales", `S/${1000 + i}`, "Shree Ganesh Trading Company Pvt Ltd",
      "Being goods sold as per order no. 4471 dated 01-04-2024, transport by road", 118000.5 + i, i % 2 ? 100000 + i : 100000.25 + i, 18000.5,
      118000.5 + i, 0, 1234567.89 + i * 1000, "Dr"]);
  }
  const months = ["2024-04", "2024-05", "2024-06", "2024-07", "2024-08", "2024-09", "2024-10", "2024-11", "2024-12", "2025-01", "2025-02", "2025-03"];
  return {
    ok: true, answer: "Here is the ledger statement, your monthly sales and the share of each party.", rid: "0123456789",
    datasets: [
      { id: "d1", title: "Ledger statement: Shree Ganesh Trading Company Pvt Ltd (01-04-2024 to 31-03-2025)", columns, rows,
        total_cols: ["debit", "credit"] },
      { id: "d2", title: "Sales by month", columns: ["month", "invoice_value_incl_tax"], rows: months.map((m, k) => [m, 100000 + k * 5000]),
        chart: { type: "bar", x: "month", y: ["invoice_value_incl_tax"] } },
      { id: "d3", title: "Sales by party", columns: ["party", "net_value"],
        rows: Array.from({ length: 14 }, (_, k) => [`Party ${k + 1}`, 1000 * (15 - k)]), chart: { type: "pie", x: "party", y: "net_value" } },
    ],
  };
}

test("phone and desktop: a long status, a wide table, charts and an AI failure fit the window", async () => {
  const page = await browser.newPage();
  await page.route("**/api/status", (route) => route.fulfill({ json: longStatus() }));
  let askCount = 0;
  await page.route("**/api/ask", (route) => {
    askCount++;
    if (askCount === 1) return route.fulfill({ json: wideAnswer() });
    return route.fulfill({ json: { ok: false, error: 'Claude API error 529: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}' } });
  });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`http://localhost:${appPort}/`);
  await page.locator("#syncbar.show").waitFor({ timeout: 10000 });
  assert.match(await page.locator("#sync-text").innerText(), /reading vouchers/);
  // A sync in progress is said to be one, not "press Sync".
  assert.match(await page.locator("#notices").innerText(), /^$|Copying/);
  assert.equal(await page.locator("#sync-btn").innerText(), "Syncing…");

  await page.locator("#question").fill("Ledger of Shree Ganesh");
  await page.getByRole("button", { name: "Ask" }).click();
  await page.locator("table.data").first().waitFor({ timeout: 20000 });
  await page.locator("#question").fill("And again?");
  await page.getByRole("button", { name: "Ask" }).click();
  const failed = page.locator(".a.err .text");
  await failed.waitFor({ timeout: 20000 });

  // Readable headings; the field names stay in the title (and the CSV).
  const heads = await page.locator("table.data").first().locator("th").allInnerTexts();
  assert.ok(heads.includes("Invoice value incl. tax"), heads.join(" | "));
  assert.ok(heads.includes("Voucher type") && heads.includes("GST amount"), heads.join(" | "));
  // The month axis names the months; the pie's fourteen slices differ in colour.
  const axis = await page.locator(".chart svg").nth(0).locator("text").allTextContents();
  assert.ok(axis.includes("Apr 2024") && axis.includes("Mar 2025"), axis.join(" | "));
  const fills = await page.locator(".chart svg").nth(1).locator("path, circle").evaluateAll((els) => els.map((e) => e.getAttribute("fill")));
  assert.equal(fills.length, 12);
  assert.equal(new Set(fills).size, fills.length, fills.join(" "));
  // The AI failure says what happened and what to do, without the reply's JSON.
  const err = await failed.innerText();
  assert.match(err, /Claude API error 529/);
  assert.match(err, /try again/i);
  assert.ok(!err.includes("{"), err);

  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
    await page.waitForTimeout(200);
    await assertFits(page, width, "long status, wide table");
    // The emptied question box shows its whole hint, however it wraps.
    const hint = await page.locator("#question").evaluate((q) => ({ value: q.value, scroll: q.scrollHeight, client: q.clientHeight }));
    assert.equal(hint.value, "");
    assert.ok(hint.scroll <= hint.client + 1, `at ${width} px the question box (${hint.client} px) holds its hint (${hint.scroll} px)`);
    // One column, one way: the taxable values (whole rupees and paise
    // mixed in the data) all show their paise; dates day first.
    const taxable = await page.locator("table.data").first().locator("tbody tr:not(.total) td:nth-child(7)").allTextContents();
    assert.ok(taxable.length && taxable.every((t) => /^\d{1,2}(,\d\d)*,\d{3}\.\d\d$/.test(t)), taxable.join(" | "));
    assert.equal(await page.locator("table.data").first().locator("tbody tr td:first-child").first().textContent(), "01-04-2024");
    if (width === 390) {
      // On a phone each row is a card: its name, amounts and balance in sight.
      await assertRowsInView(page, "wide table at 390:");
      await page.screenshot({ path: path.join(shots, `long-status-wide-table-${width}.png`), fullPage: true });
      continue;
    }
    // The wide table scrolls inside its card, and its last column can be reached.
    const wrap = page.locator(".tablewrap").first();
    const { scroll, client } = await wrap.evaluate((w) => ({ scroll: w.scrollWidth, client: w.clientWidth }));
    assert.ok(scroll > client, `at ${width} px the table (${scroll} px) scrolls inside its card (${client} px)`);
    await wrap.evaluate((w) => { w.scrollLeft = w.scrollWidth; });
    const last = await page.locator("table.data").first().locator("th").last().boundingBox();
    const box = await wrap.boundingBox();
    assert.ok(last.x + last.width <= box.x + box.width + 1, `at ${width} px the last column shows after scrolling`);
    await wrap.evaluate((w) => { w.scrollLeft = 0; });
    await page.screenshot({ path: path.join(shots, `long-status-wide-table-${width}.png`), fullPage: true });
  }
  await page.close();
});

test("the answer's CSV guards every text cell against spreadsheet formulas", async () => {
  const page = await browser.newPage();
  await page.route("**/api/ask", (route) => route.fulfill({ json: {
    ok: true, answer: "Here are the parties.", rid: "0123456789",
    datasets: [{ id: "d1", title: "Parties", columns: ["party", "note", "closing"],
      rows: [['=HYPERLINK("http://x","Pay")', "-5 short", -1500.5], ["Ravi, Sons", "@SUM(A1)", 0]] }],
  } }));
  await page.goto(`http://localhost:${appPort}/`);
  await page.locator("#question").fill("Parties?");
  await page.getByRole("button", { name: "Ask" }).click();
  await page.locator("table.data").first().waitFor({ timeout: 20000 });
  const [download] = await Promise.all([page.waitForEvent("download"),
    page.getByRole("button", { name: "Download CSV" }).first().click()]);
  const text = fs.readFileSync(await download.path(), "utf8");
  assert.equal(text, "\ufeffparty,note,closing\r\n" +
    "\"'=HYPERLINK(\"\"http://x\"\",\"\"Pay\"\")\",'-5 short,-1500.5\r\n" +
    "\"Ravi, Sons\",'@SUM(A1),0\r\n");
  await page.close();
});

test("the program stopped: the page says so at both widths and Sync does not hang", async () => {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${appPort}/`);
  await page.getByText("Tally online").waitFor({ timeout: 20000 });
  // A sync whose connection dies with the program.
  await page.route("**/api/sync", async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.abort("connectionreset");
  });
  await page.getByRole("button", { name: "Sync" }).click();
  kit.stopRunner();
  await page.getByText("Kivo AI is not answering").first().waitFor({ timeout: 30000 });
  await page.locator("#sync-result:not([hidden])").waitFor({ timeout: 10000 });
  assert.match(await page.locator("#sync-result").innerText(), /stopped answering/);
  assert.equal(await page.locator("#sync-btn").innerText(), "Sync");
  assert.ok(await page.locator("#sync-btn").isDisabled());
  assert.ok(!(await page.locator("#tally-text").innerText()).includes("Tally online"));
  assert.ok(!(await page.locator("#last-sync").innerText()).includes("just now"));
  assert.match(await page.locator("#notices").innerText(), /not answering/);
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
    await page.waitForTimeout(200);
    await assertFits(page, width, "program stopped");
    await page.screenshot({ path: path.join(shots, `program-stopped-${width}.png`) });
  }
  await page.close();
});
