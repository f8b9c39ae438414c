// Period figures and the daily MIS record.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/string_set.hpp"

namespace zandrel::business {
namespace {

// An amount: rounded to 2 decimals; a zero is the integer 0.
Json amount(double v) {
    double r = util::round_half_even(v, 2);
    // Catches negative zero too: -0.004 rounds to -0.0 and is still written as 0.
    if (r == 0) return 0;
    return r;
}

template <typename... A>
Json sum(util::sql::Db& con, const std::string& sql, const A&... a) {
    auto st = con.prepare(sql);
    st.args(a...);
    // SUM over no rows gives one row holding NULL, so an empty period or group counts as 0 like a
    // missing row.
    if (!st.step() || st.is_null(0)) return 0;
    return amount(st.col_double(0));
}

template <typename... A>
std::int64_t count(util::sql::Db& con, const std::string& sql, const A&... a) {
    auto st = con.prepare(sql);
    st.args(a...);
    return st.step() ? st.col_int(0) : 0;
}


// Ledgers anywhere under `group`, largest closing first; the one argument fills the placeholder in
// kGroupsUnder. Balances within 0.5 of zero are left out, while negative ones beyond that stay, as
// ABS is tested.
Json balances(util::sql::Db& con, const std::string& group) {
    auto st = con.prepare(std::string("SELECT name, closing FROM ledgers WHERE parent IN (") + store::kGroupsUnder +
                          ") AND ABS(closing)>0.5 ORDER BY closing DESC");
    st.args(group);
    Json out = Json::array();
    while (st.step()) out.push_back(Json{{"ledger", st.col_text(0)}, {"balance", util::round_half_even(st.col_double(1), 2)}});
    return out;
}

std::string month_text(util::Date d) {
    static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Two digits of the year: April 2025 gives "Apr 25".
    int y = static_cast<int>(d.year()) % 100;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s %02d", names[static_cast<unsigned>(d.month()) - 1], y < 0 ? -y : y);
    return buf;
}

}  // namespace

// Both ends of the period count, so f equal to t gives a single day. Sales and purchase come from
// ledger lines, the other figures from voucher totals, so "sales" and "sales_invoice_value" can
// differ for the same period.
Json period_figures(util::sql::Db& con, const std::string& f, const std::string& t, const util::StringSet* posted) {
    // The ledgers of the group first, then their lines by the (ledger, date)
    // index: the same rows as joining the lines to the ledgers, without a
    // scan of every ledger line for each period. With the posted set at hand
    // each line's voucher is asked of it rather than looked up in the
    // vouchers' table: the same lines in the same order.
    std::optional<store::PostedFunction> is_posted;
    // Held in the function's own scope because both sums below call posted_voucher in their SQL;
    // inside the `if` it would be gone before they run.
    if (posted) is_posted.emplace(con, *posted);
    const std::string lines =
        posted ? " FROM ledgers l CROSS JOIN ledger_entries e ON l.name=e.ledger WHERE l.parent IN (SELECT group_name "
                 "FROM group_tree WHERE ancestor=?) AND e.date BETWEEN ? AND ? AND posted_voucher(e.guid)"
               : " FROM ledgers l CROSS JOIN v_ledger_entries e ON l.name=e.ledger WHERE l.parent IN (SELECT "
                 "group_name FROM group_tree WHERE ancestor=?) AND e.date BETWEEN ? AND ?";
    // The ledger sum is negated for sales and taken as it is for purchase: lines adding up to
    // -5000 give sales of 5000.
    Json sales = sum(con, "SELECT -SUM(e.amount)" + lines, "Sales Accounts", f, t);
    Json purchase = sum(con, "SELECT SUM(e.amount)" + lines, "Purchase Accounts", f, t);
    // Totals and counts of the five base types in one pass over the period.
    struct Base {
        Json total = 0;
        std::int64_t count = 0;
    };
    // Keyed by base type. A type without vouchers has no row in the result, and by[...] below then
    // creates a Base with total 0 and count 0.
    std::map<std::string, Base> by;
    auto st = con.prepare(
        "SELECT base_type, SUM(amount), COUNT(*) FROM vouchers WHERE base_type IN "
        "('Sales','Credit Note','Purchase','Receipt','Payment') AND cancelled=0 AND optional=0 AND date BETWEEN ? AND ? "
        "GROUP BY base_type");
    st.args(f, t);
    while (st.step()) by[st.col_text(0)] = Base{st.is_null(1) ? Json(0) : amount(st.col_double(1)), st.col_int(2)};
    Json out = Json::object();
    out["from"] = f;
    out["to"] = t;
    out["sales"] = sales;
    // Credit notes are taken off the invoices: totals of 1000 and 150 give 850. The count on the
    // next line is of sales vouchers alone.
    out["sales_invoice_value"] = amount(util::number_or_zero(by["Sales"].total) - util::number_or_zero(by["Credit Note"].total));
    out["sales_count"] = by["Sales"].count;
    out["purchase"] = purchase;
    out["purchase_count"] = by["Purchase"].count;
    out["receipts"] = by["Receipt"].total;
    out["receipt_count"] = by["Receipt"].count;
    out["payments"] = by["Payment"].total;
    out["payment_count"] = by["Payment"].count;
    return out;
}

Json daily_mis(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day, int top_n,
               const store::KeptLines& kept) {
    // May be null; period_figures then reads its lines from v_ledger_entries instead of asking the
    // set.
    const util::StringSet* posted = kept.posted.get();
    using namespace std::chrono;
    // A missing or empty day means today by the local clock; text that is no ISO date makes
    // iso_date throw ValueError.
    util::Date d = day && !day->empty() ? iso_date(*day) : util::today_local();
    util::Date yesterday = util::add_days(d, -1);
    util::Date fy_start = fy_range(d).first;
    util::Date month_start{d.year(), d.month(), std::chrono::day{1}};
    std::string ds = util::to_iso(d);

    Json cash = balances(con, "Cash-in-Hand");
    Json bank = balances(con, "Bank Accounts");
    // Overdraft accounts are appended to the bank list, so each of the two runs is sorted by
    // itself but the joined list is not.
    for (auto& b : balances(con, "Bank OD A/c")) bank.push_back(b);
    Json receivable_total = sum(con, std::string("SELECT SUM(closing) FROM ledgers WHERE parent IN (") + store::kGroupsUnder + ")",
                                "Sundry Debtors");

    // One pass over the pending bills, each figure added up in the bills'
    // order: the bills due within the week (0 to 7 days ahead), the overdue
    // parties and the ageing buckets.
    struct Party {
        std::string name;
        double amount = 0;
        long long oldest = 0;
        long long bills = 0;
    };
    struct Due {
        std::string due_date;
        double amount = 0;
        Json listed;
    };
    struct Bucket {
        const char* name;
        long long lo, hi;
    };
    static const Bucket buckets[] = {{"Not due", -1000000000LL, 0}, {"1-30 days", 1, 30},   {"31-60 days", 31, 60},
                                     {"61-90 days", 61, 90},          {"91-180 days", 91, 180}, {"180+ days", 181, 1000000}};
    constexpr std::size_t kBuckets = sizeof buckets / sizeof buckets[0];
    double bucket_sums[kBuckets] = {};
    std::vector<Due> due;
    std::vector<Party> parties;
    std::unordered_map<std::size_t, std::size_t> overdue_index;  // a party's number in `index` -> in `parties`
    util::StringSet index;
    std::vector<double> ledger_balance;  // by the index of `index`: the party's last bill's
    for_each_receivable_bill(con, ds, std::nullopt, kept, [&](const ReceivableBill& b) {
        // Days until the due date: overdue_days of -3 gives 3, and 0 is a bill due on the day
        // itself.
        const long long until = -static_cast<long long>(b.overdue_days);
        if (b.amount > 0 && until >= 0 && until <= 7) due.push_back(Due{util::to_iso(b.due), b.amount, receivable_bill_json(b)});
        const std::size_t i = index.intern(b.party);
        // intern hands out the next number for a new party, so the vector grows by one exactly
        // when a party is first seen. This has to happen for each bill, overdue or not, to keep
        // the numbers and the vector in step.
        if (i == ledger_balance.size()) ledger_balance.push_back(0);
        // Overwritten by each later bill of the party. Without a ledger balance the value is 0,
        // which caps the party's overdue amount at 0 further down.
        ledger_balance[i] = b.has_ledger_balance ? b.ledger_balance : 0;
        if (b.overdue_days > 0 && b.amount > 0) {
            auto it = overdue_index.find(i);
            if (it == overdue_index.end()) {
                // The map holds a position in `parties`, not a pointer, because push_back may move
                // the elements.
                it = overdue_index.emplace(i, parties.size()).first;
                parties.push_back(Party{std::string(b.party)});
            }
            Party& e = parties[it->second];
            // Rounded after each bill, so the running sum carries no binary fractions from one
            // bill to the next.
            e.amount = util::round_half_even(e.amount + b.amount, 2);
            // This is the bill's age in days, not the days it is overdue.
            e.oldest = std::max(e.oldest, static_cast<long long>(b.age_days));
            e.bills += 1;
        }
        // The ranges do not overlap, so a bill counts in one bucket at most: 45 days overdue falls
        // in 31-60 only. Bills with a zero or negative amount are left out.
        for (std::size_t k = 0; k < kBuckets; ++k)
            if (b.amount > 0 && b.overdue_days >= buckets[k].lo && b.overdue_days <= buckets[k].hi) bucket_sums[k] += b.amount;
    });

    // Earliest due date first.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.due_date < b.due_date; });
    Json due_list = Json::array();
    double due_total = 0;
    for (size_t i = 0; i < due.size(); ++i) {
        // The total takes in all bills due within the week, though only the first 15 are listed.
        // It must read the amount apart from `listed`, which is moved away here.
        due_total += due[i].amount;
        if (i < 15) due_list.push_back(std::move(due[i].listed));
    }

    // Overdue parties, capped by each party's ledger balance.
    for (auto& e : parties) {
        // The name is always found, since each party was interned before it entered `parties`.
        const double balance = ledger_balance[index.find(e.name)];
        // Bills of 5000 against a ledger balance of 3200 count as 3200; a negative balance gives 0
        // rather than a negative overdue.
        e.amount = util::round_half_even(std::max(0.0, std::min(e.amount, balance)), 2);
    }
    std::vector<Party> listed;
    for (const auto& e : parties)
        if (e.amount > 0.5) listed.push_back(e);
    std::stable_sort(listed.begin(), listed.end(), [](const Party& a, const Party& b) { return a.amount > b.amount; });
    double overdue_total = 0;
    Json top = Json::array();
    for (size_t i = 0; i < listed.size(); ++i) {
        // Adds up all listed parties; top_n limits only the rows shown.
        overdue_total += listed[i].amount;
        if (static_cast<int>(i) < top_n)
            top.push_back(Json{{"party", listed[i].name}, {"amount", listed[i].amount},
                               {"oldest_days", listed[i].oldest}, {"bills", listed[i].bills}});
    }

    // Keeps the ledger's sign here and is turned round when it is put in the record.
    Json payable = sum(con, std::string("SELECT SUM(closing) FROM ledgers WHERE parent IN (") + store::kGroupsUnder + ")",
                       "Sundry Creditors");

    Json neg = Json::array();
    {
        auto st = con.prepare("SELECT name AS item, closing_qty AS qty, unit FROM stock_items WHERE closing_qty < 0 "
                              "ORDER BY closing_qty LIMIT 10");
        while (st.step()) neg.push_back(Json{{"item", st.col_text(0)}, {"qty", util::sql::to_json(st.col_value(1))},
                                             {"unit", util::sql::to_json(st.col_value(2))}});
    }
    // Counts all such items, while the list above stops at ten.
    std::int64_t neg_count = count(con, "SELECT COUNT(*) FROM stock_items WHERE closing_qty < 0");

    Json trend = Json::array();
    // One entry for each month from the start of the financial year up to and including the month
    // of `d`.
    for (util::Date m = fy_start; sys_days{m} <= sys_days{d};) {
        // Day 28 exists in every month, and four days later is always in the next one: 28 February
        // plus 4 is 3 or 4 March. Setting the day to 1 then gives the start of the next month in
        // any year, December included.
        util::Date d28{m.year(), m.month(), std::chrono::day{28}};
        util::Date nx = util::add_days(d28, 4);
        util::Date next{nx.year(), nx.month(), std::chrono::day{1}};
        // The current month ends at `d`, not at its last day, so the last trend entry matches the
        // period of r["month"].
        util::Date end = std::min(util::add_days(next, -1), d);
        Json p = period_figures(con, util::to_iso(m), util::to_iso(end), posted);
        trend.push_back(Json{{"month", month_text(m)}, {"sales", p["sales"]}, {"purchase", p["purchase"]},
                             {"receipts", p["receipts"]}, {"payments", p["payments"]}});
        m = next;
    }

    Json ageing = Json::array();
    for (std::size_t k = 0; k < kBuckets; ++k) ageing.push_back(Json{{"bucket", buckets[k].name}, {"amount", amount(bucket_sums[k])}});

    double cash_total = 0, bank_total = 0;
    for (const auto& c : cash) cash_total += util::number_or_zero(c["balance"]);
    for (const auto& b : bank) bank_total += util::number_or_zero(b["balance"]);

    Json r = Json::object();
    r["company"] = company;
    r["date"] = ds;
    r["generated"] = util::local_time_text("%d-%m-%Y %H:%M");
    r["last_sync"] = meta(con, "last_sync");
    r["data_to"] = meta(con, "data_to");
    r["yesterday"] = period_figures(con, util::to_iso(yesterday), util::to_iso(yesterday), posted);
    r["month"] = period_figures(con, util::to_iso(month_start), ds, posted);
    r["fy"] = period_figures(con, util::to_iso(fy_start), ds, posted);
    r["cash"] = std::move(cash);
    r["bank"] = std::move(bank);
    r["cash_total"] = amount(cash_total);
    r["bank_total"] = amount(bank_total);
    r["receivable_total"] = receivable_total;
    // A creditor sum of -8000 is shown as a payable of 8000; a negative result means the creditors
    // owe on balance.
    r["payable_total"] = amount(-util::number_or_zero(payable));
    r["overdue_total"] = amount(overdue_total);
    r["overdue_parties"] = listed.size();
    r["overdue_top"] = std::move(top);
    r["due_this_week"] = std::move(due_list);
    r["due_this_week_total"] = amount(due_total);
    r["negative_stock"] = std::move(neg);
    r["negative_stock_count"] = neg_count;
    r["trend"] = std::move(trend);
    r["ageing"] = std::move(ageing);
    return r;
}

}  // namespace zandrel::business
