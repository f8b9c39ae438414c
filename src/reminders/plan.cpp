#include <algorithm>
#include <cmath>

#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "reminders/autoremind.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

util::Date iso(const std::string& t, const char* what) {
    auto d = util::parse_iso(t);
    if (!d) throw ValidationError(std::string(what) + " '" + t + "' is not a date like 2026-05-31");
    return *d;
}

std::int64_t whole_of(const util::sql::Stmt& st, int i, const char* what) {
    if (st.is_null(i)) return 0;
    auto v = st.col_value(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::trunc(*p));
    auto d = util::parse_double(util::trim(st.col_text(i)));
    if (!d || !std::isfinite(*d)) throw ValidationError(std::string(what) + " '" + st.col_text(i) + "' is not a number");
    return static_cast<std::int64_t>(std::trunc(*d));
}

// A field of a record read by the plan; null when the record lacks it (a
// settings file edited by hand).
const Json& g(const Json& j, const char* key) {
    static const Json null_value;
    if (!j.is_object()) return null_value;
    auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

double num(const Json& v) {
    auto d = number_of(v);
    return d ? *d : 0.0;
}

// The ledger balance caps what is asked: advances and on-account receipts
// already cover part of the bills.
double capped(double sum, double balance) { return util::round_paisa(std::max(0.0, std::min(sum, balance))); }

// A trailing "-CUST-X-123" is the books' customer code, not part of the name
// a customer is greeted by.
std::string greeting(const std::string& party) {
    std::u32string t = util::to_u32(party);
    size_t end = t.size();
    if (end && t[end - 1] == U'\n') --end;  // "$" also matches before a final line feed
    size_t i = end;
    while (i > 0 && util::decimal_digit_value(t[i - 1]) >= 0) --i;
    std::u32string name = t;
    if (i < end && i >= 8) {
        const std::u32string head = t.substr(i - 8, 8);
        if (head.compare(0, 6, U"-CUST-") == 0 && head[6] >= U'A' && head[6] <= U'Z' && head[7] == U'-')
            name = t.substr(0, i - 8) + t.substr(end);
    }
    return util::trim(util::from_u32(name));
}

}  // namespace

Json party_bills(util::sql::Db& con, const std::string& company, const Json& s, const Json& pstate,
                 const std::string& as_of) {
    (void)company;
    std::vector<std::string> groups;
    if (s.contains("groups") && g(s, "groups").is_array())
        for (const auto& g : g(s, "groups")) groups.push_back(text_of(g));
    if (groups.empty()) groups.push_back("Sundry Debtors");
    std::string sql =
        "SELECT b.party, b.bill_name, b.bill_date, b.credit_days, b.pending_amount,\n"
        "l.credit_days AS led_days, l.mobile, l.email, l.closing AS led_balance\n"
        "FROM v_bills b JOIN ledgers l ON l.name=b.party\n"
        "WHERE l.parent IN (SELECT group_name FROM group_tree WHERE ancestor IN (";
    for (size_t i = 0; i < groups.size(); ++i) sql += i ? ",?" : "?";
    sql += "))\nAND b.pending_amount > 0.5";
    auto st = con.prepare(sql);
    for (size_t i = 0; i < groups.size(); ++i) st.bind(static_cast<int>(i + 1), groups[i]);

    const util::Date day = iso(as_of, "Plan day");
    const std::int64_t default_days = static_cast<std::int64_t>(std::trunc(num(s.value("default_credit_days", Json(30)))));
    Json out = Json::object();
    while (st.step()) {
        std::string party = st.col_text(0);
        std::string bill_date = st.is_null(2) ? "" : st.col_text(2);
        if (bill_date.empty()) bill_date = as_of;
        std::int64_t days;
        std::int64_t own = whole_of(st, 3, "Credit days");
        const Json* ov = pstate.contains(party) ? &pstate[party] : nullptr;
        if (own != 0) days = own;
        else if (ov && ov->contains("credit_days") && !g(*ov, "credit_days").is_null())
            days = static_cast<std::int64_t>(std::trunc(num(g(*ov, "credit_days"))));
        else if (std::int64_t led = whole_of(st, 5, "Credit days"); led != 0) days = led;
        else days = default_days;
        util::Date due = util::add_days(iso(bill_date, "Bill date"), static_cast<int>(days));
        if (!out.contains(party)) {
            Json entry = Json::object();
            entry["party"] = party;
            entry["mobile"] = st.is_null(6) ? "" : st.col_text(6);
            entry["email"] = st.is_null(7) ? "" : st.col_text(7);
            entry["balance"] = st.is_null(8) ? 0.0 : util::round_paisa(st.col_double(8));
            entry["bills"] = Json::array();
            out[party] = std::move(entry);
        }
        Json due_bill = Json::object();
        due_bill["bill"] = st.col_text(1);
        due_bill["bill_date"] = bill_date;
        due_bill["due_date"] = util::to_iso(due);
        due_bill["overdue_days"] = util::days_between(due, day);
        due_bill["amount"] = util::round_paisa(st.col_double(4));
        out[party]["bills"].push_back(std::move(due_bill));
    }
    return out;
}

