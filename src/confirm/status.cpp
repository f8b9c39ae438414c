// The parties' answers: the throttled status query, the page's listing and
// the counts the accountant summary carries.
#include <atomic>

#include "confirm/confirmation.hpp"
#include "confirm/internal.hpp"
#include "mobile/mobile.hpp"
#include "receivables/business.hpp"
#include "util/dates.hpp"
#include "util/json_read.hpp"
#include "util/truthy.hpp"

namespace zandrel::confirmation {

namespace {

// When the last status query began (seconds since the epoch); 0: none yet.
std::atomic<double> g_last_sync{0};

constexpr double kThrottleSeconds = 60;
constexpr std::size_t kStatusSlice = 500;

// The order must match the first six placeholders of the UPDATE in `store_reported`, which binds
// these by position; the token follows as the seventh.
const char* const kReported[] = {"opened", "answer", "answered_at", "their_balance", "name", "note"};

// False for null, for an empty string and for a value that is not text.
bool has_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

void bind_reported(util::sql::Stmt& st, int i, const Json& v) {
    // Integers are tested before numbers in general, because an integer also passes the wider test
    // and would be stored as a double. What is left, such as true or a list, is kept as its JSON
    // text.
    if (v.is_null()) st.bind(i, nullptr);
    else if (v.is_number_integer()) st.bind(i, v.get<std::int64_t>());
    else if (v.is_number()) st.bind(i, v.get<double>());
    else if (v.is_string()) st.bind(i, v.get<std::string>());
    else st.bind(i, util::dump(v));
}

std::vector<std::string> open_tokens() {
    // The connection ends with this function, so none is open while `sync` waits for the relay.
    util::sql::Db db = open_store();
    // UTC's date 130 days back, compared as text with the local creation time.
    auto q = db.prepare("SELECT token FROM conf WHERE cancelled=0 AND answer IS NULL "
                        "AND created >= date('now', '-130 day')");
    std::vector<std::string> tokens;
    while (q.step()) tokens.push_back(q.col_text(0));
    return tokens;
}

// Writes what the relay reported for one slice; a malformed entry throws and
// nothing of the slice is kept.
void store_reported(const Json& items) {
    if (!items.is_array()) throw std::runtime_error("The Kivo AI server's status answer has no items");
    std::lock_guard g(store_lock());
    util::sql::Db db = open_store();
    util::sql::Transaction tx(db);
    auto up = db.prepare("UPDATE conf SET opened=?, answer=?, answered_at=?, their_balance=?, name=?, note=? "
                         "WHERE token=?");
    for (const auto& e : items) {
        // The token says which row an entry belongs to, so entries may come in any order.
        if (!e.is_object() || !e.contains("token"))
            throw std::runtime_error("The Kivo AI server's status answer has an entry without a token");
        up.reset();
        int i = 0;
        for (const char* k : kReported) {
            // The key must be present, but its value may be null, which then overwrites what the
            // row held.
            if (!e.contains(k)) throw std::runtime_error(std::string("The Kivo AI server's status answer lacks ") + k);
            bind_reported(up, ++i, e[k]);
        }
        up.bind(7, util::json_text(e["token"]));
        up.run();
    }
    tx.commit();
}

}  // namespace

// The furthest step wins: a row that was mailed, opened and answered "disputed" shows "disputed",
// and one that was mailed and opened shows "opened".
std::string status_of(const Json& row) {
    if (has_text(row.value("answer", Json()))) return row["answer"].get<std::string>();
    if (has_text(row.value("opened", Json()))) return "opened";
    if (has_text(row.value("sent_email", Json())) || has_text(row.value("sent_wa", Json()))) return "sent";
    return "made";
}

// Zero lies so far before the present time that the next query passes the throttle.
void reset_sync_throttle() { g_last_sync = 0; }

SyncResult sync(mobile::Mobile& relay, bool force) {
    const double now = util::now_seconds();
    // One time serves all companies, as the query covers them all: after a query at second 1000,
    // one at 1059 is held back and one at 1060 runs. A forced query skips this test but still
    // starts a new minute.
    if (!force && now - g_last_sync.load() < kThrottleSeconds) return {};
    // Set before any work, so a query that fails still holds off the next
    // one for a minute.
    g_last_sync = now;
    const std::vector<std::string> tokens = open_tokens();
    // The result for a relay that fails at any slice; it gives the full number of tokens, even if
    // some slices were already answered.
    const SyncResult quiet{tokens.size(), false};
    // Each slice is stored before the next is asked: of 1200 tokens in slices of 500, 500 and 200,
    // a failure at the third keeps the answers to the first 1000.
    for (std::size_t from = 0; from < tokens.size(); from += kStatusSlice) {
        const std::size_t upto = std::min(tokens.size(), from + kStatusSlice);
        Json body = Json::object();
        body["tokens"] = std::vector<std::string>(tokens.begin() + from, tokens.begin() + upto);
        Json reply;
        try {
            reply = relay.call("/relay/pc/confirm/status", body, 40);
        } catch (const std::exception&) {
            // No relay, no network or a time-out: the page shows the stored
            // state, and the next query asks again.
            return quiet;
        }
        if (!reply.is_object() || !util::truthy(reply.value("ok", Json()))) return quiet;
        store_reported(reply.contains("items") ? reply["items"] : Json());
    }
    return {tokens.size(), true};
}

Json listing(mobile::Mobile& relay, const std::string& company) {
    // Runs before the rows are read, so answers that have just come in are already part of this
    // listing.
    sync(relay, false);
    Json rows = Json::array();
    {
        util::sql::Db db = open_store();
        // The creation time has whole seconds only, so many rows of a batch can share it; the
        // party's name then settles their order.
        auto q = db.prepare("SELECT * FROM conf WHERE company=? AND cancelled=0 ORDER BY created DESC, party");
        q.args(company);
        while (q.step()) rows.push_back(q.row_json());
    }
    const Firm f = firm(company);
    Json counts = Json::object();
    for (const char* k : {"made", "sent", "opened", "confirmed", "disputed"}) counts[k] = 0;
    for (auto& r : rows) {
        const std::string status = status_of(r);
        r["status"] = status;
        // The stored number may be NULL, which is treated as an empty one.
        const std::string number = business::clean_mobile(r["mobile"].is_string() ? r["mobile"].get<std::string>() : "");
        r["whatsapp"] = business::wa_link(number, message_for(f, r));
        // An answer outside the five named states is still listed with its row but adds to no
        // count.
        if (counts.contains(status)) counts[status] = counts[status].get<int>() + 1;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["company"] = company;
    out["rows"] = std::move(rows);
    out["counts"] = std::move(counts);
    return out;
}

Json counts_all() {
    util::sql::Db db = open_store();
    // The third column is 1 or 0, so a company has one group for each pair of answer and opened or
    // not.
    auto q = db.prepare("SELECT company, answer, opened IS NOT NULL, COUNT(*) FROM conf "
                        "WHERE cancelled=0 GROUP BY 1, 2, 3");
    Json out = Json::object();
    while (q.step()) {
        const std::string company = q.col_text(0);
        std::string key;
        // An answer outranks the opened mark, as in `status_of`. There is no "made" here: a
        // request neither answered nor opened counts as "sent", whether or not it was mailed.
        if (!q.is_null(1) && !q.col_text(1).empty()) key = q.col_text(1);
        else key = q.col_int(2) == 1 ? "opened" : "sent";
        if (!out.contains(company))
            out[company] = Json{{"sent", 0}, {"opened", 0}, {"confirmed", 0}, {"disputed", 0}};
        Json& c = out[company];
        // Adds instead of assigning, because two groups can share a key: 3 confirmed rows with an
        // opened time and 2 without give 5. An answer not preset above starts from 0.
        c[key] = (c.contains(key) ? c[key].get<std::int64_t>() : 0) + q.col_int(3);
    }
    return out;
}

}  // namespace zandrel::confirmation
