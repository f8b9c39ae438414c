// web/answer.js, the pages' calls that always come back with an answer: what
// the program says passes through untouched, and only a call that gets no
// answer at all turns into the page's own words.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { root } from "./harness.mjs";

const source = fs.readFileSync(path.join(root, "web", "answer.js"), "utf8") + "\nAnswer;";
const down = "The Kivo AI program is not answering. Check that it is still running, then try again.";

test("the program's answer, or the page's words when nothing answers", async () => {
  const refusal = { ok: false, error: "Tally is not open", _status: 502 };
  const answer = { ok: true, items: [1, 2], _status: 200 };
  const cases = [
    // [what Kivo.api does, path, body, what the page gets]
    ["answers", async () => answer, "/api/post/inbox", undefined, answer],
    ["refuses in its own words", async () => refusal, "/api/post/check", { payload: "{}" }, refusal],
    ["answers without data", async () => ({ ok: false, error: "The server answered 500 without data.", _status: 500 }),
      "/api/masters?company=A", undefined, { ok: false, error: "The server answered 500 without data.", _status: 500 }],
    ["fetch fails", async () => { throw new TypeError("Failed to fetch"); }, "/api/post/inbox", undefined, { ok: false, error: down }],
    ["throws before any promise", () => { throw new Error("bad body"); }, "/api/post/check", {}, { ok: false, error: down }],
  ];
  for (const [what, fake, p, body, want] of cases) {
    const calls = [];
    const Answer = vm.runInNewContext(source, { Kivo: { api: (...args) => { calls.push(args); return fake(...args); } } });
    const got = await Answer.orSay(down)(p, body);
    assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);
    // The call goes on as the page made it: a GET stays a GET (no body).
    assert.deepEqual(calls, [[p, body]], what);
  }
});
