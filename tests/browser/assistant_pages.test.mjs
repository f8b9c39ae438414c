// The alerts page and the question page's saved-reports and cash-discount
// panels in headless Chromium, on demo books from the Tally simulator with
// faults planted by the test (a cash payment above the income-tax limit and
// one supplier bill number entered twice), and an answer of the Messages API
// stand-in saved as a report, then run again for another party. Each page at
// a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/assistant_pages.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertRowsInView, heldCall, whenStopped } from "./harness.mjs";

let kit;
let parties = [];
let company = "";

// The stand-in asks for one party's ledger statement, then answers in text.
function script(msg) {
  const messages = msg.messages || [];
  const rounds = messages.filter((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result")).length;
  if (rounds === 0) {
    return [[{ type: "tool_use", id: "t1", name: "ledger_statement",
      input: { ledger: parties[0], from_date: "2024-04-01", to_date: "2025-03-31" } }], "tool_use"];
  }
  return [[{ type: "text", text: "Here is the ledger of " + parties[0] + "." }], "end_turn"];
}

const esc = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
function ledgerXml(name, parent) {
  return `<LEDGER NAME="${esc(name)}" ACTION="Create"><NAME.LIST><NAME>${esc(name)}</NAME></NAME.LIST><PARENT>${esc(parent)}</PARENT></LEDGER>`;
}
function voucherXml(vtype, date, vno, party, lines, reference = "") {
  const entries = lines.map(([ledger, dr, amt]) =>
    `<ALLLEDGERENTRIES.LIST><LEDGERNAME>${esc(ledger)}</LEDGERNAME><ISDEEMEDPOSITIVE>${dr ? "Yes" : "No"}</ISDEEMEDPOSITIVE>` +
    `<AMOUNT>${dr ? -amt : amt}</AMOUNT></ALLLEDGERENTRIES.LIST>`).join("");
  return `<VOUCHER VCHTYPE="${vtype}" ACTION="Create"><DATE>${date}</DATE><VOUCHERTYPENAME>${vtype}</VOUCHERTYPENAME>` +
    `<VOUCHERNUMBER>${vno}</VOUCHERNUMBER>${reference ? `<REFERENCE>${esc(reference)}</REFERENCE>` : ""}` +
    (party ? `<PARTYLEDGERNAME>${esc(party)}</PARTYLEDGERNAME>` : "") + entries + "</VOUCHER>";
}

// Puts masters and vouchers into the simulator's books as Tally would take them.
async function plant(objects) {
  const xml = "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>" +
    "<REPORTNAME>All Masters</REPORTNAME></REQUESTDESC><REQUESTDATA><TALLYMESSAGE>" + objects.join("") +
    "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
  const r = await fetch(`http://127.0.0.1:${kit.tallyPort}/`, { method: "POST", body: xml, headers: { "Content-Type": "text/xml" } });
  const text = await r.text();
  assert.doesNotMatch(text, /LINEERROR/, text);
}

before(async () => {
  kit = await startKit({ seed: 7, vouchers: 2000, companies: 1, messages: script });
  await plant([
    ledgerXml("Planted Repairs", "Indirect Expenses"),
    ledgerXml("Planted Supplier", "Sundry Creditors"),
  ]);
  await plant([
    voucherXml("Payment", "20250320", "PL-1", "", [["Planted Repairs", true, 25000], ["Cash", false, 25000]]),
    voucherXml("Purchase", "20250310", "PL-2", "Planted Supplier", [["Planted Repairs", true, 1000], ["Planted Supplier", false, 1000]], "INV-77"),
    voucherXml("Purchase", "20250312", "PL-3", "Planted Supplier", [["Planted Repairs", true, 1000], ["Planted Supplier", false, 1000]], " inv-77 "),
  ]);
  // Wait for Tally to show as online, then copy the books.
  for (let i = 0; i < 60; i++) {
    const st = await kit.get("/api/status");
    if (st.json && st.json.tally_online) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  // The program may have started a sync of its own: wait for it, then sync
  // again so the planted entries are read.
  await kit.syncOk();
  const m = await kit.get("/api/masters");
  company = m.json.company;
  parties = m.json.debtors.slice(0, 2);
  assert.equal(parties.length, 2);
});

after(async () => {
  if (kit) await kit.stop();
});

test("an answer saved as a report runs again for another party", async () => {
  const page = await openPage(kit, "/", 1280);
  await page.locator("#question").fill("Ledger of " + parties[0]);
  await page.getByRole("button", { name: "Ask" }).click();
  await page.locator(".a .text", { hasText: "Here is the ledger of" }).waitFor({ timeout: 120000 });
  await page.locator(".save-report input").fill("Party ledger");
  await page.getByRole("button", { name: "Save as report" }).click();
  await page.locator(".save-report .ok-text", { hasText: "Saved as" }).waitFor({ timeout: 20000 });

  // The list is loaded again while a name is being typed: opening the panel
  // loads it, and that load is held until the typing has begun, then answers
  // with one more report, so the list is drawn anew under the cursor. What
  // was typed and the cursor both stay.
  const item = page.locator("#saved-list li", { hasText: "Party ledger" });
  await item.waitFor({ state: "attached", timeout: 20000 });
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/api/saved", async (route) => {
    await held;
    const res = await route.fetch();
    const body = await res.json();
    body.items.push({ id: "held-load", name: "Another report", created: "2026-01-01", params: {} });
    await route.fulfill({ response: res, json: body });
  });
  await page.locator("#saved-panel summary").click();
  await item.waitFor({ timeout: 20000 });
  const half = Math.ceil(parties[1].length / 2);
  await item.locator("input[data-key='ledger']").fill(parties[1].slice(0, half));
  release();
  await page.locator("#saved-list li", { hasText: "Another report" }).waitFor({ timeout: 20000 });
  await page.unroute("**/api/saved");
  await page.keyboard.type(parties[1].slice(half));
  assert.equal(await item.locator("input[data-key='ledger']").inputValue(), parties[1]);
  await item.getByRole("button", { name: "Run" }).click();
  const ans = page.locator(".a .text", { hasText: "saved report, as of" });
  await ans.waitFor({ timeout: 60000 });
  assert.match(await ans.innerText(), new RegExp("^Party ledger – " + parties[1].replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  assert.match(await ans.innerText(), /no AI question used\.$/);
  const calls = kit.fake.calls.length;

  for (const width of [390, 1280]) {
    await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
    await assertFits(page, `question with saved report ${width}`);
    await kit.shot(page, `saved-report-${width}`);
  }
  // The replay asked nothing of the AI.
  assert.equal(kit.fake.calls.length, calls);

  // Delete asks first; a double click then deletes once.
  page.on("dialog", (d) => d.accept());
  await heldCall(page, "**/api/saved/delete", item.getByRole("button", { name: "Delete" }));
  await page.locator("#saved-msg", { hasText: "Deleted “Party ledger”." }).waitFor({ timeout: 20000 });
  await page.close();
});

test("cash-discount panel: suggestions, the statement and the settled date", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/", width);
    await page.locator("#cd-panel summary").click();
    const word = parties[0].split(/\s+/)[0];
    await page.locator("#cd-party").fill(word.slice(0, Math.max(3, word.length - 1)) + "zz");
    await page.locator("#cd-form").getByRole("button", { name: "Show" }).click();
    await page.locator("#cd-msg.bad-text").waitFor({ timeout: 20000 });
    await page.locator("#cd-party").fill(parties[0]);
    await page.locator("#cd-from").fill("2024-04-01");
    await page.locator("#cd-to").fill("2025-03-31");
    await page.locator("#cd-form").getByRole("button", { name: "Show" }).click();
    const msg = page.locator("#cd-msg");
    await page.locator("#cd-result table.data").waitFor({ timeout: 30000 }).catch(() => {});
    const text = await msg.innerText();
    if (await page.locator("#cd-result table.data").count()) {
      assert.match(text, / bills\. Bills ₹/);
      // Indian grouping, as every figure: 12,34,567.00, never 1,234,567.00.
      assert.doesNotMatch(text, /\d,\d{3},\d{3}/, text);
      if (width === 390) await assertRowsInView(page, "cash discount 390:");
      await page.locator("#cd-upto").fill("2024-09-30");
      await heldCall(page, "**/api/report/cd/settle", page.locator("#cd-set"));
      await page.locator("#cd-msg", { hasText: "Hisab done till 30-09-2024" }).waitFor({ timeout: 20000 });
      await page.locator("#cd-clear").click();
      await page.locator("#cd-msg", { hasText: "Hisab done till" }).waitFor({ state: "detached", timeout: 20000 }).catch(() => {});
    } else {
      assert.match(text, /No bills found|Did you mean|Please/);
    }
    await assertFits(page, `cash discount ${width}`);
    await kit.shot(page, `cash-discount-${width}`);
    await page.close();
  }
});

test("alerts page: the planted faults with their details, at both widths", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/alerts?company=" + encodeURIComponent(company) + "&date=2025-03-31", width);
    const cash = page.locator("section.alert[data-id='cash_40a3']");
    await cash.waitFor({ timeout: 60000 });
    assert.match(await cash.innerText(), /Cash payment above ₹10,000 to one party in a day/);
    assert.match(await cash.innerText(), /Planted Repairs/);
    assert.match(await cash.innerText(), /₹25,000\.00/);
    const dup = page.locator("section.alert[data-id='dup_supplier_bill']");
    assert.match(await dup.innerText(), /Same supplier bill number used twice/);
    assert.match(await dup.innerText(), /Planted Supplier/);
    // The tiles count the alerts by severity: at least the one urgent and the one to attend to.
    assert.ok(Number(await page.locator(".sev-tile.critical .value").innerText()) >= 1);
    assert.ok(Number(await page.locator(".sev-tile.warn .value").innerText()) >= 1);
    assert.match(await page.locator("#sub").innerText(), /Checked up to 31-03-2025/);
    // Column headings are words, not the program's field names.
    const heads = await page.locator("section.alert th").allInnerTexts();
    assert.ok(heads.length > 0);
    for (const h of heads) assert.doesNotMatch(h, /_/, `heading "${h}" at ${width}`);
    const limit = page.locator("section.alert[data-id='credit_limit'] th");
    if (await limit.count()) assert.ok((await limit.allInnerTexts()).map((h) => h.toLowerCase()).includes("credit limit"));
    await assertFits(page, `alerts ${width}`);
    if (width === 390) await assertRowsInView(page, "alerts 390:");
    await kit.shot(page, `alerts-${width}`);
    await page.close();
  }
});

// Last: it stops the program for the rest of this file.
test("the alerts page and the cash-discount panel say so when the program stops answering", async () => {
  await whenStopped(kit, ["/alerts", "/"],
    (page) => page.locator("#company option").first().waitFor({ state: "attached", timeout: 20000 }),
    async (page, width, p) => {
      if (p === "/") {
        await page.locator("#cd-panel summary").click();
        await page.locator("#cd-party").fill(parties[0]);
        await page.locator("#cd-form").getByRole("button", { name: "Show" }).click();
        await page.locator("#cd-msg.bad-text").waitFor({ timeout: 20000 });
        assert.equal(await page.locator("#cd-msg").innerText(), "Kivo AI is not answering. Is the program still running?");
        return;
      }
      await page.locator("#pick").evaluate((f) => f.requestSubmit());
      await page.locator(".notice.error").waitFor({ timeout: 20000 });
      assert.equal(await page.locator(".notice.error").innerText(), "Kivo AI is not answering. Is the program still running?");
    });
});
