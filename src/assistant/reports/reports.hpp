#pragma once
// The accounting reports of the toolbox: ledger statement, group summary,
// profit and loss, trial balance, cost-centre report, sales and purchase
// analysis, outstanding, stock summary, cash-discount statement, gross profit
// and the average cost behind it.
//
// Each report is a free function over one `Toolbox` (the tool of the same
// name in kToolSchemas): it resolves the typed names with `resolve`, takes its
// period from `dates`, computes its table in SQL over the read-only copy,
// keeps the table with `dataset`, may suggest the native Tally report, and
// returns the `preview` of the table. A refusal the model should read is a
// `ToolError`; a database error passes unchanged. Nothing is stored when a
// report refuses before its table is built.
//
// Arguments follow the dispatch's binding (toolbox.hpp): texts as
// std::optional<std::string> (nullopt or empty: not given), numbers as double,
// integers as std::int64_t, booleans as bool.
//
// Numbers keep the copy's types: a sum that SQLite gives as an integer stays
// an integer in the table, a real stays a real, and rounding (2 decimals for
// money, 3 for quantities, 4 for rates, ties to even) never turns an integer
// into a real.
//
// Dates that reach a report from the model are checked as YYYY-MM-DD; the
// reports that take a single date (`as_of`, `settled_upto`) also refuse a day
// that is not in the calendar, since they count days from it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "assistant/tools/toolbox.hpp"
#include "store/bills.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"

namespace zandrel::tools {

using OptText = std::optional<std::string>;

// Account of one ledger: opening, every posted line with the other ledger of
// its voucher as particulars and a running balance, closing.
DatasetPreview ledger_statement(Toolbox& tb, const OptText& ledger, const OptText& from_date = std::nullopt,
                                const OptText& to_date = std::nullopt);

// Opening, debit, credit and closing of every ledger under a group (sub-groups
// at any depth), largest closing first.
DatasetPreview group_summary(Toolbox& tb, const OptText& group, const OptText& from_date = std::nullopt,
                             const OptText& to_date = std::nullopt);

// Approximate profit and loss from the Income and Expense heads, by primary
// group ("group") or by ledger (anything else).
DatasetPreview profit_and_loss(Toolbox& tb, const OptText& from_date = std::nullopt,
                               const OptText& to_date = std::nullopt, const OptText& by = std::nullopt);

// Trial balance as on `as_of` (today when not given) by primary group
// ("group", the default) or by ledger. Refuses an `as_of` that is not an ISO
// date.
DatasetPreview trial_balance(Toolbox& tb, const OptText& as_of = std::nullopt, const OptText& by = std::nullopt);

// Income, expense and profit from the cost-centre allocations, or the ledgers
// ("ledger") or single allocations ("voucher") behind them.
DatasetPreview cost_centre_report(Toolbox& tb, const OptText& cost_centre = std::nullopt,
                                  const OptText& by = std::nullopt, const OptText& category = std::nullopt,
                                  const OptText& ledger = std::nullopt, const OptText& group = std::nullopt,
                                  const OptText& from_date = std::nullopt, const OptText& to_date = std::nullopt);

// Sales or purchases net of returns, by voucher or by stock line.
DatasetPreview sales_purchase(Toolbox& tb, const OptText& kind = std::nullopt, const OptText& from_date = std::nullopt,
                              const OptText& to_date = std::nullopt, const OptText& group_by = std::nullopt,
                              const OptText& party = std::nullopt, const OptText& item = std::nullopt,
                              std::optional<std::int64_t> top_n = std::nullopt);

// Receivable ("receivable", the default) or payable pending bills: party-wise
// ageing, or bill-wise with `detail` or a party; party balances when the copy
// holds no pending bill. Refuses an `as_of` that is not an ISO date.
DatasetPreview outstanding(Toolbox& tb, const OptText& kind = std::nullopt, const OptText& party = std::nullopt,
                           const OptText& as_of = std::nullopt, bool detail = false, bool overdue_only = false);

// Inward and outward quantities of the period with the closing figures of the
// last sync, per stock item.
DatasetPreview stock_summary(Toolbox& tb, const OptText& item = std::nullopt, const OptText& stock_group = std::nullopt,
                             const OptText& from_date = std::nullopt, const OptText& to_date = std::nullopt);

// One party's bills with credits applied oldest bill first and the cash
// discount each receipt earns. The dataset also carries `row_style`, and in
// `extra` the keys "party" and "settled_upto". Refuses a `cd_percent` of 100
// or more and negative days or rates.
DatasetPreview cash_discount_statement(Toolbox& tb, const OptText& party, const OptText& from_date = std::nullopt,
                                       const OptText& to_date = std::nullopt, double cd_percent = 2.0,
                                       std::int64_t cd_days = 5, double cd_drop_per_day = 0.01,
                                       const OptText& as_of = std::nullopt,
                                       const OptText& settled_upto = std::nullopt);

// Gross profit of sales net of credit notes at the items' average cost.
DatasetPreview gross_profit(Toolbox& tb, const OptText& group_by = std::nullopt, const OptText& from_date = std::nullopt,
                            const OptText& to_date = std::nullopt, const OptText& cost_centre = std::nullopt,
                            const OptText& party = std::nullopt, const OptText& item = std::nullopt,
                            std::optional<std::int64_t> top_n = std::nullopt);

// The unit cost of every stock item: the weighted average of its opening
// stock and its purchases less purchase returns up to `to_date`, else its
// closing rate, else 0. Items that are no stock item master are absent.
std::unordered_map<std::string, double> avg_cost(Toolbox& tb, const std::string& to_date);

// The row key of a voucher for a voucher-level grouping of the gross-profit
// report: "party" (and anything else) the party or "(cash)", "month" YYYY-MM,
// "voucher" "vno | date | party". `v` holds the voucher's columns by name.
std::string gp_key(const std::string& group_by, const Json& v);

// The settled-up-to date saved for a party by the cash-discount report page
// (`cd_settled.json` in `data_dir`), or nullopt. A missing or unreadable file
// reads as empty; nothing is written.
std::optional<std::string> cd_settled_get(const fs::path& data_dir, const std::string& company,
                                          const std::string& party);

// ---- shared by the report sources (not for other callers) ---------------------
namespace report_detail {

// Numbers as the copy gives them: an integer stays an integer through sums
// and rounding, a real stays a real; null counts as 0 in arithmetic. A cell
// is read as a number with util::cell_number.
bool is_int(const Json& v);
Json add(const Json& a, const Json& b);
Json sub(const Json& a, const Json& b);
Json neg(const Json& a);
Json mul(const Json& a, std::int64_t k);
// Rounds a number to n decimals, ties to even; an integer stays an integer.
Json round_num(const Json& v, int n);
// Rounds as the query's ROUND would, but exactly: the result is a real (null
// stays null).
Json round_real(const Json& v, int n);
// |v| > 0.004: the smallest amount that counts.
bool nonzero(const Json& v);
bool nonzero(double v);

// The argument, or `dflt` when it is absent (an empty text is kept).
std::string or_default(const OptText& v, const std::string& dflt);
// A text cell; "" for null.
std::string text(const Json& v);

// Maps and sets keyed by text that can be asked with a view of SQLite's
// bytes, so a scan makes no string for a key that is already there.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V>
V& text_slot(TextMap<V>& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), V{}).first;
    return it->second;
}

