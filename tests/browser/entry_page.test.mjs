// The entry page in headless Chromium against the demo setup (the Tally
// simulator with demo books, `runner`, the Messages API stand-in): draft a
// receipt from a debtor against its oldest bills, post it and see it done;
// draft a ledger; open a draft that the assistant made from a question; the
// page at a phone's 390 px and a desktop's 1,280 px.
//
//   KIVO_BUILD_DIR=build node --test tests/browser/
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startKit, openPage, assertFits, whenStopped } from "./harness.mjs";

// The assistant's script: the first round drafts a Contra from the bank to
// cash, the second answers in words.
function draftingAssistant(msg) {
  const rounds = (msg.messages || []).filter((m) => Array.isArray(m.content) && m.content.some((b) => b.type === "tool_result")).length;
  if (rounds === 0) {
    return [[{ type: "tool_use", id: "t1", name: "draft_voucher", input: {
      voucher_type: "Contra", date: "2024-06-12", narration: "Cash withdrawn for the shop",
      lines: [{ ledger: "Cash", side: "dr", amount: 5000 }, { ledger: "HDFC Bank", side: "cr", amount: 5000 }] } }], "tool_use"];
  }
  return [[{ type: "text", text: "I have made a draft of the Contra entry. Check it and press Post to Tally." }], "end_turn"];
}

let kit;
before(async () => {
  kit = await startKit({ vouchers: 600, messages: draftingAssistant });
  await kit.syncOk();
});
after(() => kit && kit.stop());

// Before anything is posted the log's panel says so in a line that reads
// across the card, not in the narrow column of the tick marks.
test("the last postings panel with nothing posted yet, at 390 and 1,280 px", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/entry", width);
    const empty = page.locator("#log li", { hasText: "Nothing posted yet" });
    await empty.waitFor({ timeout: 20000 });
    await kit.shot(page, `entry-empty-log-${width}`);
    // The line takes the card's width, not the narrow column of the ticks,
    // and its words run across it (how far depends on the font, so the
    // words' own width is held only to more than a column's).
    const [line, text, card] = await empty.evaluate((li) => {
      const r = document.createRange();
      r.selectNodeContents(li);
      return [li.getBoundingClientRect().width, r.getBoundingClientRect().width, li.parentElement.getBoundingClientRect().width];
    });
    assert.ok(line > card * 0.9, `at ${width}: the line takes ${line} px of ${card}`);
    assert.ok(text > Math.min(card * 0.6, 300), `at ${width}: the words take ${text} px of ${card}`);
    await assertFits(page, `empty log at ${width}:`);
    await page.close();
  }
});

