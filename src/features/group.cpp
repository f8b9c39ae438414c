/*
 * Computes headline figures from a company's database copy and combines those of several companies
 * into one cached JSON result. dashboard first looks for a young enough result, otherwise runs
 * company_figures for the companies in small parallel batches, then ranks and totals the rows and
 * stores the answer. company_figures takes its period sums from the business layer, its balances
 * from the ledgers table and its overdue figure from a walk over the receivable bills. The cache
 * is the state that calls share, and every access to it holds the mutex.
 */
#include "features/group.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "assistant/tools/toolbox.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"

namespace zandrel::group {

// Each name must match a key that company_figures writes: figure reads a missing key as 0, so a
// misspelt one would total 0 without an error.
const std::array<const char*, 12> kSumKeys = {"sales_today", "receipts_today", "sales_month", "receipts_month",
                                              "purchase_month", "payments_month", "sales_fy", "receivable",
                                              "overdue", "payable", "cash", "bank"};

namespace {

double figure(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The closing balances of every ledger under the group, sub-groups at any
// depth, as the last sync stored them.
double group_balance(util::sql::Db& con, const char* group) {
    auto st = con.prepare(
        "SELECT SUM(closing) FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?)");
    st.args(group);
    // SUM over no matching ledgers still yields one row, holding NULL, so the null test is what
    // turns an empty group into 0.
    if (!st.step() || st.is_null(0)) return 0.0;
    return util::round_paisa(st.col_double(0));
}

// Overdue receivables, each party's share capped by its ledger balance so a
// party never counts for more than it owes, and one in credit counts nothing.
// The bills come a party at a time, so each party is looked up once.
double overdue_total(util::sql::Db& con, const std::string& day, const store::KeptLines& kept) {
    struct Party {
        double overdue = 0;
        double balance = 0;
        bool any = false;
    };
    std::vector<Party> parties;  // in the order their bills come
    std::unordered_map<std::string, std::size_t> at;
    std::string last;
    std::size_t last_at = 0;
    business::for_each_receivable_bill(con, day, std::nullopt, kept, [&](const business::ReceivableBill& b) {
        // A run of bills of one party skips the map lookup. If a party comes back after another,
        // try_emplace finds its first entry, so its bills still add up under one cap.
        if (parties.empty() || b.party != last) {
            last.assign(b.party);
            auto [it, fresh] = at.try_emplace(last, parties.size());
            if (fresh) parties.emplace_back();
            last_at = it->second;
        }
        Party& p = parties[last_at];
        if (b.overdue_days > 0 && b.amount > 0) {
            p.overdue += b.amount;
            p.any = true;
        }
        // Set by every bill, overdue or not. A party without a ledger balance gets 0, so the cap
        // below leaves nothing of its overdue bills.
        p.balance = b.has_ledger_balance ? b.ledger_balance : 0;
    });
    double total = 0;
    // Overdue 500 against a balance of 300 counts 300; against a balance of -50 it counts 0.
    for (const Party& p : parties)
        if (p.any) total += std::max(0.0, std::min(p.overdue, p.balance));
    return util::round_paisa(total);
}

struct Stored {
    double at = 0;
    Json result;
};
using CacheKey = std::pair<std::vector<std::string>, std::string>;
std::mutex cache_mu;
std::map<CacheKey, Stored> cache;

}  // namespace

Json company_figures(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day,
                     const store::KeptLines& kept) {
    // Emptiness is tested before parsing because dashboard passes an empty text, not an absent
    // value, when no day was given.
    const util::Date d = day && !day->empty() ? business::iso_date(*day) : util::today_local();
    const std::string t = util::to_iso(d);
    const util::Date month_start{d.year(), d.month(), std::chrono::day{1}};
    // Borrowed from `kept`, which must outlive the three period calls below.
    const util::StringSet* posted = kept.posted.get();
    const Json today = business::period_figures(con, t, t, posted);
    const Json month = business::period_figures(con, util::to_iso(month_start), t, posted);
    // All three periods end on the chosen day, so for 17 May the month runs from 1 to 17 May and
    // the year stops there too.
    const Json fy = business::period_figures(con, tools::fy_bounds(d).first, t, posted);
    const double overdue = overdue_total(con, t, kept);
    const std::string last_sync = store::get_meta(con, "last_sync", "");

    Json out = Json::object();
    out["company"] = company;
    out["last_sync"] = last_sync;
    out["sales_today"] = figure(today, "sales");
    out["receipts_today"] = figure(today, "receipts");
    out["sales_month"] = figure(month, "sales");
    out["receipts_month"] = figure(month, "receipts");
    out["purchase_month"] = figure(month, "purchase");
    out["payments_month"] = figure(month, "payments");
    out["sales_fy"] = figure(fy, "sales");
    out["receivable"] = group_balance(con, "Sundry Debtors");
    out["overdue"] = overdue;
    // The sign is turned: a stored creditors' total of -1200 is shown as 1200 payable.
    out["payable"] = util::round_paisa(-group_balance(con, "Sundry Creditors"));
    out["cash"] = group_balance(con, "Cash-in-Hand");
    const double bank = group_balance(con, "Bank Accounts");
    // Overdraft ledgers are added with their stored sign, so 5000 in bank accounts and -2000 in
    // overdrafts give 3000.
    out["bank"] = util::round_paisa(bank + group_balance(con, "Bank OD A/c"));
    return out;
}

Json dashboard(const std::vector<std::string>& companies, const std::optional<std::string>& day, double max_age) {
    const std::string day_text = day.value_or("");
    CacheKey key{companies, day_text};
    {
        std::lock_guard<std::mutex> g(cache_mu);
        auto it = cache.find(key);
        if (it != cache.end() && util::now_seconds() - it->second.at < max_age) return it->second.result;
    }
    // Each company reads its own copy, so a few run side by side; rows and
    // failures keep the order of the companies.
    auto one = [&](const std::string& company) -> std::pair<Json, std::string> {
        try {
            // Through a toolbox of the copy: its kept connection, posted set
            // and bill lines.
            tools::Toolbox tb(tools::ToolboxSettings{}, company);
            return {company_figures(tb.con(), company, day_text, tb.kept_lines()), ""};
        } catch (const std::exception& e) {
            // The company prefix keeps this text from ever being empty, which matters because the
            // collecting loop takes an empty text as success.
            return {Json(), company + ": " + e.what()};
        }
    };
    constexpr std::size_t kSideBySide = 4;
    std::vector<Json> rows;
    Json errors = Json::array();
    for (std::size_t from = 0; from < companies.size(); from += kSideBySide) {
        std::vector<std::future<std::pair<Json, std::string>>> running;
        // Six companies run as four, then two; the second batch starts only after every result of
        // the first is collected.
        for (std::size_t i = from; i < companies.size() && i < from + kSideBySide; ++i)
            running.push_back(std::async(std::launch::async, one, std::cref(companies[i])));
        for (auto& r : running) {
            auto [row, error] = r.get();
            if (error.empty()) rows.push_back(std::move(row));
            else errors.push_back(std::move(error));
        }
    }
    // Stable, so companies with equal sales for the month keep the order of the list.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return figure(a, "sales_month") > figure(b, "sales_month"); });
    Json total = Json::object();
    for (const char* k : kSumKeys) {
        double s = 0;
        for (const auto& r : rows) s += figure(r, k);
        total[k] = util::round_paisa(s);
    }
    // Taken before `rows` is moved into the answer below, after which its size can no longer be
    // relied on.
    const std::size_t count = rows.size();
    Json out = Json::object();
    out["ok"] = true;
    out["date"] = day_text.empty() ? util::to_iso(util::today_local()) : day_text;
    out["companies"] = std::move(rows);
    out["total"] = std::move(total);
    out["count"] = count;
    out["errors"] = std::move(errors);
    {
        std::lock_guard<std::mutex> g(cache_mu);
        // The age counts from here, after the figures were computed, not from the start of the
        // call.
        cache[key] = Stored{util::now_seconds(), out};
    }
    return out;
}

void forget_cache() {
    std::lock_guard<std::mutex> g(cache_mu);
    cache.clear();
}

}  // namespace zandrel::group
