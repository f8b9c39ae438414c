// Making, wording and withdrawing balance-confirmation requests.
#include <algorithm>
#include <cmath>

#include "confirm/confirmation.hpp"
#include "confirm/internal.hpp"
#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"
#include "util/records_changed.hpp"

namespace zandrel::confirmation {

namespace {


// A date the user typed must be a real YYYY-MM-DD before any statement is
// read: compared as text with another, anything else would pass or fail by
// accident.
void check_date(const std::string& value, const char* which) {
    // An empty result means the text is no date. `create` relies on this check when it
    // dereferences parse_iso(to) to find the financial year, so the check has to run first.
    if (!util::parse_iso(value))
        throw ValidationError(std::string("'") + which + "' date must be a date as YYYY-MM-DD, not '" + value + "'");
}

// The statement's rows cut to the seven keys the party's page shows.
Json seven_keys(const Json& rows) {
    // A key the statement row lacks goes out as null, so each row has the same seven keys, and
    // whatever else a row holds is not uploaded.
    static const char* const keys[] = {"date", "particulars", "vtype", "vno", "debit", "credit", "balance"};
    Json out = Json::array();
    for (const auto& r : rows) {
        Json c = Json::object();
        for (const char* k : keys) c[k] = r.contains(k) ? r[k] : Json();
        out.push_back(std::move(c));
    }
    return out;
}

// One ConfirmationItem per name, every statement read over one connection
// before anything is uploaded.
std::vector<Json> read_items(const std::string& company, const std::vector<std::string>& names,
                             const std::string& frm, const std::string& to) {
    util::sql::Db con = store::connect(company, true);
    const Json saved = saved_mobiles_of(company);
    std::vector<Json> items;
    // Names past the limit are dropped without an error: 620 ticked names give 500 items.
    const std::size_t n = std::min(names.size(), kMaxParties);
    for (std::size_t i = 0; i < n; ++i) {
        // An exception here leaves `create` before its first upload, so one bad ledger among many
        // means that no request is made for any of them.
        const Json st = business::statement(con, company, names[i], frm, to);
        const Json& led = st["party"];
        std::string mobile = saved_mobile(saved, names[i]);
        // The number saved for the party wins; the ledger's own is used only when none was saved.
        if (mobile.empty()) mobile = util::string_member(led, "mobile");
        Json item = Json::object();
        item["party"] = names[i];
        item["from"] = frm;
        item["to"] = to;
        item["closing"] = st["closing"];
        item["rows"] = seven_keys(st["rows"]);
        item["email"] = util::string_member(led, "email");
        item["mobile"] = mobile;
        item["party_gstin"] = util::string_member(led, "gstin");
        items.push_back(std::move(item));
    }
    return items;
}

// Builds the upload for items[from] up to, but not including, items[to]. Only the six keys named
// in the loop leave the machine: the e-mail address and mobile number gathered by `read_items` are
// kept back and go into the store alone.
Json batch_body(const std::string& company, const Firm& f, const std::vector<Json>& items, std::size_t from,
                std::size_t to) {
    Json body = Json::object();
    body["company"] = company;
    body["firm"] = f.name;
    body["address"] = util::trim(util::squeeze_space(f.address));
    body["phone"] = f.phone;
    body["gstin"] = f.gstin;
    Json sent = Json::array();
    for (std::size_t i = from; i < to; ++i) {
        Json s = Json::object();
        for (const char* k : {"party", "from", "to", "closing", "rows", "party_gstin"}) s[k] = items[i][k];
        sent.push_back(std::move(s));
    }
    body["items"] = std::move(sent);
    return body;
}

// Stores the rows of one answered batch in one transaction; adds to `made`.
void store_batch(const std::string& company, const std::vector<Json>& items, std::size_t from, std::size_t to,
                 const Json& answered, const std::string& frm, const std::string& period_to, const std::string& who,
                 Json& made) {
    // `create` passes null when the reply has no items, so that case ends here too, before the
    // lock is taken or the store opened.
    if (!answered.is_array()) throw std::runtime_error("The Kivo AI server's answer has no items");
    std::lock_guard g(store_lock());
    util::sql::Db db = open_store();
    util::sql::Transaction tx(db);
    auto ins = db.prepare(
        "INSERT INTO conf(token, company, party, period_from, period_to, closing, url, email, mobile, created, by) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    Json added = Json::array();
    // Requests and answers are matched by position, not by name. `i` runs through the whole item
    // list while `k` starts at 0 in each reply: for the second batch `from` is 40, so answered[0]
    // belongs to items[40]. A change to the order in which `batch_body` adds its items would store
    // links under the wrong parties.
    for (std::size_t i = from, k = 0; i < to && k < answered.size(); ++i, ++k) {
        const Json& a = answered[k];
        // Throwing before the commit drops the rows already inserted for this batch; batches
        // committed earlier stay.
        if (!a.is_object() || !a.contains("token") || !a.contains("url"))
            throw std::runtime_error("The Kivo AI server's answer lacks a token or a link");
        const std::string token = util::json_text(a["token"]);
        const std::string url = util::json_text(a["url"]);
        const Json& item = items[i];
        // A statement that has run must be reset before SQLite accepts new values for it.
        ins.reset();
        ins.bind(1, token).bind(2, company).bind(3, item["party"].get<std::string>()).bind(4, frm).bind(5, period_to);
        // A closing that is not a number is stored as NULL rather than as 0, which would read as a
        // settled balance.
        if (item["closing"].is_number()) ins.bind(6, item["closing"].get<double>()); else ins.bind(6, nullptr);
        ins.bind(7, url).bind(8, item["email"].get<std::string>()).bind(9, item["mobile"].get<std::string>());
        ins.bind(10, now_text()).bind(11, who);
        ins.run();
        added.push_back(Json{{"token", token}, {"party", item["party"]}, {"url", url}});
    }
    tx.commit();
    util::records_changed();
    // `made` grows only after the commit, so it lists no request whose row was rolled back.
    for (auto& m : added) made.push_back(std::move(m));
}

}  // namespace

// The order here matters: the input is checked, then every statement is read, and only then does
// the first upload go out. Up to that point a failure leaves neither the relay nor the store
// changed. After it, each batch is uploaded and stored before the next one starts, so a late
// failure loses none of the earlier links.
Json create(core::AppContext& app, mobile::Mobile& relay, const std::string& wanted,
            const std::vector<std::string>& names, const std::string& frm_in, const std::string& to_in,
            const std::string& who) {
    if (names.empty()) throw ValidationError("Please tick at least one party");
    const std::string to = to_in.empty() ? util::to_iso(util::today_local()) : to_in;
    check_date(to, "To");
    // The default start depends on `to`, not on today, so a past end date gets the start of its
    // own financial year.
    const std::string frm = frm_in.empty() ? util::to_iso(business::fy_range(*util::parse_iso(to)).first) : frm_in;
    check_date(frm, "From");
    // Comparing as text is enough, since year, month and day stand in that order with fixed
    // widths: "2025-04-01" sorts after "2025-03-31". Equal dates pass and make a period of one
    // day.
    if (frm > to) throw ValidationError("'From' date is after 'To' date");

    // The picked company, not the wanted one, is used from here on for the firm's details, the
    // statements and the stored rows.
    const std::string company = app.pick_company(wanted);
    const Firm f = firm(company);
    const std::vector<Json> items = read_items(company, names, frm, to);

    // Without a relay address nothing can go out: the user reads what to
    // set, not a fault.
    if (relay.app.portal_url().empty()) throw ValidationError(core::AppContext::kNoServerAddress);

    Json made = Json::array();
    // With 95 items the slices are 0 to 40, 40 to 80 and 80 to 95; the end is cut to the list's
    // size.
    for (std::size_t from = 0; from < items.size(); from += kBatch) {
        const std::size_t upto = std::min(items.size(), from + kBatch);
        const Json reply = relay.call("/relay/pc/confirm/create", batch_body(company, f, items, from, upto), 120);
        if (!reply.is_object() || !util::truthy(reply.value("ok", Json()))) {
            // The relay's own words are shown when it gave any; a reply that is no object, or has
            // no error text, gets the general message.
            const std::string e = reply.is_object() ? util::string_member(reply, "error") : std::string();
            throw ValidationError(e.empty() ? core::AppContext::kServerNoAnswer : e);
        }
        store_batch(company, items, from, upto, reply.contains("items") ? reply["items"] : Json(), frm, to, who, made);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["company"] = company;
    // The count is taken before the next line moves `made` away.
    out["count"] = made.size();
    out["made"] = std::move(made);
    // Keys in the order the page reads them: ok, company, made, count.
    Json ordered = Json::object();
    for (const char* k : {"ok", "company", "made", "count"}) ordered[k] = std::move(out[k]);
    return ordered;
}

// Reads the firm's details on each call; code that words many rows reads them once and uses
// `message_for`.
std::string message(const std::string& company, const Json& row) { return message_for(firm(company), row); }

std::string message_for(const Firm& f, const Json& row) {
    // A missing or non-numeric closing is worded as a zero balance. The sign is shown only by the
    // suffix: 500 gets "Dr", -500 gets "Cr", and zero gets neither.
    const double closing = row.contains("closing") && row["closing"].is_number() ? row["closing"].get<double>() : 0.0;
    std::string amount = util::indian_signed(std::fabs(closing), 0);
    if (closing > 0) amount += " Dr";
    else if (closing < 0) amount += " Cr";
    const std::string period_to = util::string_member(row, "period_to");
    // Turns the stored date around for the reader: "2025-03-31" becomes "31-03-2025".
    auto pieces = util::split(period_to, "-");
    std::reverse(pieces.begin(), pieces.end());
    std::vector<std::string> lines = {
        "Dear " + util::string_member(row, "party") + ",",
        "Please confirm your balance with " + f.name + " as on " + util::join(pieces, "-") + ": " + amount + ".",
        "See your account and press Confirm (or Not matching) here:",
        util::string_member(row, "url"),
        "",
        "Thank you,",
        f.name,
    };
    if (!f.phone.empty()) lines.push_back(f.phone);
    return util::join(lines, "\n");
}

// The relay is asked first and without the lock, because its call may take long and would hold up
// every other writer of the store.
Json cancel(mobile::Mobile& relay, const std::vector<std::string>& tokens) {
    try {
        relay.call("/relay/pc/confirm/cancel", Json{{"tokens", tokens}}, 40);
    } catch (const std::exception&) {
        // The requests are withdrawn here whatever the relay says: a party
        // who opens a cancelled link later finds no answer kept for it.
    }
    std::lock_guard g(store_lock());
    util::sql::Db db = open_store();
    util::sql::Transaction tx(db);
    // The row is kept and only flagged, which takes it out of the listing, the counts and the
    // status query. A token that is not in the store changes nothing, and cancelling twice has the
    // same result as once.
    auto up = db.prepare("UPDATE conf SET cancelled=1 WHERE token=?");
    for (const auto& t : tokens) {
        up.reset();
        up.args(t);
        up.run();
    }
    tx.commit();
    util::records_changed();
    return Json{{"ok", true}};
}

}  // namespace zandrel::confirmation
