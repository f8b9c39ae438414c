// The JSON posting page in headless Chromium against the demo setup: outside
// software delivers a payload whose sales ledger Tally does not know; on the
// page the delivery is checked, the unknown ledger mapped to a Tally ledger,
// checked again and posted; checking it once more shows it as already posted.
// The page at a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/post_page.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits } from "./harness.mjs";

let kit;
before(async () => {
  kit = await startKit({ vouchers: 300 });
  const synced = await kit.post("/api/sync", {});
  assert.ok(synced.json && synced.json.ok !== false, "the first sync: " + JSON.stringify(synced.json));
});
after(() => kit && kit.stop());

test("a delivery with one unknown ledger is mapped, checked again and posted", async () => {
  const masters = (await kit.get("/api/masters")).json;
  const debtor = masters.debtors[0];
  const payload = {
    source: "Shop ERP with a rather long name that must still fit on a phone screen",
    vouchers: [{
      ref_id: "ERP-INV-0001", voucher_type: "Sales", date: "2024-06-10", party: debtor,
      lines: [{ ledger: "Sales Acct (ERP)", amount: 1000 }, { ledger: "Output CGST", amount: 90 }, { ledger: "Output SGST", amount: 90 }],
    }],
  };
  const sent = await kit.post("/api/post/inbox", payload);
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  assert.equal(sent.json.status, "pending");

  const page = await openPage(kit, "/post", 1280);
  const item = page.locator(`#inbox li[data-id="${sent.json.inbox_id}"]`);
  await item.waitFor({ timeout: 20000 });
  await page.locator("header.topbar .brand").waitFor();
  await assertFits(page, "inbox at 1280:");
  await item.getByRole("button", { name: "Check" }).click();
  const row = page.locator("#rows tr").first();
  await page.locator("#rows tr[data-status='missing']").waitFor({ timeout: 20000 });
  assert.match(await row.innerText(), /Sales Acct \(ERP\)/);
  await assertFits(page, "missing at 1280:");
  await kit.shot(page, "post-missing-1280");

  await row.locator(".miss input").fill("Sales - GST 18%");
  await row.getByRole("button", { name: "Map" }).click();
  await page.locator("#rows tr[data-status='ok']").waitFor({ timeout: 20000 });
  assert.match(await page.locator("#rows tr").first().innerText(), /₹1,180\.00/);
  await page.getByRole("button", { name: "Post ready records to Tally" }).click();
  await page.locator("#results .result.ok").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#results").innerText(), /1 posted to Tally, 0 failed/);
  assert.match(await page.locator("#results").innerText(), /Created in Tally/);
  await page.locator("#recent li", { hasText: "ERP-INV-0001" }).waitFor({ timeout: 10000 });
  await item.locator(".badge.posted").waitFor({ timeout: 10000 });
  await kit.shot(page, "post-posted-1280");
  await page.close();

  // On a phone: the inbox, the checked rows (now a duplicate) and the recent postings fit.
  const phone = await openPage(kit, "/post", 390);
  const again = phone.locator(`#inbox li[data-id="${sent.json.inbox_id}"]`);
  await again.waitFor({ timeout: 20000 });
  await assertFits(phone, "inbox at 390:");
  await again.getByRole("button", { name: "Check" }).click();
  await phone.locator("#rows tr[data-status='duplicate']").waitFor({ timeout: 20000 });
  assert.match(await phone.locator("#rows tr").first().innerText(), /This ref_id was already posted on/);
  await assertFits(phone, "duplicate at 390:");
  await kit.shot(phone, "post-duplicate-390");
  await phone.close();
});

test("bad data is refused in plain words", async () => {
  const page = await openPage(kit, "/post", 390);
  await page.locator("#inbox li").first().waitFor({ timeout: 20000 });
  await page.fill("#payload", "{not json");
  await page.click("#check");
  await page.locator("#check-error:not([hidden])").waitFor();
  assert.match(await page.locator("#check-error").innerText(), /not valid JSON/);
  await page.fill("#payload", JSON.stringify({ ledgers: [] }));
  await page.click("#check");
  await page.locator("#check-error", { hasText: "JSON has no 'ledgers' and no 'vouchers'" }).waitFor();
  await assertFits(page, "error at 390:");
  await page.close();
});
