// Master look-ups of the entries: typed names to Tally names, the group
// questions, the pending bills of a party and the party's GST details.
#include <cmath>
#include <mutex>

#include "entries/entries.hpp"
#include "store/db.hpp"
#include "tally/tally_client.hpp"
#include "util/fuzzy.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::entries {

using util::sql::Value;

// Reads the whole result into memory, so the statement is finished before the caller runs its next
// query. Values are bound in the order of the question marks; no match gives an empty list.
std::vector<std::vector<Value>> q(Db& con, std::string_view sql, const std::vector<Value>& params) {
    auto st = con.prepare(sql);
    st.bind_all(params);
    std::vector<std::vector<Value>> rows;
    int n = -1;
    while (st.step()) {
        if (n < 0) n = st.column_count();
        std::vector<Value> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(st.col_value(i));
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {
// Turns NULL into empty text, so callers need only one test for a missing value.
std::string value_text(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return {};
    return util::sql::to_text(v);
}
}  // namespace

// A missing key and a NULL value both come back as empty text; callers cannot tell them apart.
std::string meta(Db& con, std::string_view key) {
    auto rows = q(con, "SELECT value FROM meta WHERE key=?", {std::string(key)});
    return rows.empty() ? std::string() : value_text(rows[0][0]);
}

// ---- names ------------------------------------------------------------------------------------

struct MasterNames::Data {
    std::vector<std::string> names;
    // Lower-case name to its position in names. Positions stay right when names grows, where
    // pointers to the strings could be left dangling.
    std::unordered_map<std::string, std::size_t> lower;
    // Built on the first fuzzy search and dropped when names changes; null means not built yet.
    std::unique_ptr<util::FuzzyIndex> fuzzy;

    // Fills names and lower together. A NULL name is kept as an empty string, so positions follow
    // the rows read.
    void read(Db& con, std::string_view table) {
        // The table name comes from the drafting code only, never from input.
        auto st = con.prepare("SELECT name FROM " + std::string(table));
        while (st.step()) names.push_back(st.is_null(0) ? std::string() : st.col_text(0));
        lower.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) lower[util::lower(names[i])] = i;  // the later one wins
    }
};

// Inside a MasterScope on the same connection the scope's lists are shared, so repeated look-ups
// do not read the table again. Without a scope this object reads its own copy.
MasterNames::MasterNames(Db& con, std::string_view table) {
    d_ = MasterScope::find(con, table);
    if (!d_) {
        d_ = std::make_shared<Data>();
        d_->read(con, table);
    }
}

MasterNames::~MasterNames() = default;

const std::vector<std::string>& MasterNames::names() const { return d_->names; }

// The caller must pass the name already in lower case. The result points into the shared list and
// is good only until a name is added; null means no such name.
const std::string* MasterNames::exact(const std::string& lowered) const {
    auto it = d_->lower.find(lowered);
    return it == d_->lower.end() ? nullptr : &d_->names[it->second];
}

const util::FuzzyIndex& MasterNames::fuzzy() const {
    // Many look-ups end at an exact hit, so the index is made only when a fuzzy search asks for
    // it, and then kept for all users of the same Data.
    if (!d_->fuzzy) d_->fuzzy = std::make_unique<util::FuzzyIndex>(d_->names);
    return *d_->fuzzy;
}

namespace {
// Guards the map of scopes only, not the lists inside a scope.
std::mutex g_scopes_mu;
// Keyed by the SQLite handle, so any code given the same connection finds the scope without having
// it passed along.
std::unordered_map<sqlite3*, MasterScope*>& scopes() {
    static std::unordered_map<sqlite3*, MasterScope*> m;
    return m;
}
}  // namespace

// A second scope on the same connection takes the place of the first in the map.
MasterScope::MasterScope(Db& con) : con_(con) {
    std::lock_guard lk(g_scopes_mu);
    scopes()[con.handle()] = this;
}

MasterScope::~MasterScope() {
    std::lock_guard lk(g_scopes_mu);
    auto it = scopes().find(con_.handle());
    // Erases only its own entry: if a newer scope has taken the place, that one must stay
    // registered.
    if (it != scopes().end() && it->second == this) scopes().erase(it);
}

// Reads a table once and then returns the same lists for the life of the scope. Rows inserted
// later are not seen unless add() is told of them.
std::shared_ptr<MasterNames::Data> MasterScope::data(std::string_view table) {
    auto it = tables_.find(table);
    if (it != tables_.end()) return it->second;
    auto d = std::make_shared<MasterNames::Data>();
    d->read(con_, table);
    tables_.emplace(std::string(table), d);
    return d;
}

// The reference stays valid after the temporary pointer is gone because tables_ also holds the
// Data; it must not outlive the scope.
const std::vector<std::string>& MasterScope::names(std::string_view table) { return data(table)->names; }

// Keeps the cached lists in step with a row the caller inserts. If the table is first read here,
// after the insert, the name is already in the list and the loop returns.
void MasterScope::add(std::string_view table, const std::string& name) {
    auto d = data(table);
    // INSERT OR IGNORE keeps the first row of a name.
    for (const auto& n : d->names)
        if (n == name) return;
    // The index was made from the old list and would miss the new name; the next fuzzy() builds a
    // fresh one.
    d->fuzzy.reset();
    d->names.push_back(name);
    d->lower[util::lower(name)] = d->names.size() - 1;
}

// The lock covers only the map look-up; reading the table happens outside it, so a long read does
// not hold up other connections. The scope must stay alive while look-ups use its connection. Null
// tells MasterNames to read for itself.
std::shared_ptr<MasterNames::Data> MasterScope::find(Db& con, std::string_view table) {
    MasterScope* s = nullptr;
    {
        std::lock_guard lk(g_scopes_mu);
        auto it = scopes().find(con.handle());
        if (it != scopes().end()) s = it->second;
    }
    return s ? s->data(table) : nullptr;
}

// Three outcomes: an exact name without a note, a clear near match with a note for the user to
// see, or an error listing similar names.
Resolved resolve(const MasterNames& names, const std::optional<std::string>& name, const std::string& what) {
    if (!name || util::trim(*name).empty()) throw EntryError(what + " name is required");
    if (const std::string* hit = names.exact(util::trim(util::lower(*name)))) return {*hit, std::nullopt};
    auto m = names.fuzzy().match(*name, 5);
    // The best match must score 0.85 and lead the second by 0.1, so an ambiguous name is not
    // guessed. Scores of 0.95 and 0.80 take the first; 0.95 and 0.90 end in the error.
    if (!m.empty() && m[0].score >= 0.85 && (m.size() == 1 || m[0].score - m[1].score >= 0.1))
        return {m[0].name, "Took '" + *name + "' as '" + m[0].name + "'"};
    throw EntryError(what + " '" + *name + "' not found in Tally. Similar names: " +
                     util::join(similar_names(names, *name), "; "));
}

std::vector<std::string> similar_names(const MasterNames& names, const std::string& name) {
    std::vector<std::string> similar;
    for (const auto& m : names.fuzzy().match(name, 4)) similar.push_back(m.name);
    return similar;
}

Resolved resolve(Db& con, std::string_view table, const std::optional<std::string>& name, const std::string& what) {
    // Tested here as well, so that a blank name is refused before the whole table is read.
    if (!name || util::trim(*name).empty()) throw EntryError(what + " name is required");
    MasterNames names(con, table);
    return resolve(names, name, what);
}

// True when the ledger's parent group has one of the groups as an ancestor. At least one group is
// needed, or the WHERE clause would be left empty and the SQL would not parse.
bool under(Db& con, const std::string& ledger, const std::vector<std::string>& groups) {
    std::string sql =
        "SELECT 1 FROM ledgers WHERE name=? AND parent IN (SELECT group_name FROM group_tree WHERE ";
    // The ledger's question mark comes first in the SQL, so it is bound first and the groups
    // follow.
    std::vector<Value> params{ledger};
    for (size_t i = 0; i < groups.size(); ++i) {
        sql += i ? " OR ancestor=?" : "ancestor=?";
        params.emplace_back(groups[i]);
    }
    sql += ") LIMIT 1";
    return !q(con, sql, params).empty();
}

// The stored flag decides when there is one. Without the column, the row or a value, the answer
// comes from the ledger's group.
bool billwise(Db& con, const std::string& ledger) {
    bool has_column = false;
    // Column 1 of table_info is the column name. Asking first avoids an SQL error on a copy that
    // lacks is_billwise.
    for (const auto& row : q(con, "PRAGMA table_info(ledgers)"))
        if (row.size() > 1 && value_text(row[1]) == "is_billwise") has_column = true;
    if (has_column) {
        auto rows = q(con, "SELECT is_billwise FROM ledgers WHERE name=?", {ledger});
        if (!rows.empty() && !std::holds_alternative<std::nullptr_t>(rows[0][0])) {
            const Value& v = rows[0][0];
            if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
            if (auto* d = std::get_if<double>(&v)) return *d != 0;
            return !std::get<std::string>(v).empty();
        }
    }
    return under(con, ledger, {"Sundry Debtors", "Sundry Creditors"});
}

// ---- FIFO bills ----------------------------------------------------------------------------------

std::vector<BillSplit> fifo_bills(Db& con, const std::string& party, double entry_amount) {
    // Settles the oldest bills first. With bills of -600 and -500 pending, an entry of 1000 gives
    // 600 and 400; an entry of 1500 gives 600, 500 and 400 On Account. An entry of 0 gives no
    // split.
    double left = std::fabs(entry_amount);
    double sign = entry_amount > 0 ? 1.0 : -1.0;
    std::vector<BillSplit> out;
    auto rows = q(con, "SELECT bill_name, bill_date, pending_amount FROM v_bills WHERE party=? ORDER BY bill_date, bill_name",
                  {party});
    for (const auto& row : rows) {
        // Less than half of 0.01 is only a leftover of binary fractions and would round to
        // nothing.
        if (left <= 0.005) break;
        double pending = 0;
        if (auto* d = std::get_if<double>(&row[2])) pending = *d;
        else if (auto* i = std::get_if<std::int64_t>(&row[2])) pending = static_cast<double>(*i);
        // A pending amount that is zero, NULL or text also makes the product 0 and is skipped.
        if (pending * entry_amount >= 0) continue;  // on the entry's own side (an advance)
        double part = std::min(left, std::fabs(pending));
        out.push_back({value_text(row[0]), "Agst Ref", sign * util::round_half_even(part, 2)});
        left -= part;
    }
    if (left > 0.005) out.push_back({"", "On Account", sign * util::round_half_even(left, 2)});
    return out;
}

// ---- party details ------------------------------------------------------------------------------

std::pair<std::vector<std::string>, Json> party_details(Db& con, const std::string& party, const std::string& base) {
    std::string mailing, address, state, country, pincode, gstin, reg_type;
    try {
        auto rows = q(con, "SELECT mailing, address, state, country, pincode, gstin, reg_type FROM party_details WHERE name=?",
                      {party});
        if (!rows.empty()) {
            const auto& r = rows[0];
            mailing = value_text(r[0]);
            address = value_text(r[1]);
            state = value_text(r[2]);
            country = value_text(r[3]);
            pincode = value_text(r[4]);
            gstin = value_text(r[5]);
            reg_type = value_text(r[6]);
        }
    } catch (const util::sql::SqlError&) {
        // A copy made before the table existed: no stored details.
    }
    auto led = q(con, "SELECT state, gstin FROM ledgers WHERE name=?", {party});
    if (!led.empty()) {
        // The ledgers row fills only what the details left empty, so the fuller record wins field
        // by field.
        if (state.empty()) state = value_text(led[0][0]);
        if (gstin.empty()) gstin = value_text(led[0][1]);
    }
    state = util::trim(state);
    gstin = util::upper(util::trim(gstin));
    // Both characters must be digits before they are used as a state code. This runs before the
    // country default, which depends on the state.
    if (state.empty() && gstin.size() >= 2 && gstin[0] >= '0' && gstin[0] <= '9' && gstin[1] >= '0' && gstin[1] <= '9')
        state = state_of_code(gstin.substr(0, 2));
    country = util::trim(country);
    if (country.empty() && (!state.empty() || !gstin.empty())) country = "India";
    reg_type = util::trim(reg_type);
    if (reg_type.empty() && !gstin.empty()) reg_type = "Regular";
    mailing = util::trim(mailing);
    if (mailing.empty()) mailing = party;
    std::vector<std::string> lines;
    // Split at new lines only, unlike the address of a new ledger: commas stay within their line.
    for (const auto& l : util::split(address, "\n")) {
        std::string t = util::trim(l);
        if (!t.empty()) lines.push_back(std::move(t));
    }
    pincode = util::trim(pincode);
    const std::string own = store::own_state(con);
    // On the two buying types the supply is placed in the company's own state, if known; otherwise
    // in the party's state.
    std::string pos = ((base == "Purchase" || base == "Debit Note") && !own.empty()) ? own : state;

    std::vector<std::string> els;
    // Leaves out an element whose value is empty, so unknown details are absent from the XML, not
    // blank.
    auto el = [&](const char* tag, const std::string& v) {
        if (!v.empty()) els.push_back(std::string("<") + tag + ">" + tally::escape(v) + "</" + tag + ">");
    };
    el("PARTYMAILINGNAME", mailing);
    el("BASICBUYERNAME", mailing);
    el("CONSIGNEEMAILINGNAME", mailing);
    if (!lines.empty()) {
        // The pieces are escaped here and already hold tags, so both lists are added directly;
        // el() would escape the tags as well.
        std::string inner;
        for (const auto& l : lines) inner += "<ADDRESS>" + tally::escape(l) + "</ADDRESS>";
        els.push_back("<ADDRESS.LIST TYPE=\"String\">" + inner + "</ADDRESS.LIST>");
        els.push_back("<BASICBUYERADDRESS.LIST TYPE=\"String\">" + inner + "</BASICBUYERADDRESS.LIST>");
    }
    el("STATENAME", state);
    el("CONSIGNEESTATENAME", state);
    el("COUNTRYOFRESIDENCE", country);
    el("CONSIGNEECOUNTRYNAME", country);
    el("PARTYPINCODE", pincode);
    el("CONSIGNEEPINCODE", pincode);
    el("GSTREGISTRATIONTYPE", reg_type);
    el("PARTYGSTIN", gstin);
    el("CONSIGNEEGSTIN", gstin);
    el("PLACEOFSUPPLY", pos);
    el("CMPGSTSTATE", own);

    Json rows = Json::object();
    rows["Party GSTIN"] = (gstin.empty() ? std::string("-") : gstin) + (reg_type.empty() ? "" : " (" + reg_type + ")");
    rows["Party state"] = state.empty() ? "-" : state;
    rows["Place of supply"] = pos.empty() ? "-" : pos;
    return {std::move(els), std::move(rows)};
}

}  // namespace zandrel::entries
