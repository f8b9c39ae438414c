/*
 * Keeps a simulator's company books in memory, moves them to and from a JSON file, and works out
 * closing figures from them. load parses the text and hands it to from_json, which builds
 * companies with their vouchers and entries; save writes the same shape back, one voucher at a
 * time. Money is whole paise in memory and rupees in the file. The closing figures at the end walk
 * a company's vouchers afresh on each call and skip those not posted or later than the given date.
 * Dates are compared as text.
 */
#include "fakes/books.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::fakes {

// The magnitude is taken as unsigned through -(p + 1) + 1, since negating the smallest Paise
// directly would overflow. The sign is printed apart because -5 / 100 is 0 and would lose it: -5
// gives "-0.05", and 123456 gives "1234.56".
std::string paise_text(Paise p) {
    char buf[32];
    unsigned long long a = p < 0 ? static_cast<unsigned long long>(-(p + 1)) + 1 : static_cast<unsigned long long>(p);
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", p < 0 ? "-" : "", a / 100, a % 100);
    return buf;
}

// Rounds to the nearest paisa. 0.29 * 100 falls just short of 29 in a double, and a plain cast
// would make it 28.
Paise to_paise(double rupees) { return static_cast<Paise>(std::llround(rupees * 100.0)); }

Paise Voucher::total() const {
    Paise t = 0;
    for (const auto& e : ledger_entries) t += e.amount;
    // Accounting entries sit under each inventory line and count like the voucher's own entries;
    // the line's own amount is not added.
    for (const auto& i : inventory)
        for (const auto& a : i.accounting) t += a.amount;
    return t;
}

// Exact match by name, first one wins, null when none. The pointer goes into `ledgers` and may
// dangle once that vector grows.
const Ledger* Company::find_ledger(const std::string& name) const {
    for (const auto& l : ledgers)
        if (l.name == name) return &l;
    return nullptr;
}
Ledger* Company::find_ledger(const std::string& name) {
    return const_cast<Ledger*>(static_cast<const Company*>(this)->find_ledger(name));
}
const StockItem* Company::find_item(const std::string& name) const {
    for (const auto& s : stock_items)
        if (s.name == name) return &s;
    return nullptr;
}
const Voucher* Company::find_voucher(const std::string& guid) const {
    for (const auto& v : vouchers)
        if (v.guid == guid) return &v;
    return nullptr;
}
Voucher* Company::find_voucher(const std::string& guid) {
    return const_cast<Voucher*>(static_cast<const Company*>(this)->find_voucher(guid));
}

// Takes vouchers posted or not, and gives the empty text when there are none. The largest text is
// the latest date provided dates are written year first at fixed width.
std::string Company::last_voucher_date() const {
    std::string last;
    for (const auto& v : vouchers)
        if (v.date > last) last = v.date;
    return last;
}

// Pads the id to eight lower-case hex digits: master id 255 gives the company's GUID followed by
// "-000000ff".
std::string Company::guid_for(std::int64_t master_id) const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(master_id));
    return guid + "-" + buf;
}

// Vouchers and masters draw from one counter, and each kind remembers its own latest number. With
// last_alter_id at 10, a voucher change gives 11 and a master change then 12, while alt_vch_id
// stays 11.
std::int64_t Company::bump_voucher_alter_id() { return alt_vch_id = ++last_alter_id; }
std::int64_t Company::bump_master_alter_id() { return alt_mst_id = ++last_alter_id; }

// Company names match without regard to case, unlike the ledger, item and voucher look-ups above,
// which are exact.
Company* Books::find(const std::string& name) {
    for (auto& c : companies)
        if (util::iequals(c.name, name)) return &c;
    return nullptr;
}
const Company* Books::find(const std::string& name) const {
    return const_cast<Books*>(this)->find(name);
}
// An empty `open` list means that all companies are loaded. Otherwise the result follows the order
// of `open` and leaves out names that match no company. The pointers go into `companies`, so they
// last until that vector changes.
std::vector<const Company*> Books::loaded() const {
    std::vector<const Company*> out;
    if (open.empty()) {
        for (const auto& c : companies) out.push_back(&c);
        return out;
    }
    for (const auto& n : open)
        if (const Company* c = find(n)) out.push_back(c);
    return out;
}

