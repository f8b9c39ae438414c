// Voucher pictures: read from a company copy in batches, stored as one line of
// JSON, compared into readable change lines.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "cctv/cctv.hpp"
#include "store/writers.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::cctv {

namespace {

using util::round_half_even;

// "Dr" above zero, else "Cr" (so zero shows "Cr").
const char* drcr(double x) { return x > 0 ? "Dr" : "Cr"; }

// A dash stands in for empty text, so both sides of an arrow show something: a number given to an
// unnumbered voucher reads "- → 12".
std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

double num_or_zero(util::sql::Stmt& st, int i) { return st.is_null(i) ? 0.0 : st.col_double(i); }

// The whole part of a flag column, as int(value or 0) reads it.
std::int64_t flag(util::sql::Stmt& st, int i) {
    if (st.is_null(i)) return 0;
    if (sqlite3_column_type(st.handle(), i) == SQLITE_INTEGER) return st.col_int(i);
    return static_cast<std::int64_t>(std::trunc(st.col_double(i)));
}

// GUIDs per IN list. Each takes one bound parameter, and SQLite caps their number, at 999 by
// default in older builds.
constexpr size_t kBatch = 500;

}  // namespace

// ---- the record ------------------------------------------------------------------

Json VoucherPicture::to_json() const {
    // Keys go in here in the order to_json_text() writes them. That method falls back to this one
    // for some pictures, so a field added here must be added there at the same place.
    Json j = Json::object();
    // An unknown id is written as null, not left out: parse() refuses a record without the key.
    j["alter_id"] = alter_id ? Json(*alter_id) : Json();
    j["date"] = date;
    j["vtype"] = vtype;
    j["base_type"] = base_type;
    j["vno"] = vno;
    j["party"] = party;
    j["narration"] = narration;
    j["reference"] = reference;
    j["cancelled"] = cancelled;
    j["optional"] = optional;
    j["amount"] = amount;
    Json l = Json::object();
    for (const auto& [k, v] : ledgers) l[k] = v;
    j["ledgers"] = std::move(l);
    Json it = Json::object();
    for (const auto& [k, v] : items) it[k] = Json::array({v[0], v[1], v[2]});
    j["items"] = std::move(it);
    if (entered_by) j["entered_by"] = *entered_by;
    return j;
}

namespace {

// The text util::dump gives a JSON string or key. Printable ASCII without a
// quote or backslash is its own text; anything else goes through the JSON
// library, so escapes and invalid bytes come out exactly as it writes them.
void put_string(std::string& out, const std::string& s) {
    bool plain = true;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
    } else {
        // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
        out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

void put_float(std::string& out, double d) { out += std::isfinite(d) ? util::shortest(d) : "null"; }

// Whether some name is listed twice (a JSON object keeps one of them).
template <class V>
bool has_twice(const V& v) {
    // Pairs are compared directly. The caller checks the sizes first, so a list has at most 64
    // names, or 2016 comparisons.
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j)
            if (v[i].first == v[j].first) return true;
    return false;
}

}  // namespace

// The text of util::dump(to_json()), written straight: the starting picture
// of a large company writes one per voucher.
std::string VoucherPicture::to_json_text() const {
    // Long or repeated name lists take the general road.
    if (ledgers.size() > 64 || items.size() > 64 || has_twice(ledgers) || has_twice(items))
        return util::dump(to_json());
    // From here the text is built by hand and must match util::dump to the byte, separators and
    // their spaces included.
    std::string out;
    out.reserve(256 + narration.size());
    out += "{\"alter_id\": ";
    out += alter_id ? std::to_string(*alter_id) : std::string("null");
    // The seven text fields in to_json() order. Each key brings its own leading comma, as alter_id
    // stands before them. The pointers refer to this picture's own fields, so no text is copied.
    const std::pair<const char*, const std::string*> texts[] = {
        {", \"date\": ", &date},           {", \"vtype\": ", &vtype}, {", \"base_type\": ", &base_type},
        {", \"vno\": ", &vno},             {", \"party\": ", &party}, {", \"narration\": ", &narration},
        {", \"reference\": ", &reference},
    };
    for (const auto& [key, value] : texts) {
        out += key;
        put_string(out, *value);
    }
    out += ", \"cancelled\": ";
    out += std::to_string(cancelled);
    out += ", \"optional\": ";
    out += std::to_string(optional);
    out += ", \"amount\": ";
    put_float(out, amount);
    out += ", \"ledgers\": {";
    for (size_t i = 0; i < ledgers.size(); ++i) {
        if (i) out += ", ";
        put_string(out, ledgers[i].first);
        out += ": ";
        put_float(out, ledgers[i].second);
    }
    out += "}, \"items\": {";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        put_string(out, items[i].first);
        out += ": [";
        put_float(out, items[i].second[0]);
        out += ", ";
        put_float(out, items[i].second[1]);
        out += ", ";
        put_float(out, items[i].second[2]);
        out += ']';
    }
    out += '}';
    if (entered_by) {
        out += ", \"entered_by\": ";
        put_string(out, *entered_by);
    }
    out += '}';
    return out;
}

