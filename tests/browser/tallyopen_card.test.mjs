// The Settings page's card for opening Tally at the sync times, at a phone's
// 390 px and a desktop's 1280 px: what it shows on this machine (not
// Windows; Tally answering through the simulator), a refused time and a saved
// choice with company numbers, and "Test now", which here ends through the
// branch where Tally already answers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { assertFits, openPage, startKit, waitText } from "./harness.mjs";

let kit;

before(async () => {
  kit = await startKit({ vouchers: 300, companies: 2, config: ["[daily_report]", "enabled = no"] });
  await kit.syncOk();
});

after(async () => {
  if (kit) await kit.stop();
});

for (const width of [390, 1280]) {
  test(`the auto-open card at ${width} px`, async () => {
    const page = await openPage(kit, "/settings", width);
    const card = page.locator("#autoopen-card");
    await waitText(page.locator("#autoopen-state"), /^Tally answers now\. Tally can be opened by Kivo AI only on Windows\.$/);
    const numbers = card.locator(".autoopen-number");
    assert.equal(await numbers.count(), 2, "one number per company with a copy");

    await page.fill("#autoopen-times", "9:45, 25:00");
    await page.click("#autoopen-save");
    await waitText(page.locator("#autoopen-say"), /^'25:00' is not a time like 09:45$/);
    await assertFits(page, `refused time ${width}`);

    await page.check("#autoopen-enabled");
    await page.fill("#autoopen-times", "18:00, 9:45");
    await page.fill("#autoopen-wait", "10");
    await numbers.nth(0).fill(" 10000 ");
    await page.click("#autoopen-save");
    await waitText(page.locator("#autoopen-say"), /^Saved ✓$/);
    assert.equal(await page.inputValue("#autoopen-times"), "09:45, 18:00");
    assert.equal(await page.inputValue("#autoopen-wait"), "30");
    assert.equal(await numbers.nth(0).inputValue(), "10000");
    const stored = (await kit.get("/api/tallyopen")).json;
    assert.equal(stored.settings.enabled, true);
    assert.deepEqual(stored.settings.times, ["09:45", "18:00"]);
    assert.equal(stored.windows, false);
    assert.equal(stored.tally_online, true);

    await page.click("#autoopen-test");
    await waitText(page.locator("#autoopen-say"), /^Synced \(Tally was already open\)$/);
    await waitText(page.locator("#autoopen-log"), /Tally is already open - only syncing \(nothing is closed\)/);
    await waitText(page.locator("#autoopen-last"), /^Last: .+ \(test from Settings\) - Synced \(Tally was already open\) Last good run: /);
    await assertFits(page, `after a test ${width}`);
    await kit.shot(page, `settings-autoopen-${width}`);

    // Switched off again for the next width.
    await page.uncheck("#autoopen-enabled");
    await page.click("#autoopen-save");
    await waitText(page.locator("#autoopen-say"), /^Saved ✓$/);
    await page.close();
  });
}
