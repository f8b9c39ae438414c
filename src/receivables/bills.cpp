// Receivable bills, payment-reminder messages and the party statement.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "store/bills.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/string_set.hpp"
#include "util/text.hpp"

namespace zandrel::business {
namespace {

// Ledger columns may hold a number as text. Such text is parsed as a decimal and cut toward zero
// ("45.0" gives 45, "30.9" gives 30); null and text that does not parse give 0.
std::int64_t int_or_zero(const util::sql::Stmt& st, int i) {
    if (st.is_null(i)) return 0;
    if (sqlite3_column_type(st.handle(), i) == SQLITE_TEXT) {
        auto v = util::parse_double(st.col_text(i));
        return v ? static_cast<std::int64_t>(*v) : 0;
    }
    return st.col_int(i);
}

}  // namespace

// The names in braces must be among the keys reminder_rows passes to fill_template. That list also
// offers {total}, which this text leaves out.
const std::string kDefaultTemplate =
    "Dear {party},\n"
    "This is a friendly reminder from {company} that a total of \xE2\x82\xB9{amount} is pending on your "
    "{bill_count} bill(s) (oldest bill is {oldest_days} days old).\n"
    "{bill_lines}\n"
    "Kindly make the payment at the earliest. If you have already paid, please ignore this message.\n"
    "Thank you.";

// The default stands in only for a missing row; a key stored with an empty value returns the empty
// text.
std::string meta(util::sql::Db& con, const std::string& key, const std::string& d) {
    auto st = con.prepare("SELECT value FROM meta WHERE key=?");
    st.args(key);
    if (!st.step()) return d;
    return st.col_text(0);
}

// Reads the ledgers into a map first, then walks the pending bills and joins each to its ledger in
// memory. One ReceivableBill is refilled for every call of `take`, so each field must be set again
// for each bill, or the previous bill's value would show through.
void for_each_receivable_bill(util::sql::Db& con, const std::optional<std::string>& as_of,
                              const std::optional<std::string>& party, const store::KeptLines& kept,
                              const std::function<void(const ReceivableBill&)>& take) {
    const std::string as_of_text = as_of && !as_of->empty() ? *as_of : util::today_iso();
    const util::Date asof = iso_date(as_of_text);
    // An empty party text means no party was asked for, so all debtors are listed.
    const bool one = party && !party->empty();
    // The party's (or every debtor's) ledger details, read once.
    struct Led {
        std::int64_t credit_days = 0;
        std::string mobile;
        std::optional<double> closing;
    };
    // Serves both as the lookup for credit days, mobile and balance and as the debtor filter of
    // the walk below. It must be filled before the walk and left unchanged during it, because
    // b.mobile points into its entries.
    std::unordered_map<std::string, Led> leds;
    {
        // The single-party query does not look at the group, so a party named outright is read
        // even when its ledger is not under Sundry Debtors.
        auto st = con.prepare(
            one ? std::string("SELECT name, credit_days, mobile, closing FROM ledgers WHERE name = ?")
                : std::string("SELECT name, credit_days, mobile, closing FROM ledgers WHERE parent IN (SELECT group_name "
                              "FROM group_tree WHERE ancestor='Sundry Debtors')"));
        if (one) st.args(*party);
        while (st.step()) {
            if (st.is_null(0)) continue;
            Led l;
            l.credit_days = int_or_zero(st, 1);
            l.mobile = st.col_text(2);
            if (!st.is_null(3)) l.closing = st.col_double(3);
            leds.emplace(st.col_text(0), std::move(l));
        }
    }
    // Used for a party without a ledger row, which can happen only when one party was asked for:
    // no credit days, no mobile, no balance. It outlives the walk, so a view of its mobile stays
    // valid.
    const Led none;
    ReceivableBill b;
    store::for_each_pending_bill(
        con, kept, [&](std::string_view p) { return one ? p == *party : leds.count(std::string(p)) > 0; },
        std::nullopt, [&](const store::PendingBillView& pb) {
            b.bill_date.assign(pb.date.value_or(""));
            // A bill without a date is taken as raised on the as-of day, which makes its age 0.
            if (b.bill_date.empty()) b.bill_date = as_of_text;
            const util::Date bd = iso_date(b.bill_date);
            auto found = leds.find(std::string(pb.party));
            const Led& led = found != leds.end() ? found->second : none;
            const std::int64_t own = pb.credit_days ? static_cast<std::int64_t>(*pb.credit_days) : 0;
            // The longer credit period wins. A bill of 2024-04-01 with 30 days of its own and 45
            // on the ledger is due on 2024-05-16; as of 2024-05-31 it is 60 days old and 15 days
            // overdue.
            b.due = util::add_days(bd, static_cast<int>(std::max(own, led.credit_days)));
            b.party = pb.party;
            b.bill = pb.bill.value_or("");
            b.age_days = util::days_between(bd, asof);
            b.overdue_days = util::days_between(b.due, asof);
            b.amount = util::round_paisa(pb.pending);
            b.mobile = led.mobile;
            b.ledger_balance = led.closing ? util::round_paisa(*led.closing) : 0;
            // Keeps a stored balance of 0 apart from no balance at all, since ledger_balance is 0
            // in both cases.
            b.has_ledger_balance = found != leds.end() && led.closing;
            take(b);
        });
}

Json receivable_bill_json(const ReceivableBill& rb) {
    Json b = Json::object();
    b["party"] = rb.party;
    b["bill"] = rb.bill;
    b["bill_date"] = rb.bill_date;
    b["due_date"] = util::to_iso(rb.due);
    b["age_days"] = rb.age_days;
    b["overdue_days"] = rb.overdue_days;
    b["amount"] = rb.amount;
    b["mobile"] = rb.mobile;
    // The key is written either way, so readers can rely on it; without a stored balance it holds
    // the integer 0.
    if (rb.has_ledger_balance) b["ledger_balance"] = rb.ledger_balance;
    else b["ledger_balance"] = 0;
    return b;
}

Json receivable_bills(util::sql::Db& con, const std::optional<std::string>& as_of,
                      const std::optional<std::string>& party, const store::KeptLines& kept) {
    Json out = Json::array();
    // Each bill is turned into JSON inside the callback, while its views are still valid.
    for_each_receivable_bill(con, as_of, party, kept, [&](const ReceivableBill& rb) { out.push_back(receivable_bill_json(rb)); });
    return out;
}

// "Ravi Stores -CUST-A-12" becomes "Ravi Stores". The pattern wants exactly one capital letter and
// then digits up to the end, so "-CUST-AB-12" stays in the name.
std::string greeting_name(std::string_view party) {
    static const util::Regex suffix("-CUST-[A-Z]-\\d+$");
    std::string s(party);
    if (auto m = suffix.search(s)) s.erase(m->start());
    return util::trim(s);
}

namespace {

// One party's bills as a reminder reads them, gathered in the bills' order.
struct OverdueBill {
    std::string bill_date;
    long long age_days = 0;
    double amount = 0;
    Json listed;  // the bill as receivable_bills lists it
};
struct PartyBills {
    std::string party;
    double balance = 0;  // of the party's first bill
    std::string mobile;  // of the party's first bill
    // All pending amounts of the party, those not yet due and any negative ones included.
    double sum_all = 0;
    // Only the bills kept in `overdue`, so it can be larger than sum_all when negative amounts are
    // pending.
    double overdue_sum = 0;
    std::vector<OverdueBill> overdue;
};

// The bills of each party in the order the parties first appear; only the
// overdue ones (`min_overdue_days` or more, above nothing) are kept whole.
std::vector<PartyBills> party_bills(util::sql::Db& con, const std::optional<std::string>& as_of,
                                    const std::optional<std::string>& party, const store::KeptLines& kept,
                                    int min_overdue_days, bool whole) {
    std::vector<PartyBills> parties;
    util::StringSet index;
    for_each_receivable_bill(con, as_of, party, kept, [&](const ReceivableBill& b) {
        // Relies on intern numbering new names 0, 1, 2 in the order they come: a number equal to
        // parties.size() is a party seen for the first time, and a smaller one is its place in the
        // vector.
        const std::size_t i = index.intern(b.party);
        if (i == parties.size()) {
            PartyBills& p = parties.emplace_back();
            p.party = b.party;
            p.balance = b.has_ledger_balance ? b.ledger_balance : 0;
            p.mobile = b.mobile;
        }
        // Looked up again after the insertion above, because emplace_back may move the whole
        // vector.
        PartyBills& p = parties[i];
        p.sum_all += b.amount;
        if (b.overdue_days >= min_overdue_days && b.amount > 0) {
            p.overdue_sum += b.amount;
            // The JSON copy is built only for the full list; otherwise `listed` stays null and
            // must not be read.
            p.overdue.push_back(OverdueBill{b.bill_date, b.age_days, b.amount, whole ? receivable_bill_json(b) : Json()});
        }
    });
    return parties;
}

// The reminder list; without `whole`, its rows lack the message, the
// WhatsApp link and the bills.
Json reminder_rows(util::sql::Db& con, const std::string& company, int min_overdue_days, double min_amount,
                   const std::optional<std::string>& template_, const std::optional<std::string>& as_of,
                   const std::optional<std::string>& party, const store::KeptLines& kept, bool whole) {
    // An empty template counts as none given. Both choices are existing strings, so the reference
    // binds without a copy.
    const std::string& tpl = template_ && !template_->empty() ? *template_ : kDefaultTemplate;
    std::vector<PartyBills> parties = party_bills(con, as_of, party, kept, min_overdue_days, whole);
    Json sent_all = load_sent_log();
    Json mob_all = load_mobiles();
    // A company that is missing from the file, or whose entry is not an object, reads as having no
    // entries.
    Json sent = sent_all.contains(company) && sent_all[company].is_object() ? sent_all[company] : Json::object();
    Json mobiles = mob_all.contains(company) && mob_all[company].is_object() ? mob_all[company] : Json::object();

    std::vector<Json> rows;
    for (PartyBills& pb : parties) {
        const std::string& p = pb.party;
        // Money received but not set against a bill lowers the ledger balance, not the bills, so
        // the smaller figure is what is owed. With bills of 15000, of which 10000 are overdue, and
        // a balance of 8000, total_pending is 8000, overdue_amount 8000 and adjusted 2000. A party
        // without a stored balance has 0 here and therefore drops out below.
        double total_pending = util::round_paisa(std::min(pb.sum_all, pb.balance));
        std::vector<OverdueBill>& od = pb.overdue;
        double od_sum = util::round_paisa(pb.overdue_sum);
        double overdue_amount = util::round_paisa(std::min(od_sum, total_pending));
        double adjusted = util::round_paisa(od_sum - overdue_amount);
        // The test against zero is needed besides min_amount, since a caller may pass a minimum of
        // 0 or less.
        if (od.empty() || overdue_amount < min_amount || overdue_amount <= 0) continue;
        long long oldest = 0;
        // The flag lets the first age count even when it is negative, as for a bill dated after
        // the as-of day; starting from 0 alone would hide it.
        bool first = true;
        for (const auto& b : od) {
            if (first || b.age_days > oldest) oldest = b.age_days;
            first = false;
        }
        std::string saved;
        if (mobiles.contains(p) && mobiles[p].is_string()) saved = mobiles[p].get<std::string>();
        const std::string& ledger_mobile = pb.mobile;
        // A number saved by the user goes before the ledger's. The raw text is kept in the row
        // beside the cleaned one, because clean_mobile gives "" for text it cannot use.
        std::string raw = !saved.empty() ? saved : ledger_mobile;
        std::string source = !saved.empty() ? "saved" : !ledger_mobile.empty() ? "tally" : "";
        std::string mobile = clean_mobile(raw);
        Json row = Json::object();
        row["party"] = p;
        row["mobile"] = mobile;
        row["mobile_raw"] = raw;
        row["mobile_source"] = source;
        row["total_pending"] = total_pending;
        row["overdue_amount"] = overdue_amount;
        row["overdue_bills"] = od.size();
        row["oldest_days"] = oldest;
        row["on_account_adjusted"] = adjusted;
        // The short row must end here: the code below reads `listed`, which is null in this mode.
        // The sums and filters above are shared, so both lists hold the same parties.
        if (!whole) {
            row["last_sent"] = sent.contains(p) && sent[p].is_string() ? sent[p].get<std::string>() : "";
            rows.push_back(std::move(row));
            continue;
        }
        // ISO dates sort correctly as text; bills of the same day keep the database's order.
        std::stable_sort(od.begin(), od.end(),
                         [](const OverdueBill& a, const OverdueBill& b) { return a.bill_date < b.bill_date; });
        std::vector<std::string> lines;
        // At most ten bills are spelled out to keep the message short. With 13 overdue bills, ten
        // lines are followed by "...and 3 more bill(s)", while the amount and bill_count still
        // cover all 13.
        for (size_t i = 0; i < od.size() && i < 10; ++i) {
            const OverdueBill& b = od[i];
            lines.push_back("\xE2\x80\xA2 " + b.listed["bill"].get<std::string>() + " (" +
                            util::to_dmy(iso_date(b.bill_date)) + ") : \xE2\x82\xB9" +
                            util::indian_signed(b.amount, 0));
        }
        if (od.size() > 10) lines.push_back("\xE2\x80\xA2 ...and " + std::to_string(od.size() - 10) + " more bill(s)");
        // Explains why the bills add up to more than the amount asked for: 10000 listed less 2000
        // gives the 8000 in the text. Amounts are written without decimals here, so a difference
        // of up to half a rupee is left out.
        if (adjusted > 0.5)
            lines.push_back("\xE2\x80\xA2 Less on-account/advance payment received from you: -\xE2\x82\xB9" +
                            util::indian_signed(adjusted, 0));
        std::string message = fill_template(tpl, {{"party", greeting_name(p)},
                                                  {"company", company},
                                                  {"amount", util::indian_signed(overdue_amount, 0)},
                                                  {"total", util::indian_signed(total_pending, 0)},
                                                  {"bill_count", static_cast<std::int64_t>(od.size())},
                                                  {"oldest_days", static_cast<std::int64_t>(oldest)},
                                                  {"bill_lines", util::join(lines, "\n")}});
        row["message"] = message;
        row["whatsapp"] = wa_link(mobile, message);
        row["last_sent"] = sent.contains(p) && sent[p].is_string() ? sent[p].get<std::string>() : "";
        Json bl = Json::array();
        // Moves the JSON out of the bills, so it has to come after the message lines, which still
        // read `listed`.
        for (auto& b : od) bl.push_back(std::move(b.listed));
        row["bills"] = std::move(bl);
        rows.push_back(std::move(row));
    }
    // Largest overdue amount first; parties with equal amounts stay in the order their bills first
    // appeared.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["overdue_amount"].get<double>() > b["overdue_amount"].get<double>();
    });
    Json out = Json::array();
    // Hands the vector over as the array's own storage, so no row is copied.
    out.get_ref<Json::array_t&>() = std::move(rows);
    return out;
}

}  // namespace