test("draft a receipt from a debtor against the oldest bills, post it, see it done", async () => {
  const masters = (await kit.get("/api/masters")).json;
  assert.equal(masters.ok, true);
  // A debtor with pending bills, so that FIFO has bills to settle.
  const debtor = masters.debtors.find((n) => /Traders|Enterprises|Stores|Agencies/.test(n)) || masters.debtors[0];
  const page = await openPage(kit, "/entry", 1280);
  await page.locator("#v-type option[value='Receipt']").waitFor({ state: "attached", timeout: 20000 });
  await page.selectOption("#v-type", "Receipt");
  await page.fill("#v-date", "2024-06-10");
  const rows = page.locator("#v-lines .line");
  await rows.nth(0).locator(".ledger").fill("Cash");
  await rows.nth(0).locator(".amt").fill("2500");
  await rows.nth(1).locator(".ledger").fill(debtor);
  await rows.nth(1).locator(".side").selectOption("cr");
  await rows.nth(1).locator(".amt").fill("2500");
  assert.match(await page.locator("#v-totals").innerText(), /Balanced/);
  await page.selectOption("#v-billmode", "fifo");
  await page.fill("#v-narration", "Received against old bills");
  await page.getByRole("button", { name: "Check and make draft" }).first().click();
  await page.locator("#draft-card h2", { hasText: "Receipt voucher ₹2,500.00" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-status").innerText(), /Draft/);
  assert.match(await page.locator("#draft-card dl").innerText(), /Bill-wise/);
  await assertFits(page, "draft at 1280:");
  await kit.shot(page, "entry-draft-1280");

  await page.getByRole("button", { name: "Post to Tally" }).click();
  await page.locator("#result.ok").waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#draft-status").innerText(), "Posted");
  await page.locator("#log li", { hasText: "Receipt voucher" }).first().waitFor({ timeout: 10000 });
  assert.match(await page.locator("#log li").first().innerText(), /✓/);
  await kit.shot(page, "entry-posted-1280");

  // The same page on a phone: the posted draft and the forms fit the width.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload();
  await page.locator("#draft-status", { hasText: "Posted" }).waitFor({ timeout: 20000 });
  await assertFits(page, "posted at 390:");
  await kit.shot(page, "entry-posted-390");
  await page.close();
});

test("a refused draft says why in plain words; a new ledger is drafted", async () => {
  const page = await openPage(kit, "/entry", 390);
  await page.locator("#v-type option[value='Journal']").waitFor({ state: "attached", timeout: 20000 });
  await page.selectOption("#v-type", "Journal");
  const rows = page.locator("#v-lines .line");
  await rows.nth(0).locator(".ledger").fill("Cash");
  await rows.nth(0).locator(".amt").fill("100");
  await rows.nth(1).locator(".ledger").fill("HDFC Bank");
  await rows.nth(1).locator(".side").selectOption("cr");
  await rows.nth(1).locator(".amt").fill("90");
  assert.match(await page.locator("#v-totals").innerText(), /Difference ₹10\.00/);
  await page.getByRole("button", { name: "Check and make draft" }).first().click();
  await page.locator("#v-error", { hasText: "do not match" }).waitFor({ timeout: 20000 });
  await assertFits(page, "refused at 390:");
  await kit.shot(page, "entry-refused-390");

  await page.getByRole("tab", { name: "New ledger" }).click();
  await page.fill("#l-name", "Browser Test Traders");
  await page.fill("#l-group", "Sundry Debtors");
  await page.fill("#l-gstin", "27abcde1234f1z5");
  await page.fill("#l-opening", "1500");
  await page.locator("#l-submit").click();
  await page.locator("#draft-card h2", { hasText: "New ledger: Browser Test Traders" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-card dl").innerText(), /Maharashtra/);
  assert.match(await page.locator("#warnings").innerText(), /On Account/);
  await assertFits(page, "ledger at 390:");
  await kit.shot(page, "entry-ledger-390");
  await page.close();
});

// A form that kept its values after "Posted to Tally" was one click away from
// the same entry a second time.
test("after posting, the form that made the draft is empty again, at 390 and 1,280 px", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/entry", width);
    await page.locator("#v-type option[value='Contra']").waitFor({ state: "attached", timeout: 20000 });
    await page.selectOption("#v-type", "Contra");
    await page.fill("#v-date", "2024-06-11");
    await page.fill("#v-number", `CT-${width}`);
    const rows = page.locator("#v-lines .line");
    await rows.nth(0).locator(".ledger").fill("Cash");
    await rows.nth(0).locator(".amt").fill(String(width + 0.5));
    await rows.nth(1).locator(".ledger").fill("HDFC Bank");
    await rows.nth(1).locator(".side").selectOption("cr");
    await rows.nth(1).locator(".amt").fill(String(width + 0.5));
    await page.fill("#v-narration", `Cash for the till at ${width}`);
    await page.getByRole("button", { name: "Check and make draft" }).first().click();
    await page.locator("#draft-card h2", { hasText: "Contra voucher" }).waitFor({ timeout: 20000 });
    // When it was made, day first as everywhere in the app.
    assert.match(await page.locator("#draft-card h2 + .muted").innerText(), / · made \d{2}-\d{2}-\d{4} \d{2}:\d{2}$/);
    // A draft that is not posted leaves the form as it was.
    assert.equal(await page.inputValue("#v-narration"), `Cash for the till at ${width}`);
    await page.getByRole("button", { name: "Post to Tally" }).click();
    await page.locator("#result.ok", { hasText: "Posted to Tally." }).waitFor({ timeout: 30000 });
    for (const id of ["#v-number", "#v-reference", "#v-billname", "#v-narration"])
      assert.equal(await page.inputValue(id), "", `at ${width}: ${id} is empty`);
    assert.equal(await rows.count(), 2, `at ${width}: two empty lines`);
    for (let i = 0; i < 2; i++) {
      assert.equal(await rows.nth(i).locator(".ledger").inputValue(), "", `at ${width}: line ${i + 1}'s ledger`);
      assert.equal(await rows.nth(i).locator(".amt").inputValue(), "", `at ${width}: line ${i + 1}'s amount`);
    }
    assert.doesNotMatch(await page.locator("#v-totals").innerText(), /Balanced/);
    // The day and the type stay for the next voucher.
    assert.equal(await page.inputValue("#v-date"), "2024-06-11");
    assert.equal(await page.inputValue("#v-type"), "Contra");
    await assertFits(page, `cleared at ${width}:`);
    await kit.shot(page, `entry-cleared-${width}`);

    // The ledger form too.
    await page.getByRole("tab", { name: "New ledger" }).click();
    await page.fill("#l-name", `Cleared Form Traders ${width}`);
    await page.fill("#l-group", "Sundry Debtors");
    await page.fill("#l-mobile", "9876543210");
    await page.locator("#l-submit").click();
    await page.locator("#draft-card h2", { hasText: `New ledger: Cleared Form Traders ${width}` }).waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "Post to Tally" }).click();
    await page.locator("#result.ok", { hasText: "Posted to Tally." }).waitFor({ timeout: 30000 });
    for (const id of ["#l-name", "#l-group", "#l-mobile"]) assert.equal(await page.inputValue(id), "", `at ${width}: ${id} is empty`);
    await assertFits(page, `ledger cleared at ${width}:`);
    await page.close();
  }
});

