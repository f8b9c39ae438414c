// The daily MIS, payment reminder and statement pages on demo books, at a
// phone's 390 px and a desktop's 1280 px: the daily report with its Email now
// button reaching a real SMTP server, a party's mobile saved and a reminder
// marked sent, and a party's statement.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { assertFits, assertRowsInView, heldCall, openPage, startKit, waitText, whenStopped } from "./harness.mjs";
import { mailConfig, startSmtp } from "./smtp.mjs";

let kit, smtp;

before(async () => {
  smtp = await startSmtp();
  kit = await startKit({
    vouchers: 3000, config: ["[daily_report]", "enabled = no", ...mailConfig(smtp), "owner_whatsapp = 98765 43210"],
  });
  await kit.syncOk();
});

after(async () => {
  if (kit) await kit.stop();
  if (smtp) smtp.stop();
});

test("daily MIS page fits, shares on WhatsApp and e-mails now", async () => {
  const api = await kit.get("/api/daily");
  assert.equal(api.json.ok, true, JSON.stringify(api.json));
  assert.ok(api.json.owner_whatsapp.startsWith("https://wa.me/919876543210?text="));
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/daily", width);
    await page.waitForSelector("#report:not([hidden])");
    assert.equal(await page.locator("#tiles .tile").count(), 5);
    assert.ok((await page.locator("#trend .m").count()) >= 1);
    assert.match(await page.locator("#text").innerText(), / - MIS \d\d-\d\d-\d{4}/);
    await assertFits(page, `daily ${width}`);
    if (width === 390) await assertRowsInView(page, "daily 390:");
    // No ISO date beside the day-first ones.
    assert.doesNotMatch(await page.locator("main").innerText(), /\d{4}-\d\d-\d\d/);
    await kit.shot(page, `daily-${width}`);
    await page.close();
  }
  const page = await openPage(kit, "/daily", 390);
  await page.waitForSelector("#report:not([hidden])");
  await page.click("#email");
  await page.waitForFunction(() => /Email sent|not|Could/.test(document.getElementById("email-msg").textContent));
  assert.match(await page.locator("#email-msg").innerText(), /^Email sent: owner@example\.com/);
  const msgs = smtp.messages();
  assert.equal(msgs.length, 1);
  assert.deepEqual(msgs[0].rcpt_tos, ["owner@example.com"]);
  assert.match(msgs[0].data, /Daily MIS/);
  await page.close();
});

test("daily MIS page shows the newest month and says what Receivable and the ages count", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/daily", width);
    await page.waitForSelector("#report:not([hidden])");
    const { box, months, newest } = await page.evaluate(() => {
      const chart = document.getElementById("trend");
      const all = chart.querySelectorAll(".m");
      const edges = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right }; };
      return { box: edges(chart), months: all.length, newest: edges(all[all.length - 1]) };
    });
    assert.ok(months >= 1, `${width}: no month drawn`);
    assert.ok(newest.left >= box.left - 0.5 && newest.right <= box.right + 0.5 && newest.right <= width,
      `${width}: the newest month at ${Math.round(newest.left)}..${Math.round(newest.right)} px, its box ` +
      `${Math.round(box.left)}..${Math.round(box.right)} px`);
    // The ages and the Receivable tile count different things, and the page says so beside the ages.
    const note = page.locator("#ageing-note");
    assert.ok(await note.isVisible(), `${width}: no note beside the ages`);
    assert.match(await note.innerText(), /Receivable is what the debtors' ledgers show.*more than Receivable/s);
    await page.close();
  }
});

test("reminders page saves a mobile and marks a party sent", async () => {
  const list = await kit.get("/api/reminders?days=0");
  assert.equal(list.json.ok, true, JSON.stringify(list.json));
  assert.ok(list.json.parties.length > 0, "demo books have overdue debtors");
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/reminders?days=0", width);
    await page.waitForSelector(".party");
    await assertFits(page, `reminders ${width}`);
    await kit.shot(page, `reminders-${width}`);
    await page.close();
  }
  const page = await openPage(kit, "/reminders?days=0", 390);
  await page.context().route("https://wa.me/**", (r) => r.fulfill({ status: 200, body: "WhatsApp" }));
  const first = page.locator(".party").first();
  const party = await first.getAttribute("data-party");
  await first.locator("input[type=tel]").fill("12345");
  await first.getByRole("button", { name: "Save number" }).click();
  await waitText(first, "Mobile number is not valid (10 digits needed)");
  await first.locator("input[type=tel]").fill("098765 43210");
  await heldCall(page, "**/api/reminders/mobile", first.getByRole("button", { name: "Save number" }));
  await waitText(first, "Saved");
  assert.match(await first.getByRole("link", { name: "WhatsApp" }).getAttribute("href"), /^https:\/\/wa\.me\/919876543210\?text=/);
  const popup = page.context().waitForEvent("page");
  await first.getByRole("link", { name: "WhatsApp" }).click();
  await (await popup).close();
  await waitText(first, "Last reminded ");
  const after = await kit.get("/api/reminders?days=0&party=" + encodeURIComponent(party));
  const row = after.json.parties.find((p) => p.party === party);
  assert.equal(row.mobile_source, "saved");
  assert.equal(row.mobile, "919876543210");
  assert.match(row.last_sent, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);

  // A template with an unknown field is refused and named.
  await page.fill("#tpl", "Dear {customer}");
  await page.click("#tpl-save");
  await page.waitForFunction(() => document.getElementById("tpl-msg").textContent !== "");
  assert.equal(await page.locator("#tpl-msg").innerText(), "Wrong {...} name in template: 'customer'");
  await page.close();
});

