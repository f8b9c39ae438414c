// The bill-photo page in headless Chromium against the demo setup: a photo of
// a supplier's bill is read by the (scripted) AI, the supplier and items are
// proposed from the Tally masters, one item is changed by the user and the
// bill is posted; the same bill read again proposes the changed item as used
// before, warns that it is in Tally, and a second posting is refused. At a
// phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/billphoto_page.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startKit, openPage, assertFits, whenStopped } from "./harness.mjs";

// What the AI "reads" on the photo: the demo books' supplier and items, one
// printed the supplier's own way, and a long note.
const bill = {
  supplier_name: "Havells India Ltd", supplier_gstin: "", bill_no: "HV/24-25/0107", bill_date: "12/06/2024",
  buyer_name: "Demo Traders",
  items: [
    { name: "HAVELLS LED LAMP 9 WATT COOL DAY LIGHT B22 PACK OF ONE", hsn: "8539", qty: 20, unit: "PCS", rate: 65,
      discount_pct: 0, taxable_value: 1300, gst_rate: 12 },
    { name: "Ceiling Fan 1200mm", hsn: "8414", qty: 2, unit: "NOS", rate: 1450, discount_pct: 0, taxable_value: 2900, gst_rate: 18 },
  ],
  cgst: 339, sgst: 339, igst: 0, cess: 0, other_charges: [], round_off: 0, total: 4878,
  confidence: "medium", notes: "The lower right corner of the photo is folded; the round-off could not be read.",
};

let kit;
let photo;
const asked = [];
before(async () => {
  kit = await startKit({
    vouchers: 300,
    messages: (msg) => {
      asked.push(msg);
      return [[{ type: "text", text: "Here is the bill:\n```json\n" + JSON.stringify(bill) + "\n```" }], "end_turn"];
    },
  });
  await kit.syncOk();
  // A tiny PNG file as the photo.
  photo = path.join(kit.work, "bill.png");
  fs.writeFileSync(photo, Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
});
after(() => kit && kit.stop());

async function readBill(page) {
  await page.locator("#company option").first().waitFor({ state: "attached", timeout: 20000 });
  await page.setInputFiles("#file", photo);
  await page.getByRole("button", { name: "Read the bill" }).click();
  await page.locator("#review:not([hidden])").waitFor({ timeout: 60000 });
}

test("a read bill is corrected, posted, then known on its next reading", async () => {
  const page = await openPage(kit, "/billphoto", 1280);
  await page.locator("header.topbar .brand").waitFor();
  await assertFits(page, "empty at 1280:");
  await readBill(page);

  // The request carried the photo as an image block after nothing else.
  const last = asked[asked.length - 1];
  assert.equal(last.messages[0].content[0].type, "image");
  assert.equal(last.messages[0].content[0].source.media_type, "image/png");
  assert.equal(last.messages[0].content[1].text, "Read this purchase bill and return the JSON.");

  assert.equal(await page.inputValue("#party"), "Havells India Ltd");
  assert.equal(await page.inputValue("#ref_no"), "HV/24-25/0107");
  assert.equal(await page.inputValue("#date"), "2024-06-12");
  assert.equal(await page.inputValue("#tax_mode"), "local");
  const rows = page.locator("#lines tr");
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(1).locator("[data-key=item]").inputValue(), "Ceiling Fan 1200mm");
  assert.match(await page.locator("#totals").innerText(), /₹4,878\.00/);
  assert.match(await page.locator("#verdict").innerText(), /add up to the bill's total/);
  assert.match(await page.locator("#ai").innerText(), /folded/);
  assert.ok(await page.locator("#dup").isHidden());
  await assertFits(page, "read at 1280:");
  await kit.shot(page, "billphoto-read-1280");

  // The user picks the item for the supplier's own name of the bulb.
  await rows.nth(0).locator("[data-key=item]").fill("LED Bulb 9W");
  await page.getByRole("button", { name: "Post to Tally" }).click();
  await page.locator("#result .result.ok").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#result").innerText(), /Created in Tally/);
  await kit.shot(page, "billphoto-posted-1280");
  await page.close();

  // The posting reached the simulator as a purchase of the supplier.
  await kit.syncOk();
  const phone = await openPage(kit, "/billphoto", 390);
  await assertFits(phone, "empty at 390:");
  await readBill(phone);
  const again = phone.locator("#lines tr");
  assert.equal(await again.nth(0).locator("[data-key=item]").inputValue(), "LED Bulb 9W");
  assert.match(await again.nth(0).innerText(), /used before/);
  await phone.locator("#dup:not([hidden])").waitFor();
  assert.match(await phone.locator("#dup").innerText(), /in Tally already/);
  await assertFits(phone, "read again at 390:");
  await kit.shot(phone, "billphoto-again-390");
  await phone.getByRole("button", { name: "Post to Tally" }).click();
  await phone.locator("#result .result.bad").waitFor({ timeout: 30000 });
  assert.match(await phone.locator("#result").innerText(), /This bill is already in Tally \(same supplier and bill no\.\)/);
  await assertFits(phone, "refused at 390:");
  await phone.close();
});

test("a file that is no bill photo is refused in plain words", async () => {
  const page = await openPage(kit, "/billphoto", 390);
  const text = path.join(kit.work, "notes.txt");
  fs.writeFileSync(text, "not a photo");
  await page.locator("#company option").first().waitFor({ state: "attached", timeout: 20000 });
  await page.setInputFiles("#file", text);
  await page.getByRole("button", { name: "Read the bill" }).click();
  await page.locator("#read-error:not([hidden])").waitFor({ timeout: 20000 });
  assert.match(await page.locator("#read-error").innerText(), /Please send a photo \(JPG \/ PNG\) or a PDF of the bill/);
  await assertFits(page, "refused at 390:");
  await page.close();
});

// Last: it stops the program for the rest of this file.
test("the program stops answering: reading a bill says so in words, at 390 and 1,280 px", async () => {
  await whenStopped(kit, "/billphoto",
    (page) => page.locator("#company option").first().waitFor({ state: "attached", timeout: 20000 }),
    async (page, width) => {
      await page.setInputFiles("#file", photo);
      await page.getByRole("button", { name: "Read the bill" }).click();
      await page.locator("#read-error:not([hidden])").waitFor({ timeout: 20000 });
      assert.equal((await page.locator("#read-error").innerText()).trim(), "Kivo AI is not answering. Is the program still running?");
      assert.ok(await page.locator("#read").isEnabled(), `at ${width}: the button is free again`);
    });
});
