// The Settings and Software screens on demo books, at a phone's 390 px and a
// desktop's 1280 px: a refused sync value and a saved one, the Tally address
// test on a closed port and on the simulator, the e-mail account proved by a
// test e-mail to a real SMTP server, a company removed and added back, and a
// web software saved and tested.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { assertFits, freePort, openPage, startKit, waitText } from "./harness.mjs";
import { startSmtp } from "./smtp.mjs";

let kit, smtp;

before(async () => {
  smtp = await startSmtp({ user: "shop@example.com", password: "app-pw" });
  kit = await startKit({ vouchers: 600, companies: 2, config: ["[daily_report]", "enabled = no"] });
  await kit.syncOk();
});

after(async () => {
  if (kit) await kit.stop();
  if (smtp) smtp.stop();
});

const settingsPage = (width) => openPage(kit, "/settings", width,
  (page) => page.waitForFunction(() => document.getElementById("sync-interval").value !== ""));

for (const width of [390, 1280]) {
  test(`sync section and the Tally address test at ${width} px`, async () => {
    const page = await settingsPage(width);
    await waitText(page.locator("#tally-state"), /is online with/);
    // The time of the last sync once, as the program wrote it.
    await waitText(page.locator("#sync-state"), /^Last sync \d{2}-\d{2}-\d{4} \d{2}:\d{2}\.$/);
    await page.fill("#sync-interval", "1");
    await page.click("#sync-save");
    await waitText(page.locator("#sync-say"), /^Sync every must be 0 \(off\) or at least 2 minutes$/);
    await assertFits(page, `refused sync value ${width}`);
    await page.fill("#sync-interval", "15");
    await page.click("#sync-save");
    await waitText(page.locator("#sync-say"), /^Saved ✓ Tally sync every 15 minutes$/);
    assert.equal(await page.inputValue("#sync-interval"), "15");

    const closed = await freePort();
    await page.fill("#tally-host", "127.0.0.1");
    await page.fill("#tally-port", String(closed));
    await page.click("#tally-test");
    await waitText(page.locator("#tally-say"), new RegExp(`127\\.0\\.0\\.1 refused port ${closed}\\. Tally is not running there`));
    await waitText(page.locator("#tally-steps"), /✗ Port open/);
    await assertFits(page, `closed port ${width}`);
    await kit.shot(page, `settings-closed-port-${width}`);
    await page.fill("#tally-port", String(kit.tallyPort));
    await page.click("#tally-test");
    await waitText(page.locator("#tally-say"), /^Tally answered with .+\.$/);
    await waitText(page.locator("#tally-steps"), /✓ Tally answered/);
    await assertFits(page, `simulator ${width}`);
    await kit.shot(page, `settings-${width}`);
    await page.close();
  });
}

test("mail settings are saved after a test e-mail arrives", async () => {
  const page = await settingsPage(1280);
  // A dotted name the form accepts that is still this machine.
  await page.fill("#email-host", "mail.localhost");
  await page.fill("#email-port", String(smtp.port));
  await page.fill("#email-user", "shop@example.com");
  await page.fill("#email-password", "app-pw");
  await page.fill("#email-to", "owner@example.com");
  await page.click("#email-save");
  await waitText(page.locator("#email-say"), /^Saved ✓ Test email sent to owner@example\.com/);
  assert.ok(smtp.messages().some((m) => m.rcpt_tos.includes("owner@example.com")), "the test e-mail arrived");
  const model = (await kit.get("/api/settings")).json;
  assert.equal(model.email.password_set, true);
  assert.equal(model.email.encrypted, true);
  assert.ok(!JSON.stringify(model).includes("app-pw"), "no password in the model");
  assert.equal(await page.inputValue("#email-password"), "");
  await page.close();
});

for (const width of [390, 1280]) {
  test(`a company removed and added back at ${width} px`, async () => {
    const page = await settingsPage(width);
    page.on("dialog", (d) => d.accept());
    const row = page.locator("#years .row").first();
    const name = await row.locator(".name").innerText();
    await row.getByRole("button", { name: "Remove from this PC" }).click();
    await waitText(page.locator("#companies-say"), new RegExp(`^Removed ✓ ${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} – `));
    const back = page.locator("#removed .row", { hasText: name });
    await back.waitFor();
    await assertFits(page, `removed ${width}`);
    await back.getByRole("button", { name: "Add back" }).click();
    await waitText(page.locator("#companies-say"), /^Added back ✓ .+ – keep it open in Tally; its data is being read now$/);
    await waitText(page.locator("#removed"), /None\./);
    await page.close();
    await kit.syncOk();
  });
}

for (const width of [390, 1280]) {
  test(`the Software screen saves and tests a source at ${width} px`, async () => {
    const page = await openPage(kit, "/sources", width);
    await page.waitForSelector("#list .source");
    const name = `Shop books ${width}`;
    await page.fill("#name", name);
    await page.fill("#url", `http://127.0.0.1:${await freePort()}`);
    await page.fill("#key", "key-123");
    await page.click("#save");
    await waitText(page.locator("#form-say"), new RegExp(`^Saved ✓ ${name}$`));
    const row = page.locator("#list .source", { hasText: name });
    await row.waitFor();
    await waitText(row, /API key saved/);
    await row.getByRole("button", { name: "Test" }).click();
    await waitText(row.locator(".say"), /^(?!Testing)\S/);
    const tally = page.locator("#list .source").first();
    await tally.getByRole("button", { name: "Test" }).click();
    await waitText(tally.locator(".say"), /^Connected to Tally ✓$/);
    await assertFits(page, `sources ${width}`);
    await kit.shot(page, `sources-${width}`);
    const listing = (await kit.get("/api/sources")).json;
    assert.ok(!JSON.stringify(listing).includes("key-123"), "no key in the listing");
    await page.close();
  });
}