// All or nothing: apart from entered_by, a missing key gives nullopt, as does a value of the wrong
// type, and the partly filled picture is dropped. Unknown keys are ignored.
std::optional<VoucherPicture> VoucherPicture::parse(std::string_view text) {
    Json j = util::parse_or_discarded(text);
    if (!j.is_object()) return std::nullopt;
    VoucherPicture p;
    auto str = [&](const char* k, std::string& out) {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto number = [&](const char* k, double& out) {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number()) return false;
        out = it->get<double>();
        return true;
    };
    auto integer = [&](const char* k, std::int64_t& out) {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number()) return false;
        out = it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
        return true;
    };
    auto aid = j.find("alter_id");
    if (aid == j.end()) return std::nullopt;
    // Null leaves the id empty. A float is refused here, though the two flags accept one and drop
    // its fraction.
    if (aid->is_number_integer()) p.alter_id = aid->get<std::int64_t>();
    else if (!aid->is_null()) return std::nullopt;
    if (!str("date", p.date) || !str("vtype", p.vtype) || !str("base_type", p.base_type) || !str("vno", p.vno) ||
        !str("party", p.party) || !str("narration", p.narration) || !str("reference", p.reference) ||
        !integer("cancelled", p.cancelled) || !integer("optional", p.optional) || !number("amount", p.amount))
        return std::nullopt;
    auto l = j.find("ledgers");
    auto it = j.find("items");
    if (l == j.end() || !l->is_object() || it == j.end() || !it->is_object()) return std::nullopt;
    for (const auto& [k, v] : l->items()) {
        if (!v.is_number()) return std::nullopt;
        p.ledgers.emplace_back(k, v.get<double>());
    }
    for (const auto& [k, v] : it->items()) {
        // The size is tested before the elements: indexing past the end of a const array is
        // undefined in the JSON library.
        if (!v.is_array() || v.size() != 3 || !v[0].is_number() || !v[1].is_number() || !v[2].is_number())
            return std::nullopt;
        p.items.emplace_back(k, std::array<double, 3>{v[0].get<double>(), v[1].get<double>(), v[2].get<double>()});
    }
    if (auto e = j.find("entered_by"); e != j.end()) {
        if (e->is_string()) p.entered_by = e->get<std::string>();
        else if (!e->is_null()) return std::nullopt;
    }
    return p;
}

// at maps a GUID to its position in list, not to an address, so entries stay reachable when list
// grows. The pointer returned is another matter: don't hold it over a put() of a new GUID, which
// may move the pictures.
VoucherPicture* PictureMap::find(const std::string& guid) {
    auto it = at.find(guid);
    return it == at.end() ? nullptr : &list[it->second].second;
}

const VoucherPicture* PictureMap::find(const std::string& guid) const {
    auto it = at.find(guid);
    return it == at.end() ? nullptr : &list[it->second].second;
}

// Gives an empty picture to fill. list.size() is read before the insertion, so it is the position
// the new entry is about to take: the third GUID gets 2. A known GUID keeps its position and has
// its old picture wiped, so a second reading starts from nothing.
VoucherPicture& PictureMap::put(const std::string& guid) {
    auto [it, fresh] = at.emplace(guid, list.size());
    if (fresh) {
        list.emplace_back(guid, VoucherPicture{});
    } else {
        list[it->second].second = VoucherPicture{};
    }
    return list[it->second].second;
}

