// The Tally CCTV page: the demo books are synced, vouchers are deleted,
// changed and cancelled in the simulator as a user would in Tally, the next
// sync records the events, and the owner reviews them on the page at phone
// and desktop widths, marks one seen with a note, and checks the settings.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, heldCall, whenStopped } from "./harness.mjs";

let kit, control;

// One command to the simulator's books (see tests/fakes/sim_control.hpp).
async function sim(cmd) {
  const r = await fetch(`http://127.0.0.1:${control}/`, { method: "POST", body: cmd });
  const text = (await r.text()).trim();
  assert.match(text, /^ok/, `${cmd}: ${text}`);
  return text.split(" ").slice(1);
}

const syncOk = (body) => kit.syncOk(body);

before(async () => {
  kit = await startKit({ vouchers: 600, simArgs: ["--control"] });
  control = Number(/control on (\d+)/.exec(kit.sim.log())[1]);
  await syncOk({});
});

after(() => kit && kit.stop());

test("the page shows what changed in Tally and takes a review mark", async () => {
  // Nothing recorded after the starting picture.
  let data = (await kit.get("/api/cctv?days=0")).json;
  assert.equal(data.ok, true);
  assert.deepEqual(data.events, []);

  const [gone, , , goneNo] = await sim("voucher 5");
  const [changed, , , changedNo] = await sim("voucher 40");
  const [cancelled, , , cancelledNo] = await sim("voucher 80");
  await sim(`delete ${gone}`);
  await sim(`narrate ${changed} Rate corrected after the party called`);
  await sim(`cancel ${cancelled}`);
  await syncOk({ full: true });

  data = (await kit.get("/api/cctv?days=3650")).json;
  const byGuid = Object.fromEntries(data.events.map((e) => [e.guid, e]));
  assert.equal(byGuid[gone].kind, "deleted");
  assert.equal(byGuid[changed].kind, "changed");
  assert.equal(byGuid[cancelled].kind, "cancelled");
  assert.ok(byGuid[changed].by_user, "the Tally user behind the change is named");

  for (const width of [1280, 390]) {
    const page = await openPage(kit, "/cctv", width);
    await page.selectOption("#f-days", "365");
    await page.waitForSelector(`article.ev[data-id="${byGuid[gone].id}"]`);
    const titles = await page.$$eval("article.ev .title", (els) => els.map((e) => e.textContent));
    assert.ok(titles.some((t) => t.includes(`${goneNo} DELETED`)), titles.join("\n"));
    assert.ok(titles.some((t) => t.includes(`${cancelledNo} CANCELLED`)), titles.join("\n"));
    assert.ok(titles.some((t) => t.includes(`${changedNo} changed`)), titles.join("\n"));
    const body = await page.textContent("#events");
    assert.ok(body.includes("Narration:"), "the change lines are shown");
    await assertFits(page, `cctv ${width}:`);
    await kit.shot(page, `cctv-${width}`);
    await page.close();
  }

  // Mark the deletion seen with a note, on the phone.
  const page = await openPage(kit, "/cctv", 390);
  await page.selectOption("#f-days", "365");
  const card = `article.ev[data-id="${byGuid[gone].id}"]`;
  await page.waitForSelector(card);
  await page.check(`${card} input[type=checkbox]`);
  await page.fill("#seen-note", "Asked Ramesh: duplicate entry");
  await page.click("#seen-btn");
  await page.waitForSelector(`${card}.seen`);
  assert.match(await page.textContent("#seen-msg"), /1 entry marked seen/);
  assert.match(await page.textContent(`${card} .seenby`), /Seen by PC .* Asked Ramesh: duplicate entry/);
  await assertFits(page, "cctv 390 after the mark:");

  // Open only: the seen deletion leaves the list.
  await page.check("#f-open");
  await page.waitForSelector(card, { state: "detached" });

  // The settings form refuses a field name Tally cannot take, and the user
  // check finds the names the demo books carry.
  await page.click("#settings-panel summary");
  await page.fill("#s-altered", "Altered By");
  await heldCall(page, "**/api/cctv/settings", page.locator("#save-btn"));
  await page.waitForFunction(() => document.getElementById("settings-msg").textContent.includes("not a Tally field name"));
  await page.fill("#s-altered", "");
  await page.click("#save-btn");
  await page.waitForFunction(() => document.getElementById("settings-msg").textContent === "Settings saved.");
  await page.click("#check-btn");
  await page.waitForFunction(() => document.getElementById("settings-msg").textContent.includes("User names found ✓"));
  // The form is filled again from a second read after the message shows.
  await page.waitForFunction(() => document.getElementById("s-altered").value !== "", null, { timeout: 10000 }).catch(() => {});
  assert.equal(await page.inputValue("#s-altered"), "AlteredBy");
  await assertFits(page, "cctv 390 settings:");
  await kit.shot(page, "cctv-390-settings");
  await page.close();
});

