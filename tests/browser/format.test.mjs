// web/format.js, the one place the pages write amounts and dates: the Indian
// grouping with paise everywhere, the sign before the rupee mark, dates day
// first, percentages and counts. Run in Node's own ICU,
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
  ];
  for (const [fn, v, want] of cases) assert.equal(Fmt[fn](v), want, `${fn}(${JSON.stringify(v)})`);
});

// One rule with the program's own texts: the exact binary value decides and
// a value exactly half-way goes to the even neighbour. The daily report showed
// 281,644.50 as 2,81,645 in its table and 2,81,644 in its share text.
test("amounts round as the program's own texts round them", () => {
  const cases = [
    ["wholeRupees", 281644.5, "₹2,81,644"],
    ["wholeRupees", 281645.5, "₹2,81,646"],
    ["wholeRupees", 281644.51, "₹2,81,645"],
    ["wholeRupees", -2.5, "-₹2"],
    ["wholeRupees", -0.4, "₹0"],
    ["rupees", 0.125, "₹0.12"],
    ["rupees", 0.375, "₹0.38"],
    ["rupees", 1.005, "₹1.00"],   // stored a little below 1.005
    ["rupees", 2.675, "₹2.67"],   // stored a little below 2.675
    ["rupees", 0.135, "₹0.14"],   // stored a little above 0.135
    ["rupees", -0.004, "₹0.00"],  // no sign before a figure that reads zero
    ["paise", 1234567.125, "12,34,567.12"],
    ["num", 0.0625, "0.062"],    // a true tie at three decimals
    ["rs", 12.3455, "₹12.345"],
    ["rupees", -0.005, "-₹0.01"], // stored a little beyond -0.005
    ["drCr", 1250.5, "₹1,250.50 Dr"],
    ["drCr", -1250.125, "₹1,250.12 Cr"],
    ["drCr", 0.004, "₹0.00"],
    ["drCr", Infinity, "₹0.00"],
  ];
  for (const [fn, v, want] of cases) assert.equal(Fmt[fn](v), want, `${fn}(${v})`);
  // The party statement writes its balances without the rupee mark.
  for (const [v, want] of [[1250.5, "1,250.50 Dr"], [-0.125, "0.12 Cr"], [0, "0.00"]])
    assert.equal(Fmt.drCr(v, ""), want, `drCr(${v}, "")`);
  const rounded = [
    [281644.5, 0, 281644], [0.5, 0, 0], [1.5, 0, 2], [2.5, 0, 2], [-0.5, 0, 0],
    [0.125, 2, 0.12], [1.005, 2, 1], [12.3455, 3, 12.345], [123.45675, 4, 123.4567],
    [1e21, 2, 1e21], [NaN, 2, NaN],
  ];
  for (const [x, n, want] of rounded) assert.ok(Object.is(Fmt.roundHalfEven(x, n), want), `roundHalfEven(${x}, ${n})`);
});

// A percentage takes the sign of the amount it is of: a return's gross
// profit of -1.30 on a sale of -37.14 is a margin of -3.5%, not +3.5%.
test("percentages with the sign of their amount, counts with their word", () => {
  const cases = [
    [[3.5, -1.3], "-3.5%"],
    [[3.5, 1.3], "3.5%"],
    [[-12.25], "-12.2%"],
    [[0, -5], "0%"],
    [[null, 5], "–"],
    [[1234.56], "1,234.6%"],
  ];
  for (const [args, want] of cases) assert.equal(Fmt.pct(...args), want, `pct(${args})`);
  for (const [args, want] of [[[1, "day"], "1 day"], [[2, "day"], "2 days"], [[0, "bill"], "0 bills"],
    [[1, "party", "parties"], "1 party"], [[25, "party", "parties"], "25 parties"], [[1500, "bill"], "1,500 bills"]])
    assert.equal(Fmt.count(...args), want, `count(${args})`);
});

// A column of an answer reads one way from top to bottom: the question page
// showed 10,08,139 above 4,82,246.82 in one column of pending amounts.
test("one column, one way of writing its figures", () => {
  const cases = [
    ["total_pending", [1008139, 482246.82, -5], ["10,08,139.00", "4,82,246.82", "-5.00"]],
    ["total_pending", [1008139, 5], ["10,08,139.00", "5.00"]],
    ["oldest_bill_days", [618, 12], ["618", "12"]],
    ["overdue_days", [30, 1], ["30", "1"]],
    ["vouchers", [1200, 3], ["1,200", "3"]],
    ["qty", [12.5, 3.125], ["12.500", "3.125"]],
    ["gp_pct", [3.5, 12], ["3.50", "12.00"]],
  ];
  for (const [name, values, want] of cases) {
    const write = Fmt.column(values, name);
    assert.deepEqual(values.map(write), want, name);
  }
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
    ["when", "17-12-2026 19:55", "17-12-2026 19:55"],
    ["datesIn", "Receivable outstanding (ageing as on 2025-03-31)", "Receivable outstanding (ageing as on 31-03-2025)"],
    ["datesIn", "from 2024-04-01 to 2025-03-31, bill 2024-4-1", "from 01-04-2024 to 31-03-2025, bill 2024-4-1"],
    ["datesIn", null, ""],
  ];
  for (const [fn, v, want] of cases) assert.equal(Fmt[fn](v), want, `${fn}(${JSON.stringify(v)})`);
});
