// The menu and the one company choice, in headless Chromium at a phone's
// 390 px and a desktop's 1,280 px, over two companies of demo books: from the
// question page every page is reached through the menu and back, with the
// page marked; the company chosen on one page is the one on the next (an
// address's ?company= wins); the phone page's Tally tile agrees with the top
// bar; the quick-entry totals carry no stray word; a sync that left one
// company behind reads as a failure.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/menu.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startKit, openPage, assertFits } from "./harness.mjs";

let kit;
let companies = [];
before(async () => {
  kit = await startKit({ vouchers: 400, companies: 2 });
  await kit.syncOk();
  companies = (await kit.get("/api/status")).json.companies;
  assert.equal(companies.length, 2, "two companies have a copy");
});
after(() => kit && kit.stop());

const shotName = (p) => p.slice(1).replace(/\W+/g, "-") || "index";

async function openMenu(page) {
  await page.locator("#menu-btn").click();
  await page.locator("#menu").waitFor({ state: "visible" });
}

for (const width of [390, 1280]) {
  test(`at ${width} px: every page through the menu and back`, async () => {
    const page = await openPage(kit, "/", width);
    await openMenu(page);
    const rows = await page.locator("#menu a").evaluateAll((as) => as.map((a) => [a.getAttribute("href"), a.textContent]));
    assert.ok(rows.length >= 13, "the menu lists the pages");
    // The menu names every page the program serves at least once.
    for (const p of ["/", "/entry", "/post", "/billphoto", "/reminders", "/reminders/auto", "/statement",
      "/daily", "/alerts", "/cctv", "/mobile", "/settings", "/sources"])
      assert.ok(rows.some(([href]) => href === p), `${p} is in the menu`);
    assert.equal(await page.locator("#menu a[aria-current=page]").getAttribute("href"), "/");
    await assertFits(page, `menu open at ${width}:`);
    await kit.shot(page, `menu-open-${width}`, false);
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#menu").isHidden(), "Escape closes the menu");

    for (const [href, label] of rows.filter(([h]) => h !== "/")) {
      await openMenu(page);
      await page.locator("#menu").getByRole("link", { name: label, exact: true }).click();
      await page.waitForURL((u) => u.pathname === href);
      if (await page.locator("#menu-btn").count()) {
        assert.equal(await page.locator("#menu a[aria-current=page]").getAttribute("href"), href, `${href} is marked`);
        await assertFits(page, `${href} at ${width}:`);
        await kit.shot(page, `menu-${shotName(href)}-${width}`, false);
        await openMenu(page);
        await page.locator("#menu").getByRole("link", { name: "Ask about your business" }).click();
      } else {
        // A page of a later version: its own way back.
        await page.getByRole("link", { name: "Back to your questions" }).click();
      }
      await page.waitForURL((u) => u.pathname === "/");
    }
    await page.close();
  });
}

test("the company chosen on one page is the one on the next; the address's wins", async () => {
  const [first, second] = companies;
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/daily", width);
    await page.locator("#company option").nth(1).waitFor({ state: "attached", timeout: 20000 });
    await page.selectOption("#company", second);
    await page.waitForFunction((c) => document.getElementById("title").textContent === c, second);

    // Through the menu to the entry page: its forms are for the same company.
    await openMenu(page);
    await page.locator("#menu").getByRole("link", { name: "Make an entry" }).click();
    await page.waitForURL((u) => u.pathname === "/entry");
    await page.waitForFunction((c) => document.getElementById("company-name").textContent === c, second, { timeout: 20000 });
    assert.equal(await page.locator("#company").inputValue(), second);

    // An address that names the other company wins, and is kept from there on.
    await page.goto(`${kit.base}/alerts?company=${encodeURIComponent(first)}`);
    await page.waitForFunction((c) => document.getElementById("title").textContent === "Alerts · " + c, first, { timeout: 20000 });
    await page.locator("#company option").nth(1).waitFor({ state: "attached" });
    assert.equal(await page.locator("#company").inputValue(), first);
    await openMenu(page);
    await page.locator("#menu").getByRole("link", { name: "Payment reminders" }).click();
    await page.waitForURL((u) => u.pathname === "/reminders");
    await page.waitForFunction((c) => (document.getElementById("sub").textContent || "").startsWith(c + " · "), first, { timeout: 20000 });
    assert.equal(await page.locator("#company").inputValue(), first);
    await assertFits(page, `reminders at ${width}:`);
    await kit.shot(page, `company-kept-${width}`, false);
    await page.close();
  }
});

test("the phone page's Tally tile says what the top bar says", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/mobile", width);
    await page.waitForFunction(() => document.getElementById("tally-text").textContent === "Tally online", null, { timeout: 20000 });
    const tile = page.locator(".tile", { hasText: "Tally" }).first();
    await page.waitForFunction(() => /Online/.test(document.getElementById("tiles").textContent), null, { timeout: 20000 });
    assert.equal(await tile.locator(".value").innerText(), "Online");
    assert.doesNotMatch(await page.locator("#tiles").innerText(), /Not checked/);
    await kit.shot(page, `mobile-tally-tile-${width}`, false);
    await page.close();
  }
});

test("the quick-entry totals show figures, never the word null", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/entry?tab=quick", width);
    await page.selectOption("#q-type", "sales");
    const row = page.locator("#q-items .qitem").first();
    await row.locator(".qty").fill("3");
    await row.locator(".rate").fill("1000.5");
    await row.locator(".rate").dispatchEvent("input");
    // No GST yet: the GST part is left out, not written as "null".
    await page.waitForFunction(() => /Total about/.test(document.getElementById("q-totals").textContent));
    const text = await page.locator("#q-totals").innerText();
    assert.doesNotMatch(text, /null/);
    assert.match(text, /Items ₹3,001\.50/);
    assert.match(text, /Total about ₹3,001\.50/);
    await page.close();
  }
});

// Last: this damages a copy.
test("a sync that left a company behind answers ok false and the pill reads as a failure", async () => {
  const [first] = companies;
  // The copy's file name: the company's name with each run of other
  // characters than letters, digits, "_" and "-" as one "_".
  const file = path.join(kit.work, "data", first.replace(/[^A-Za-z0-9_-]+/g, "_").replace(/^_+|_+$/g, "") + ".db");
  assert.ok(fs.existsSync(file), `the first company's copy is ${file}`);
  for (const extra of ["-wal", "-shm"]) fs.rmSync(file + extra, { force: true });
  fs.writeFileSync(file, "x".repeat(8192));

  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/", width);
    await page.locator("#sync-btn:not([disabled])").waitFor({ timeout: 20000 });
    await page.locator("#sync-btn").click();
    const pill = page.locator("#sync-result:not([hidden])");
    await pill.waitFor({ timeout: 120000 });
    assert.match(await pill.innerText(), /^Sync failed: /);
    assert.ok((await pill.innerText()).includes(first), "the pill names the company left behind");
    assert.match(await pill.getAttribute("class"), /\bbad\b/);
    await assertFits(page, `failed sync at ${width}:`);
    await kit.shot(page, `sync-failed-${width}`, false);
    await page.close();
  }
  const run = (await kit.post("/api/sync", {})).json;
  assert.equal(run.ok, false);
  assert.equal(run.results.length, 2, "what did sync is still listed");
});
