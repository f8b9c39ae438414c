// The bill-wise gross-profit page on synced demo books, at a phone's and a
// desktop's width: the figures are the program's, the views switch, the CSV
// link carries the period, a cost link is chosen in the lot chooser and
// saved, and the page says so when the program stops answering.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertRowsInView, assertColumnsInView, heldCall, whenStopped, expectedRupees } from "./harness.mjs";

let kit;
const FROM = "2025-03-01";
const TO = "2025-03-31"; // the last month of the demo books

before(async () => {
  kit = await startKit({ vouchers: 1200 });
  await kit.syncOk({});
});

after(() => kit && kit.stop());


// The month's report with every row of its three views, each asked as one page.
async function wholeReport() {
  let data = null;
  for (const view of ["bills", "items", "lines"]) {
    const r = (await kit.get(`/api/gp?from=${FROM}&to=${TO}&view=${view}&limit=1000`)).json;
    assert.ok(r.ok && !r.more, JSON.stringify(r).slice(0, 200));
    data = { ...(data || r), [view]: r[view] };
  }
  return data;
}

test("the page shows the month's bills, items and lines as the program costs them", async () => {
  const data = await wholeReport();
  assert.ok(data.lines.length > 0 && data.lines.length <= 200, "the month fits the page's first page");
  for (const width of [1280, 390]) {
    const page = await openPage(kit, `/gp?from=${FROM}&to=${TO}`, width);
    await page.waitForSelector("#table tbody tr");
    assert.equal(await page.locator("#table tbody tr").count(), data.bills.length);
    const first = await page.$$eval("#table tbody tr:first-child td", (tds) => tds.map((t) => t.textContent));
    assert.equal(first[1], data.bills[0].vno + (data.bills[0].is_return ? " (return)" : ""));
    assert.equal(first[3], expectedRupees(data.bills[0].sales));
    assert.equal(first[5], expectedRupees(data.bills[0].gp));
    assert.match(await page.textContent("#sub"), /01-03-2025 to 31-03-2025 · FIFO \(oldest purchase first\)/);
    assert.ok((await page.getAttribute("#csv", "href")).includes(`from=${FROM}&to=${TO}&method=fifo`), "the CSV link carries the period");
    await assertFits(page, `gp bills ${width}:`);
    if (width === 390) await assertRowsInView(page, "gp bills 390:");
    // A margin has the sign of its gross profit (a return's is below zero).
    const margins = await page.$$eval("#table tbody tr", (trs) => trs.map((tr) => [tr.children[5].textContent, tr.children[6].textContent]));
    for (const [gp, pct] of margins) if (pct !== "–") assert.equal(pct.startsWith("-"), gp.startsWith("-") && pct !== "0%", `GP ${gp} with GP % ${pct}`);
    await kit.shot(page, `gp-${width}`);

    // Each view's rows are asked for when it is first shown.
    const rowsShown = (n) => page.waitForFunction((k) => document.querySelectorAll("#table tbody tr").length === k, n);
    await page.click('.tabs button[data-view="items"]');
    await rowsShown(data.items.length);
    assert.equal(await page.textContent("#table tbody tr:first-child td:first-child"), data.items[0].item);
    await page.click('.tabs button[data-view="lines"]');
    await rowsShown(data.lines.length);
    assert.equal(await page.locator("#more").count(), 0, "the month's lines are all on the first page");
    assert.equal(await page.textContent("#table tbody tr:first-child td.src span"), data.lines[0].source);
    await assertFits(page, `gp lines ${width}:`);
    if (width === 390) await assertRowsInView(page, "gp lines 390:");
    else await assertColumnsInView(page, "gp lines 1280:");
    await kit.shot(page, `gp-lines-${width}`);

    // The moving average, through the form; the button is busy while it runs.
    await page.selectOption("#method", "avg");
    await heldCall(page, "**/api/gp?**", page.locator("#show"));
    await page.waitForFunction(() => document.getElementById("sub").textContent.includes("Moving average cost"));
    await page.close();
  }
});