std::optional<std::pair<Json, std::string>> stage_for(const Json& s, std::int64_t od) {
    std::vector<const Json*> regular;
    const Json* rep = nullptr;
    for (const auto& st : g(s, "stages")) {
        if (st.contains("day") && truth(g(st, "on"))) regular.push_back(&st);
        if (!rep && st.value("key", Json()) == "rep" && truth(g(st, "on"))) rep = &st;
    }
    std::stable_sort(regular.begin(), regular.end(),
                     [](const Json* a, const Json* b) { return num(g(*a, "day")) < num(g(*b, "day")); });
    if (!regular.empty() && rep) {
        auto last = static_cast<std::int64_t>(num(g(*regular.back(), "day")));
        auto every = std::max<std::int64_t>(1, static_cast<std::int64_t>(num(g(*rep, "every"))));
        if (od >= last + every) return std::pair{*rep, "rep" + std::to_string((od - last) / every)};
    }
    const Json* pick = nullptr;
    for (const Json* st : regular)
        if (num(g(*st, "day")) <= static_cast<double>(od)) pick = st;
    if (!pick) return std::nullopt;
    return std::pair{*pick, text_of(g(*pick, "key"))};
}

namespace {

constexpr const char* kLastReceiptSql =
    "SELECT MAX(date) FROM v_ledger_entries WHERE ledger=? AND credit>0 AND base_type='Receipt'";

// The last receipt through a statement prepared once for many parties.
std::optional<std::string> last_receipt_with(util::sql::Stmt& st, const std::string& party) {
    st.reset();
    st.args(party);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    std::string t = st.col_text(0);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

std::optional<std::string> last_receipt(util::sql::Db& con, const std::string& party) {
    auto st = con.prepare(kLastReceiptSql);
    return last_receipt_with(st, party);
}

std::pair<std::string, std::string> message(const Json& s, const Json& stg, const std::string& company,
                                            const std::string& party, const Json& bills, double amount,
                                            double total, std::int64_t od) {
    std::vector<std::string> lines;
    double sum = 0;
    size_t n = 0;
    for (const auto& b : bills) {
        sum += num(g(b, "amount"));
        if (n++ < 12)
            lines.push_back("\u2022 " + text_of(g(b, "bill")) + " (" + dmy(g(b, "bill_date")) + ", due " +
                            dmy(g(b, "due_date")) + ") : \u20b9" + util::indian_signed(num(g(b, "amount")), 0));
    }
    if (bills.size() > 12) lines.push_back("\u2022 ...and " + std::to_string(bills.size() - 12) + " more bill(s)");
    double advance = util::round_paisa(sum - amount);
    if (advance > 0.5)
        lines.push_back("\u2022 Less advance / on-account payment from you: -\u20b9" + util::indian_signed(advance, 0));

    const Json* oldest = nullptr;
    std::string earliest_due;
    for (const auto& b : bills) {
        if (!oldest || num(g(b, "overdue_days")) > num(g(*oldest, "overdue_days"))) oldest = &b;
        std::string due = text_of(g(b, "due_date"));
        if (earliest_due.empty() || due < earliest_due) earliest_due = due;
    }
    std::int64_t oldest_days = 0;
    if (oldest) oldest_days = util::days_between(iso(text_of(g(*oldest, "bill_date")), "Bill date"), util::today_local());

    std::string footer = util::trim(text_of(s.value("footer", Json(""))));
    business::TemplateValues vals = {
        {"party", greeting(party)},
        {"company", company},
        {"amount", util::indian_signed(amount, 0)},
        {"total", util::indian_signed(total, 0)},
        {"bill_count", static_cast<std::int64_t>(bills.size())},
        {"oldest_days", oldest_days},
        {"overdue_days", std::max<std::int64_t>(od, 0)},
        {"due_date", dmy(Json(earliest_due))},
        {"bill_lines", util::join(lines, "\n")},
        {"footer", footer.empty() ? std::string() : "\n" + footer},
    };
    std::string subject = business::fill_template(text_of(g(stg, "subject")), vals);
    std::string text = util::trim(business::fill_template(text_of(g(stg, "text")), vals));
    return {subject, text};
}

Json plan_company(util::sql::Db& con, util::sql::Db& qcon, const std::string& company, const Json& s,
                  const std::string& as_of_in) {
    const std::string as_of = as_of_in.empty() ? today_text() : as_of_in;
    const util::Date d0 = iso(as_of, "Plan day");
    const Json pstate = party_states(company);
    Json mobiles = business::load_mobiles();
    const Json local_mob = mobiles.contains(company) && mobiles[company].is_object() ? mobiles[company] : Json::object();
    Json send = Json::array(), skip = Json::array();

    const double min_amount = num(g(s, "min_amount"));
    const auto hold = static_cast<std::int64_t>(num(g(s, "hold_after_payment")));
    const auto gap = static_cast<std::int64_t>(num(g(s, "gap_days")));
    const auto max_month = static_cast<std::int64_t>(num(g(s, "max_per_month")));
    const double alert_from = num(g(s, "alert_from_day"));

    Json dues = party_bills(con, company, s, pstate, as_of);
    std::vector<std::string> names;
    for (const auto& [name, p] : dues.items()) names.push_back(name);
    std::sort(names.begin(), names.end());

    const Json empty = Json::object();
    // Asked once per party: prepared once for all of them.
    std::optional<util::sql::Stmt> receipt_st;
    util::sql::Stmt history_st = qcon.prepare(kHistorySql);
    for (const auto& party : names) {
        const Json& p = dues[party];
        const Json& ps = pstate.contains(party) ? pstate[party] : empty;
        auto field = [&](const char* k) { return ps.contains(k) ? ps[k] : Json(); };
        double sum_all = 0;
        std::int64_t od = INT64_MIN;
        for (const auto& b : g(p, "bills")) {
            sum_all += num(g(b, "amount"));
            od = std::max<std::int64_t>(od, g(b, "overdue_days").get<std::int64_t>());
        }
        const double balance = num(g(p, "balance"));
        const double total = capped(sum_all, balance);
        auto no = [&](const std::string& reason, double amt) {
            skip.push_back(Json{{"company", company}, {"party", party}, {"reason", reason}, {"amount", amt}});
        };
        const std::string note = text_of(field("note"));
        const std::string note_part = note.empty() ? "" : " (" + note + ")";

        if (truth(field("paused"))) {
            no("Paused for this party" + note_part, total);
            continue;
        }
        const std::string snooze = text_of(field("snooze_until"));
        if (!snooze.empty() && snooze >= as_of) {
            no("Promise / snooze till " + dmy(Json(snooze)) + note_part, total);
            continue;
        }
        auto chosen = stage_for(s, od);
        if (!chosen) {
            no("No stage today (not due yet)", total);
            continue;
        }
        const Json& stg = chosen->first;
        const std::string& key = chosen->second;

        std::int64_t thr = 1;
        if (stg.contains("day") && num(g(stg, "day")) <= 0) thr = static_cast<std::int64_t>(num(g(stg, "day")));
        Json counted = Json::array();
        for (const auto& b : g(p, "bills"))
            if (g(b, "overdue_days").get<std::int64_t>() >= thr) counted.push_back(b);
        std::stable_sort(counted.begin(), counted.end(), [](const Json& a, const Json& b) {
            return g(a, "bill_date").get<std::string>() < g(b, "bill_date").get<std::string>();
        });
        double sum_counted = 0;
        for (const auto& b : counted) sum_counted += num(g(b, "amount"));
        const double amount = capped(sum_counted, balance);

        if (amount < std::max(min_amount, 1.0)) {
            no("Amount \u20b9" + util::indian_signed(amount, 0) + " is below the minimum \u20b9" +
                   util::indian_signed(min_amount, 0),
               amount);
            continue;
        }
        if (hold != 0) {
            if (!receipt_st) receipt_st.emplace(con.prepare(kLastReceiptSql));
            if (auto lr = last_receipt_with(*receipt_st, party)) {
                if (util::days_between(iso(*lr, "Receipt date"), d0) < hold) {
                    no("Payment received on " + dmy(Json(*lr)) + " - on hold", amount);
                    continue;
                }
            }
        }
        const Json* oldest = nullptr;
        for (const auto& b : counted)
            if (!oldest || g(b, "overdue_days").get<std::int64_t>() > g(*oldest, "overdue_days").get<std::int64_t>())
                oldest = &b;
        // Only reachable with a bill counted: rule 4 skips an amount of 0.
        const std::string anchor = text_of(g(*oldest, "bill")) + "|" + text_of(g(*oldest, "bill_date"));
        const Json hist = history_with(history_st, company, party);
        bool handled = false;
        for (const auto& h : hist)
            handled = handled || (text_of(g(h, "stage")) == key && text_of(g(h, "anchor")) == anchor);
        if (handled) {
            no(text_of(g(stg, "label")) + " already sent / decided", amount);
            continue;
        }
        std::vector<std::string> sent;
        for (const auto& h : hist) {
            std::string status = text_of(g(h, "status"));
            if (status == "approved" || status == "done") sent.push_back(util::cp_cut(text_of(g(h, "decided_at")), 10));
        }
        std::sort(sent.begin(), sent.end());
        if (!sent.empty() && gap != 0 && util::days_between(iso(sent.back(), "Reminder day"), d0) < gap) {
            no("Last reminder on " + dmy(Json(sent.back())) + " - gap of " + std::to_string(gap) + " days (next time)",
               amount);
            continue;
        }
        std::int64_t recent = 0;
        for (const auto& day : sent)
            if (util::days_between(iso(day, "Reminder day"), d0) < 30) ++recent;
        if (recent >= max_month) {
            no("Already " + std::to_string(recent) + " reminders in the last 30 days (limit " +
                   std::to_string(max_month) + ")",
               amount);
            continue;
        }

        std::string email_text = text_of(field("email"));
        if (email_text.empty()) email_text = text_of(g(p, "email"));
        std::string mobile_src = text_of(field("mobile"));
        if (mobile_src.empty() && local_mob.contains(party)) mobile_src = text_of(local_mob[party]);
        if (mobile_src.empty()) mobile_src = text_of(g(p, "mobile"));
        const std::string mobile = business::clean_mobile(mobile_src);
        const auto addrs = emails(Json(email_text));
        const std::string channel = text_of(g(stg, "channel"));
        const int want_email = (channel == "email" || channel == "both") && !addrs.empty() ? 1 : 0;
        const int want_wa = (channel == "whatsapp" || channel == "both") && !mobile.empty() ? 1 : 0;
        std::string missing;
        if (!want_email && !want_wa)
            missing = channel == "email" ? "email" : channel == "whatsapp" ? "mobile number" : "mobile number and email";

        auto [subject, text] = message(s, stg, company, party, counted, amount, total, od);
        Json r = Json::object();
        r["company"] = company;
        r["party"] = party;
        r["stage"] = key;
        r["stage_label"] = g(stg, "label");
        r["anchor"] = anchor;
        r["overdue_days"] = od;
        r["amount"] = amount;
        r["total"] = total;
        r["bills"] = counted;
        r["subject"] = subject;
        r["message"] = text;
        r["email"] = util::join(addrs, ", ");
        r["mobile"] = mobile;
        r["want_email"] = want_email;
        r["want_wa"] = want_wa;
        r["statement"] = truth(stg.value("statement", Json(false))) ? 1 : 0;
        r["alert"] = static_cast<double>(od) >= alert_from ? 1 : 0;
        r["missing"] = missing;
        send.push_back(std::move(r));
    }
    return Json{{"send", send}, {"skip", skip}};
}

}  // namespace zandrel::autoremind
