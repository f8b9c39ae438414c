// Kivo AI: how the pages write amounts, quantities and dates for people, so a
// figure reads the same on every page. Amounts in the Indian grouping
// (12,34,567.50) unless named otherwise; dates day first (14-12-2026).
"use strict";

const Fmt = (() => {
  const paiseFmt = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const intFmt = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 0 });
  const qtyFmt = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 3 });
  const milliFmt = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 3, maximumFractionDigits: 3 });
  const pctFmt = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 1 });

  // Rounds to n decimals as the program's own texts do: the exact binary
  // value of x decides, and a value exactly half-way goes to the even
  // neighbour (281644.5 to 281644, 0.125 to 0.12; 1.005 is stored a little
  // below 1.005 and gives 1.00). Intl and Math.round both push ties away
  // from zero and read the shortest decimal form, so a page that used them
  // showed one figure two ways beside the program's own text. Every
  // formatter below rounds here first.
  function roundHalfEven(x, n = 2) {
    const v = Number(x);
    if (!Number.isFinite(v) || Math.abs(v) >= 1e21) return v;
    const a = Math.abs(v);
    // toFixed(100) is exact for every value that can lie on a tie at n
    // decimals (a tie has n + 1 decimals), and toFixed(n) rounds the exact
    // value to nearest, a tie upwards.
    const exact = a.toFixed(100);
    const cut = exact.indexOf(".") + 1 + n;
    let r = Number(a.toFixed(n));
    if (/^50*$/.test(exact.slice(cut))) {
      const kept = exact.slice(0, cut);
      if (Number(kept.replace(".", "").slice(-1)) % 2 === 0) r = Number(kept);
    }
    if (r === 0) return 0; // no "-0.00"
    return v < 0 ? -r : r;
  }

  // What is not a finite number counts as zero.
  const amount = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };

  // Whole numbers without decimals, amounts with their paise, quantities
  // with up to three decimals.
  function num(v) {
    if (typeof v !== "number" || !isFinite(v)) return String(v);
    if (Number.isInteger(v)) return intFmt.format(v);
    const r = roundHalfEven(v, 2);
    return Math.abs(v - r) > 1e-9 ? qtyFmt.format(roundHalfEven(v, 3)) : paiseFmt.format(r);
  }
  // Always two decimals.
  const paise = (v) => paiseFmt.format(roundHalfEven(amount(v), 2));
  const qty = (v) => qtyFmt.format(roundHalfEven(amount(v), 3));
  // The sign goes before the rupee mark (-₹1,250.50), and only when the
  // figure shown is not zero: -0.004 reads ₹0.00, as the program writes it.
  const signed = (v, n, write) => {
    const r = roundHalfEven(amount(v), n);
    return (r < 0 ? "-₹" : "₹") + write(Math.abs(r));
  };
  const rs = (v) => signed(v, 3, num);
  const rupees = (v) => signed(v, 2, paise);
  // Rounded to the rupee, for summaries.
  const wholeRupees = (v) => signed(v, 0, (a) => intFmt.format(a));
  // A balance as the books write it: ₹1,250.50 Dr (debit), ₹1,250.50 Cr
  // (credit); `mark` stands before the figure ("" for none).
  const drCr = (v, mark = "₹") => {
    const r = roundHalfEven(amount(v), 2);
    return mark + paise(Math.abs(r)) + (r > 0 ? " Dr" : r < 0 ? " Cr" : "");
  };

  // A percentage to one decimal with the sign of the amount it is of (a
  // return's gross profit is below zero, and so is its margin, whatever the
  // sign of the ratio); without `of`, its own sign. null reads "–".
  function pct(v, of) {
    if (v === null || v === undefined || !Number.isFinite(Number(v))) return "–";
    const r = roundHalfEven(Math.abs(Number(v)), 1);
    const below = of === undefined ? Number(v) < 0 : amount(of) < 0;
    return (below && r !== 0 ? "-" : "") + pctFmt.format(r) + "%";
  }

  // A count with its word: "1 day", "2 days", "0 bills".
  const count = (n, one, many) => num(amount(n)) + " " + (amount(n) === 1 ? one : many || one + "s");

  // One column of a table whose figures come as bare numbers (a question's
  // answer): one way for the whole column, so a column never mixes
  // 10,08,139 with 4,82,246.82. Whole numbers stay whole in a column of
  // counts and days; money has its paise in every row; a column that needs
  // three decimals (quantities) has three in every row. `name` is the
  // column's name as the data gives it.
  const COUNT_NAME = /(days|day|count|bills|lines|vouchers|items|parties|number|no|year|id|rank)$/i;
  const MONEY_NAME = /amount|amt|pending|balance|value|sale|purchase|total|profit|gp|cost|debit|credit|tax|receipt|payment|price|rate|cash|bank|due|paid|payable|receivable|expense|income|discount|cd|₹/i;
  function column(values, name = "") {
    const figures = values.filter((v) => typeof v === "number" && Number.isFinite(v));
    const whole = figures.every((v) => Number.isInteger(v));
    if (whole && (COUNT_NAME.test(name) || !MONEY_NAME.test(name))) return (v) => intFmt.format(v);
    if (figures.some((v) => Math.abs(v - roundHalfEven(v, 2)) > 1e-9)) return (v) => milliFmt.format(roundHalfEven(v, 3));
    return (v) => paiseFmt.format(roundHalfEven(v, 2));
  }

  // "2026-12-14" (or a time stamp that starts with a date) as 14-12-2026;
  // anything else as it came.
  function dmy(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || "");
    return m ? m[3] + "-" + m[2] + "-" + m[1] : (iso || "");
  }
  // Every ISO date inside a text (a title, a note the program wrote) day
  // first, so one line never shows 2026-12-14 beside 14-12-2026.
  const datesIn = (text) => String(text ?? "").replace(/\b(\d{4})-(\d{2})-(\d{2})\b/g, "$3-$2-$1");
  // A time stamp as 14-12-2026 10:30; a bare date without the time. A time
  // the program has already written for people (14-12-2026 10:30) stays as
  // it came: its time is not added a second time.
  const when = (t) => {
    if (!t) return "";
    if (!/^\d{4}-\d{2}-\d{2}/.test(t)) return String(t);
    return dmy(t) + (t.length > 11 ? " " + t.slice(11, 16) : "");
  };

  return { roundHalfEven, num, paise, qty, rs, rupees, wholeRupees, drCr, pct, count, column, dmy, datesIn, when };
})();
