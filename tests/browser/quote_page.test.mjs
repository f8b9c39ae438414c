// The quotation page on synced demo books with the relay server fake, at a
// phone's and a desktop's width: a quotation is made from the masters with
// its totals and words shown as it is typed, saved under the next number,
// downloaded as a PDF, and shared with a link to the PDF the relay holds;
// refusals (no party, the relay refusing) are said on the page, the settings
// save, and the page says so when the program stops answering.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startKit, openPage, assertFits, assertRowsInView, heldCall, whenStopped } from "./harness.mjs";

let kit;
let masters;

before(async () => {
  kit = await startKit({ vouchers: 300, relay: true });
  await kit.syncOk({});
  masters = (await kit.get("/api/quote/masters")).json;
  assert.ok(masters.ok && masters.parties.length && masters.items.length, JSON.stringify(masters).slice(0, 200));
});

after(() => kit && kit.stop());

async function ready(page) {
  await page.waitForFunction(() => document.querySelectorAll("#party-list option").length > 0, null, { timeout: 30000 });
}

// Fills the first line with a known item and the figures given.
async function fillLine(page, item, qty, rate, gst) {
  const row = page.locator("#lines tbody tr").first();
  const rates = page.waitForResponse("**/api/quote/rates");
  await row.locator('[data-k="item"]').fill(item);
  await row.locator('[data-k="item"]').dispatchEvent("change");
  await rates;
  await row.locator('[data-k="qty"]').fill(String(qty));
  await row.locator('[data-k="rate"]').fill(String(rate));
  await row.locator('[data-k="disc"]').fill("");
  await row.locator('[data-k="gst"]').fill(String(gst));
}

test("a quotation is made, saved, downloaded and shared", async () => {
  const party = masters.parties[0];
  const item = masters.items[0];
  let shared = (await kit.relay.get("/test/files")).length;
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/quote", width);
    await ready(page);
    await page.fill("#party", party.n);
    await page.locator("#party").dispatchEvent("change");
    assert.equal(await page.inputValue("#party_state"), party.st);
    await fillLine(page, item.n, 3, 100, 18);
    // 300 + 18% = 354, spelt out as the PDF spells it.
    assert.equal(await page.textContent("#total"), "₹354.00");
    assert.equal(await page.textContent("#words"), "Rupees Three Hundred Fifty Four only");
    assert.match(await page.locator("#totals").innerText(), masters.state && party.st && party.st.trim().toLowerCase() !== masters.state.trim().toLowerCase() ? /IGST/ : /CGST[\s\S]*SGST/);
    await assertFits(page, `form ${width}:`);
    if (width === 390) await assertRowsInView(page, "quote lines 390:");
    await kit.shot(page, `quote-form-${width}`);

    await heldCall(page, "**/api/quote/save", page.locator("#save"));
    await page.locator("#saved").waitFor();
    const number = (await page.textContent("#saved-number")).replace("Quotation ", "");
    assert.match(number, /^QT\/\d{4}-\d{2}\/\d{4}$/);
    // The list is read again after the save: wait for the new quotation on top.
    await page.waitForFunction((n) => document.querySelector("#recent tbody tr:first-child td:first-child")?.textContent === n, number);
    assert.equal(await page.textContent("#recent tbody tr:first-child td:first-child"), number);
    assert.equal(await page.textContent("#recent tbody tr:first-child td:nth-child(4)"), "₹354.00");

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-pdf")]);
    assert.equal(download.suggestedFilename(), "Quotation_" + number.replaceAll("/", "-") + ".pdf");
    const bytes = fs.readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 8).toString(), "%PDF-1.4");

    await page.click("#share");
    await page.locator("#share-box").waitFor();
    const files = await kit.relay.get("/test/files");
    assert.equal(files.length, ++shared);
    assert.equal(files.at(-1).name, "Quotation_" + number.replaceAll("/", "-") + ".pdf");
    const text = await page.textContent("#share-text");
    assert.ok(text.startsWith("Dear " + party.n + ","), text);
    assert.ok(text.endsWith("Quotation PDF: " + files.at(-1).url), text);
    const wa = await page.getAttribute("#wa-link", "href");
    assert.ok(wa.startsWith("https://wa.me/"), wa);
    assert.ok(wa.includes("?text=Dear%20") && wa.includes("Quotation%20PDF%3A%20"), wa);
    // The link opens the PDF the relay holds.
    const held = await fetch(files.at(-1).url);
    assert.equal(Buffer.from(await held.arrayBuffer()).subarray(0, 8).toString(), "%PDF-1.4");
    await assertFits(page, `shared ${width}:`);
    if (width === 390) await assertRowsInView(page, "quotations 390:");
    await kit.shot(page, `quote-shared-${width}`);
    await page.close();
  }
});

test("refusals are said on the page and the settings save", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/quote", width);
    await ready(page);
    await page.click("#save");
    await page.locator("#form-notices .notice.error").waitFor();
    assert.equal(await page.textContent("#form-notices"), "Please choose or type the party name");

    await page.fill("#party", "Walk-in customer with a rather long name for a small phone screen");
    await fillLine(page, masters.items[0].n, 1, 50, 5);
    await page.click("#save");
    await page.locator("#saved").waitFor();
    await kit.relay.post("/test/file", { mode: "short" });
    await page.click("#share");
    await page.locator("#form-notices .notice.error").waitFor();
    assert.equal(await page.textContent("#form-notices"), "Could not upload the PDF to the Kivo AI server");
    await kit.relay.post("/test/file", { mode: "ok" });
    await assertFits(page, `refused ${width}:`);

    await page.locator("#settings-card summary").click();
    await page.fill('[data-set="firm_name"]', "Shree Traders " + width);
    await page.fill('[data-set="valid_days"]', "15");
    await page.click("#save-settings");
    await page.locator("#settings-notices .notice").waitFor();
    assert.equal(await page.textContent("#settings-notices"), "Settings saved.");
    await assertFits(page, `settings ${width}:`);
    await kit.shot(page, `quote-settings-${width}`);
    await page.close();
  }
  const s = (await kit.get("/api/quote/masters")).json.settings;
  assert.equal(s.firm_name, "Shree Traders 1280");
  assert.equal(s.valid_days, 15);
});

test("the page says so when the program stops answering", async () => {
  await whenStopped(kit, "/quote", ready, async (page) => {
    await page.fill("#party", "Anyone");
    await page.click("#save");
    await page.locator("#form-notices .notice.error").waitFor({ timeout: 30000 });
    assert.match(await page.textContent("#form-notices"), /not answering/);
  });
});
