// The automatic payment reminders page on demo books, at a phone's 390 px and
// a desktop's 1280 px: a dry run that saves nothing, a run that fills the
// queue, one reminder approved and received by a real SMTP server, and a
// refused setting that shows its message.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { assertFits, assertRowsInView, heldCall, openPage, startKit, waitText, whenStopped } from "./harness.mjs";
import { mailConfig, startSmtp } from "./smtp.mjs";

let kit, smtp;

before(async () => {
  smtp = await startSmtp();
  kit = await startKit({ vouchers: 3000, config: ["[daily_report]", "enabled = no", ...mailConfig(smtp)] });
  await kit.syncOk();
});

after(async () => {
  if (kit) await kit.stop();
  if (smtp) smtp.stop();
});

test("dry run, run, approve one and see it arrive", async () => {
  const parties = await kit.get("/api/autorem/parties");
  assert.equal(parties.json.ok, true, JSON.stringify(parties.json));
  const debtor = parties.json.parties.find((p) => p.pending > 1000);
  assert.ok(debtor, "demo books have a debtor with pending bills");
  const saved = await kit.post("/api/autorem/party", { party: debtor.party, email: "buyer@example.com" });
  assert.deepEqual(saved.json, { ok: true });

  const page = await openPage(kit, "/reminders/auto", 1280);
  await page.waitForSelector("#queue p, #queue .rem");
  await page.click("#dry");
  await waitText(page.locator("#run-msg"), /^Dry run: \d+ reminders? planned/);
  assert.ok(await page.locator("#plan table tr").count() > 1);
  assert.equal((await kit.get("/api/autorem/counts")).json.waiting, 0);

  await page.click("#run");
  await waitText(page.locator("#run-msg"), /^Done: /);
  const card = page.locator(`.rem[data-party="${debtor.party.replace(/"/g, '\\"')}"]`);
  await card.waitFor();
  await assertFits(page, "queue 1280");
  await kit.shot(page, "autoremind-1280");
  await card.getByRole("button", { name: "Approve" }).click();
  await waitText(card.locator("[role=status]"), /Approved/);
  let msgs = [];
  for (let i = 0; i < 100 && !msgs.some((m) => m.rcpt_tos.includes("buyer@example.com")); i++) {
    await new Promise((r) => setTimeout(r, 100));
    msgs = smtp.messages();
  }
  const mail = msgs.find((m) => m.rcpt_tos.includes("buyer@example.com"));
  assert.ok(mail, "the approved reminder arrives");
  assert.match(mail.data, /multipart\/alternative/);
  await page.close();

  const phone = await openPage(kit, "/reminders/auto", 390);
  await phone.waitForSelector("#queue .rem, #queue p");
  await assertFits(phone, "queue 390");
  await kit.shot(phone, "autoremind-390");
  for (const tab of ["Parties", "History", "Settings"]) {
    await phone.getByRole("tab", { name: tab }).click();
    if (tab === "Parties") {
      await phone.waitForSelector("#parties-table td.num");
      await assertRowsInView(phone, "parties 390:");
    }
    await phone.waitForTimeout(300);
    await assertFits(phone, `${tab} 390`);
  }
  await phone.close();
});

test("a refused setting shows its message", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/reminders/auto", width);
    await page.waitForSelector("#stages .stagebox", { state: "attached" });
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.locator("#s-time").fill("10:30");
    await page.locator("#s-end").fill("09:00");
    await heldCall(page, "**/api/autorem/settings", page.getByRole("button", { name: "Save settings" }));
    await waitText(page.locator("#set-msg"), /./);
    assert.equal(await page.locator("#set-msg").innerText(), "'Not after' time must be later than the reminder time");
    assert.equal(await page.locator("#set-msg").getAttribute("class"), "bad-text");
    await assertFits(page, `settings ${width}`);
    await page.close();
  }
});

// "Send a test e-mail" tries the account as the form holds it, before it is
// saved: the owner's address typed is the one that gets the message, and the
// saved settings stay as they were.
test("the test e-mail goes over what the form holds", async () => {
  for (const width of [390, 1280]) {
    const page = await openPage(kit, "/reminders/auto", width);
    await page.getByRole("tab", { name: "Settings" }).click();
    await waitText(page.locator("#mail-form"), "E-mail account");
    await page.waitForFunction(() => document.getElementById("m-host").value !== "");
    const to = `typed-${width}@example.com`;
    // The saved server is "localhost"; the form takes a server's full name,
    // which the test certificate carries too.
    await page.fill("#m-host", "mail.localhost");
    await page.fill("#m-password", smtp.password);
    await page.fill("#m-email_to", to);
    await heldCall(page, "**/api/autorem/test_email", page.locator("#m-test"));
    await waitText(page.locator("#mail-msg"), `Test email sent to ${to}`);
    let arrived = null;
    for (let i = 0; i < 100 && !arrived; i++) {
      arrived = smtp.messages().find((m) => m.rcpt_tos.includes(to));
      if (!arrived) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(arrived, "the test e-mail reaches the address typed");
    const saved = (await kit.get("/api/autorem/mail")).json;
    assert.deepEqual([saved.host, saved.email_to], ["localhost", "owner@example.com"], "nothing saved");
    // A server typed wrong is named as the form's own mistake.
    await page.fill("#m-host", "no server");
    await page.click("#m-test");
    await waitText(page.locator("#mail-msg"), "SMTP server is not valid");
    await assertFits(page, `test e-mail ${width}`);
    await page.close();
  }
});

// Last: it stops the program for the rest of this file.
test("a dry run, the parties and the settings say so when the program stops answering", async () => {
  const down = "Kivo AI is not answering. Is the program still running?";
  await whenStopped(kit, "/reminders/auto",
    (page) => page.waitForSelector("#stages .stagebox", { state: "attached" }),
    async (page) => {
      await page.click("#dry");
      await waitText(page.locator("#run-msg"), /not answering/);
      assert.equal(await page.locator("#run-msg").innerText(), down);
      assert.ok(await page.locator("#dry").isEnabled());
      assert.ok(await page.locator("#run").isEnabled());

      await page.click("[data-tab=parties]");
      await waitText(page.locator("#parties-msg"), /not answering/);
      assert.equal(await page.locator("#parties-msg").innerText(), down);

      await page.click("[data-tab=settings]");
      await page.locator("#set-form").evaluate((f) => f.requestSubmit());
      await waitText(page.locator("#set-msg"), /not answering/);
      assert.equal(await page.locator("#set-msg").innerText(), down);
      assert.ok(await page.locator("#set-save").isEnabled());
      await page.click("#m-test");
      await waitText(page.locator("#mail-msg"), /not answering/);
      assert.equal(await page.locator("#mail-msg").innerText(), down);
      assert.ok(await page.locator("#m-test").isEnabled() && await page.locator("#m-save").isEnabled());
    });
});
