// One fact, one value: the pages that show the same parties' money on the
// demo books are set side by side, and the figures they share must agree,
// while the figures that count differently say so in their labels.
//   - the daily report's parties past their due date and the payment
//     reminders asked for bills 1 day or more past due: the same parties,
//     the same number of bills and the same oldest bill;
//   - the reminders at their standard 30 days count fewer bills, and their
//     label says "30+ days" where the daily report says "past due date".
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { assertFits, openPage, startKit } from "./harness.mjs";

let kit;

before(async () => {
  kit = await startKit({});
  await kit.syncOk();
});

after(() => kit && kit.stop());

// The daily report's table of parties past their due date, as the page shows it.
async function dailyRows(width) {
  const page = await openPage(kit, "/daily", width);
  await page.waitForSelector("#report:not([hidden]) #overdue tbody tr");
  const rows = await page.$$eval("#overdue tbody tr", (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  const tile = await page.locator("#tiles .tile").nth(2).innerText();
  await assertFits(page, `daily ${width}:`);
  await page.close();
  return { tile, rows: rows.map(([party, amount, oldest, bills]) => ({ party, amount, oldest, bills })) };
}

// The reminders page's cards, with the days and the amount asked for.
async function reminderCards(width, days) {
  const page = await openPage(kit, `/reminders?days=${days}&min=0.01`, width);
  await page.waitForSelector(".party");
  const cards = await page.$$eval(".party", (ps) => ps.map((p) => ({
    party: p.dataset.party, amount: p.querySelector(".amt").textContent, facts: p.querySelector(".facts").textContent })));
  const tile = await page.locator("#tiles .tile").first().innerText();
  await assertFits(page, `reminders ${width}:`);
  await page.close();
  return { tile, cards };
}

test("the daily report and the reminders agree on the parties past their due date", async () => {
  for (const width of [390, 1280]) {
    const daily = await dailyRows(width);
    assert.ok(daily.rows.length > 0, "the demo books have parties past their due date");
    assert.match(daily.tile, /^Past due date \(\d+ part(y|ies)\)/);
    const soon = await reminderCards(width, 1);
    assert.match(soon.tile, /^Overdue 1\+ days \(\d+ part(y|ies)\)/);
    for (const row of daily.rows) {
      const card = soon.cards.find((c) => c.party === row.party);
      assert.ok(card, `${row.party} is on both pages`);
      // "3 bills overdue, the oldest 361 days old" beside the daily's 3 and "361 days".
      const [, bills, oldest] = /^(\d+) bills? overdue, the oldest ([\d,]+ days?) old/.exec(card.facts) || [];
      assert.equal(bills, row.bills, `${row.party}: bills past due`);
      assert.equal(oldest, row.oldest, `${row.party}: the oldest bill past due`);
      // The reminders also take off what the party paid on account; the
      // daily report caps by the ledger balance alone.
      const amount = (t) => Number(t.replace(/[₹,]/g, ""));
      assert.ok(amount(card.amount) <= amount(row.amount) + 1, `${row.party}: ${card.amount} reminded, ${row.amount} past due`);
    }
    // At the standard 30 days the reminders count only the older bills, and say so.
    const standard = await reminderCards(width, 30);
    assert.match(standard.tile, /^Overdue 30\+ days \(\d+ part(y|ies)\)/);
  }
});