test("reminders page lists the parties a page at a time", async () => {
  const whole = (await kit.get("/api/reminders?days=0&limit=500")).json;
  assert.ok(whole.total > 6, "demo books have more overdue debtors than two small pages");
  for (const width of [390, 1280]) {
    const page = await kit.browser.newPage();
    await page.setViewportSize({ width, height: width < 600 ? 844 : 800 });
    // Pages of three parties, so that a few demo debtors make several pages.
    await page.route("**/api/reminders?*", (r) => {
      const u = new URL(r.request().url());
      u.searchParams.set("limit", "3");
      return r.continue({ url: u.toString() });
    });
    await page.goto(`${kit.base}/reminders?days=0`);
    await page.waitForSelector(".party");
    assert.equal(await page.locator(".party").count(), 3);
    assert.match(await page.locator("#tiles").innerText(), new RegExp(`Overdue 0\\+ days \\(${whole.total} parties\\)`));
    assert.equal(await page.locator("#list .card .muted").innerText(), `Showing 3 of ${whole.total} parties`);
    await assertFits(page, `reminders first page ${width}`);
    await page.click("#more");
    await page.waitForFunction(() => document.querySelectorAll(".party").length === 6);
    const names = await page.locator(".party").evaluateAll((ps) => ps.map((p) => p.dataset.party));
    assert.deepEqual(names, whole.parties.slice(0, 6).map((p) => p.party));
    await assertFits(page, `reminders second page ${width}`);
    await kit.shot(page, `reminders-paged-${width}`);

    // A party beyond the pages shown is found by the program's own search.
    const last = whole.parties[whole.parties.length - 1].party;
    await page.fill("#find", last);
    await page.waitForFunction((n) => [...document.querySelectorAll(".party")].some((p) => p.dataset.party === n), last);
    await page.fill("#find", "");
    await page.waitForFunction(() => document.querySelectorAll(".party").length === 3 && document.getElementById("more"));
    await page.close();
  }
});

test("statement page shows a party's ledger and pending bills", async () => {
  const list = await kit.get("/api/reminders?days=0");
  const party = list.json.parties[0].party;
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/statement?party=" + encodeURIComponent(party), width);
    await page.waitForSelector("#report:not([hidden])");
    assert.ok((await page.locator("#rows tbody tr").count()) >= 2);
    assert.equal(await page.locator("#title").innerText(), party);
    await assertFits(page, `statement ${width}`);
    if (width === 390) await assertRowsInView(page, "statement 390:");
    await kit.shot(page, `statement-${width}`);
    await page.close();
  }
  const page = await openPage(kit, "/statement?party=No%20Such%20Party", 390);
  await page.waitForSelector(".notice.error");
  assert.equal(await page.locator(".notice.error").innerText(), "Ledger 'No Such Party' not found");
  // A name typed short and in small letters: the close names are offered, as
  // the entry page offers them, and one click shows that party.
  const typed = party.split(" ")[0].toLowerCase();
  await page.fill("#party", typed);
  await page.locator("#pick").evaluate((f) => f.requestSubmit());
  await waitText(page.locator("#notices"), `Ledger '${typed}' not found`);
  await page.locator("#suggest button", { hasText: party }).first().click();
  await page.waitForSelector("#report:not([hidden])");
  assert.equal(await page.locator("#title").innerText(), party);
  assert.ok(await page.locator("#suggest").isHidden());
  await page.close();
});

// Last: it stops the program for the rest of this file.
test("the three pages say so when the program stops answering", async () => {
  await whenStopped(kit, ["/daily", "/reminders?days=0", "/statement"],
    (page, p) => p === "/daily" ? page.waitForSelector("#report:not([hidden])")
      : p.startsWith("/reminders") ? page.waitForSelector(".party")
      : page.locator("#company option").first().waitFor({ state: "attached", timeout: 20000 }),
    async (page, width, p) => {
      if (p === "/daily") {
        await page.click("#email");
        await page.waitForFunction(() => !/Sending/.test(document.getElementById("email-msg").textContent));
        assert.equal(await page.locator("#email-msg").innerText(), "Kivo AI is not answering. Is the program still running?");
      }
      if (p.startsWith("/reminders")) {
        // A party's number, the note that WhatsApp was opened, and the template.
        const first = page.locator(".party").first();
        const said = first.locator("[role=status]");
        await first.locator("input[type=tel]").fill("98765 43210");
        await first.getByRole("button", { name: "Save number" }).click();
        await waitText(said, "Kivo AI is not answering. Is the program still running?");
        assert.ok(await first.getByRole("button", { name: "Save number" }).isEnabled());
        await page.context().route("https://wa.me/**", (r) => r.fulfill({ status: 200, body: "WhatsApp" }));
        const popup = page.context().waitForEvent("page");
        await first.getByRole("link", { name: "WhatsApp" }).click();
        await (await popup).close();
        await waitText(said, "Not noted as reminded: Kivo AI is not answering. Is the program still running?");
        await page.click("#tpl-save");
        await waitText(page.locator("#tpl-msg"), "Kivo AI is not answering. Is the program still running?");
        assert.equal(await page.locator("#tpl-msg").getAttribute("class"), "bad-text");
        assert.ok(await page.locator("#tpl-save").isEnabled() && await page.locator("#tpl-reset").isEnabled());
      }
      if (p === "/statement") await page.fill("#party", "Any party");
      await page.locator("#pick").evaluate((f) => f.requestSubmit());
      await page.locator(".notice.error").waitFor({ timeout: 20000 });
      assert.match(await page.locator("#notices").innerText(), /^Kivo AI is not answering\./, `${p} at ${width}`);
    });
});
