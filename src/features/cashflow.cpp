/*
 * Forecasts a company's cash and bank balance week by week, and merges such forecasts for several
 * companies. forecast drives the work: it takes the opening balance, learns from settled bills how
 * late customers usually pay, and places each open customer and supplier bill in the week its
 * money is expected to move. Balances that no bill explains are spread over the first weeks, and
 * an average of other cash flows is added to each week. Everything must be placed before the
 * running balance is worked out, since that loop empties the party lists. combine works only on
 * finished results and needs them to cover the same weeks.
 */
#include "features/cashflow.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "receivables/business.hpp"
#include "store/bills.hpp"
#include "store/db.hpp"
#include "util/numbers.hpp"

namespace zandrel::cashflow {

namespace {

constexpr int kMaxWeeks = 26;
// Limits the parties listed per week, here and again in combine; the week's totals still include
// the parties left out.
constexpr std::size_t kPartiesShown = 25;
// An overdue supplier bill is taken as paid this many days from today. Seven days is exactly the
// start of the second week, so in a one-week forecast it falls after the horizon.
constexpr int kSupplierLateWait = 7;
constexpr int kCustomerSpreadWeeks = 8;
constexpr int kSupplierSpreadWeeks = 4;
// Caps a single delay so that one bill settled years late cannot pull up a customer's usual delay.
constexpr int kMaxDelay = 120;

// A missing key and a value that is not a number both read as 0, so sums in combine can run over
// incomplete results.
double number(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Each use adds one group parameter to the statement, and the arguments must be bound in the order
// in which the uses appear in the SQL.
std::string in_group(const char* column) { return std::string(column) + " IN (" + store::kGroupsUnder + ")"; }

// The ledgers of the cash and bank groups, chosen by the group sub-select so
// that the statement holds three parameters however many ledgers there are.
const std::string kCashBankLedgers = "SELECT name FROM ledgers WHERE " + in_group("parent") + " OR " +
                                     in_group("parent") + " OR " + in_group("parent");
// Holds two parameters, the customer group and the supplier group, which other_flows binds last.
const std::string kPartyLedgers =
    "SELECT name FROM ledgers WHERE " + in_group("parent") + " OR " + in_group("parent");

// Adds up the closing balances of cash in hand, with the bank and overdraft groups too when
// `bank_too` is set. The number of arguments bound below must match the SQL chosen here.
double closing_sum(util::sql::Db& con, bool bank_too) {
    auto st = con.prepare(bank_too ? "SELECT SUM(closing) FROM ledgers WHERE " + in_group("parent") + " OR " +
                                         in_group("parent") + " OR " + in_group("parent")
                                   : "SELECT SUM(closing) FROM ledgers WHERE " + in_group("parent"));
    if (bank_too) st.args("Cash-in-Hand", "Bank Accounts", "Bank OD A/c");
    else st.args("Cash-in-Hand");
    // SUM over no ledgers still returns a row, but with null in it, so the null test is what turns
    // "no such ledgers" into 0.
    if (!st.step() || st.is_null(0)) return 0.0;
    return util::round_paisa(st.col_double(0));
}

// The median of whole-day delays, its fraction dropped.
int median_days(std::vector<int> v) {
    // Sorts its own copy, so the caller's list keeps its order. The list must not be empty;
    // DelayCount::result checks that before it calls.
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    // For an even count, the mean of the middle two: delays of 3 and 8 give 5.5, which becomes 5.
    return static_cast<int>(std::floor((v[n / 2 - 1] + v[n / 2]) / 2.0));
}

// Plain integer division would cut -3 / 7 to 0 and place a date three days ago in the first week;
// this gives -1, which Weeks::put refuses.
int floor_div(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

// One week of the forecast while it is filled: the party maps keep the order
// in which each party was first placed, so equal amounts keep that order.
struct Week {
    // First day of the week; its last day is six days later.
    util::Date start;
    double in_customers = 0;
    double out_suppliers = 0;
    std::vector<std::pair<std::string, double>> receipts, payments;
    // Position of each party in the list beside it, so that a second amount for the party is added
    // to its entry and not listed again.
    std::unordered_map<std::string, std::size_t> receipt_at, payment_at;
};

// A new party gets the index of the slot about to be appended. The stored indexes stay right only
// because the list is never sorted or shortened while the week is being filled.
void add_party(std::vector<std::pair<std::string, double>>& list, std::unordered_map<std::string, std::size_t>& at,
               const std::string& party, double amount) {
    auto [it, fresh] = at.try_emplace(party, list.size());
    if (fresh) list.emplace_back(party, 0.0);
    list[it->second].second += amount;
}

// Works on its own list, sorts by amount with the largest first, and cuts to kPartiesShown.
// Sorting here would break the index maps, so it is called only once the week is complete.
Json party_list(std::vector<std::pair<std::string, double>> list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size() && i < kPartiesShown; ++i)
        out.push_back(Json{{"party", list[i].first}, {"amount", util::round_paisa(list[i].second)}});
    return out;
}

// The weeks of the forecast, counted from today and not from a calendar weekday. Amounts enter
// through put, which keeps each week's total and its party list in step.
class Weeks {
public:
    Weeks(util::Date today, int count) : today_(today) {
        for (int i = 0; i < count; ++i) {
            Week w;
            // With today on 1 April the weeks start on 1, 8 and 15 April.
            w.start = util::add_days(today, 7 * i);
            weeks_.push_back(std::move(w));
        }
    }
    // Places the amount in the week holding `when`; false before today or
    // after the horizon (then nothing changes).
    bool put(util::Date when, bool customer, const std::string& party, double amount) {
        // Day 0 to 6 gives index 0, day 13 gives 1 and day 14 gives 2. Yesterday gives -1 and is
        // refused.
        const int index = floor_div(util::days_between(today_, when), 7);
        if (index < 0 || index >= static_cast<int>(weeks_.size())) return false;
        Week& w = weeks_[index];
        if (customer) {
            w.in_customers += amount;
            add_party(w.receipts, w.receipt_at, party, amount);
        } else {
            w.out_suppliers += amount;
            add_party(w.payments, w.payment_at, party, amount);
        }
        return true;
    }
    // A balance no bill explains, spread evenly over the first weeks.
    void spread(const Unbilled& unbilled, bool customer, int over) {
        // A short forecast gets fewer and larger parts, so the whole balance still lands inside
        // it: 8000 over 8 weeks is 1000 a week, but 2000 a week when only 4 weeks are forecast.
        const int n = std::min<int>(over, static_cast<int>(weeks_.size()));
        for (const auto& [party, amount] : unbilled)
            for (int i = 0; i < n; ++i) put(util::add_days(today_, 7 * i), customer, party, amount / n);
    }
    std::vector<Week>& list() { return weeks_; }

private:
    util::Date today_;
    std::vector<Week> weeks_;
};

}  // namespace

// ---- inputs -------------------------------------------------------------------------

namespace detail {

// Names of the ledgers under a group; rows without a name are skipped.
std::set<std::string> names(util::sql::Db& con, const std::string& group) {
    auto st = con.prepare("SELECT name FROM ledgers WHERE " + in_group("parent"));
    st.args(group);
    std::set<std::string> out;
    while (st.step())
        if (!st.is_null(0)) out.insert(st.col_text(0));
    return out;
}

// Open bills and unexplained balances, one pair per group in the order of `groups`. It gathers the
// ledgers first, attaches the pending bills to them, then fits each ledger's bills to its closing
// balance, so that bills plus unbilled rest never promise more than the ledger shows.
std::vector<std::pair<std::vector<OpenBill>, Unbilled>> bills(util::sql::Db& con, const std::vector<std::string>& groups,
                                                                util::Date as_of, const store::KeptLines& kept) {
    // A party while its bills are gathered; `side` is the index of its group, and `sign` turns
    // what is owed into a positive amount on either side.
    struct Ledger {
        std::string name;
        std::size_t side = 0;
        double sign = 1;
        int credit_days = 0;
        double balance = 0;
        std::vector<OpenBill> bills;
    };
    std::vector<Ledger> ledgers;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t side = 0; side < groups.size(); ++side) {
        // Customers owe in positive balances and suppliers are owed in negative ones. Any group
        // other than the customers' is read the supplier way.
        const double sign = groups[side] == "Sundry Debtors" ? 1.0 : -1.0;
        auto st = con.prepare("SELECT name, credit_days, closing FROM ledgers WHERE " + in_group("parent"));
        st.args(groups[side]);
        while (st.step()) {
            if (st.is_null(0)) continue;
            Ledger l{st.col_text(0), side, sign, st.is_null(1) ? 0 : static_cast<int>(st.col_double(1)),
                     (st.is_null(2) ? 0.0 : st.col_double(2)) * sign, {}};
            // A ledger found under two of the groups is kept for the first only, so its bills are
            // not counted twice. The name is copied into the map before the ledger is moved.
            if (at.emplace(l.name, ledgers.size()).second) ledgers.push_back(std::move(l));
        }
    }
    // The open bills of those parties, as the copy's bill view gives them
    // (opening bills and posted allocations, "On Account" left out, settled
    // to within half a rupee dropped), read in one pass over the bill lines
    // for every side asked.
    const std::string as_of_text = util::to_iso(as_of);
    store::for_each_pending_bill(
        con, kept, [&](std::string_view p) { return at.count(std::string(p)) > 0; },
        std::nullopt, [&](const store::PendingBillView& b) {
            Ledger& l = ledgers[at.at(std::string(b.party))];
            const double amount = util::round_paisa(b.pending * l.sign);
            // Also drops bills that point the other way, such as an advance from a customer, since
            // the sign makes those negative.
            if (amount <= 0.5) return;
            // A bill without a date counts as raised on the forecast day.
            std::string date = b.date && !b.date->empty() ? std::string(*b.date) : as_of_text;
            const int own = b.credit_days ? static_cast<int>(*b.credit_days) : 0;
            // The longer credit applies: 30 days on the bill and 45 on the ledger make it due
            // after 45. A bill without its own credit counts as 0 and so takes the ledger's.
            const util::Date due = util::add_days(business::iso_date(date), std::max(own, l.credit_days));
            l.bills.push_back(OpenBill{l.name, std::string(b.bill.value_or("")), std::move(date), due, amount});
        });
    std::vector<std::pair<std::vector<OpenBill>, Unbilled>> out(groups.size());
    for (auto& l : ledgers) {
        // When nothing is owed on balance, the ledger's open bills are ignored altogether.
        if (l.balance <= 0.5) continue;
        double total = 0;
        for (const auto& b : l.bills) total += b.amount;
        if (total > l.balance + 0.5) {
            // The bills add up to more than the balance, so all are cut in proportion. With 6000
            // owed and bills of 5000 and 3000 the factor is 0.75, leaving 3750 and 2250.
            const double factor = l.balance / total;
            for (auto& b : l.bills) b.amount = util::round_paisa(b.amount * factor);
        } else if (l.balance - total > 0.5) {
            // The bills explain less than the balance: 10000 owed with 8000 in bills leaves 2000
            // without a due date, which forecast spreads over the first weeks.
            out[l.side].second.emplace_back(l.name, util::round_paisa(l.balance - total));
        }
        // Moved out only after the amounts are adjusted above.
        for (auto& b : l.bills) out[l.side].first.push_back(std::move(b));
    }
    return out;
}

std::pair<std::vector<OpenBill>, Unbilled> bills(util::sql::Db& con, const std::string& group, util::Date as_of,
                                                 const store::KeptLines& kept) {
    // One group was asked for, so there is exactly one pair to take.
    return std::move(bills(con, std::vector<std::string>{group}, as_of, kept).front());
}

// Average weekly cash in and out that has nothing to do with customers or suppliers, taken from
// the `days` before `as_of`.
OtherFlows other_flows(util::sql::Db& con, util::Date as_of, int days) {
    util::Date start = util::add_days(as_of, -days);
    std::string first = store::get_meta(con, "data_from", "");
    // If the copy's data starts later than the period asked for, the period is shortened; days
    // without data would otherwise pull the average down. Only the first ten characters, the date,
    // are read.
    if (!first.empty()) start = std::max(start, business::iso_date(first.substr(0, 10)));
    // At least 7, which avoids dividing by zero and keeps a few days of data from being blown up
    // into a large weekly figure.
    const int span = std::max(7, util::days_between(start, as_of));
    // Cash and bank ledgers and party ledgers both by the group sub-select: a
    // bound name per ledger would fail on a company with more ledgers than
    // SQLite takes parameters. A cash line's voucher is looked up for a party
    // line through the voucher index, one voucher at a time: listing every
    // party line's voucher first would read almost the whole book.
    auto st = con.prepare(
        "SELECT SUM(CASE WHEN e.amount > 0 THEN e.amount ELSE 0 END), "
        "SUM(CASE WHEN e.amount < 0 THEN -e.amount ELSE 0 END) FROM v_ledger_entries e WHERE e.ledger IN (" +
        kCashBankLedgers +
        ") AND e.date >= ? AND e.date < ? AND e.base_type <> 'Contra' "
        "AND NOT EXISTS (SELECT 1 FROM ledger_entries p WHERE p.guid = e.guid AND p.ledger IN (" +
        kPartyLedgers + "))");
    // Bound in the order of the placeholders: three cash and bank groups, the two dates, then the
    // two party groups. The end date is excluded, so the days counted match `span`.
    st.args("Cash-in-Hand", "Bank Accounts", "Bank OD A/c", util::to_iso(start), util::to_iso(as_of),
            "Sundry Debtors", "Sundry Creditors");
    double in = 0, out = 0;
    if (st.step()) {
        in = st.is_null(0) ? 0.0 : st.col_double(0);
        out = st.is_null(1) ? 0.0 : st.col_double(1);
    }
    // 45000 received over 90 days gives 45000 * 7 / 90 = 3500 a week.
    return {util::round_paisa(in * 7 / span), util::round_paisa(out * 7 / span), span};
}

}  // namespace detail

namespace {

// One customer bill as the delays are counted from it.
struct SettledBill {
    // The texts are only views into the caller's data and need to live just for the call to
    // DelayCount::add, which copies what it keeps.
    std::string_view ledger;
    std::optional<std::string_view> raised, settled;
    std::optional<int> credit;
    double left = 0;
};

// The delays of the bills settled since a day, each counted from the bill's
// due date (its raising plus the longer of its own and its ledger's credit).
class DelayCount {
public:
    // Loads every ledger's credit days once, so that add needs no query for each bill.
    DelayCount(util::sql::Db& con, util::Date as_of, int days_back)
        : since_(util::to_iso(util::add_days(as_of, -days_back))) {
        auto st = con.prepare("SELECT name, credit_days FROM ledgers");
        while (st.step())
            if (!st.is_null(0)) credit_[st.col_text(0)] = st.is_null(1) ? 0 : static_cast<int>(st.col_double(1));
    }
    void add(const SettledBill& b) {
        // A delay needs both ends, so bills never raised or never settled in the data are passed
        // over.
        if (!b.raised || !b.settled || b.raised->empty() || b.settled->empty()) return;
        // Only bills settled to within one rupee count; a part payment says nothing yet about when
        // the bill is fully paid.
        if (std::fabs(b.left) > 1) return;
        // Compared as ISO text, and a bill settled on the first day of the period still counts.
        if (*b.settled < since_) return;
        auto c = credit_.find(std::string(b.ledger));
        const util::Date due = util::add_days(business::iso_date(*b.raised),
                                              std::max(b.credit.value_or(0), c == credit_.end() ? 0 : c->second));
        // Raised on 1 April with 30 days' credit, a bill is due on 1 May; settled on 11 May it
        // gives 10. Early payment counts as 0, so it does not offset late bills.
        const int delay = std::clamp(util::days_between(due, business::iso_date(*b.settled)), 0, kMaxDelay);
        // The map's transparent comparison lets the view be looked up directly; a string is made
        // only for a customer's first bill.
        auto it = by_customer_.find(b.ledger);
        if (it == by_customer_.end()) it = by_customer_.emplace(std::string(b.ledger), std::vector<int>{}).first;
        it->second.push_back(delay);
        all_.push_back(delay);
    }
    std::pair<Delays, int> result() const {
        Delays usual;
        // One bill is too little to call a habit, so such a customer is absent here and forecast
        // uses the overall delay for them.
        for (const auto& [ledger, delays] : by_customer_)
            if (delays.size() >= 2) usual[ledger] = median_days(delays);
        // The second value is the median over all counted bills, or 10 days when there are none.
        return {std::move(usual), all_.empty() ? 10 : median_days(all_)};
    }

private:
    std::string since_;
    std::unordered_map<std::string, int> credit_;
    std::map<std::string, std::vector<int>, std::less<>> by_customer_;
    std::vector<int> all_;
};

// The customers' bills read from the copy's lines: each bill's first raising
// (New Ref or Advance), last settling (Agst Ref), longest credit and what is
// left of it, over the lines of posted vouchers ("On Account" is no bill).
void read_settled_bills(util::sql::Db& con, const util::StringSet& posted, const std::set<std::string>& customers,
                        DelayCount& count) {
    // One bill put together from all its lines, which may come in any order.
    struct Bill {
        std::string ledger;
        std::optional<std::string> raised, settled;
        std::optional<int> credit;
        util::ExactSum left;
    };
    std::unordered_map<std::string, Bill> bills;
    // Remembers the answer for each ledger, since the same ledgers come up again and again in the
    // bill lines.
    std::unordered_map<std::string, bool> is_customer;
    store::PostedCheck counts(posted);
    auto st = con.prepare("SELECT ledger, bill_name, bill_type, date, credit_days, amount, guid FROM bill_entries");
    std::string key;
    while (st.step()) {
        if (st.is_null(0) || st.is_null(2) || st.is_null(6)) continue;
        const std::string_view type = st.col_view(2);
        if (type == "On Account") continue;
        const std::string_view ledger = st.col_view(0);
        auto c = is_customer.find(std::string(ledger));
        if (c == is_customer.end()) c = is_customer.emplace(std::string(ledger), customers.count(std::string(ledger)) > 0).first;
        if (!c->second || !counts(st.col_view(6))) continue;
        // The key is the ledger, a zero byte, then the bill. A missing bill name adds another zero
        // byte and a present one adds \1 and the name, so a null name and an empty name stay two
        // separate bills.
        key.assign(ledger);
        key.push_back('\0');
        if (st.is_null(1)) key.push_back('\0');
        else key.append("\1").append(st.col_view(1));
        Bill& b = bills[key];
        if (b.ledger.empty()) b.ledger.assign(ledger);
        if (!st.is_null(3)) {
            const std::string_view date = st.col_view(3);
            // Keeps the earliest raising date; ISO dates compare correctly as text.
            if ((type == "New Ref" || type == "Advance") && (!b.raised || date < *b.raised)) b.raised.emplace(date);
            // Keeps the latest settlement, so a bill paid in parts counts from its last payment.
            if (type == "Agst Ref" && (!b.settled || date > *b.settled)) b.settled.emplace(date);
        }
        // Starting from INT_MIN lets the first credit value found win as it is, and a bill without
        // one stays unset.
        if (!st.is_null(4)) b.credit = std::max(b.credit.value_or(INT_MIN), static_cast<int>(st.col_double(4)));
        // Raising and settling have opposite signs, so 5000, -3000 and -2000 leave 0 and the bill
        // counts as settled.
        if (!st.is_null(5)) b.left.add(st.col_double(5));
    }
    // The views passed here point into `bills`, which outlives the loop.
    for (const auto& [k, b] : bills) count.add(SettledBill{b.ledger, b.raised, b.settled, b.credit, b.left.value()});
}

}  // namespace

// Usual delay of each customer and an overall one, from bills settled in the last `days_back`
// days. The bills come from kept lines when there are any and otherwise from the table; both ways
// end in DelayCount::add, so the same rules apply.
std::pair<Delays, int> pay_delays(util::sql::Db& con, util::Date as_of, int days_back, const store::KeptLines& kept) {
    DelayCount count(con, as_of, days_back);
    const std::set<std::string> customers = detail::names(con, "Sundry Debtors");
    if (!kept.bills) {
        read_settled_bills(con, kept.posted ? *kept.posted : store::posted_guids(con), customers, count);
        return count.result();
    }
    // The kept lines already hold each bill's days by number: no line is read
    // from the copy and no text made for it.
    store::for_each_bill_history(
        *kept.bills, [&](std::string_view party) { return customers.count(std::string(party)) > 0; },
        [&](const store::BillHistory& h) {
            std::optional<int> credit;
            if (h.credit_days) credit = static_cast<int>(*h.credit_days);
            count.add(SettledBill{h.party, h.raised, h.settled, credit, h.left});
        });
    return count.result();
}

// ---- one company --------------------------------------------------------------------

Json forecast(util::sql::Db& con, const std::string& company, int weeks, const std::optional<std::string>& as_of,
              bool include_other, double min_balance, const store::KeptLines& kept) {
    const util::Date today = as_of && !as_of->empty() ? business::iso_date(*as_of) : util::today_local();
    // At least one week, because the last row is read below without testing for an empty list.
    weeks = std::clamp(weeks, 1, kMaxWeeks);
    const double opening = closing_sum(con, true);
    const auto [delays, default_delay] = pay_delays(con, today, 365, kept);
    Weeks plan(today, weeks);

    double doubtful = 0, after_in = 0, after_out = 0;
    // Both sides' bills in one pass over the bill lines.
    auto sides = detail::bills(con, std::vector<std::string>{"Sundry Debtors", "Sundry Creditors"}, today, kept);
    auto& [customer_bills, unbilled_in] = sides[0];
    for (const auto& b : customer_bills) {
        // Bills overdue by more than kDoubtfulDays are not counted on: they go into no week and
        // are reported as a separate sum.
        if (util::days_between(b.due, today) > kDoubtfulDays) {
            doubtful += b.amount;
            continue;
        }
        // The customer's own usual delay, or the overall one for a customer without enough settled
        // bills.
        auto d = delays.find(b.party);
        util::Date expected = util::add_days(b.due, d == delays.end() ? default_delay : d->second);
        // Money that should already have come is expected kLateWait days from now. As the date is
        // then not in the past, a refusal by put on the next line can only mean that it lies after
        // the horizon.
        if (expected < today) expected = util::add_days(today, kLateWait);
        if (!plan.put(expected, true, b.party, b.amount)) after_in += b.amount;
    }
    plan.spread(unbilled_in, true, kCustomerSpreadWeeks);
    auto& [supplier_bills, unbilled_out] = sides[1];
    for (const auto& b : supplier_bills) {
        // Suppliers are taken as paid on the due date, with no usual delay added, and overdue
        // bills after a short wait.
        const util::Date when = b.due >= today ? b.due : util::add_days(today, kSupplierLateWait);
        if (!plan.put(when, false, b.party, b.amount)) after_out += b.amount;
    }
    plan.spread(unbilled_out, false, kSupplierSpreadWeeks);
    const detail::OtherFlows other = include_other ? detail::other_flows(con, today) : detail::OtherFlows{};

    // The running balance, week by week.
    double balance = opening;
    Json lowest;
    Json rows = Json::array();
    double sum_in = 0, sum_out = 0, sum_other_in = 0, sum_other_out = 0;
    for (std::size_t i = 0; i < plan.list().size(); ++i) {
        Week& w = plan.list()[i];
        // The same average of other flows applies to each week. With 5000 from customers, 1000
        // other in, 7000 to suppliers and 2000 other out, the net is -3000.
        const double net = util::round_paisa(w.in_customers + other.in - w.out_suppliers - other.out);
        // Rounded at each step so that the closings shown are exactly the opening plus the nets
        // shown.
        balance = util::round_paisa(balance + net);
        Json row = Json::object();
        row["week"] = i + 1;
        row["start"] = util::to_iso(w.start);
        row["end"] = util::to_iso(util::add_days(w.start, 6));
        row["in_customers"] = util::round_paisa(w.in_customers);
        row["in_other"] = other.in;
        row["out_suppliers"] = util::round_paisa(w.out_suppliers);
        row["out_other"] = other.out;
        // Moves the list out of the week, so each week can be turned into a row only once.
        row["receipts"] = party_list(std::move(w.receipts));
        row["payments"] = party_list(std::move(w.payments));
        row["net"] = net;
        row["closing"] = balance;
        // A balance exactly at the minimum is not low.
        row["low"] = balance < min_balance;
        // The strict comparison keeps the earliest week when two share the lowest balance.
        if (lowest.is_null() || balance < lowest["balance"].get<double>())
            lowest = Json{{"week", i + 1}, {"start", row["start"]}, {"balance", balance}};
        // Adds the rounded figures from the row, so the totals agree with the weeks as displayed.
        sum_in += row["in_customers"].get<double>();
        sum_out += row["out_suppliers"].get<double>();
        sum_other_in += other.in;
        sum_other_out += other.out;
        rows.push_back(std::move(row));
    }
    auto total_of = [](const Unbilled& u) {
        double s = 0;
        for (const auto& [party, amount] : u) s += amount;
        return util::round_paisa(s);
    };
    Json out = Json::object();
    out["ok"] = true;
    out["company"] = company;
    out["as_of"] = util::to_iso(today);
    // The horizon and closing are read before `rows` is moved into the result, which leaves it
    // empty.
    const std::string horizon = rows.back()["end"].get<std::string>();
    const double closing = rows.back()["closing"].get<double>();
    out["weeks"] = std::move(rows);
    out["opening"] = opening;
    // Cash in hand alone, whereas `opening` includes the bank and overdraft ledgers.
    out["cash"] = closing_sum(con, false);
    out["closing"] = closing;
    out["lowest"] = std::move(lowest);
    out["min_balance"] = min_balance;
    out["total_in_customers"] = util::round_paisa(sum_in);
    out["total_out_suppliers"] = util::round_paisa(sum_out);
    out["total_in_other"] = util::round_paisa(sum_other_in);
    out["total_out_other"] = util::round_paisa(sum_other_out);
    out["doubtful"] = util::round_paisa(doubtful);
    out["after_horizon_in"] = util::round_paisa(after_in);
    out["after_horizon_out"] = util::round_paisa(after_out);
    // The overall delay, not that of any one customer.
    out["usual_delay_days"] = default_delay;
    out["other_weekly_in"] = other.in;
    out["other_weekly_out"] = other.out;
    out["other_days"] = other.days;
    out["unbilled_receivable"] = total_of(unbilled_in);
    out["unbilled_payable"] = total_of(unbilled_out);
    out["last_sync"] = store::get_meta(con, "last_sync", "");
    out["horizon"] = horizon;
    return out;
}

// ---- all companies -------------------------------------------------------------------

Json combine(const std::vector<Json>& results) {
    // Pointers into `results`, so nothing is copied for the merge. Failed forecasts are skipped,
    // and if none is left an error result is returned.
    std::vector<const Json*> kept;
    for (const auto& r : results)
        if (r.is_object() && r.value("ok", false) == true) kept.push_back(&r);
    if (kept.empty()) return Json{{"ok", false}, {"error", "No company data"}};
    // The first good result sets the weeks, the dates and the minimum balance for all. The minimum
    // is taken as it is and not added up across companies.
    const Json& base = *kept.front();
    const double min_balance = number(base, "min_balance");
    Json weeks = Json::array();
    Json lowest;
    for (std::size_t i = 0; i < base.at("weeks").size(); ++i) {
        const Json& b = base.at("weeks").at(i);
        Json w = Json::object();
        for (const char* k : {"week", "start", "end"}) w[k] = b.at(k);
        for (const char* k : {"in_customers", "in_other", "out_suppliers", "out_other", "net", "closing"}) {
            double s = 0;
            // `at` throws if a company has fewer weeks than the first one, and extra weeks would
            // be ignored, so all forecasts should be made with the same length and day.
            for (const Json* f : kept) s += number(f->at("weeks").at(i), k);
            w[k] = util::round_paisa(s);
        }
        // Low and lowest are judged anew on the joint balance. If one company closes at 5000 then
        // 1000 and another at 2000 then 9000, the joint figures are 7000 and 10000, so week 1 is
        // lowest although the first company's own low is week 2.
        const double closing = w["closing"].get<double>();
        w["low"] = closing < min_balance;
        for (const char* k : {"receipts", "payments"}) {
            std::vector<Json> items;
            for (const Json* f : kept) {
                const Json& list = f->at("weeks").at(i).value(k, Json::array());
                // The company name keeps parties of the same name in two companies apart, as they
                // are listed and not added together.
                const std::string suffix = " (" + f->value("company", "") + ")";
                for (const auto& item : list) {
                    Json copy = item;
                    copy["party"] = copy.value("party", "") + suffix;
                    items.push_back(std::move(copy));
                }
            }
            // Equal amounts keep the order of the companies.
            std::stable_sort(items.begin(), items.end(),
                             [](const Json& a, const Json& b) { return number(a, "amount") > number(b, "amount"); });
            // Cutting again loses nothing that belongs here: a party among the largest overall is
            // also among the largest of its own company, so it survived the first cut.
            if (items.size() > kPartiesShown) items.resize(kPartiesShown);
            w[k] = std::move(items);
        }
        if (lowest.is_null() || closing < lowest["balance"].get<double>())
            lowest = Json{{"week", w["week"]}, {"start", w["start"]}, {"balance", closing}};
        weeks.push_back(std::move(w));
    }
    Json companies = Json::array();
    for (const Json* f : kept) companies.push_back(f->value("company", ""));
    Json out = Json::object();
    out["ok"] = true;
    out["company"] = "All companies";
    out["companies"] = std::move(companies);
    out["as_of"] = base.value("as_of", Json());
    out["weeks"] = std::move(weeks);
    out["lowest"] = std::move(lowest);
    // Taken from the first company and not summed, as adding up days or dates would mean nothing.
    for (const char* k : {"min_balance", "usual_delay_days", "other_days", "horizon"}) out[k] = base.value(k, Json());
    out["last_sync"] = "";
    // Money figures are added across companies, and a key missing from one of them counts as 0.
    for (const char* k : {"opening", "cash", "closing", "total_in_customers", "total_out_suppliers", "total_in_other",
                          "total_out_other", "doubtful", "after_horizon_in", "after_horizon_out", "other_weekly_in",
                          "other_weekly_out", "unbilled_receivable", "unbilled_payable"}) {
        double s = 0;
        for (const Json* f : kept) s += number(*f, k);
        out[k] = util::round_paisa(s);
    }
    return out;
}

}  // namespace zandrel::cashflow
