// Kivo AI: how the pages write amounts, quantities and dates for people, so a
// figure reads the same on every page. Amounts in the Indian grouping
// (12,34,567.50) unless named otherwise; dates day first (14-12-2026).
"use strict";

const Fmt = (() => {
  const paiseFmt = new Intl.NumberFormat("en-IN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const intFmt = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 0 });
  const qtyFmt = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 3 });
  // Vouchers and drafts read in plain groups of three (1,234,567.50), as Tally shows them.
  const threesFmt = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

  // Whole numbers without decimals, amounts with their paise, quantities
  // with up to three decimals.
  function num(v) {
    if (typeof v !== "number" || !isFinite(v)) return String(v);
    if (Number.isInteger(v)) return intFmt.format(v);
    const r = Math.round(v * 100) / 100;
    return Math.abs(v - r) > 1e-9 ? qtyFmt.format(v) : paiseFmt.format(v);
  }
  // Always two decimals; what is not a number counts as zero.
  const paise = (v) => paiseFmt.format(Number(v) || 0);
  const qty = (v) => qtyFmt.format(v);
  // "₹" with the sign in front of it: -₹1,250.50.
  const rs = (v) => (Number(v) < 0 ? "-₹" : "₹") + num(Math.abs(Number(v) || 0));
  const rupees = (v) => (Number(v) < 0 ? "-₹" : "₹") + paise(Math.abs(Number(v) || 0));
  // Rounded to the rupee, for summaries; the sign in front: -₹1,251.
  const wholeRupees = (v) => {
    const r = Math.round(Number(v) || 0);
    return (r < 0 ? "-₹" : "₹") + intFmt.format(Math.abs(r));
  };
  const threes = (v) => threesFmt.format(v);
  const rupeesThrees = (v) => "₹" + threes(v);

  // "2026-12-14" (or a time stamp that starts with a date) as 14-12-2026;
  // anything else as it came.
  function dmy(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || "");
    return m ? m[3] + "-" + m[2] + "-" + m[1] : (iso || "");
  }
  // A time stamp as 14-12-2026 10:30; a bare date without the time.
  const when = (t) => t ? dmy(t) + (t.length > 11 ? " " + t.slice(11, 16) : "") : "";

  return { num, paise, qty, rs, rupees, wholeRupees, threes, rupeesThrees, dmy, when };
})();