// A look in Tally found a voucher of this number with another amount: the
// result says nothing was sent and leaves the decision to the user, in
// words that wrap inside the card at a phone's and a desktop's width. The
// confirm's answer is the program's own for such a look (it needs an
// earlier attempt whose wait has run out), so the draft is not sent.
test("a draft that needs the user's decision says so and fits, at 390 and 1,280 px", async () => {
  const number = "RCPT/2024-25/HEAD-OFFICE/CASH-COUNTER-2/000123";
  const made = (await kit.post("/api/entry/draft_voucher", {
    voucher_type: "Receipt", date: "2024-06-10", voucher_number: number, narration: "Cash received at the counter",
    lines: [{ ledger: "Cash", side: "dr", amount: 15000000 }, { ledger: "HDFC Bank", side: "cr", amount: 15000000 }],
  })).json;
  assert.equal(made.ok, true, JSON.stringify(made));
  const words = "Not posted, and nothing was sent: Tally holds a voucher with this number or reference (id 1234567), " +
    "but its amount there is ₹12,34,56,789.00, ₹1,50,00,000.00 was sent and it is dated 31-03-2025 there. It may be " +
    "this entry, changed in Tally, or another voucher: look at it in Tally. Post again only to send this entry as a " +
    "voucher of its own.";
  const answer = { ok: false, draft: { ...made.draft, status: "draft", result: {
    ok: false, found: false, undecided: true, created: 0, altered: 0, errors: 0, tally_id: 1234567, date: "20250331",
    differs: "its amount there is ₹12,34,56,789.00, ₹1,50,00,000.00 was sent and it is dated 31-03-2025 there",
    line_errors: [words] } } };
  for (const width of [390, 1280]) {
    const page = await openPage(kit, `/entry?id=${made.draft.id}`, width);
    await page.route("**/api/entry/confirm", (r) => r.fulfill({ json: answer }));
    await page.getByRole("button", { name: "Post to Tally" }).click();
    const result = page.locator("#result.bad", { hasText: "Needs your decision - not posted, nothing sent." });
    await result.waitFor({ timeout: 20000 });
    assert.match(await result.innerText(), /Post again only to send this entry as a voucher of its own\./);
    assert.equal(await page.locator("#draft-status").innerText(), "Draft - not in Tally yet");
    assert.ok(await page.getByRole("button", { name: "Post to Tally" }).isEnabled(), `at ${width}: Post is free again`);
    // The result's words stay inside its box and the box inside the card.
    const fit = await result.evaluate((r) => {
      const box = r.getBoundingClientRect(), card = r.parentElement.getBoundingClientRect();
      return { inner: r.scrollWidth, room: r.clientWidth, inCard: box.left >= card.left - 0.5 && box.right <= card.right + 0.5 };
    });
    assert.ok(fit.inner <= fit.room, `at ${width}: the words take ${fit.inner} px of a ${fit.room} px box`);
    assert.ok(fit.inCard, `at ${width}: the box lies inside the card`);
    await assertFits(page, `needs a decision at ${width}:`);
    await kit.shot(page, `entry-undecided-${width}`);
    await page.close();
  }
});

test("a draft the assistant made opens from the answer's link", async () => {
  const page = await openPage(kit, "/", 1280);
  await page.locator("#question").fill("Cash 5000 nikala HDFC se, entry bana do");
  await page.getByRole("button", { name: "Ask" }).click();
  const link = page.locator("a", { hasText: "View entry and Post to Tally" });
  await link.waitFor({ timeout: 60000 });
  const href = await link.getAttribute("href");
  assert.match(href, /^\/entry\?id=[0-9a-f]{10}$/);
  await page.goto(`${kit.base}${href}`);
  await page.locator("#draft-card h2", { hasText: "Contra voucher ₹5,000.00" }).waitFor({ timeout: 20000 });
  assert.match(await page.locator("#draft-card dl").innerText(), /Cash withdrawn for the shop/);
  assert.ok(await page.getByRole("button", { name: "Post to Tally" }).isEnabled());
  await kit.shot(page, "entry-from-question-1280");
  await page.close();
});

// Last: it stops the program for the rest of this file.
test("the program stops answering: a draft says so in words, at 390 and 1,280 px", async () => {
  await whenStopped(kit, "/entry",
    (page) => page.locator("#v-type option[value='Journal']").waitFor({ state: "attached", timeout: 20000 }),
    async (page, width) => {
      await page.getByRole("tab", { name: "New ledger" }).click();
      await page.fill("#l-name", "Browser Test Traders");
      await page.fill("#l-group", "Sundry Debtors");
      await page.locator("#l-submit").click();
      await page.locator("#l-error:not([hidden])").waitFor({ timeout: 20000 });
      assert.equal((await page.locator("#l-error").innerText()).trim(), "Kivo AI is not answering. Is the program still running?");
      assert.ok(await page.locator("#l-submit").isEnabled(), `at ${width}: the button is free again`);
    });
});
