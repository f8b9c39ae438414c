// The quick-entry form of the entry page in headless Chromium against the
// Tally simulator's demo books: pick a party and an item, see the item's last
// rate for that party with its stock and make the draft; a receipt drafted and
// posted; a refusal in plain words; the form at a phone's 390 px and a
// desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits } from "./harness.mjs";

let kit;
before(async () => {
  kit = await startKit({ vouchers: 600 });
  await kit.syncOk();
});
after(() => kit && kit.stop());

// A debtor and a stock item that was sold to it, with the last rate.
async function soldPair() {
  const m = (await kit.get("/api/masters")).json;
  assert.equal(m.ok, true);
  for (const party of m.debtors.slice(0, 25)) {
    for (const item of m.stock_items) {
      const q = new URLSearchParams({ item, party, kind: "sales" });
      const r = (await kit.get("/api/entry/rate?" + q)).json;
      if (r.ok && r.rate !== null) return { party, item, rate: r.rate, date: r.date, stock: r.stock, unit: r.unit };
    }
  }
  throw new Error("no item was sold to the first debtors");
}

const inr = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const dmy = (iso) => iso.slice(8, 10) + "-" + iso.slice(5, 7) + "-" + iso.slice(0, 4);

for (const width of [1280, 390]) {
  test(`at ${width} px: a sale drafted with the item's last rate`, async () => {
    const pair = await soldPair();
    const page = await openPage(kit, "/entry", width);
    await page.getByRole("tab", { name: "Quick entry" }).click();
    // The lists arrive: the item's list holds the item.
    await page.locator(`#dl-items option[value="${pair.item.replace(/"/g, '\\"')}"]`).waitFor({ state: "attached", timeout: 20000 });
    await page.selectOption("#q-type", "sales");
    await page.fill("#q-date", "2025-03-20");
    await page.fill("#q-party", pair.party);
    await page.locator("#q-party").dispatchEvent("change");
    const row = page.locator("#q-items .qitem").first();
    await row.locator(".name").fill(pair.item);
    await row.locator(".name").dispatchEvent("change");
    const last = row.locator(".last");
    await last.locator(".last-rate").waitFor({ timeout: 20000 });
    assert.equal(await last.locator(".last-rate").innerText(), "₹" + inr.format(pair.rate));
    assert.match(await last.innerText(), new RegExp("on " + dmy(pair.date)));
    assert.match(await last.innerText(), /In stock/);
    // An empty rate takes the last one.
    assert.equal(Number(await row.locator(".rate").inputValue()), pair.rate);
    await row.locator(".qty").fill("2");
    await row.locator(".gst").fill("18");
    await page.fill("#q-narration", "Counter sale " + width);
    await assertFits(page, `quick form at ${width}:`);
    await kit.shot(page, `quick-entry-form-${width}`);

    await page.locator("#q-submit").click();
    await page.locator("#draft-card h2").waitFor({ timeout: 20000 });
    assert.match(await page.locator("#draft-status").innerText(), /Draft/);
    assert.match(await page.locator("#draft-card dl").innerText(), new RegExp("Counter sale " + width + " \\[Kivo AI\\]"));
    assert.match(await page.locator("#draft-card").innerText(), new RegExp(pair.party.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    await assertFits(page, `quick draft at ${width}:`);
    await kit.shot(page, `quick-entry-draft-${width}`);

    assert.ok(await page.getByRole("button", { name: "Post to Tally" }).isEnabled());
    await page.close();
  });
}

test("a receipt from a debtor drafted and posted into Tally", async () => {
  const m = (await kit.get("/api/masters")).json;
  const debtor = m.debtors[0];
  const page = await openPage(kit, "/entry?tab=quick", 1280);
  await page.locator(`#dl-parties option[value="${debtor.replace(/"/g, '\\"')}"]`).waitFor({ state: "attached", timeout: 20000 });
  await page.selectOption("#q-type", "receipt");
  await page.fill("#q-date", "2025-03-21");
  await page.fill("#q-party", debtor);
  await page.fill("#q-amount", "1500");
  await page.fill("#q-narration", "Cash at the counter");
  await page.locator("#q-submit").click();
  await page.locator("#draft-card h2", { hasText: "₹1,500.00" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-card dl").innerText(), /Cash at the counter \[Kivo AI\]/);
  await page.getByRole("button", { name: "Post to Tally" }).click();
  await page.locator("#result").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#result").getAttribute("class"), /ok/, await page.locator("#result").innerText());
  assert.equal(await page.locator("#draft-status").innerText(), "Posted");
  await kit.shot(page, "quick-entry-posted-1280");
  await page.close();
});

test("a quick entry that Tally would not know is refused in plain words", async () => {
  const page = await openPage(kit, "/entry?tab=quick", 390);
  await page.locator("#q-type").waitFor();
  await page.selectOption("#q-type", "receipt");
  assert.equal(await page.locator("#q-items").isVisible(), false);
  await page.fill("#q-party", "Nobody Of This Name");
  await page.fill("#q-amount", "500");
  await page.locator("#q-submit").click();
  await page.locator("#q-error", { hasText: "Not found in Tally: ledger 'Nobody Of This Name'" }).waitFor({ timeout: 20000 });
  await page.fill("#q-amount", "0");
  await page.locator("#q-submit").click();
  await page.locator("#q-error", { hasText: "Amount must be more than 0" }).waitFor({ timeout: 20000 });
  await assertFits(page, "refused at 390:");
  await kit.shot(page, "quick-entry-refused-390");
  await page.close();
});
