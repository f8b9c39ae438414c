// The balance-confirmation page and the accountant-link panel of the
// compliance page, against the relay server fake, at a phone's and a
// desktop's width: parties listed and ticked, links made, a party's answer
// brought home, the WhatsApp mark, a cancel and the CSV; the CA linked with a
// code, a filing tick from the CA applied by "Send now", the link removed on
// the server, unlinking; and what the page says when the program stops.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, assertColumnsInView, assertRowsInView, whenStopped } from "./harness.mjs";

let kit;

before(async () => {
  kit = await startKit({ vouchers: 800, relay: true });
  await kit.syncOk({});
});

after(() => kit && kit.stop());

async function tokenOf(party) {
  const l = (await kit.get("/api/confirm/list")).json;
  return l.rows.find((r) => r.party === party).token;
}

test("parties are asked, answers come home and the list downloads", async () => {
  for (const width of [1280, 390]) {
    const page = await openPage(kit, "/confirm", width);
    // WhatsApp is outside this machine: its page is answered here.
    await page.context().route("https://wa.me/**", (r) => r.fulfill({ body: "WhatsApp", contentType: "text/plain" }));
    await page.waitForSelector("#none:not([hidden]), #requests tbody tr");
    await page.selectOption("#group", "debtors");
    await page.fill("#min", "1");
    await page.click("#show");
    await page.waitForSelector("#parties tbody input.pick");
    const names = await page.$$eval("#parties tbody tr", (trs) => trs.map((t) => t.children[1].textContent));
    const skip = width === 1280 ? 0 : 2; // each width asks other parties
    const picks = page.locator("#parties tbody input.pick");
    await picks.nth(skip).check();
    await picks.nth(skip + 1).check();
    assert.equal(await page.textContent("#ticked"), "2 ticked");
    await page.fill("#to", "2025-03-31");
    await page.click("#create");
    await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Made 2 confirmation links"));
    const first = names[skip], second = names[skip + 1];
    const tokens = { [first]: await tokenOf(first), [second]: await tokenOf(second) };
    const rowOf = (p) => page.locator(`#requests tbody tr[data-token="${tokens[p]}"]`);
    await rowOf(first).waitFor();
    assert.match(await rowOf(first).textContent(), /Link made/);
    assert.match(await rowOf(first).textContent(), /01-04-2024 to 31-03-2025/);

    // The party answers on the relay's page; "Check answers now" brings it.
    const token = tokens[first];
    await kit.relay.post("/test/confirm/answer", { token, answer: "disputed", their_balance: 1234.5,
      name: "Accounts desk", note: "=Our ledger shows one more payment received on 28-03-2025, please check" });
    await page.click("#refresh");
    await page.waitForFunction((t) => /Not matching/.test(document.querySelector(`#requests tr[data-token="${t}"]`)?.textContent || ""), token);
    // The check says what it found.
    await page.waitForFunction(() => /^Checked \d+ open requests?: 1 new answer\.$/.test(document.getElementById("notices").textContent));
    assert.match(await rowOf(first).textContent(), /₹1,234.50 Dr/);
    assert.match(await page.textContent("#counts"), /Not matching: \d/);

    // Handed to WhatsApp: the request counts as sent.
    const popup = page.waitForEvent("popup");
    await rowOf(second).locator("a.wa").click();
    await (await popup).close();
    await page.waitForFunction((t) => /Sent/.test(document.querySelector(`#requests tr[data-token="${t}"]`)?.children[4].textContent || ""),
      tokens[second]);
    await assertFits(page, `confirm ${width}:`);
    // A request's party, balances and status in sight: on a phone row by
    // row, on a desktop every column (the note, the date, the share links).
    if (width === 390) await assertRowsInView(page, "confirm 390:");
    else await assertColumnsInView(page, "confirm 1280:");
    await kit.shot(page, `confirm-${width}`);

    // The CSV holds both, the party's note kept from running as a formula.
    const href = await page.getAttribute("#csv", "href");
    const bytes = Buffer.from(await (await fetch(kit.base + href)).arrayBuffer());
    assert.equal(bytes.subarray(0, 3).toString("hex"), "efbbbf", "UTF-8 with a byte-order mark");
    const csv = bytes.toString("utf8");
    assert.match(csv, /^\uFEFFParty,Period from,/);
    assert.ok(csv.includes(",\"'=Our ledger shows"), csv);

    // Cancelled: gone from the list.
    await rowOf(second).locator("input.pick").check();
    await page.click("#cancel");
    await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Cancelled 1 request"));
    await rowOf(second).waitFor({ state: "detached" });
    await page.close();
  }
  const asked = await kit.relay.post("/test/confirm/requests");
  assert.equal(asked.filter((r) => r.cancelled).length, 2);
});

