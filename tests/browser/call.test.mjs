// Kivo.call in web/nav.js, the pages' calls that always come back with an
// answer: what the program says passes through untouched, and only a call
// that gets no answer at all turns into the one sentence every page says.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { root } from "./harness.mjs";

const source = fs.readFileSync(path.join(root, "web", "nav.js"), "utf8") + "\nKivo;";
const down = "Kivo AI is not answering. Is the program still running?";

// nav.js as a page loads it, with no top bar to draw and `fetch` faked.
function loadNav(fetch) {
  const document = { querySelector: () => null, getElementById: () => null, head: { append: () => {} }, createElement: () => ({ setAttribute() {} }) };
  return vm.runInNewContext(source, {
    document, fetch, URLSearchParams, location: { search: "", pathname: "/" },
    localStorage: { getItem: () => null, setItem: () => {} }, console, setTimeout, clearTimeout,
  });
}

const reply = (status, body) => async () => ({ status, json: async () => (body === undefined ? Promise.reject(new SyntaxError("no JSON")) : body) });

test("the program's answer, or the one sentence when nothing answers", async () => {
  const cases = [
    // [what, what fetch does, path, body, what the page gets]
    ["answers", reply(200, { ok: true, items: [1, 2] }), "/api/post/inbox", undefined, { ok: true, items: [1, 2], _status: 200 }],
    ["refuses in its own words", reply(502, { ok: false, error: "Tally is not open" }), "/api/post/check", { payload: "{}" },
      { ok: false, error: "Tally is not open", _status: 502 }],
    ["answers without data", reply(500), "/api/masters?company=A", undefined,
      { ok: false, error: "The server answered 500 without data.", _status: 500 }],
    ["fetch fails", async () => { throw new TypeError("Failed to fetch"); }, "/api/post/inbox", undefined,
      { ok: false, error: down, unanswered: true }],
    ["fetch throws before any promise", () => { throw new Error("bad body"); }, "/api/post/check", {},
      { ok: false, error: down, unanswered: true }],
  ];
  for (const [what, fake, p, body, want] of cases) {
    const calls = [];
    const Kivo = loadNav((...args) => { calls.push(args); return fake(...args); });
    assert.equal(Kivo.notAnswering, down);
    const got = await Kivo.call(p, body);
    assert.deepEqual(JSON.parse(JSON.stringify(got)), want, what);
    // The call goes on as the page made it: a GET stays a GET (no body), a
    // POST says application/json.
    assert.equal(calls.length, 1, what);
    assert.equal(calls[0][0], p, what);
    const opts = calls[0][1];
    if (body === undefined) assert.equal(opts.method, "GET", what);
    else assert.deepEqual([opts.method, opts.headers["Content-Type"], opts.body], ["POST", "application/json", JSON.stringify(body)], what);
  }
});