// ---------------------------------------------------------------- JSON ----

namespace {

// The division may not be exact in a double, but to_paise() rounds back to the same paise for
// amounts within a double's precision.
double rupees(Paise p) { return static_cast<double>(p) / 100.0; }

// Keys with their neutral value are left out, which keeps a file of half a
// million vouchers within reason.
void put(Json& j, const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
}
// A char pointer would choose this overload over the std::string one, because it converts to bool
// directly; texts must be passed as std::string.
void put(Json& j, const char* k, bool v) {
    if (v) j[k] = true;
}
void put_money(Json& j, const char* k, Paise v) {
    if (v != 0) j[k] = rupees(v);
}
void put_int(Json& j, const char* k, std::int64_t v) {
    if (v != 0) j[k] = v;
}

// A missing key or null reads as the empty text, the counterpart of put() leaving it out. A value
// of another type throws and names the key.
std::string gs(const Json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::runtime_error(std::string("books: \"") + k + "\" is not a text");
    return it->get<std::string>();
}
// More lenient than the other readers: a value that is not a boolean counts as false and does not
// throw.
bool gb(const Json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}
double gd(const Json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number()) throw std::runtime_error(std::string("books: \"") + k + "\" is not a number");
    return it->get<double>();
}
// Goes by way of a double, so integers are exact up to 2^53, and a fraction is rounded, 2.5 to 3.
std::int64_t gi(const Json& j, const char* k) { return static_cast<std::int64_t>(std::llround(gd(j, k))); }
Paise gm(const Json& j, const char* k) { return to_paise(gd(j, k)); }
// Returns a reference into `j`, or to one static empty array when the key is missing or null, so
// callers can loop over the result without a check. `j` has to outlive the loop.
const Json& ga(const Json& j, const char* k) {
    static const Json empty = Json::array();
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return empty;
    if (!it->is_array()) throw std::runtime_error(std::string("books: \"") + k + "\" is not a list");
    return *it;
}

Json entry_json(const LedgerEntry& e) {
    Json j = Json::object();
    j["ledger"] = e.ledger;
    j["amount"] = rupees(e.amount);
    if (!e.bills.empty()) {
        Json b = Json::array();
        for (const auto& x : e.bills) {
            Json o = Json::object();
            o["name"] = x.name;
            o["type"] = x.type;
            o["amount"] = rupees(x.amount);
            put_int(o, "credit_days", x.credit_days);
            b.push_back(std::move(o));
        }
        j["bills"] = std::move(b);
    }
    if (!e.costs.empty()) {
        Json c = Json::array();
        for (const auto& x : e.costs) {
            Json o = Json::object();
            o["category"] = x.category;
            o["cost_centre"] = x.cost_centre;
            o["amount"] = rupees(x.amount);
            c.push_back(std::move(o));
        }
        j["costs"] = std::move(c);
    }
    return j;
}

LedgerEntry entry_from(const Json& j) {
    LedgerEntry e;
    e.ledger = gs(j, "ledger");
    e.amount = gm(j, "amount");
    for (const auto& o : ga(j, "bills"))
        e.bills.push_back({gs(o, "name"), gs(o, "type"), gm(o, "amount"), static_cast<int>(gi(o, "credit_days"))});
    for (const auto& o : ga(j, "costs"))
        e.costs.push_back({gs(o, "category"), gs(o, "cost_centre"), gm(o, "amount")});
    return e;
}