test("a refused request and an empty choice are told in words", async () => {
  const page = await openPage(kit, "/confirm", 390);
  await page.click("#show");
  await page.waitForSelector("#parties tbody input.pick");
  await page.click("#create");
  await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Tick at least one party"));
  await page.locator("#parties tbody input.pick").first().check();
  await page.fill("#from", "2025-04-02");
  await page.fill("#to", "2025-04-01");
  await page.click("#create");
  await page.waitForFunction(() => document.getElementById("notices").textContent.includes("'From' date is after 'To' date"));
  await kit.relay.post("/test/script", { path: "/relay/pc/confirm/create", reply: { ok: false, error: "Monthly limit of confirmations reached" } });
  await page.fill("#from", "");
  await page.click("#create");
  await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Monthly limit of confirmations reached"));
  await assertFits(page, "confirm refused 390:");
  await page.close();
});

test("the compliance page links the CA, applies the CA's filing tick and unlinks", async () => {
  const view = (await kit.get("/api/compliance")).json;
  const due = view.dues.find((d) => d.status !== "filed");
  await kit.relay.post("/test/ca/code", { code: "MEHTA7", ca: { name: "CA Mehta & Co", city: "Surat" } });
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/compliance", width);
    page.on("dialog", (d) => d.accept());
    await page.waitForSelector("#ca-link-form:not([hidden])");
    await page.fill("#ca-code", "wrong1");
    await page.click("#ca-link");
    await page.waitForFunction(() => (document.getElementById("ca-error")?.textContent || "").includes("not valid"));
    const before = (await kit.relay.post("/test/ca/state")).pushes;
    await page.fill("#ca-code", " mehta7 ");
    await page.click("#ca-link");
    await page.waitForFunction(() => (document.getElementById("ca-linked")?.textContent || "").includes("CA Mehta & Co"));
    // The link sends its first summary on its own; "Send now" comes after it.
    for (let i = 0; i < 200 && (await kit.relay.post("/test/ca/state")).pushes <= before; i++)
      await new Promise((resolve) => setTimeout(resolve, 100));
    await new Promise((resolve) => setTimeout(resolve, 500));

    // The CA ticks a due filed on their side; "Send now" brings the tick.
    await kit.relay.post("/test/ca/tick", { company: view.company, due_id: due.id, done: width === 390, by: "CA Mehta" });
    await page.click("#ca-push");
    await page.waitForFunction(({ id, filed }) => {
      const tr = document.querySelector(`#dues tr[data-id="${id}"]`);
      return tr && tr.classList.contains("filed") === filed;
    }, { id: due.id, filed: width === 390 });
    assert.match(await page.textContent("#ca-last"), /Last sent: just now/);
    await assertFits(page, `compliance CA ${width}:`);
    await kit.shot(page, `compliance-ca-${width}`);

    // The server dropped the link: the page says so.
    await kit.relay.post("/test/script", { path: "/relay/pc/ca/push", reply: { ok: true, linked: false } });
    await page.click("#ca-push");
    await page.waitForFunction(() => (document.getElementById("ca-error")?.textContent || "").includes("removed on the server"));
    await assertFits(page, `compliance CA removed ${width}:`);
    await page.click("#ca-unlink");
    await page.waitForSelector("#ca-link-form:not([hidden])");
    await page.close();
  }
  const state = await kit.relay.post("/test/ca/state");
  assert.equal(state.acks.length, 2);
});

test("the page says so when the program stops answering", async () => {
  await whenStopped(kit, ["/confirm"], (page) => page.waitForSelector("#none:not([hidden]), #requests tbody tr"),
    async (page) => {
      await page.click("#refresh");
      await page.waitForFunction(() => document.getElementById("notices").textContent.includes("Kivo AI is not answering"));
    });
});
