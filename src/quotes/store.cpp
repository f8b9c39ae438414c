// The quotation store "quotations.sqlite": numbering, saving, reading.
#include "assistant/tools/toolbox.hpp"
#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/records_changed.hpp"

namespace zandrel::quotes {

namespace {

using util::truthy;
using util::member;

const char* const kNotFound = "Quotation not found";

// The text of a LIKE pattern that matches `s` literally (ESCAPE '\').
std::string like_literal(const std::string& s) {
    // The backslash is escaped along with the two wildcards because it is the ESCAPE character
    // itself. "A_B/" becomes "A\_B/", which no longer matches "AXB/".
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// A JSON null is stored as SQL NULL; anything else goes in as its text, so a mobile sent as the
// number 98765 is stored as "98765".
void bind_sent(util::sql::Stmt& st, int i, const Json& v) {
    if (v.is_null()) st.bind(i, nullptr);
    else st.bind(i, util::python_text(v));
}

// The stored content: the party and contact fields as sent, and the
// computed lines, with non-ASCII written as \u escapes.
Json stored_content(const Json& data, const std::string& party, const QuoteTotals& t) {
    // Only the inputs of each line are kept. Its amount and tax are left out, so whoever needs
    // them from a stored quotation has to run compute over this content again.
    Json c = Json::object();
    c["party"] = party;
    // A key that was not sent becomes "", while one sent as null stays null and so reaches the
    // mobile column as NULL through bind_sent.
    for (const char* key : {"party_state", "party_gstin", "mobile", "note"})
        c[key] = data.is_object() && data.contains(key) ? data[key] : Json("");
    Json items = Json::array();
    for (const auto& ln : t.lines)
        items.push_back(Json{{"item", ln.item}, {"desc", ln.desc}, {"qty", ln.qty}, {"unit", ln.unit},
                             {"rate", ln.rate}, {"disc", ln.disc}, {"gst", ln.gst}});
    c["items"] = std::move(items);
    return c;
}

// Settles the quotation's date: the sent one, or today when none is sent. The text is cut to ten
// characters before the check, so "2025-04-01T10:30" is kept as "2025-04-01". The caller computes
// the validity from this result and relies on it having parsed.
std::string quote_date(const Json& data) {
    const Json& sent = member(data, "date");
    const std::string text = util::cp_cut(truthy(sent) ? util::python_text(sent) : util::to_iso(util::today_local()), 10);
    if (!util::parse_iso(text)) throw ValidationError("Invalid isoformat string: " + util::py_repr(text));
    return text;
}

struct Saved {
    long long id = 0;
    std::string number;
};

// Writes the row, as an edit or as a new quotation, and returns its id and number. The lock is
// taken before the connection opens and outlives the commit, so no other save in the process can
// read the last number between next_number and the insert. A throw on the way leaves the
// transaction uncommitted.
Saved store_quote(const std::string& company, const Json& data, const std::string& date, const std::string& valid,
                  const Json& content, double total, const std::string& prefix, const std::string& who) {
    std::lock_guard lock(detail::module_lock());
    util::sql::Db con = open_store();
    util::sql::Transaction tx(con);
    Saved s;
    const Json& sent_id = member(data, "id");
    // An id that is missing, null or 0 means a new quotation; only a truthy one is looked up as an
    // edit.
    if (truthy(sent_id)) {
        s.id = detail::whole_of(sent_id);
        // The company is part of the lookup, so an id belonging to another company is reported as
        // not found. The UPDATE below can then go by id alone, since this check ran in the same
        // transaction.
        auto find = con.prepare("SELECT number FROM quotes WHERE id=? AND company=?");
        find.args(static_cast<std::int64_t>(s.id), company);
        if (!find.step()) throw ValidationError(kNotFound);
        s.number = find.col_text(0);
        // The number, created and by columns are left out on purpose of the SET list: an edited
        // quotation keeps its original number even when its new date falls in another financial
        // year.
        auto up = con.prepare("UPDATE quotes SET date=?, valid_till=?, party=?, mobile=?, total=?, data=? WHERE id=?");
        // The text arguments fill the first three placeholders; the rest are bound by position
        // from 4, because mobile may have to be NULL. A column added to the statement shifts these
        // positions.
        up.args(date, valid, content["party"].get<std::string>());
        bind_sent(up, 4, content["mobile"]);
        up.bind(5, total).bind(6, util::dump(content, util::kCompactAscii)).bind(7, static_cast<std::int64_t>(s.id));
        up.run();
    } else {
        s.number = next_number(con, company, prefix, date);
        auto ins = con.prepare(
            "INSERT INTO quotes(company, number, date, valid_till, party, mobile, total, data, created, by) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)");
        ins.args(company, s.number, date, valid, content["party"].get<std::string>());
        bind_sent(ins, 6, content["mobile"]);
        ins.bind(7, total).bind(8, util::dump(content, util::kCompactAscii));
        ins.bind(9, util::local_time_text("%Y-%m-%dT%H:%M:%S")).bind(10, who);
        ins.run();
        // The rowid belongs to this connection's latest insert, so it has to be read here, before
        // con is closed.
        s.id = con.last_insert_rowid();
    }
    tx.commit();
    return s;
}

// Turns a row into JSON with its data column decoded. NULL, empty or unparsable data becomes {},
// so one damaged row still opens with its plain columns. The decoded value is built first and
// assigned afterwards because raw refers into the record being changed.
Json record_of(const util::sql::Stmt& st) {
    Json r = st.row_json();
    if (r.contains("data")) {
        const Json& raw = r["data"];
        Json decoded = raw.is_string() && !raw.get_ref<const std::string&>().empty()
                           ? util::parse_or_discarded(raw.get_ref<const std::string&>())
                           : Json::object();
        r["data"] = decoded.is_discarded() ? Json::object() : decoded;
    }
    return r;
}

}  // namespace

const char* schema() {
    return "CREATE TABLE IF NOT EXISTS quotes(id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, number TEXT, "
           "date TEXT, valid_till TEXT, party TEXT, mobile TEXT, total REAL, data TEXT, created TEXT, by TEXT)";
}

util::sql::Db open_store() {
    util::sql::Db con(detail::store_file());
    con.exec(schema());
    return con;
}

// Builds the number from the newest stored one in the same series. The series is the company plus
// the whole head, so a new prefix or a new financial year starts again at 0001. After
// "QT/2025-26/0041" comes "QT/2025-26/0042".
std::string next_number(util::sql::Db& con, const std::string& company, const std::string& prefix,
                        const std::string& day) {
    const auto parsed = util::parse_iso(day);
    if (!parsed) throw ValidationError("Invalid isoformat string: " + util::py_repr(day));
    const std::string start_year = tools::fy_bounds(*parsed).first.substr(0, 4);
    // The second year is cut to its last two digits: a start year of 2025 gives "2025-26", and
    // 2099 gives "2099-00".
    const std::string label = start_year + "-" + std::to_string(std::stoi(start_year) + 1).substr(2);
    const std::string head = prefix + "/" + label + "/";
    // The prefix is the user's text: "_" and "%" in it must match only
    // themselves, or two prefixes would share one series.
    auto st = con.prepare(
        "SELECT number FROM quotes WHERE company=? AND number LIKE ? ESCAPE '\\' ORDER BY id DESC LIMIT 1");
    st.args(company, like_literal(head) + "%");
    long long serial = 1;
    if (st.step()) {
        const std::string number = st.col_text(0);
        const std::string last = number.substr(number.rfind('/') + 1);
        // Seventeen digits always fit a long long, so neither stoll nor the added 1 can overflow.
        // A tail that is not plain digits starts the count at 1.
        const bool digits = !last.empty() && last.size() <= 17 &&
                            last.find_first_not_of("0123456789") == std::string::npos;
        serial = digits ? std::stoll(last) + 1 : 1;
    }
    char buf[32];
    // Four digits is a minimum width, not a limit: 9999 is followed by 10000. The series is
    // ordered by id and not by the number's text, so the longer serial does not disturb it.
    std::snprintf(buf, sizeof buf, "%04lld", serial);
    return head + buf;
}

// Everything that can refuse the request runs before store_quote takes the lock and opens its
// transaction. The order at the end matters too: remember_gst takes the same non-recursive mutex,
// so it can only run once store_quote has returned and released it.
Json save(const std::string& company, const Json& data, const std::string& company_state, const std::string& who) {
    const Json& sent_party = member(data, "party");
    const std::string party = util::trim(sent_party.is_null() ? std::string() : util::python_text(sent_party));
    if (party.empty()) throw ValidationError("Please choose or type the party name");
    const QuoteTotals t = compute(data, company_state);
    if (t.lines.empty()) throw ValidationError("Please add at least one item with quantity");
    const Json s = settings(company);
    const std::string date = quote_date(data);
    const Json& sent_valid = member(data, "valid_till");
    // A sent valid_till is used as its first ten characters. Otherwise the company's valid_days
    // are added to the date: 2025-04-01 with 7 days gives 2025-04-08. Dereferencing parse_iso
    // depends on quote_date having accepted the same text.
    const std::string valid =
        util::cp_cut(truthy(sent_valid) ? util::python_text(sent_valid)
                                       : util::to_iso(util::add_days(*util::parse_iso(date),
                                                                     static_cast<int>(s["valid_days"].get<long long>()))),
                     10);
    const Json content = stored_content(data, util::cp_cut(party, 120), t);
    const std::string prefix = s["prefix"].is_string() ? s["prefix"].get<std::string>() : util::python_text(s["prefix"]);
    const Saved saved = store_quote(company, data, date, valid, content, t.total, prefix, who);
    detail::remember_gst(company, t.lines);
    util::records_changed();
    // The cast loses nothing, since compute has already rounded the total to whole rupees.
    return Json{{"ok", true}, {"id", saved.id}, {"number", saved.number}, {"total", static_cast<long long>(t.total)}};
}

Json get(const Json& qid) {
    util::sql::Db con = open_store();
    auto st = con.prepare("SELECT * FROM quotes WHERE id=?");
    // The id is bound in the type it came in. The INTEGER column makes SQLite compare the text
    // "12" or the float 12.0 as the number 12. Other types bind NULL, which equals no row, and so
    // end in the not-found error.
    if (qid.is_number_integer() || qid.is_number_unsigned()) st.bind(1, qid.get<std::int64_t>());
    else if (qid.is_number_float()) st.bind(1, qid.get<double>());
    else if (qid.is_string()) st.bind(1, qid.get<std::string>());
    else st.bind(1, nullptr);
    if (!st.step()) throw ValidationError(kNotFound);
    return record_of(st);
}

// The data column is left out of the select, so a listing never decodes the stored lines. The
// order is by id, so editing an old quotation does not move it to the top.
Json recent(const std::string& company, int limit) {
    util::sql::Db con = open_store();
    auto st = con.prepare(
        "SELECT id, number, date, valid_till, party, mobile, total, created, by FROM quotes WHERE company=? "
        "ORDER BY id DESC LIMIT ?");
    st.args(company, limit);
    Json out = Json::array();
    while (st.step()) out.push_back(st.row_json());
    return out;
}

}  // namespace zandrel::quotes
