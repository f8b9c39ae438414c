// Building the company record for the phones from the local copy.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "mobile/snapshot.hpp"
#include "receivables/business.hpp"
#include "store/bills.hpp"
#include "store/db.hpp"
#include "util/numbers.hpp"

namespace zandrel::mobile {

namespace {

using util::sql::Db;

// Bound to one ancestor group, this finds the ledgers whose direct parent is any group that
// group_tree lists under it, so nested sub-groups count too. Both helpers below share it, which
// keeps the party test and the ledger lists on the same rule.
constexpr const char* kUnder =
    "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?) ORDER BY name";

// The result is a set because build_snapshot looks up each ledger name in it; the query's order is
// lost here and matters only to list_under.
std::unordered_set<std::string> names_under(Db& con, const char* group) {
    std::unordered_set<std::string> out;
    auto s = con.prepare(kUnder);
    s.bind(1, group);
    while (s.step()) out.insert(s.col_text(0));
    return out;
}

Json list_under(Db& con, const char* group) {
    Json out = Json::array();
    auto s = con.prepare(kUnder);
    s.bind(1, group);
    while (s.step()) out.push_back(s.col_text(0));
    return out;
}

// Gives null both for a missing key and for a value that is not an object. Chained picks therefore
// need no checks: if the MIS has no "month", the month figures become null and their keys still
// appear in the record.
Json pick(const Json& obj, const char* key) {
    if (obj.is_object() && obj.contains(key)) return obj[key];
    return nullptr;
}

// Sorts pointers to the members instead of copying them, so `v` must stay unchanged during the
// call. Arrays keep their order, so the same elements in another order give another text. Example:
// {"b":1,"a":[3,2]} becomes {"a":[3,2],"b":1}.
void canon(const Json& v, std::string& out) {
    if (v.is_object()) {
        std::vector<std::pair<const std::string*, const Json*>> kv;
        kv.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) kv.emplace_back(&it.key(), &it.value());
        std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [k, val] : kv) {
            if (!first) out += ',';
            first = false;
            // Dumping the key as a JSON string quotes and escapes it, so a quote or colon inside a
            // name cannot blur where the key ends.
            out += Json(*k).dump();
            out += ':';
            canon(*val, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            canon(e, out);
        }
        out += ']';
    } else {
        // With the replace handler, bytes that are not valid UTF-8 in a value become the
        // replacement character; the default handler would throw.
        out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
}

}  // namespace

std::string canonical_text(const Json& v) {
    std::string out;
    canon(v, out);
    return out;
}

Json build_snapshot(Db& con, const std::string& company, const SnapshotInputs& in) {
    auto debtors = names_under(con, "Sundry Debtors");
    auto creditors = names_under(con, "Sundry Creditors");

    Json cash_bank = Json::array();
    {
        // One query over the three groups gives a single list sorted by name; three list_under
        // calls would sort within each group only.
        auto s = con.prepare(
            "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor IN "
            "('Cash-in-Hand','Bank Accounts','Bank OD A/c')) ORDER BY name");
        while (s.step()) cash_bank.push_back(s.col_text(0));
    }

    // One pass over the ledgers gives both lists: parties (debtors before
    // creditors when a ledger is under both) and every other ledger.
    Json parties = Json::array();
    Json ledgers = Json::array();
    {
        auto s = con.prepare("SELECT name, state, primary_group FROM ledgers ORDER BY name");
        while (s.step()) {
            std::string name = s.col_text(0);
            // Both lookups must come before `name` is moved into the party or ledger object.
            bool d = debtors.count(name) > 0;
            if (d || creditors.count(name)) {
                Json p = Json::object();
                p["n"] = std::move(name);
                p["t"] = d ? "d" : "c";
                p["st"] = s.col_text(1);
                parties.push_back(std::move(p));
            } else {
                Json l = Json::object();
                l["n"] = std::move(name);
                l["g"] = s.is_null(2) ? Json(nullptr) : Json(s.col_text(2));
                ledgers.push_back(std::move(l));
            }
        }
    }

    // The latest sales rate of each item. SQLite answers this aggregate by
    // joining every sales line to its voucher and sorting them all by item,
    // seconds on large books; one scan of the lines with the posted vouchers
    // at hand gives the same rates (which line of a latest day wins is free).
    struct Latest {
        std::string date;
        bool dated = false;
        double rate = 0;
    };
    std::unordered_map<std::string, Latest> last_rate;
    {
        auto posted_set = store::posted_guids(con);
        store::PostedCheck posted(posted_set);
        // The rate test also drops lines whose rate is NULL, so every entry of last_rate holds a
        // positive rate.
        auto s = con.prepare("SELECT item, rate, date, guid FROM inventory_entries WHERE base_type='Sales' AND rate > 0");
        std::string item;
        while (s.step()) {
            // A line without a guid cannot be tied to a posted voucher, so it sets no rate.
            if (s.is_null(3) || !posted(s.col_view(3))) continue;
            item.assign(s.col_view(0));
            auto [it, fresh] = last_rate.try_emplace(item);
            Latest& l = it->second;
            bool dated = !s.is_null(2);
            std::string_view date = s.col_view(2);
            // Dates compare as text, which follows the calendar only while they are stored year
            // first with fixed width. Lines of 2024-04-01 at 10, 2024-04-03 at 12 and an undated
            // one at 15 leave 12: the second is later, and an undated line never replaces an
            // earlier one.
            if (fresh || (dated && (!l.dated || date > l.date))) {
                // The view points into the current row and dies at the next step, so the date is
                // copied.
                l.date.assign(date);
                l.dated = dated;
                l.rate = s.col_double(1);
            }
        }
    }

    Json items = Json::array();
    {
        auto s = con.prepare("SELECT name, unit, closing_qty, closing_rate, parent FROM stock_items ORDER BY name");
        while (s.step()) {
            std::string name = s.col_text(0);
            double q = s.is_null(2) ? 0 : s.col_double(2);
            double r = 0;
            // The latest posted sales rate wins, then a non-zero closing rate, else 0.
            if (auto it = last_rate.find(name); it != last_rate.end()) r = it->second.rate;
            else if (!s.is_null(3) && s.col_double(3) != 0) r = s.col_double(3);
            Json i = Json::object();
            i["n"] = std::move(name);
            i["u"] = s.col_text(1);
            // Ties go to the even digit: 2.0625 becomes 2.062.
            i["q"] = util::round_half_even(q, 3);
            i["r"] = util::round_half_even(r, 2);
            i["g"] = s.col_text(4);
            items.push_back(std::move(i));
        }
    }

    std::string state = in.state;
    if (state.empty()) {
        // With no state on any ledger, the record's state stays empty.
        auto v = con.scalar(
            "SELECT state FROM ledgers WHERE state<>'' GROUP BY state ORDER BY COUNT(*) DESC LIMIT 1");
        if (v && !std::holds_alternative<std::nullptr_t>(*v)) state = util::sql::to_text(*v);
    }

    Json mis = business::daily_mis(con, company, in.day);
    // Taking the day from the MIS keeps today's sales on the same date as the other figures, also
    // when the caller gave no day.
    std::string day = mis.value("date", std::string());
    Json today = business::period_figures(con, day, day);
    Json month = pick(mis, "month");
    Json summary = Json::object();
    summary["date"] = pick(mis, "date");
    summary["sales_today"] = pick(today, "sales");
    summary["month_sales"] = pick(month, "sales");
    summary["month_receipts"] = pick(month, "receipts");
    summary["receivable"] = pick(mis, "receivable_total");
    summary["payable"] = pick(mis, "payable_total");
    summary["cash"] = pick(mis, "cash_total");
    summary["bank"] = pick(mis, "bank_total");
    summary["overdue"] = pick(mis, "overdue_total");

    Json defaults = Json::object();
    for (const char* k : {"cash", "sales", "purchase"}) {
        Json v = pick(in.defaults, k);
        // All three keys are always present; a missing or non-string default becomes an empty
        // text.
        defaults[k] = v.is_string() ? v : Json("");
    }

    Json rec = Json::object();
    rec["company"] = company;
    rec["state"] = state;
    rec["parties"] = std::move(parties);
    rec["ledgers"] = std::move(ledgers);
    rec["cash_bank"] = std::move(cash_bank);
    rec["items"] = std::move(items);
    rec["vtypes"] = in.vtypes;
    rec["default"] = std::move(defaults);
    rec["sales_ledgers"] = list_under(con, "Sales Accounts");
    rec["purchase_ledgers"] = list_under(con, "Purchase Accounts");
    auto ls = store::get_meta(con, "last_sync");
    rec["last_sync"] = ls ? Json(*ls) : Json(nullptr);
    rec["summary"] = std::move(summary);
    // Without a list the key is left out altogether, not set to null.
    if (in.companies) rec["companies"] = *in.companies;
    return rec;
}

}  // namespace zandrel::mobile