Json reminders(util::sql::Db& con, const std::string& company, int min_overdue_days, double min_amount,
               const std::optional<std::string>& template_, const std::optional<std::string>& as_of,
               const std::optional<std::string>& party, const store::KeptLines& kept) {
    return reminder_rows(con, company, min_overdue_days, min_amount, template_, as_of, party, kept, true);
}

Json overdue_parties(util::sql::Db& con, const std::string& company, int min_overdue_days, double min_amount,
                     const std::optional<std::string>& as_of, const store::KeptLines& kept) {
    // No template is passed because the short rows never fill one.
    return reminder_rows(con, company, min_overdue_days, min_amount, std::nullopt, as_of, std::nullopt, kept, false);
}

// Builds the opening balance from the ledger's own opening plus all entries before `from`, then
// carries it through the entries of the range. Throws ValueError when no ledger has this exact
// name.
Json statement(util::sql::Db& con, const std::string& company, const std::string& party,
               const std::optional<std::string>& from_date, const std::optional<std::string>& to_date) {
    std::string to = to_date && !to_date->empty() ? *to_date : util::today_iso();
    std::string from;
    if (from_date && !from_date->empty()) {
        from = *from_date;
    } else {
        // Without a start date the statement begins with the financial year of `to`, or earlier if
        // an unpaid bill is older. For 2024-06-15 that is 2024-04-01; with a pending bill of
        // 2023-02-10 it becomes 2022-04-01.
        util::Date start = fy_range(iso_date(to)).first;
        std::string oldest;
        for (const auto& b : receivable_bills(con, to, party)) {
            // Bills with nothing to collect must not pull the start back.
            if (b["amount"].get<double>() <= 0) continue;
            const auto& d = b["bill_date"].get_ref<const std::string&>();
            if (oldest.empty() || d < oldest) oldest = d;
        }
        if (!oldest.empty()) start = std::min(start, fy_range(iso_date(oldest)).first);
        from = util::to_iso(start);
    }
    auto ls = con.prepare("SELECT name, parent, opening, closing, gstin, state, mobile, email FROM ledgers WHERE name=?");
    ls.args(party);
    if (!ls.step()) throw ValueError("Ledger '" + party + "' not found");
    Json led = ls.row_json();
    Json mob_all = load_mobiles();
    std::string saved;
    if (mob_all.contains(company) && mob_all[company].is_object() && mob_all[company].contains(party) &&
        mob_all[company][party].is_string())
        saved = mob_all[company][party].get<std::string>();
    // The saved number replaces the ledger's as it was typed, without clean_mobile. In every case
    // led["mobile"] ends up as text, never null.
    if (!saved.empty()) led["mobile"] = saved;
    else if (!led["mobile"].is_string() || led["mobile"].get<std::string>().empty()) led["mobile"] = "";

    double opening_led = 0;
    // The copy may hold the opening as text; text that does not parse counts as 0.
    if (led["opening"].is_number()) opening_led = led["opening"].get<double>();
    else if (led["opening"].is_string()) opening_led = util::parse_double(led["opening"].get<std::string>()).value_or(0);
    // Strictly before `from`, while the rows below include that day, so no entry is counted twice.
    // The sum is added to the opening as it is, so amounts must be positive for debits, as in the
    // running balance.
    auto os = con.prepare("SELECT COALESCE(SUM(amount),0) FROM v_ledger_entries WHERE ledger=? AND date<?");
    os.args(party, from);
    os.step();
    double opening = util::round_paisa(opening_led + os.col_double(0));

    Json rows = Json::array();
    rows.push_back(Json{{"date", from}, {"particulars", "Opening Balance"}, {"vtype", ""}, {"vno", ""},
                        {"debit", 0}, {"credit", 0}, {"balance", opening}});
    auto es = con.prepare(
        "SELECT date, vtype, vno, guid, debit, credit, narration FROM v_ledger_entries "
        "WHERE ledger=? AND date BETWEEN ? AND ? ORDER BY date, vno");
    es.args(party, from, to);
    // Names the other side of the voucher by its largest amount: for a sale of 1180 posted as 1000
    // sales and 180 tax, the party's row reads as the sales ledger. Without another ledger the
    // narration is shown.
    auto other = con.prepare("SELECT ledger FROM ledger_entries WHERE guid=? AND ledger<>? ORDER BY ABS(amount) DESC LIMIT 1");
    double bal = opening;
    util::ExactSum td, tc;
    while (es.step()) {
        // The statement is prepared once and reused, so it is reset before new values are bound.
        other.reset();
        other.args(es.col_text(3), party);
        std::string part = other.step() ? other.col_text(0) : (es.is_null(6) ? "" : es.col_text(6));
        double dr = es.col_double(4), cr = es.col_double(5);
        // Rounded at every row, so binary fractions cannot build up over a long statement and each
        // printed balance follows from the one above.
        bal = util::round_paisa(bal + dr - cr);
        td.add(dr);
        tc.add(cr);
        Json r = Json::object();
        r["date"] = es.col_text(0);
        r["particulars"] = part;
        r["vtype"] = es.col_text(1);
        r["vno"] = es.col_text(2);
        // Passes on the stored value with its own type, while the arithmetic above reads it as a
        // double.
        r["debit"] = util::sql::to_json(es.col_value(4));
        r["credit"] = util::sql::to_json(es.col_value(5));
        r["balance"] = bal;
        rows.push_back(std::move(r));
    }
    // Taken as of `to` and not limited by `from`, so bills older than the printed rows are listed
    // too.
    Json pend = receivable_bills(con, to, party);
    std::vector<Json> pv(pend.begin(), pend.end());
    std::stable_sort(pv.begin(), pv.end(), [](const Json& a, const Json& b) {
        return a["bill_date"].get_ref<const std::string&>() < b["bill_date"].get_ref<const std::string&>();
    });
    Json out = Json::object();
    out["company"] = company;
    out["party"] = led;
    out["from_date"] = from;
    out["to_date"] = to;
    out["rows"] = std::move(rows);
    // The running balance after the last row, not the closing stored on the ledger; without
    // entries it equals the opening.
    out["closing"] = bal;
    out["total_debit"] = util::round_paisa(td.value());
    out["total_credit"] = util::round_paisa(tc.value());
    out["pending_bills"] = Json(pv);
    out["generated"] = util::local_time_text("%d-%m-%Y %H:%M");
    return out;
}

}  // namespace zandrel::business
