// The Backup and Update card of the Settings screen at a phone's 390 px and a
// desktop's 1280 px: a backup made on demand and listed, a confirmed restore,
// the update check with its notes against a small update server, the refusal
// of a copy outside the install folder, and the download's progress.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";
import { assertFits, openPage, startKit, waitText } from "./harness.mjs";

let kit, updates;
const LATEST = "29991231.2359";
const NOTES = "Faster sync of large companies. " + "A long line of notes that must wrap inside its card on a phone. ".repeat(3);

before(async () => {
  updates = http.createServer((req, res) => {
    if (req.url === "/api/version") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: true, build: LATEST, date: "2099-12-31", notes: NOTES }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => updates.listen(0, "127.0.0.1", r));
  kit = await startKit({ vouchers: 200, config: ["[daily_report]", "enabled = no", "[ai]",
    `proxy_url = http://127.0.0.1:${updates.address().port}/relay`] });
});

after(async () => {
  if (kit) await kit.stop();
  if (updates) updates.close();
});

const settingsPage = (width) => openPage(kit, "/settings", width,
  (page) => page.waitForFunction(() => document.getElementById("backup-last").textContent !== ""));

for (const width of [390, 1280]) {
  test(`back up now, the list and a confirmed restore at ${width} px`, async () => {
    // A record of the user's own, so there is something to keep.
    await kit.post("/api/report/cd/settle", { company: "", date: "2025-03-31" }).catch(() => {});
    const page = await settingsPage(width);
    await page.click("#backup-now");
    await waitText(page.locator("#backup-say"), /^Backup saved ✓ .*Kivo_AI_backup_.+\.zip/);
    await waitText(page.locator("#backup-last"), /^Last backup \d\d-\d\d-\d{4} \d\d:\d\d\./);
    // Nothing configured and no other drive: the program folder, with the warning.
    await waitText(page.locator("#backup-warning"), /same drive as the program/);
    // The warning names the field that mends it, and links to it.
    assert.equal(await page.locator("#backup-warning a").getAttribute("href"), "/settings#backup-folder");
    assert.equal(await page.locator("#backup-warning a").innerText(), "Settings > Backup and Update > Backup folders");
    const row = page.locator("#backup-list .row").first();
    await row.waitFor();
    await assertFits(page, `after a backup ${width}`);
    await kit.shot(page, `settings-backup-${width}`);

    let asked = "";
    page.once("dialog", (d) => { asked = d.message(); d.accept(); });
    // Once the answer is on the page, the program hears so, naming that answer, and keeps no record for its next start.
    const shown = page.waitForRequest((r) => r.url().endsWith("/api/backup/restore_shown"));
    const restored = page.waitForResponse((r) => r.url().endsWith("/api/backup/restore"));
    await row.getByRole("button", { name: "Restore" }).click();
    await waitText(page.locator("#backup-say"), /^Restored \d+ files\. Please close and start Kivo AI again\.$/);
    const answer = await (await restored).json();
    assert.match(answer.shown_id, /^[0-9a-f]{32}$/);
    assert.deepEqual((await shown).postDataJSON(), { shown_id: answer.shown_id });
    assert.match(asked, /^Restore the backup Kivo_AI_backup_/);
    // The safety backup of the restore is listed too.
    await waitText(page.locator("#backup-list"), /before_restore_/);
    await assertFits(page, `after a restore ${width}`);

    // A restore the user does not confirm sends nothing.
    let calls = 0;
    page.on("request", (r) => { if (r.url().endsWith("/api/backup/restore")) calls++; });
    page.once("dialog", (d) => d.dismiss());
    await page.locator("#backup-list .row").first().getByRole("button", { name: "Restore" }).click();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(calls, 0);
    await page.close();
  });

  test(`the update check, its notes and a refused update at ${width} px`, async () => {
    const page = await settingsPage(width);
    await waitText(page.locator("#update-state"), new RegExp(`A newer build ${LATEST} of 2099-12-31 is ready\\.`));
    await waitText(page.locator("#update-notes"), /^Faster sync of large companies\./);
    await waitText(page.locator("#update-notes"), /This copy cannot update itself: download the new setup from http:\/\/127\.0\.0\.1:\d+\/download/);
    assert.equal(await page.isVisible("#update-start"), true);
    await page.click("#update-start");
    await waitText(page.locator("#update-say"), /^This copy of Kivo AI is not in .+ - download the new setup from the website\.$/);
    await assertFits(page, `update refused ${width}`);
    await page.close();
  });

  test(`the download's progress at ${width} px`, async () => {
    const page = await settingsPage(width);
    await waitText(page.locator("#update-state"), /is ready\./);
    // The program's side of a download that may run, played by the page's own
    // network: two answers of progress, then the set-up starting.
    const steps = [{ state: "downloading", pct: 40 }, { state: "installing", pct: 100 }];
    await page.route("**/api/update/start", (r) => r.fulfill({ json: { ok: true, state: "downloading", pct: 0, error: "" } }));
    await page.route("**/api/update/status", (r) => r.fulfill({ json: { ok: true, error: "", ...(steps.shift() || { state: "installing", pct: 100 }) } }));
    await page.click("#update-start");
    await waitText(page.locator("#update-say"), /^Downloading the update… 40%$/);
    assert.equal(await page.evaluate(() => document.getElementById("update-fill").style.width), "40%");
    await assertFits(page, `downloading ${width}`);
    await waitText(page.locator("#update-say"), /^The setup has started\./);
    assert.equal(await page.evaluate(() => document.getElementById("update-fill").style.width), "100%");
    await kit.shot(page, `settings-update-${width}`);
    await page.close();
  });
}
