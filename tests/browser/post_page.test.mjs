// The JSON posting page in headless Chromium against the demo setup: outside
// software delivers a payload whose sales ledger Tally does not know; on the
// page the delivery is checked, the unknown ledger mapped to a Tally ledger,
// checked again and posted; checking it once more shows it as already posted.
// A spreadsheet: the template the program offers is uploaded, its sales voucher
// is ready and its purchase names a supplier Tally does not have; the ready one
// is posted. A CSV file with a wrong number shows that voucher's row and error.
// The page at a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/post_page.test.mjs
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, heldCall, root, whenStopped } from "./harness.mjs";

let kit;
before(async () => {
  kit = await startKit({ vouchers: 300 });
  await kit.syncOk();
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
  // A double click maps the name once.
  await heldCall(page, "**/api/post/map", row.getByRole("button", { name: "Map" }));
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

test("a delivery is rejected with one call for a double click", async () => {
  const sent = await kit.post("/api/post/inbox", { source: "Shop ERP", ledgers: [{ name: "Rejected Traders", parent: "Sundry Debtors" }] });
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  const page = await openPage(kit, "/post", 390);
  const item = page.locator(`#inbox li[data-id="${sent.json.inbox_id}"]`);
  await item.waitFor({ timeout: 20000 });
  await heldCall(page, "**/api/post/inbox/status", item.getByRole("button", { name: "Reject" }));
  await item.locator(".badge.rejected").waitFor({ timeout: 10000 });
  await assertFits(page, "rejected at 390:");
  await page.close();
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

test("a workbook is uploaded, each voucher shown with its rows, and the ready one posted", async () => {
  const got = await fetch(kit.base + "/template.xlsx");
  assert.equal(got.status, 200);
  assert.equal(got.headers.get("content-disposition"),
    "attachment; filename=\"KIVO_Sales_Purchase_Template.xlsx\"; filename*=UTF-8''KIVO_Sales_Purchase_Template.xlsx");
  const book = Buffer.from(await got.arrayBuffer());
  assert.deepEqual(book, fs.readFileSync(path.join(root, "web", "KIVO_Sales_Purchase_Template.xlsx")));

  const page = await openPage(kit, "/post", 1280);
  await page.locator("header.topbar .brand").waitFor();
  await page.setInputFiles("#xl-file", {
    name: "KIVO_Sales_Purchase_Template.xlsx",
    mimeType: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    buffer: book,
  });
  await page.getByRole("button", { name: "Check file" }).click();
  await page.locator("#rows tr").nth(1).waitFor({ timeout: 30000 });
  const rows = page.locator("#rows tr");
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).getAttribute("data-status"), "ok", await rows.nth(0).innerText());
  assert.match(await rows.nth(0).innerText(), /Excel row 2-3/);
  assert.match(await rows.nth(0).innerText(), /₹1,593\.00/);
  assert.equal(await rows.nth(1).getAttribute("data-status"), "missing", await rows.nth(1).innerText());
  assert.match(await rows.nth(1).innerText(), /Excel row 4/);
  assert.match(await rows.nth(1).innerText(), /Sharma Traders/);
  await assertFits(page, "spreadsheet rows at 1280:");
  await kit.shot(page, "post-excel-1280");
  await page.getByRole("button", { name: "Post ready records to Tally" }).click();
  await page.locator("#results .result").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#results").innerText(), /1 posted to Tally, 0 failed/);
  await page.close();

  // On a phone: a CSV file whose quantity is not a number, and the same
  // workbook again, whose sales voucher is now in Tally.
  const phone = await openPage(kit, "/post", 390);
  await phone.locator("header.topbar .brand").waitFor();
  const csv = "Voucher Type,Date,Voucher No,Party,Item,Qty,Rate,Sales Ledger\n" +
    "Sales,2024-06-11,C-1,Cash,LED Bulb 9W,12 kg,65,Sales - GST 18%\n" +
    "Sales,2024-06-11,C-1,Cash,Switch 6A,2,35,Sales - GST 18%\n";
  await phone.setInputFiles("#xl-file", { name: "june.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
  await phone.getByRole("button", { name: "Check file" }).click();
  await phone.locator("#rows tr[data-status='error']").waitFor({ timeout: 30000 });
  assert.match(await phone.locator("#rows tr").first().innerText(), /row 2-3: '12 kg' is not a number/);
  assert.equal(await phone.locator("#post").isDisabled(), true);
  await assertFits(phone, "spreadsheet error at 390:");
  await kit.shot(phone, "post-excel-error-390");

  await phone.setInputFiles("#xl-file", { name: "KIVO_Sales_Purchase_Template.xlsx", buffer: book,
    mimeType: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" });
  await phone.getByRole("button", { name: "Check file" }).click();
  await phone.locator("#rows tr[data-status='duplicate']").waitFor({ timeout: 30000 });
  await assertFits(phone, "spreadsheet duplicate at 390:");

  await phone.setInputFiles("#xl-file", { name: "notes.csv", mimeType: "text/csv", buffer: Buffer.from("just a line\n") });
  await phone.getByRole("button", { name: "Check file" }).click();
  await phone.locator("#xl-error:not([hidden])").waitFor();
  assert.match(await phone.locator("#xl-error").innerText(), /delimiter/);
  await assertFits(phone, "spreadsheet refusal at 390:");
  await phone.close();
});

// Last: it stops the program for the rest of this file.
test("data is pulled from a saved web software and checked, at 390 and 1,280 px", async () => {
  const masters = (await kit.get("/api/masters")).json;
  const payload = {
    vouchers: [{
      ref_id: "APP-PULL-1", voucher_type: "Sales", date: "2024-06-12", party: masters.debtors[0],
      lines: [{ ledger: "Sales Acct (ERP)", amount: 500 }],
    }],
  };
  const asked = [];
  const app = http.createServer((req, res) => {
    asked.push([req.url, req.headers.authorization]);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(payload));
  });
  await new Promise((resolve) => app.listen(0, "127.0.0.1", resolve));
  try {
    const saved = await kit.post("/api/sources/save", {
      name: "Shop billing app", url: `http://127.0.0.1:${app.address().port}`, api_key: "app-key-1",
    });
    assert.equal(saved.json.ok, true, JSON.stringify(saved.json));
    for (const width of [390, 1280]) {
      const page = await openPage(kit, "/post", width);
      await page.locator("#pull:not([hidden])").waitFor({ timeout: 10000 });
      assert.equal(await page.locator("#pull-source option:checked").innerText(), "Shop billing app");
      await page.click("#pull-btn");
      await page.locator("#rows-card:not([hidden])").waitFor({ timeout: 20000 });
      assert.match(await page.locator("#rows").innerText(), /APP-PULL-1/);
      await assertFits(page, `pulled at ${width}:`);
      await kit.shot(page, `post-pulled-${width}`);
      await page.close();
    }
    assert.ok(asked.length >= 2);
    assert.match(asked[0][0], /^\/kivo-ai\/tally-export/);
    assert.equal(asked[0][1], "Bearer app-key-1");
  } finally {
    app.close();
  }
});

test("the program stops answering: a check says so in words, at 390 and 1,280 px", async () => {
  await whenStopped(kit, "/post",
    (page) => page.locator("#inbox li").first().waitFor({ timeout: 20000 }),
    async (page) => {
      await page.fill("#payload", JSON.stringify({ ledgers: [{ name: "Browser Test Traders", parent: "Sundry Debtors" }] }));
      await page.click("#check");
      await page.locator("#check-error:not([hidden])").waitFor({ timeout: 20000 });
      assert.equal((await page.locator("#check-error").innerText()).trim(), "Kivo AI is not answering. Is the program still running?");
    });
});