// A voucher's amount has no side; Dr or Cr is the side of the party's own
// line. A receipt credits its party, so its event reads "Cr", never "Dr".
test("an event shows the side of the party's line", async () => {
  let receipt = null;
  for (let n = 100; n < 600 && !receipt; n++) {
    const [guid, , vtype, vno] = await sim(`voucher ${n}`);
    if (vtype === "Receipt") receipt = { guid, vno };
  }
  assert.ok(receipt, "the demo books have a receipt");
  await sim(`narrate ${receipt.guid} Received in cash at the counter`);
  await syncOk({ full: true });
  const ev = (await kit.get("/api/cctv?days=3650")).json.events.find((e) => e.guid === receipt.guid);
  assert.ok(ev && ev.party, "the change of the receipt is recorded with its party");
  assert.ok(ev.party_line < 0, `the party's line of a receipt is a credit: ${ev.party_line}`);
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/cctv", width);
    await page.selectOption("#f-days", "365");
    const amount = page.locator(`article.ev[data-id="${ev.id}"] .amount`);
    await amount.waitFor();
    const abs = Math.abs(ev.party_line);
    const digits = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(abs);
    assert.equal(await amount.innerText(), `₹${digits} Cr`);
    await page.close();
  }
});

test("the routes answer bad input plainly", async () => {
  let r = await kit.get("/api/cctv?days=abc");
  assert.equal(r.status, 200);
  assert.equal(r.json.ok, false);
  assert.match(r.json.error, /abc/);
  r = await kit.post("/api/cctv/settings", { backdate_days: "soon" });
  assert.deepEqual(r.json, { ok: false, error: "Back-dated after (days) must be a number" });
  r = await kit.post("/api/cctv/seen", {});
  assert.deepEqual(r.json, { ok: true, done: 0 });
  r = await kit.post("/api/cctv/seen", { ids: [1, "x"] });
  assert.equal(r.json.ok, false);
  // Tally closed: the user check says so and names the company.
  kit.sim.kill("SIGKILL");
  await new Promise((resolve) => setTimeout(resolve, 300));
  r = await kit.post("/api/cctv/check_users", { company: "" });
  assert.equal(r.status, 200);
  assert.equal(r.json.ok, false);
  assert.match(r.json.error, /^Tally is not answering \(.*\) - open Tally with \S/);
});

// Last: it stops the program for the rest of this file.
test("the page says so when the program stops answering", async () => {
  const down = "Kivo AI is not answering. Is the program still running?";
  const errors = new Map();
  const ready = (page) => {
    errors.set(page, []);
    page.on("pageerror", (e) => errors.get(page).push(e.message));
    return page.waitForSelector("article.ev, .empty");
  };
  await whenStopped(kit, "/cctv", ready, async (page, width) => {
    await page.selectOption("#f-kind", "deleted");
    await page.waitForSelector(".notice.error");
    // The page's words, or the top bar's, which its failing call turned.
    assert.match(await page.textContent(".notice.error"), /^Kivo AI is not answering\./, `at ${width}`);

    // Tally answered the check, then the program stopped before the saved
    // settings could be read again.
    await page.route("**/api/cctv/check_users", (r) => r.fulfill({
      status: 200, contentType: "application/json",
      body: JSON.stringify({ ok: true, message: "Tally keeps the user who entered each voucher." }),
    }));
    await page.click("#settings-panel summary");
    await page.click("#check-btn");
    await page.waitForFunction(() => /could not be shown/.test(document.getElementById("settings-msg").textContent));
    assert.equal(await page.textContent("#settings-msg"),
      "Tally keeps the user who entered each voucher. The saved settings could not be shown again: " + down);
    assert.equal(await page.getAttribute("#settings-msg", "class"), "bad-text");
    assert.ok(await page.locator("#check-btn").isEnabled());
    // The page's own listener of the status line takes the news that the
    // program is gone without an error.
    assert.deepEqual(errors.get(page), [], `at ${width}`);
  });
});
