// The compliance page on two synced demo companies, at a phone's and a
// desktop's width: the due dates with their status, a "Filed" tick with its
// note, the settings, the GST checks and summary of a chosen month, the urgent
// dues of every company, and what the page says when the program stops.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertRowsInView, whenStopped, expectedRupees } from "./harness.mjs";

let kit;
const MONTH = "2025-03"; // the last month of the demo books

before(async () => {
  kit = await startKit({ vouchers: 1200, companies: 2 });
  await kit.syncOk({});
});

after(() => kit && kit.stop());


test("the page shows the dues, the month's GST summary and checks, and every company's urgent dues", async () => {
  const view = (await kit.get(`/api/compliance?period=${MONTH}`)).json;
  assert.equal(view.ok, true, JSON.stringify(view));
  const all = (await kit.get("/api/compliance/all")).json;
  for (const width of [1280, 390]) {
    const page = await openPage(kit, `/compliance?period=${MONTH}`, width);
    await page.waitForSelector("#checks .check-card");
    assert.equal(await page.locator("#dues tbody tr.due").count(), view.dues.length);
    const ids = await page.$$eval("#dues tbody tr.due", (trs) => trs.map((t) => t.dataset.id));
    assert.deepEqual(ids, view.dues.map((d) => d.id));
    assert.equal(await page.locator("#checks .check-card").count(), 9);
    const firstCheck = await page.getAttribute("#checks .check-card", "data-id");
    assert.equal(firstCheck, view.checks[0].id, "the most serious check first");
    const net = await page.$$eval("#net td.num", (tds) => tds.map((t) => t.textContent));
    assert.equal(net[0], expectedRupees(view.gst.net));
    assert.match(await page.textContent("#gst-title"), /01-03-2025 to 31-03-2025/);
    assert.equal(await page.inputValue("#month"), MONTH);
    assert.equal(await page.inputValue("#gst-type"), view.settings.gst);
    // Every company's dues come by a call of their own, after the month's.
    if (all.dues.length) {
      await page.waitForFunction((n) => document.querySelectorAll("#all tbody tr").length >= n, all.dues.length,
        { timeout: 30000 });
    }
    const urgent = all.dues.length ? await page.locator("#all tbody tr").count() : 0;
    assert.equal(urgent, all.dues.length);
    await assertFits(page, `compliance ${width}:`);
    if (width === 390) await assertRowsInView(page, "compliance 390:");
    // Dates day first everywhere, the checks' own texts included.
    assert.doesNotMatch(await page.locator("main").innerText(), /\b\d{4}-\d\d-\d\d\b/);
    await kit.shot(page, `compliance-${width}`);
    await page.close();
  }
});

test("a due ticked filed with a note is kept, and the tick can be taken back", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, `/compliance?period=${MONTH}`, width);
    await page.waitForSelector("#dues tbody tr.due");
    // The table is drawn again once the top bar knows the company: type into the last one.
    await page.waitForLoadState("networkidle");
    const open = page.locator("#dues tbody tr.due:not(.filed)").first();
    const id = await open.getAttribute("data-id");
    await open.locator("input[type=text]").fill("ARN AA0703250001");
    await open.locator("input[type=checkbox]").check();
    const row = page.locator(`#dues tbody tr[data-id="${id}"]`);
    await page.waitForFunction((i) => document.querySelector(`#dues tr[data-id="${i}"]`)?.classList.contains("filed"), id);
    assert.match(await row.textContent(), /by PC/);
    const company = (await kit.get(`/api/compliance?period=${MONTH}`)).json;
    const due = company.dues.find((d) => d.id === id);
    assert.equal(due.status, "filed");
    assert.equal(due.done.note, "ARN AA0703250001");
    await assertFits(page, `compliance ticked ${width}:`);
    assert.doesNotMatch(await row.innerText(), /\d{4}-\d\d-\d\d/, "the time of the tick day first");
    await kit.shot(page, `compliance-ticked-${width}`);
    await row.locator("input[type=checkbox]").uncheck();
    await page.waitForFunction((i) => !document.querySelector(`#dues tr[data-id="${i}"]`)?.classList.contains("filed"), id);
    await page.close();
  }
});

test("the settings are saved and the due dates follow them", async () => {
  const page = await openPage(kit, `/compliance?period=${MONTH}`, 390);
  await page.waitForSelector("#dues tbody tr.due");
  await page.waitForLoadState("networkidle");
  await page.selectOption("#gst-type", "qrmp");
  await page.fill("#state", "Maharashtra");
  await page.fill("#remind", "20");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Saved"));
  assert.equal(await page.inputValue("#remind"), "15", "held to at most 15 days");
  const view = (await kit.get(`/api/compliance?period=${MONTH}`)).json;
  assert.equal(view.settings.gst, "qrmp");
  assert.equal(view.state_used, "Maharashtra");
  assert.ok(!view.dues.some((d) => d.id.startsWith("gstr1-")), "no monthly GSTR-1 for a quarterly filer");
  const ids = await page.$$eval("#dues tbody tr.due", (trs) => trs.map((t) => t.dataset.id));
  assert.deepEqual(ids, view.dues.map((d) => d.id));
  await assertFits(page, "compliance settings 390:");
  await page.selectOption("#gst-type", "monthly");
  await page.fill("#remind", "3");
  await page.click("#save");
  await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Saved"));
  await page.close();
});

test("the page says so when the program stops answering", async () => {
  await whenStopped(kit, ["/compliance"], (page) => page.waitForSelector("#dues tbody tr.due"),
    async (page) => {
      await page.click("#show");
      await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Kivo AI is not answering"));
    });
});