namespace detail {

// ---- reading pictures ------------------------------------------------------------

namespace {

// The header columns of a vouchers row (guid first) into a picture.
void read_header(util::sql::Stmt& st, VoucherPicture& p) {
    // Null leaves alter_id as it was, so p must come in fresh. The column numbers here follow the
    // order in kHeaderSql.
    if (!st.is_null(1)) p.alter_id = st.col_int(1);
    p.date = st.col_text(2);
    p.vtype = st.col_text(3);
    p.base_type = st.col_text(4);
    p.vno = st.col_text(5);
    p.party = st.col_text(6);
    p.narration = st.col_text(7);
    p.reference = st.col_text(8);
    p.cancelled = flag(st, 9);
    p.optional = flag(st, 10);
    p.amount = round_half_even(num_or_zero(st, 11), 2);
}

// A ledger_entries row (guid, ledger, amount) into its picture's ledger map.
void add_ledger(util::sql::Stmt& st, VoucherPicture& p) {
    // Several rows of one ledger add up to one entry, at the place of the first. Rounding after
    // each addition keeps binary dust out: 0.1 and 0.2 give 0.3. Rows that cancel out, 500 and
    // -500, leave an entry of 0.
    std::string name = st.col_text(1);
    double a = num_or_zero(st, 2);
    auto it = std::find_if(p.ledgers.begin(), p.ledgers.end(), [&](const auto& e) { return e.first == name; });
    if (it == p.ledgers.end()) p.ledgers.emplace_back(std::move(name), round_half_even(a, 2));
    else it->second = round_half_even(it->second + a, 2);
}

// An inventory_entries row (guid, item, qty, rate, amount) into its item map.
void add_item(util::sql::Stmt& st, VoucherPicture& p) {
    // Quantities and amounts add up, but the rate is that of the last row read, so row order
    // matters. 10 at 5.00 for 50 and then 20 at 6.00 for 120 give 30, 6.00 and 170.
    std::string name = st.col_text(1);
    double q = num_or_zero(st, 2), r = num_or_zero(st, 3), a = num_or_zero(st, 4);
    auto it = std::find_if(p.items.begin(), p.items.end(), [&](const auto& e) { return e.first == name; });
    if (it == p.items.end()) {
        p.items.emplace_back(std::move(name),
                             std::array<double, 3>{round_half_even(q, 3), round_half_even(r, 2), round_half_even(a, 2)});
    } else {
        auto& v = it->second;
        v[0] = round_half_even(v[0] + q, 3);
        v[1] = round_half_even(r, 2);
        v[2] = round_half_even(v[2] + a, 2);
    }
}

constexpr const char* kHeaderSql =
    "SELECT guid, alter_id, date, vtype, base_type, vno, party, narration, reference, cancelled, optional, amount "
    "FROM vouchers";
constexpr const char* kLedgerSql = "SELECT guid, ledger, amount FROM ledger_entries";
constexpr const char* kItemSql = "SELECT guid, item, qty, rate, amount FROM inventory_entries";

}  // namespace

// Calls each once per vouchers row, also for one without lines. The picture lives for that call
// alone, so a callback that keeps it must copy it. The merge compares GUIDs byte by byte, which
// agrees with ORDER BY as long as the guid columns keep SQLite's default BINARY collation.
void each_snapshot(Db& dcon, const std::function<void(const std::string& guid, const VoucherPicture& p)>& each) {
    // Three cursors in GUID order, merged: one picture is held at a time.
    auto v = dcon.prepare(std::string(kHeaderSql) + " ORDER BY guid");
    // A voucher's lines in the order they were written: what the GUID
    // indexes of the copy give, and what a stage without them sorts to.
    auto l = dcon.prepare(std::string(kLedgerSql) + " ORDER BY guid, rowid");
    auto i = dcon.prepare(std::string(kItemSql) + " ORDER BY guid, rowid");
    // Both line cursors run one row ahead: the row under them is not yet used, and l_more or
    // i_more is false once there is none.
    bool l_more = l.step(), i_more = i.step();
    while (v.step()) {
        const std::string guid = v.col_text(0);
        VoucherPicture p;
        read_header(v, p);
        // Lines of GUIDs without a vouchers row sort before this one: skipped.
        for (; l_more; l_more = l.step()) {
            std::string g = l.is_null(0) ? std::string() : l.col_text(0);
            // The cursor stays on this row for a later voucher. With lines of a, c and c and
            // vouchers b and c, b skips a and stops at the first c; c then takes both.
            if (g > guid) break;
            if (g == guid) add_ledger(l, p);
        }
        for (; i_more; i_more = i.step()) {
            std::string g = i.is_null(0) ? std::string() : i.col_text(0);
            if (g > guid) break;
            if (g == guid) add_item(i, p);
        }
        each(guid, p);
    }
}

// Null guids reads the whole copy, an empty list nothing. A GUID without a vouchers row gets no
// picture. One repeated in a later batch isn't summed twice: put() wipes its picture before its
// lines are added again.
PictureMap snapshots(Db& dcon, const std::vector<std::string>* guids) {
    PictureMap out;
    if (guids && guids->empty()) return out;
    const size_t n = guids ? guids->size() : 0;
    // Rounded up: 1200 GUIDs make (1200 + 499) / 500 = 3 batches, the last of 200. Without a list,
    // one pass runs with no filter.
    const size_t batches = guids ? (n + kBatch - 1) / kBatch : 1;
    for (size_t b = 0; b < batches; ++b) {
        std::string filter;
        size_t lo = b * kBatch, hi = guids ? std::min(n, lo + kBatch) : 0;
        if (guids) {
            filter = " WHERE guid IN (";
            for (size_t i = lo; i < hi; ++i) filter += i == lo ? "?" : ",?";
            filter += ")";
        }
        auto bind = [&](util::sql::Stmt& st) {
            // SQLite counts parameters from 1 and each batch starts over: in the third, the GUID
            // at index 1000 goes to parameter 1.
            for (size_t i = lo; i < hi; ++i) st.bind(static_cast<int>(i - lo + 1), (*guids)[i]);
        };
        {
            // Headers first: the two line queries find their picture in out, and a row whose GUID
            // has none is dropped.
            auto st = dcon.prepare(kHeaderSql + filter);
            bind(st);
            while (st.step()) read_header(st, out.put(st.col_text(0)));
        }
        {
            auto st = dcon.prepare(kLedgerSql + filter);
            bind(st);
            while (st.step())
                if (VoucherPicture* p = out.find(st.col_text(0))) add_ledger(st, *p);
        }
        {
            auto st = dcon.prepare(kItemSql + filter);
            bind(st);
            while (st.step())
                if (VoucherPicture* p = out.find(st.col_text(0))) add_item(st, *p);
        }
    }
    return out;
}

// Reads the new rows by rowid range instead of by GUID. GUIDs it has no picture for are appended
// to rest, in their order in guids; rest isn't cleared first.
PictureMap run_snapshots(Db& dcon, const store::RunRows& rows, const std::vector<std::string>& guids,
                         std::vector<std::string>& rest) {
    PictureMap out;
    std::unordered_set<std::string> wanted(guids.begin(), guids.end());
    if (rows.vouchers > 0 && !wanted.empty()) {
        auto st = dcon.prepare(std::string(kHeaderSql) + " WHERE rowid >= ?");
        st.bind(1, rows.vouchers);
        while (st.step())
            if (!st.is_null(0))
                if (std::string g = st.col_text(0); wanted.count(g)) read_header(st, out.put(g));
    }
    // A voucher whose header the run inserted had no rows before the run:
    // its lines all went in since, so they stand at or above the first new
    // line, in the order the GUID index gives them. Held vouchers rewritten
    // where they stand are left to the lookups.
    auto lines = [&](const char* sql, std::int64_t first, void (*add)(util::sql::Stmt&, VoucherPicture&)) {
        if (first <= 0 || out.size() == 0) return;
        // Order counts, since add_item() keeps the last row's rate and new names join at the end.
        auto st = dcon.prepare(std::string(sql) + " WHERE rowid >= ? ORDER BY rowid");
        st.bind(1, first);
        while (st.step())
            if (!st.is_null(0))
                if (VoucherPicture* p = out.find(st.col_text(0))) add(st, *p);
    };
    lines(kLedgerSql, rows.ledger_entries, add_ledger);
    lines(kItemSql, rows.inventory_entries, add_item);
    for (const auto& g : guids)
        if (!out.find(g)) rest.push_back(g);
    return out;
}

// ---- comparing -------------------------------------------------------------------

DiffResult diff(const VoucherPicture& a, const VoucherPicture& b, bool narr) {
    // Lines added through material() set the flag; a new voucher number, narration or reference
    // adds a line without setting it. base_type, alter_id, entered_by and item amounts aren't
    // compared.
    DiffResult r;
    auto& L = r.lines;
    auto material = [&](std::string line) {
        L.push_back(std::move(line));
        r.material = true;
    };
    if (a.date != b.date) material("Date: " + dmy(a.date) + " → " + dmy(b.date));
    if (a.party != b.party) material("Party: " + or_dash(a.party) + " → " + or_dash(b.party));
    // Amounts are rounded to 0.01, so 0.009 lets the smallest true change through and holds back
    // binary dust.
    if (std::fabs(a.amount - b.amount) > 0.009)
        material("Amount: " + util::rupees(a.amount) + " → " + util::rupees(b.amount));
    if (a.vtype != b.vtype) material("Voucher type: " + a.vtype + " → " + b.vtype);
    if (a.vno != b.vno) L.push_back("Voucher no: " + or_dash(a.vno) + " → " + or_dash(b.vno));
    if (a.cancelled != b.cancelled) material(b.cancelled ? "Voucher was CANCELLED" : "Voucher was un-cancelled");
    if (a.optional != b.optional) material(b.optional ? "Made optional (not in books)" : "Optional → regular voucher");

    // Names of both sides, once each, in character-code order.
    auto names = [](const auto& x, const auto& y) {
        std::set<std::string> s;
        for (const auto& e : x) s.insert(e.first);
        for (const auto& e : y) s.insert(e.first);
        return s;
    };
    // The return type is named through front() without running it, so an empty list is fine. It
    // must be spelled out, as nullptr alone has another type.
    auto find = [](const auto& v, const std::string& k) -> decltype(&v.front().second) {
        for (const auto& e : v)
            if (e.first == k) return &e.second;
        return nullptr;
    };
    // A name comes from at least one side, so x and y aren't both null. Signs show as Dr or Cr
    // beside the absolute value: a ledger going from 500 to -500 reads as 500 Dr to 500 Cr.
    for (const auto& name : names(a.ledgers, b.ledgers)) {
        const double* x = find(a.ledgers, name);
        const double* y = find(b.ledgers, name);
        if (!x) material("Ledger added: " + name + " " + util::rupees(std::fabs(*y)) + " " + drcr(*y));
        else if (!y) material("Ledger removed: " + name + " " + util::rupees(std::fabs(*x)) + " " + drcr(*x));
        else if (std::fabs(*x - *y) > 0.009)
            material(name + ": " + util::rupees(std::fabs(*x)) + " " + drcr(*x) + " → " +
                     util::rupees(std::fabs(*y)) + " " + drcr(*y));
    }
    for (const auto& name : names(a.items, b.items)) {
        const auto* x = find(a.items, name);
        const auto* y = find(b.items, name);
        if (!x) {
            material("Item added: " + name + " " + qty_text((*y)[0]) + " @ " + util::rupees((*y)[1]));
        } else if (!y) {
            material("Item removed: " + name + " " + qty_text((*x)[0]) + " @ " + util::rupees((*x)[1]));
        } else {
            // Half of the 0.001 step quantities are rounded to. Quantity and rate are tested
            // apart, so one item can give two lines.
            if (std::fabs((*x)[0] - (*y)[0]) > 0.0005)
                material(name + " qty: " + qty_text((*x)[0]) + " → " + qty_text((*y)[0]));
            if (std::fabs((*x)[1] - (*y)[1]) > 0.009)
                material(name + " rate: " + util::rupees((*x)[1]) + " → " + util::rupees((*y)[1]));
        }
    }
    if (narr && a.narration != b.narration)
        L.push_back("Narration: \"" + util::cut_at_word(a.narration, 80) + "\" → \"" + util::cut_at_word(b.narration, 80) +
                    "\"");
    if (a.reference != b.reference) L.push_back("Reference: " + or_dash(a.reference) + " → " + or_dash(b.reference));
    return r;
}

// At most 18 lines: the heading, eight ledgers, eight items and the narration. Entries past the
// eighth are left out without a note.
std::vector<std::string> picture_lines(const VoucherPicture& p) {
    std::vector<std::string> out;
    std::string head = p.vtype + " " + p.vno + " dated " + dmy(p.date);
    if (!p.party.empty()) head += " · " + p.party;
    out.push_back(std::move(head));
    for (size_t i = 0; i < p.ledgers.size() && i < 8; ++i) {
        const auto& [name, amt] = p.ledgers[i];
        out.push_back(name + ": " + util::rupees(std::fabs(amt)) + " " + drcr(amt));
    }
    for (size_t i = 0; i < p.items.size() && i < 8; ++i) {
        const auto& [name, v] = p.items[i];
        out.push_back(name + ": " + qty_text(v[0]) + " @ " + util::rupees(v[1]) + " = " +
                      util::rupees(std::fabs(v[2])));
    }
    if (!p.narration.empty()) out.push_back("Narration: " + util::cut_at_word(p.narration, 120));
    return out;
}

}  // namespace detail

}  // namespace zandrel::cctv