// Serves both to_json and save, so a voucher has the same content either way. Ids, date, type and
// number are written even when empty or zero.
Json voucher_json(const Voucher& v) {
    Json j = Json::object();
    j["guid"] = v.guid;
    j["master_id"] = v.master_id;
    j["alter_id"] = v.alter_id;
    j["date"] = v.date;
    j["vtype"] = v.vtype;
    j["vno"] = v.vno;
    put(j, "party", v.party);
    put(j, "narration", v.narration);
    put(j, "reference", v.reference);
    put(j, "cancelled", v.cancelled);
    put(j, "optional", v.optional);
    put(j, "is_invoice", v.is_invoice);
    put(j, "entered_by", v.entered_by);
    put(j, "altered_by", v.altered_by);
    if (!v.udfs.empty()) {
        // Pairs in a list rather than keys of an object keep the order of the fields and any key
        // that occurs twice.
        Json u = Json::array();
        for (const auto& [k, val] : v.udfs) u.push_back(Json::array({k, val}));
        j["udfs"] = std::move(u);
    }
    Json le = Json::array();
    for (const auto& e : v.ledger_entries) le.push_back(entry_json(e));
    j["ledger_entries"] = std::move(le);
    if (!v.inventory.empty()) {
        Json inv = Json::array();
        for (const auto& i : v.inventory) {
            Json o = Json::object();
            o["item"] = i.item;
            o["qty"] = i.qty;
            o["unit"] = i.unit;
            o["rate"] = i.rate;
            o["amount"] = rupees(i.amount);
            o["deemed_positive"] = i.deemed_positive;
            put(o, "godown", i.godown);
            Json acc = Json::array();
            for (const auto& a : i.accounting) acc.push_back(entry_json(a));
            o["accounting"] = std::move(acc);
            inv.push_back(std::move(o));
        }
        j["inventory"] = std::move(inv);
    }
    return j;
}

Voucher voucher_from(const Json& j) {
    Voucher v;
    v.guid = gs(j, "guid");
    v.master_id = gi(j, "master_id");
    v.alter_id = gi(j, "alter_id");
    v.date = gs(j, "date");
    v.vtype = gs(j, "vtype");
    v.vno = gs(j, "vno");
    v.party = gs(j, "party");
    v.narration = gs(j, "narration");
    v.reference = gs(j, "reference");
    v.cancelled = gb(j, "cancelled");
    v.optional = gb(j, "optional");
    v.is_invoice = gb(j, "is_invoice");
    v.entered_by = gs(j, "entered_by");
    v.altered_by = gs(j, "altered_by");
    for (const auto& u : ga(j, "udfs")) {
        // The size is tested before u[0] and u[1] are touched, so a short list is reported instead
        // of being indexed past its end.
        if (!u.is_array() || u.size() != 2 || !u[0].is_string() || !u[1].is_string())
            throw std::runtime_error("books: a user field is not a pair of texts");
        v.udfs.emplace_back(u[0].get<std::string>(), u[1].get<std::string>());
    }
    for (const auto& e : ga(j, "ledger_entries")) v.ledger_entries.push_back(entry_from(e));
    for (const auto& o : ga(j, "inventory")) {
        InventoryEntry i;
        i.item = gs(o, "item");
        i.qty = gd(o, "qty");
        i.unit = gs(o, "unit");
        i.rate = gd(o, "rate");
        i.amount = gm(o, "amount");
        i.deemed_positive = gb(o, "deemed_positive");
        i.godown = gs(o, "godown");
        for (const auto& a : ga(o, "accounting")) i.accounting.push_back(entry_from(a));
        v.inventory.push_back(std::move(i));
    }
    return v;
}

