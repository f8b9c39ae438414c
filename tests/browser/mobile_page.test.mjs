// The phone companion page in headless Chromium against the Tally simulator
// and the relay server fake: a phone is paired with the page's code, the
// salesman's receipt arrives and waits, the owner approves it with a
// corrected amount on the page and sees it posted, and the phone is told.
// The page at a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/mobile_page.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertRowsInView, heldCall } from "./harness.mjs";

let kit;
before(async () => {
  kit = await startKit({ vouchers: 300, relay: true });
  await kit.syncOk();
});
after(() => kit && kit.stop());

const until = async (fn, what, ms = 30000) => {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 300));
  }
  throw new Error("timed out waiting for " + what);
};

test("pair a phone, its entry arrives, approve it with a corrected amount, see it posted", async () => {
  const page = await openPage(kit, "/mobile", 1280);
  await page.locator("header.topbar .brand").waitFor();
  await page.locator("#tiles .tile").first().waitFor({ timeout: 20000 });

  // Pairing: the page shows a code and its QR; the phone claims the code.
  await page.getByRole("tab", { name: "Phones" }).click();
  await page.locator("#pair-name").fill("Ramesh from the counter, with a name long enough to wrap on a phone");
  await page.locator("#pair-role").selectOption("salesman");
  await page.getByRole("button", { name: "Make a pairing code" }).click();
  const codeBox = page.locator("#pair-out .code");
  await codeBox.waitFor({ timeout: 20000 });
  await page.locator("#pair-out .qr svg").waitFor();
  const device = await kit.relay.post("/test/claim", { code: (await codeBox.innerText()).trim() });
  assert.ok(device.id, "the code pairs: " + JSON.stringify(device));
  await page.getByRole("tab", { name: "Phones" }).click();
  await page.locator(`#devices tr[data-id="${device.id}"]`).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#devices").innerText(), /Salesman/);
  await assertFits(page, "phones at 1280:");
  await kit.shot(page, "mobile-phones-1280");

  // The salesman's receipt waits for approval.
  const masters = (await kit.get("/api/masters")).json;
  const party = masters.debtors[0];
  const sent = await kit.relay.post("/test/entry", {
    device_id: device.id,
    entry: { type: "receipt", title: "Cash from " + party, date: "2025-03-20", party, amount: 500, narration: "Collected at the shop" },
  });
  await page.getByRole("tab", { name: "Entries" }).click();
  const card = page.locator(`#entries .entry[data-id="${sent.id}"]`);
  await until(async () => {
    await page.locator("#filter").selectOption("waiting_approval");
    return (await card.count()) > 0;
  }, "the entry on the page");
  assert.match(await card.innerText(), /Waiting for approval/);
  assert.match(await card.innerText(), /₹500/);
  const waiting = await until(async () => {
    const st = await kit.relay.get("/test/states");
    return st[sent.id] && st[sent.id].status === "waiting_approval" ? st[sent.id] : null;
  }, "the waiting state on the phone");
  assert.equal(waiting.summary.amount, 500);
  await assertFits(page, "waiting entry at 1280:");
  await kit.shot(page, "mobile-waiting-1280");

  // Approved with 750 instead of 500: posted to Tally, and the phone sees it.
  await card.locator('input[data-key="amount"]').fill("750");
  await card.getByRole("button", { name: "Approve" }).click();
  const posted = await until(async () => {
    const st = await kit.relay.get("/test/states");
    return st[sent.id] && st[sent.id].status === "posted" ? st[sent.id] : null;
  }, "the posted state on the phone");
  assert.equal(posted.summary.amount, 750);
  await page.locator("#filter").selectOption("posted");
  await page.locator(`#entries .entry[data-id="${sent.id}"][data-status="posted"]`).waitFor({ timeout: 20000 });
  assert.match(await page.locator(`#entries .entry[data-id="${sent.id}"]`).innerText(), /₹750/);
  await assertFits(page, "posted entry at 1280:");
  await kit.shot(page, "mobile-posted-1280");
  await page.close();

  // On a phone: every tab fits.
  const phone = await openPage(kit, "/mobile", 390);
  await phone.locator("#tiles .tile").first().waitFor({ timeout: 20000 });
  await phone.locator("#filter").selectOption("posted");
  await phone.locator(`#entries .entry[data-id="${sent.id}"]`).waitFor({ timeout: 20000 });
  await assertFits(phone, "entries at 390:");
  if (await phone.locator(`#entries .entry[data-id="${sent.id}"] table.data td.num`).count())
    await assertRowsInView(phone, "entry lines at 390:");
  await phone.getByRole("tab", { name: "Phones" }).click();
  await phone.locator(`#devices tr[data-id="${device.id}"]`).waitFor({ timeout: 20000 });
  await assertFits(phone, "phones at 390:");
  await phone.getByRole("tab", { name: "Settings" }).click();
  await phone.locator("#s-post_seconds").waitFor();
  await assertFits(phone, "settings at 390:");
  await kit.shot(phone, "mobile-390");
  await phone.close();
});

test("the page says so when the relay refuses and when the program stops answering", async () => {
  await kit.relay.post("/test/fault", { kind: "html_502", count: 1, path: "/relay/pc/pair" });
  const page = await openPage(kit, "/mobile", 390);
  await page.locator("#tiles .tile").first().waitFor({ timeout: 20000 });
  await page.getByRole("tab", { name: "Phones" }).click();
  await heldCall(page, "**/api/mobile/pair", page.getByRole("button", { name: "Make a pairing code" }));
  await page.locator("#pair-out .bad-text").waitFor({ timeout: 20000 });
  assert.match(await page.locator("#pair-out").innerText(), /Could not pair: server error 502/);
  await assertFits(page, "refused pairing at 390:");

  // The top bar's status check is held back: the page's own failing call turns it.
  await page.route("**/api/status", () => {});
  kit.stopRunner();
  await page.getByRole("tab", { name: "Entries" }).click();
  await page.locator("#notices .notice.error").waitFor({ timeout: 30000 });
  assert.match(await page.locator("#notices").innerText(), /not answering/);
  assert.equal(await page.locator("#tally-text").innerText(), "Kivo AI is not answering");
  await assertFits(page, "program down at 390:");
  await page.close();
});
