// The confirmation store, the firm's details and the party selection.
#include <cmath>
#include <map>

#include "confirm/confirmation.hpp"
#include "confirm/internal.hpp"
#include "quotes/quotation.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"

namespace zandrel::confirmation {

namespace {

// Columns in the stored order; an existing table is never altered.
const char* const kTable =
    "CREATE TABLE IF NOT EXISTS conf ("
    "token TEXT PRIMARY KEY, company TEXT, party TEXT, period_from TEXT, period_to TEXT, closing REAL, url TEXT, "
    "email TEXT, mobile TEXT, created TEXT, by TEXT, sent_email TEXT, sent_wa TEXT, opened TEXT, answer TEXT, "
    "answered_at TEXT, their_balance REAL, name TEXT, note TEXT, cancelled INTEGER DEFAULT 0)";

// Every group under `group` at any depth, itself included.

std::string text_field(const Json& obj, const char* key) {
    // A field that holds something other than text, such as a phone number saved as a JSON number,
    // counts as missing and gives "".
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::mutex& store_lock() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path db_file() { return store::data_dir() / "confirmations.sqlite"; }

// Each call opens a connection of its own and runs the CREATE TABLE, so the first use of a new
// data folder finds the table ready and later calls change nothing.
util::sql::Db open_store() {
    util::sql::OpenOptions o;
    o.wal = false;
    util::sql::Db db(db_file(), o);
    db.exec(kTable);
    return db;
}

Firm firm(const std::string& company) {
    // The firm as the quotation settings store it: a missing or unreadable
    // file gives the company's own name and no details.
    const Json mine = quotes::stored_settings(company);
    Firm f;
    f.name = text_field(mine, "firm_name");
    // Only the name has a fallback; an address, phone or GSTIN that is not stored stays empty.
    if (f.name.empty()) f.name = company;
    f.address = text_field(mine, "address");
    f.phone = text_field(mine, "phone");
    f.gstin = text_field(mine, "gstin");
    return f;
}

std::string saved_mobile(const Json& saved, const std::string& party) {
    auto it = saved.find(party);
    return it != saved.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives an empty object, not null, when nothing usable is stored for the company, so saved_mobile
// can search the result without a check of its own.
Json saved_mobiles_of(const std::string& company) {
    Json all = business::load_mobiles();
    if (all.is_object() && all.contains(company) && all[company].is_object()) return all[company];
    return Json::object();
}

Json parties(util::sql::Db& con, const std::string& company, const std::string& group, double min_balance) {
    std::vector<std::string> groups;
    // Any text other than "creditors" or "both", the empty one too, selects the debtors.
    if (group == "creditors") groups = {"Sundry Creditors"};
    else if (group == "both") groups = {"Sundry Debtors", "Sundry Creditors"};
    else groups = {"Sundry Debtors"};

    const Json saved = saved_mobiles_of(company);

    // Each party's newest live request: read once, the later row winning.
    std::map<std::string, Json> last;
    {
        util::sql::Db st = open_store();
        // Rows come oldest first and each overwrites the one before it in `last`. With an older
        // request answered and a newer one not, the party shows the newer one, its answer still
        // null.
        auto q = st.prepare("SELECT party, answer, created, opened FROM conf WHERE company=? AND cancelled=0 "
                            "ORDER BY created");
        q.args(company);
        while (q.step()) {
            Json r = Json::object();
            r["answer"] = util::sql::to_json(q.col_value(1));
            r["created"] = util::sql::to_json(q.col_value(2));
            r["opened"] = util::sql::to_json(q.col_value(3));
            last[q.col_text(0)] = std::move(r);
        }
    }

    Json out = Json::array();
    for (const auto& g : groups) {
        auto q = con.prepare(std::string("SELECT name, closing, email, mobile, gstin FROM ledgers WHERE parent IN (") +
                             store::kGroupsUnder + ") ORDER BY name");
        q.args(g);
        while (q.step()) {
            const double balance = q.is_null(1) ? 0.0 : q.col_double(1);
            // The sign is ignored, so with a minimum of 500 a balance of -1200 stays and one of
            // 499.99 goes. The test uses the unrounded balance, and a minimum of 0 keeps parties
            // with nothing outstanding.
            if (std::fabs(balance) < min_balance) continue;
            const std::string name = q.col_text(0);
            // A mobile saved in this program wins over the one in the ledger, which only fills in
            // when none is saved.
            std::string mobile = saved_mobile(saved, name);
            if (mobile.empty() && !q.is_null(3)) mobile = q.col_text(3);
            Json p = Json::object();
            p["party"] = name;
            p["group"] = g == "Sundry Debtors" ? "Debtor" : "Creditor";
            p["closing"] = util::round_half_even(balance, 2);
            p["email"] = q.is_null(2) ? std::string() : q.col_text(2);
            p["mobile"] = mobile;
            p["gstin"] = q.is_null(4) ? std::string() : q.col_text(4);
            auto l = last.find(name);
            // Null tells the caller that the party has no live request, either because none was
            // made or because each one was cancelled.
            p["last"] = l == last.end() ? Json() : l->second;
            out.push_back(std::move(p));
        }
    }
    return out;
}

const char* schema() { return kTable; }

}  // namespace zandrel::confirmation
