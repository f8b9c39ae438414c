#pragma once
// The week-by-week cash and bank forecast of one company, and of several
// added up: today's cash and bank balance, plus what customers are expected
// to pay on their open bills (each due date moved by the customer's usual
// delay), less what is owed to suppliers on their open bills, plus the party
// balances no bill explains spread over the first weeks, plus (when asked)
// the average of the other cash and bank movements.
//
// Who may call: the cash-flow route and the phone's cash-flow request,
// through features::cash_forecast, which opens and closes the connection.
//
// Threads: any; nothing here keeps state. Every function only reads the
// connection it is given.
//
// Errors: nothing is caught. A malformed date is a ValidationError; database
// errors pass unchanged.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/bills.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::cashflow {

// A customer bill more than this many days past due is doubtful.
inline constexpr int kDoubtfulDays = 180;
// An overdue customer bill is expected this many days from today.
inline constexpr int kLateWait = 14;
// The sub-select of a group and every group beneath it; one parameter.

struct OpenBill {
    std::string party;
    std::string bill;
    std::string bill_date;  // ISO; the as-of date when the copy has none
    util::Date due;
    double amount = 0;  // positive, in the group's direction, 2 decimals
};

// Party and the part of its balance no open bill accounts for, in ledger order.
using Unbilled = std::vector<std::pair<std::string, double>>;

// Customer (ledger) to its usual delay in days, 0..120.
using Delays = std::map<std::string, int>;

// The usual payment delays of customers with at least two bills settled in
// the `days_back` days before `as_of`, and the default delay for the others
// (10 when nothing was settled). From the kept bill lines when there are
// some (the same figures), else from the copy's lines.
std::pair<Delays, int> pay_delays(util::sql::Db& con, util::Date as_of, int days_back = 365,
                                  const store::KeptLines& kept = {});

// The forecast {ok, company, as_of, weeks, opening, ..., horizon} of `weeks`
// weeks (held to 1..26) from `as_of` (ISO; empty or none: today). The bills
// come from what `kept` holds of the copy when anything (the same figures).
Json forecast(util::sql::Db& con, const std::string& company, int weeks = 13,
              const std::optional<std::string>& as_of = {}, bool include_other = true, double min_balance = 0,
              const store::KeptLines& kept = {});

// The forecasts of several companies added week by week into one, named
// "All companies"; {"ok": false, "error": "No company data"} when none of
// them is ok. The first ok forecast sets the weeks and dates. Throws (a JSON
// out-of-range error) when an ok forecast has fewer weeks than the first.
Json combine(const std::vector<Json>& results);

namespace detail {

// The names of the ledgers under a group, sub-groups at any depth.
std::set<std::string> names(util::sql::Db& con, const std::string& group);

// The open bills of the parties under `group` ("Sundry Debtors" is the
// receivable side, any other group the payable side), each scaled down to its
// party's ledger balance when the bills claim more, and the unbilled balances.
std::pair<std::vector<OpenBill>, Unbilled> bills(util::sql::Db& con, const std::string& group, util::Date as_of,
                                                 const store::KeptLines& kept = {});
// The same for several groups at once, in their order, from one pass over the
// bill lines.
std::vector<std::pair<std::vector<OpenBill>, Unbilled>> bills(util::sql::Db& con, const std::vector<std::string>& groups,
                                                                util::Date as_of, const store::KeptLines& kept = {});

// (average weekly inflow, average weekly outflow, days averaged) of cash and
// bank over the `days` before `as_of` (from the first day of data at the
// earliest), leaving out transfers between cash and bank and every voucher
// that touches a customer or supplier.
struct OtherFlows {
    double in = 0;
    double out = 0;
    int days = 0;
};
OtherFlows other_flows(util::sql::Db& con, util::Date as_of, int days = 90);

}  // namespace detail

}  // namespace zandrel::cashflow