using store::PostedCheck;

// A date the model passed: the YYYY-MM-DD form (ToolError "Date '<s>' must be
// in YYYY-MM-DD format"), and, with `calendar`, a real calendar day.
void check_date(const std::string& s, bool calendar);
// Days from `from` to `to`, both ISO dates of the copy.
int days_between(const std::string& from, const std::string& to);
std::string add_days(const std::string& iso, std::int64_t days);

// Python's str.title() for the report titles: first letter of each word upper
// case, the rest lower case.
std::string title_case(const std::string& s);
// Runs fn over [0, n) in a few contiguous ranges [from, to), on up to four
// threads when n is large (fn must touch nothing but its own range and what
// no range writes), all in this thread when small. Returns when every range
// is done; the first exception of a range is thrown here.
void in_parallel(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn);

// The first n rows, or as a slice with a negative end (all but the last -n).
template <typename T>
void cut(std::vector<T>& rows, std::int64_t n) {
    if (n == 0) return;
    std::int64_t size = static_cast<std::int64_t>(rows.size());
    std::int64_t keep = n > 0 ? std::min(n, size) : std::max<std::int64_t>(0, size + n);
    rows.resize(static_cast<std::size_t>(keep));
}

}  // namespace report_detail

}  // namespace zandrel::tools

// The report tools belong to the assistant family as well.
namespace zandrel::assistant {
using tools::avg_cost;
using tools::cash_discount_statement;
using tools::cost_centre_report;
using tools::gp_key;
using tools::gross_profit;
using tools::group_summary;
using tools::ledger_statement;
using tools::outstanding;
using tools::profit_and_loss;
using tools::sales_purchase;
using tools::stock_summary;
using tools::trial_balance;
}  // namespace zandrel::assistant
