// web/format.js, the one place the pages write amounts and dates: the Indian
// grouping with paise, the plain groups of three of vouchers and drafts, the
// sign before the rupee mark, and dates day first. Run in Node's own ICU,
// which writes en-IN as the browser does.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { root } from "./harness.mjs";

const Fmt = vm.runInNewContext(fs.readFileSync(path.join(root, "web", "format.js"), "utf8") + "\nFmt;", {});

test("amounts and quantities as the pages show them", () => {
  const cases = [
    ["num", 1234567, "12,34,567"],
    ["num", 1234567.5, "12,34,567.50"],
    ["num", 0.125, "0.125"],
    ["num", -2500, "-2,500"],
    ["num", "x", "x"],
    ["paise", 1234567.5, "12,34,567.50"],
    ["paise", "99.999", "100.00"],
    ["paise", undefined, "0.00"],
    ["qty", 12.3456, "12.346"],
    ["rs", 1250.5, "₹1,250.50"],
    ["rs", -1250.5, "-₹1,250.50"],
    ["rs", 100000, "₹1,00,000"],
    ["rs", null, "₹0"],
    ["rupees", 100000, "₹1,00,000.00"],
    ["rupees", -0.5, "-₹0.50"],
    ["wholeRupees", 1234567.5, "₹12,34,568"],
    ["wholeRupees", "", "₹0"],
    ["wholeRupees", -1250.5, "-₹1,250"],
    ["threes", 1234567.5, "1,234,567.50"],
    ["rupeesThrees", 2500, "₹2,500.00"],
  ];
  for (const [fn, v, want] of cases) assert.equal(Fmt[fn](v), want, `${fn}(${JSON.stringify(v)})`);
});

test("dates day first; what is not a date comes back as it was", () => {
  const cases = [
    ["dmy", "2026-12-14", "14-12-2026"],
    ["dmy", "2026-12-14T10:30:00", "14-12-2026"],
    ["dmy", "", ""],
    ["dmy", null, ""],
    ["dmy", "next week", "next week"],
    ["when", "2026-12-14T10:30:00", "14-12-2026 10:30"],
    ["when", "2026-12-14 09:05", "14-12-2026 09:05"],
    ["when", "2026-12-14", "14-12-2026"],
    ["when", "", ""],
  ];
  for (const [fn, v, want] of cases) assert.equal(Fmt[fn](v), want, `${fn}(${JSON.stringify(v)})`);
});