// Leaves out the vouchers so that to_json can add them as a tree and save as text. save relies on
// the result being an object with at least one key, since it continues the dumped text with a
// comma.
Json company_json_without_vouchers(const Company& c) {
    Json j = Json::object();
    j["name"] = c.name;
    j["guid"] = c.guid;
    j["starting_from"] = c.starting_from;
    j["books_from"] = c.books_from;
    j["ending_at"] = c.ending_at;
    j["state"] = c.state;
    j["country"] = c.country;
    j["gstin"] = c.gstin;
    j["pincode"] = c.pincode;
    j["last_master_id"] = c.last_master_id;
    j["last_alter_id"] = c.last_alter_id;
    j["alt_mst_id"] = c.alt_mst_id;
    j["alt_vch_id"] = c.alt_vch_id;
    Json a = Json::array();
    for (const auto& g : c.groups) {
        Json o = Json::object();
        o["name"] = g.name;
        o["parent"] = g.parent;
        put(o, "is_revenue", g.is_revenue);
        put(o, "affects_gp", g.affects_gp);
        put(o, "is_deemed_positive", g.is_deemed_positive);
        o["master_id"] = g.master_id;
        o["alter_id"] = g.alter_id;
        a.push_back(std::move(o));
    }
    j["groups"] = std::move(a);
    a = Json::array();
    for (const auto& l : c.ledgers) {
        Json o = Json::object();
        o["name"] = l.name;
        o["parent"] = l.parent;
        put_money(o, "opening", l.opening);
        put(o, "gstin", l.gstin);
        put(o, "reg_type", l.reg_type);
        put(o, "state", l.state);
        put(o, "country", l.country);
        put(o, "pincode", l.pincode);
        put(o, "mailing_name", l.mailing_name);
        if (!l.address.empty()) o["address"] = l.address;
        put(o, "mobile", l.mobile);
        put(o, "phone", l.phone);
        put(o, "email", l.email);
        put_int(o, "credit_days", l.credit_days);
        put_money(o, "credit_limit", l.credit_limit);
        put(o, "is_billwise", l.is_billwise);
        if (!l.opening_bills.empty()) {
            Json b = Json::array();
            for (const auto& x : l.opening_bills) {
                Json ob = Json::object();
                ob["name"] = x.name;
                ob["date"] = x.date;
                ob["amount"] = rupees(x.amount);
                put_int(ob, "credit_days", x.credit_days);
                b.push_back(std::move(ob));
            }
            o["opening_bills"] = std::move(b);
        }
        o["master_id"] = l.master_id;
        o["alter_id"] = l.alter_id;
        a.push_back(std::move(o));
    }
    j["ledgers"] = std::move(a);
    a = Json::array();
    for (const auto& t : c.voucher_types)
        a.push_back(Json{{"name", t.name}, {"parent", t.parent}, {"master_id", t.master_id}, {"alter_id", t.alter_id}});
    j["voucher_types"] = std::move(a);
    a = Json::array();
    for (const auto& u : c.units)
        a.push_back(Json{{"name", u.name}, {"decimals", u.decimals}, {"master_id", u.master_id}, {"alter_id", u.alter_id}});
    j["units"] = std::move(a);
    a = Json::array();
    for (const auto& g : c.stock_groups)
        a.push_back(Json{{"name", g.name}, {"parent", g.parent}, {"master_id", g.master_id}, {"alter_id", g.alter_id}});
    j["stock_groups"] = std::move(a);
    a = Json::array();
    for (const auto& s : c.stock_items) {
        Json o = Json::object();
        o["name"] = s.name;
        o["parent"] = s.parent;
        put(o, "category", s.category);
        o["unit"] = s.unit;
        o["gst_rate"] = s.gst_rate;
        put(o, "hsn", s.hsn);
        o["opening_qty"] = s.opening_qty;
        o["opening_value"] = rupees(s.opening_value);
        o["master_id"] = s.master_id;
        o["alter_id"] = s.alter_id;
        a.push_back(std::move(o));
    }
    j["stock_items"] = std::move(a);
    a = Json::array();
    for (const auto& g : c.godowns)
        a.push_back(Json{{"name", g.name}, {"parent", g.parent}, {"master_id", g.master_id}, {"alter_id", g.alter_id}});
    j["godowns"] = std::move(a);
    a = Json::array();
    for (const auto& g : c.cost_categories)
        a.push_back(Json{{"name", g.name}, {"master_id", g.master_id}, {"alter_id", g.alter_id}});
    j["cost_categories"] = std::move(a);
    a = Json::array();
    for (const auto& g : c.cost_centres)
        a.push_back(Json{{"name", g.name},
                         {"parent", g.parent},
                         {"category", g.category},
                         {"master_id", g.master_id},
                         {"alter_id", g.alter_id}});
    j["cost_centres"] = std::move(a);
    return j;
}

