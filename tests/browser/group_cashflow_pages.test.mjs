// The group dashboard and the cash-flow pages on two synced demo companies,
// at a phone's and a desktop's width: the figures are the program's, the
// weeks below the minimum are marked, a week shows the parties behind it,
// and both pages say so when the program stops answering.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertColumnsInView, assertRowsInView, heldCall, whenStopped, expectedRupees } from "./harness.mjs";

let kit;
const DAY = "2025-03-31"; // the last day of the demo books

before(async () => {
  kit = await startKit({ vouchers: 1200, companies: 2 });
  await kit.syncOk({});
});

after(() => kit && kit.stop());


test("the group dashboard puts the companies side by side with a total", async () => {
  const data = (await kit.get(`/api/group?date=${DAY}`)).json;
  assert.equal(data.count, 2, JSON.stringify(data.errors));
  for (const width of [1280, 390]) {
    const page = await openPage(kit, `/group?date=${DAY}`, width);
    await page.waitForSelector("#month tbody tr.total");
    const names = await page.$$eval("#month tbody tr[data-company] td:first-child", (tds) => tds.map((t) => t.textContent));
    assert.deepEqual(names, data.companies.map((c) => c.company));
    const first = data.companies[0];
    const cells = await page.$$eval("#month tbody tr[data-company] td.num", (tds) => tds.map((t) => t.textContent));
    assert.equal(cells[1], expectedRupees(first.sales_month), "this month's sales of the first company");
    assert.equal(cells[5], expectedRupees(first.sales_fy), "this year's sales of the first company");
    const total = await page.$$eval("#balances tbody tr.total td.num", (tds) => tds.map((t) => t.textContent));
    assert.equal(total[0], expectedRupees(data.total.receivable));
    assert.match(await page.textContent("#sub"), /31-03-2025 · 2 companies/);
    await assertFits(page, `group ${width}:`);
    // Every column in sight: the rows on a phone, the whole table on a desktop.
    if (width === 390) await assertRowsInView(page, "group 390:");
    else await assertColumnsInView(page, "group 1280:");
    await kit.shot(page, `group-${width}`);
    await page.close();
  }
});

test("the cash-flow page marks the low weeks and names the parties of a week", async () => {
  for (const width of [1280, 390]) {
    const page = await openPage(kit, "/cashflow?min=100000000&weeks=8", width);
    await page.waitForSelector("#table tbody tr.week");
    await page.waitForFunction(() => !document.querySelector("#notices").textContent.includes("Working out"));
    assert.equal(await page.locator("#table tbody tr.week").count(), 8);
    assert.equal(await page.locator("#table tbody tr.style-bad").count(), 8, "every week is below a crore of minimum");
    assert.match(await page.textContent("#notices"), /fall below ₹10,00,00,000 in/);
    assert.ok(await page.locator("#chart svg rect.low").count() === 8, "the bars of low weeks are marked");
    // A week with customers expected in it shows them.
    const forecast = (await kit.get("/api/cashflow?min=100000000&weeks=8")).json;
    const busy = forecast.weeks.find((w) => w.receipts.length) || forecast.weeks[0];
    await page.click(`#table tr[data-week="${busy.week}"]`);
    await page.waitForSelector("#who-card:not([hidden])");
    const who = await page.textContent("#who");
    for (const r of busy.receipts.slice(0, 3)) assert.ok(who.includes(r.party), `${r.party} in week ${busy.week}`);
    await assertFits(page, `cashflow ${width}:`);
    if (width === 390) await assertRowsInView(page, "cashflow 390:");
    await kit.shot(page, `cashflow-${width}`);

    // All companies together, with the other flows off.
    await page.check("#all");
    await page.uncheck("#other");
    await heldCall(page, "**/api/cashflow?**", page.locator("#show"));
    await page.waitForFunction(() => document.getElementById("sub").textContent.startsWith("All companies"));
    assert.match(await page.textContent("#notes"), /Companies added up: .+, .+\./);
    assert.match(await page.textContent("#notes"), /Other cash and bank flows are left out/);
    await assertFits(page, `cashflow all ${width}:`);
    await kit.shot(page, `cashflow-all-${width}`);
    await page.close();
  }
});

test("both pages say so when the program stops answering", async () => {
  await whenStopped(kit, ["/group", "/cashflow"],
    (page, p) => page.waitForSelector(p === "/group" ? "#tiles .tile" : "#table tbody tr.week"),
    async (page) => {
      await page.click("#show");
      await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Kivo AI is not answering"));
    });
});