// Pages of five rows: the page shows the first, says how many there are in
// all, and adds the next page on "Show more", in each view.
test("the page adds the report's next rows when asked", async () => {
  const data = await wholeReport();
  for (const width of [390, 1280]) {
    const page = await openPage(kit, `/gp?from=${FROM}&to=${TO}`, width);
    await page.route("**/api/gp?**", (route) => route.continue({ url: route.request().url() + "&limit=5" }));
    await page.click("#show");
    await page.waitForFunction(() => document.querySelectorAll("#table tbody tr").length === 5);
    for (const view of ["bills", "lines"]) {
      await page.click(`.tabs button[data-view="${view}"]`);
      await page.waitForFunction(() => document.querySelectorAll("#table tbody tr").length === 5 && document.getElementById("more"));
      assert.match(await page.textContent("#more-rows"), new RegExp(`Showing 5 of ${data[view].length} ${view}`));
      await page.click("#more");
      const shown = Math.min(10, data[view].length);
      await page.waitForFunction((n) => document.querySelectorAll("#table tbody tr").length === n, shown);
      const sixth = await page.$$eval("#table tbody tr:nth-child(6) td", (tds) => tds.map((t) => t.textContent));
      assert.equal(sixth[1], data[view][5].vno + (view === "bills" && data[view][5].is_return ? " (return)" : ""));
      await assertFits(page, `gp ${view} pages ${width}:`);
      await kit.shot(page, `gp-more-${view}-${width}`);
    }
    await page.close();
  }
});

test("a cost typed in the lot chooser is saved and shows on the line", async () => {
  const data = await wholeReport();
  const line = data.lines.find((l) => !l.is_return);
  for (const width of [390, 1280]) {
    const page = await openPage(kit, `/gp?from=${FROM}&to=${TO}`, width);
    await page.waitForSelector("#table tbody tr");
    await page.click('.tabs button[data-view="lines"]');
    const row = page.locator("#table tbody tr").filter({ hasText: line.source }).filter({ hasText: line.vno }).first();
    await row.locator("button").click();
    await page.waitForSelector("#chooser:not([hidden]) #lots tbody tr");
    assert.ok((await page.textContent("#chooser-facts")).includes(line.party), "the chooser names the sale's party");
    await assertFits(page, `gp chooser ${width}:`);
    await kit.shot(page, `gp-chooser-${width}`);

    // Too much of a purchase is refused in the program's words.
    const lotInput = page.locator("#lots input[data-lot]").first();
    if (await lotInput.count()) {
      await lotInput.fill("99999");
      await page.click("#save");
      await page.waitForFunction(() => document.getElementById("chooser-notices").textContent.includes("left at that time"));
      await lotInput.fill("");
    }
    await page.fill("#rate-qty", String(line.qty));
    await page.fill("#rate", "1");
    await page.click("#save");
    await page.waitForFunction(() => document.getElementById("chooser-notices").textContent.startsWith("Saved:"));
    await page.waitForFunction(() => document.getElementById("table").textContent.includes("cost chosen by you"));
    const saved = (await kit.get(`/api/gp?from=${FROM}&to=${TO}&view=lines&limit=1000`)).json;
    const mine = saved.lines.find((l) => l.key === line.key);
    assert.equal(mine.manual, "manual");
    assert.ok(Math.abs(mine.cost - line.qty) < 0.006, `${mine.cost} is the quantity at ₹1`);
    await assertFits(page, `gp saved ${width}:`);

    // Back to FIFO.
    await page.click("#clear");
    await page.waitForFunction(() => document.getElementById("chooser-notices").textContent.includes("FIFO again"));
    assert.equal((await kit.get(`/api/gp?from=${FROM}&to=${TO}`)).json.totals.manual_lines, 0);
    await page.close();
  }
});

test("the page says so when the program stops answering", async () => {
  await whenStopped(kit, `/gp?from=${FROM}&to=${TO}`,
    (page) => page.waitForSelector("#table tbody tr"),
    async (page) => {
      await page.click("#show");
      await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Kivo AI is not answering"));
    });
});