Company company_from(const Json& j) {
    if (!j.is_object()) throw std::runtime_error("books: a company is not an object");
    Company c;
    c.name = gs(j, "name");
    if (c.name.empty()) throw std::runtime_error("books: a company has no name");
    c.guid = gs(j, "guid");
    c.starting_from = gs(j, "starting_from");
    c.books_from = gs(j, "books_from");
    c.ending_at = gs(j, "ending_at");
    c.state = gs(j, "state");
    // The key is tested first so that an absent country leaves the value Company starts with;
    // assigning gs() would overwrite it with the empty text.
    if (j.contains("country")) c.country = gs(j, "country");
    c.gstin = gs(j, "gstin");
    c.pincode = gs(j, "pincode");
    // The counters are taken as stored, not derived from the masters and vouchers. A hand-edited
    // file has to keep last_alter_id at or above the alter ids in use, or the next bump repeats
    // one.
    c.last_master_id = gi(j, "last_master_id");
    c.last_alter_id = gi(j, "last_alter_id");
    c.alt_mst_id = gi(j, "alt_mst_id");
    c.alt_vch_id = gi(j, "alt_vch_id");
    // The members are filled by position. The three flags share a type, so a swapped pair would
    // compile and go unnoticed.
    for (const auto& o : ga(j, "groups"))
        c.groups.push_back({gs(o, "name"), gs(o, "parent"), gb(o, "is_revenue"), gb(o, "affects_gp"),
                            gb(o, "is_deemed_positive"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "ledgers")) {
        Ledger l;
        l.name = gs(o, "name");
        l.parent = gs(o, "parent");
        l.opening = gm(o, "opening");
        l.gstin = gs(o, "gstin");
        l.reg_type = gs(o, "reg_type");
        l.state = gs(o, "state");
        l.country = gs(o, "country");
        l.pincode = gs(o, "pincode");
        l.mailing_name = gs(o, "mailing_name");
        // An address line that is not a text becomes an empty line instead of an error, which
        // keeps the later lines in place.
        for (const auto& a : ga(o, "address")) l.address.push_back(a.is_string() ? a.get<std::string>() : std::string());
        l.mobile = gs(o, "mobile");
        l.phone = gs(o, "phone");
        l.email = gs(o, "email");
        l.credit_days = static_cast<int>(gi(o, "credit_days"));
        l.credit_limit = gm(o, "credit_limit");
        l.is_billwise = gb(o, "is_billwise");
        for (const auto& b : ga(o, "opening_bills"))
            l.opening_bills.push_back({gs(b, "name"), gs(b, "date"), gm(b, "amount"), static_cast<int>(gi(b, "credit_days"))});
        l.master_id = gi(o, "master_id");
        l.alter_id = gi(o, "alter_id");
        c.ledgers.push_back(std::move(l));
    }
    for (const auto& o : ga(j, "voucher_types"))
        c.voucher_types.push_back({gs(o, "name"), gs(o, "parent"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "units"))
        c.units.push_back({gs(o, "name"), static_cast<int>(gi(o, "decimals")), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "stock_groups"))
        c.stock_groups.push_back({gs(o, "name"), gs(o, "parent"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "stock_items")) {
        StockItem s;
        s.name = gs(o, "name");
        s.parent = gs(o, "parent");
        s.category = gs(o, "category");
        s.unit = gs(o, "unit");
        s.gst_rate = gd(o, "gst_rate");
        s.hsn = gs(o, "hsn");
        s.opening_qty = gd(o, "opening_qty");
        s.opening_value = gm(o, "opening_value");
        s.master_id = gi(o, "master_id");
        s.alter_id = gi(o, "alter_id");
        c.stock_items.push_back(std::move(s));
    }
    for (const auto& o : ga(j, "godowns"))
        c.godowns.push_back({gs(o, "name"), gs(o, "parent"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "cost_categories"))
        c.cost_categories.push_back({gs(o, "name"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "cost_centres"))
        c.cost_centres.push_back(
            {gs(o, "name"), gs(o, "parent"), gs(o, "category"), gi(o, "master_id"), gi(o, "alter_id")});
    for (const auto& o : ga(j, "vouchers")) c.vouchers.push_back(voucher_from(o));
    return c;
}

}  // namespace

Json Books::to_json() const {
    Json j = Json::object();
    j["open"] = open;
    Json cs = Json::array();
    for (const auto& c : companies) {
        Json o = company_json_without_vouchers(c);
        Json vs = Json::array();
        for (const auto& v : c.vouchers) vs.push_back(voucher_json(v));
        o["vouchers"] = std::move(vs);
        cs.push_back(std::move(o));
    }
    j["companies"] = std::move(cs);
    return j;
}

Books Books::from_json(const Json& j) {
    if (!j.is_object()) throw std::runtime_error("books: the file does not hold a JSON object");
    Books b;
    for (const auto& n : ga(j, "open")) {
        if (!n.is_string()) throw std::runtime_error("books: an open company is not a text");
        b.open.push_back(n.get<std::string>());
    }
    for (const auto& c : ga(j, "companies")) b.companies.push_back(company_from(c));
    return b;
}

void Books::save(const std::filesystem::path& path) const {
    // Written voucher by voucher: a tree of half a million vouchers would take
    // many times the memory of the text.
    std::string out = "{\"open\": " + util::dump(Json(open)) + ", \"companies\": [";
    for (size_t ci = 0; ci < companies.size(); ++ci) {
        const Company& c = companies[ci];
        std::string head = util::dump(company_json_without_vouchers(c));
        // With it gone, the vouchers can follow inside the same object. This needs a dump that
        // ends at the brace, with no trailing newline.
        head.pop_back();  // the closing brace
        out += ci ? ",\n" : "\n";
        out += head;
        out += ", \"vouchers\": [";
        for (size_t vi = 0; vi < c.vouchers.size(); ++vi) {
            // The separator goes before each item but the first, so no trailing comma arises and a
            // company without vouchers gets "[]".
            out += vi ? ",\n" : "\n";
            out += util::dump(voucher_json(c.vouchers[vi]));
        }
        out += "]}";
    }
    out += "]}\n";
    // The file is touched once the whole text exists, so an exception while building it leaves the
    // old file alone.
    util::write_atomic(path, out);
}

Books Books::load(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text) throw std::runtime_error("books: cannot read " + path.string());
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("books: " + path.string() + " is not valid JSON");
    return from_json(j);
}

// ------------------------------------------------------------- figures ----

namespace {
// An empty `to_date` means no limit, and the day itself is included.
bool in_range(const std::string& date, const std::string& to_date) {
    return to_date.empty() || date <= to_date;
}
}  // namespace

// Starts from the opening balance and adds the posted entries up to `to_date`: opening 100000,
// entries +25000 and -40000 give 85000 paise. A ledger without movement keeps its opening.
std::map<std::string, Paise> ledger_closings(const Company& c, const std::string& to_date) {
    std::map<std::string, Paise> out;
    for (const auto& l : c.ledgers) out[l.name] = l.opening;
    // Summed by hash first: millions of lines, a few hundred ledgers.
    std::unordered_map<std::string_view, Paise> moved;
    for (const auto& v : c.vouchers) {
        if (!v.posted() || !in_range(v.date, to_date)) continue;
        for (const auto& e : v.ledger_entries) moved[e.ledger] += e.amount;
        for (const auto& i : v.inventory)
            for (const auto& a : i.accounting) moved[a.ledger] += a.amount;
    }
    // An entry naming a ledger that has no master still appears: operator[] starts it at zero.
    for (const auto& [ledger, amount] : moved) out[std::string(ledger)] += amount;
    return out;
}

// Values stock at the average cost of what came in, opening included. Opening 10 for 1000.00, 10
// in for 1200.00 and 5 out leave 15; the rate is 220000 / 20 / 100 = 110.00 and the value 15 *
// 110.00 = 1650.00, held as 165000 paise.
std::map<std::string, StockPosition> stock_closings(const Company& c, const std::string& to_date) {
    struct Acc {
        double qty = 0, in_qty = 0;
        Paise in_value = 0;
    };
    std::map<std::string, Acc> acc;
    for (const auto& s : c.stock_items) {
        auto& a = acc[s.name];
        a.qty = s.opening_qty;
        a.in_qty = s.opening_qty;
        a.in_value = s.opening_value;
    }
    for (const auto& v : c.vouchers) {
        if (!v.posted() || !in_range(v.date, to_date)) continue;
        for (const auto& i : v.inventory) {
            auto& a = acc[i.item];
            if (i.deemed_positive) {
                a.qty += i.qty;
                a.in_qty += i.qty;
                a.in_value += i.amount;
            } else {
                // Goods going out lower the quantity alone, so in_qty and in_value still describe
                // what came in and the rate does not move with sales.
                a.qty -= i.qty;
            }
        }
    }
    std::map<std::string, StockPosition> out;
    for (const auto& [name, a] : acc) {
        StockPosition p;
        // Three decimals drop the residue that repeated adding and subtracting of doubles leaves.
        p.qty = std::round(a.qty * 1000.0) / 1000.0;
        // in_value is in paise, so rounding before the division by 100 gives a rate in whole
        // paise. Without incoming stock the rate is 0, which avoids dividing by zero and makes the
        // value 0.
        p.rate = a.in_qty > 0 ? std::round(static_cast<double>(a.in_value) / a.in_qty) / 100.0 : 0.0;
        p.value = static_cast<Paise>(std::llround(p.qty * p.rate * 100.0));
        out[name] = p;
    }
    return out;
}

// Nets opening bills and bill references per ledger and bill name, in order of first appearance. A
// bill of 5000 with -2000 set against it leaves 3000; with -5000 it is gone.
std::vector<PendingBill> pending_bills(const Company& c, const std::string& to_date) {
    std::vector<PendingBill> out;
    // Holds positions, not pointers, because `out` reallocates as it grows.
    std::map<std::pair<std::string, std::string>, size_t> at;
    auto add = [&](const std::string& ledger, const std::string& name, const std::string& date, Paise amount,
                   int days, bool opens) {
        auto key = std::make_pair(ledger, name);
        auto it = at.find(key);
        if (it == at.end()) {
            at.emplace(key, out.size());
            out.push_back({ledger, name, opens ? date : std::string(), amount, days});
            return;
        }
        PendingBill& b = out[it->second];
        b.amount += amount;
        // Only references that open a bill set its date, and the earliest one wins, whatever order
        // the vouchers come in. A settlement met first leaves the date empty until the bill itself
        // turns up.
        if (opens && (b.date.empty() || date < b.date)) b.date = date;
        b.credit_days = std::max(b.credit_days, days);
    };
    // Opening bills count whatever `to_date` is; they are not put to the date test that vouchers
    // pass.
    for (const auto& l : c.ledgers)
        for (const auto& b : l.opening_bills) add(l.name, b.name, b.date, b.amount, b.credit_days, true);
    auto scan = [&](const Voucher& v, const LedgerEntry& e) {
        for (const auto& b : e.bills) {
            // An "On Account" amount belongs to no particular bill, so it settles none here.
            if (b.type == "On Account") continue;
            add(e.ledger, b.name, v.date, b.amount, b.credit_days, b.type != "Agst Ref");
        }
    };
    for (const auto& v : c.vouchers) {
        if (!v.posted() || !in_range(v.date, to_date)) continue;
        for (const auto& e : v.ledger_entries) scan(v, e);
        for (const auto& i : v.inventory)
            for (const auto& a : i.accounting) scan(v, a);
    }
    std::vector<PendingBill> kept;
    // Amounts are integers, so a fully settled bill is exactly zero. A negative remainder stays in
    // the list.
    for (auto& b : out)
        if (b.amount != 0) kept.push_back(std::move(b));
    return kept;
}

}  // namespace zandrel::fakes
