// The preview of a posting payload: every ledger and voucher becomes a draft
// or a row that says why not, against one company's copy, inside a
// transaction that is always rolled back.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "entries/post_once.hpp"
#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

namespace {

// A value of the wrong shape in a voucher: the row says "Wrong JSON format: ".
struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Json new_row(const Json& rows, const char* kind, const std::string& ref, const std::string& title) {
    Json r = Json::object();
    r["n"] = rows.size() + 1;
    r["kind"] = kind;
    r["ref_id"] = ref;
    r["title"] = title;
    r["amount"] = nullptr;
    r["warnings"] = Json::array();
    r["missing"] = Json::array();
    return r;
}

void set_error(Json& row, const std::string& message) {
    row["status"] = "error";
    row["message"] = message;
}

Json missing_json(const std::vector<MissingName>& m) {
    Json a = Json::array();
    for (const auto& x : m) a.push_back(x.to_json());
    return a;
}

// ---- the ledger step --------------------------------------------------------------------------

std::int64_t credit_days(const Json& v) {
    if (blank(v)) return 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 1e15) return static_cast<std::int64_t>(std::trunc(d));
    } else if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        bool ok = i < t.size() && t.size() - i <= 15;
        for (size_t j = i; ok && j < t.size(); ++j) ok = t[j] >= '0' && t[j] <= '9';
        if (ok) return std::stoll(t);
    }
    throw EntryError("Credit days '" + display_text(v) + "' is not a number");
}

struct Ctx {
    Ctx(Db& c, entries::MasterScope& s) : con(c), scope(s) {}
    Db& con;
    entries::MasterScope& scope;
    std::string comp;
    std::string source;
    Json mapping;
    Json done;
    Json rows = Json::array();
    std::unordered_set<std::string> existing;
    std::vector<std::string> batch;
    std::unordered_set<std::string> batch_keys;
    std::unordered_map<std::string, std::string> units;
    std::unordered_map<std::string, std::string> bases;
    // The drafted vouchers without a reference of their own, by identity,
    // each with its row number: two alike are twins.
    std::unordered_map<std::string, std::vector<std::pair<int, entries::DraftPtr>>> drafted;
};

void ledger_step(Ctx& c, Resolver& RL, const Json& L) {
    std::string ref, title;
    if (L.is_object()) {
        Json r = first_non_blank(L, {"ref_id", "id"});
        ref = r.is_null() ? "" : display_text(r);
        title = util::python_text_if_truthy(util::member(L, "name"));
    }
    Json row = new_row(c.rows, "ledger", ref, title);
    try {
        if (!L.is_object()) throw EntryError("Ledger is not an object");
        std::string name = util::squeeze_space(util::python_text_if_truthy(util::member(L, "name")));
        if (name.empty()) throw EntryError("Ledger name is missing");
        std::string key = nkey(std::string_view(name));
        std::string mapped;
        if (auto it = c.mapping["ledger"].find(key); it != c.mapping["ledger"].end()) mapped = display_text(*it);
        if (c.existing.count(key) || (!mapped.empty() && c.existing.count(nkey(std::string_view(mapped))))) {
            row["status"] = "skip";
            row["message"] = "Already in Tally - will not be created again";
        } else if (c.batch_keys.count(key)) {
            row["status"] = "skip";
            row["message"] = "Appears twice in this JSON";
        } else {
            Json gname = first_non_blank(L, {"group", "under"});
            if (gname.is_null()) gname = L.value("parent", Json());
            auto grp = RL.reset()("group", gname);
            if (!RL.missing().empty()) {
                row["status"] = "missing";
                row["missing"] = missing_json(RL.missing());
                row["message"] = "Group not found in Tally";
            } else {
                Json sv = first_non_blank(L, {"opening_side", "opening_dr_cr"});
                entries::LedgerRequest r;
                r.name = name;
                r.group = *grp;
                auto ob = read_num(L.contains("opening_balance") ? L["opening_balance"] : L.value("opening", Json()),
                                   "Opening");
                r.opening_balance = ob.value_or(0);
                r.opening_side = sv.is_null() ? "dr" : util::lower(display_text(sv));
                r.mobile = util::python_text_if_truthy(util::member(L, "mobile"));
                r.gstin = util::python_text_if_truthy(util::member(L, "gstin"));
                r.state = util::python_text_if_truthy(util::member(L, "state"));
                r.address = util::python_text_if_truthy(util::member(L, "address"));
                r.email = util::python_text_if_truthy(util::member(L, "email"));
                r.credit_days = credit_days(L.value("credit_days", Json()));
                r.credit_limit = read_num(L.value("credit_limit", Json()), "Credit limit").value_or(0);
                r.credit_days_typed = entries::typed_text(L.value("credit_days", Json()));
                r.credit_limit_typed = entries::typed_text(L.value("credit_limit", Json()));
                r.pincode = util::python_text_if_truthy(util::member(L, "pincode"));
                auto d = entries::draft_ledger(c.con, c.comp, r);
                d->data["ref_id"] = ref;
                d->data["source"] = c.source;
                auto ins = c.con.prepare("INSERT OR IGNORE INTO ledgers(name, parent) VALUES (?, ?)");
                ins.args(name, *grp).run();
                c.scope.add("ledgers", name);
                c.batch.push_back(name);
                c.batch_keys.insert(key);
                row["status"] = "ok";
                row["draft_id"] = d->id;
                row["title"] = name;
                row["message"] = "New ledger · " + *grp;
                row["warnings"] = d->warnings;
                row["preview"] = d->preview;
            }
        }
    } catch (const EntryError& e) {
        set_error(row, e.what());
    } catch (const ValidationError& e) {
        set_error(row, e.what());
    }
    c.rows.push_back(std::move(row));
}

// ---- the voucher step --------------------------------------------------------------------------

std::string voucher_title(const Json& V) {
    Json t = first_non_blank(V, {"voucher_type", "type"});
    std::string s = (t.is_null() ? std::string("?") : display_text(t)) + " " + util::python_text_if_truthy(util::member(V, "number")) + " · " +
                    util::python_text_if_truthy(util::member(V, "party"));
    s = util::replace_all(s, "  ", " ");
    // Blanks and middle dots off both ends.
    auto strip_end = [](std::string& x, bool front) {
        const std::string dot = "·";
        while (!x.empty()) {
            if (front) {
                if (x[0] == ' ') x.erase(0, 1);
                else if (x.compare(0, dot.size(), dot) == 0) x.erase(0, dot.size());
                else break;
            } else {
                if (x.back() == ' ') x.pop_back();
                else if (x.size() >= dot.size() && x.compare(x.size() - dot.size(), dot.size(), dot) == 0)
                    x.erase(x.size() - dot.size());
                else break;
            }
        }
    };
    strip_end(s, true);
    strip_end(s, false);
    return s;
}

std::string base_of(Ctx& c, const std::string& vt) {
    auto it = c.bases.find(vt);
    if (it != c.bases.end()) return it->second;
    std::string base = vt;
    auto st = c.con.prepare("SELECT base_type FROM voucher_types WHERE name=?");
    st.args(vt);
    if (st.step()) base = st.is_null(0) ? std::string() : st.col_text(0);
    c.bases[vt] = base;
    return base;
}

// Whether a register record of a reference is of a voucher of type `vt`: a
// record keeps the draft's title, which begins with its voucher type.
bool of_type(const Json& record, const std::string& vt) {
    const std::string title = record.is_object() ? display_text(record.value("title", Json(""))) : std::string();
    return title == vt || title.rfind(vt + " ", 0) == 0;
}

// The register key of a voucher known by its own number alone: numbers
// restart for each voucher type and financial year, so Payment no. 1 and
// Receipt no. 1 (or next year's Payment no. 1) are distinct vouchers:
// "NO/Payment/2024-25/1". A register written before keys the number alone;
// such a record of the same type still stands for the voucher (its year is
// not known, so it stands for every year).
std::string number_ref(const Ctx& c, const std::string& number, const std::string& vt, const std::string& date) {
    if (c.done.contains(number) && of_type(c.done[number], vt)) return number;
    return "NO/" + vt + "/" + financial_year_of(Json(date)) + "/" + number;
}

std::string flip(const std::string& s) { return s == "dr" ? "cr" : "dr"; }

// A ref_id already posted ends its row as a duplicate; true when it did.
// `force` does not check it again: commit refuses a posted reference, so a
// row shown "ok" would be refused when posted.
bool posted_before(Ctx& c, Json& row, const std::string& ref) {
    if (ref.empty() || !c.done.contains(ref) || !settled(c.done[ref])) return false;
    const Json& p = c.done[ref];
    std::string at = p.is_object() && p.contains("at") ? display_text(p["at"]) : "";
    at = util::replace_all(util::cp_cut(at, 16), "T", " ");
    std::string ptitle = p.is_object() && p.contains("title") ? display_text(p["title"]) : "";
    row["status"] = "duplicate";
    row["title"] = ptitle.empty() ? ref : ptitle;
    row["message"] = "This ref_id was already posted on " + at;
    c.rows.push_back(std::move(row));
    return true;
}

// The stock lines of a voucher, their names resolved.
std::vector<ItemRecord> read_items(Resolver& RV, const Json& items_raw) {
    std::vector<ItemRecord> items;
    for (const Json& it : items_raw) {
        if (!it.is_object()) throw ShapeError("each item must be an object");
        ItemRecord rec;
        rec.item = RV("item", first_non_blank(it, {"item", "name"})).value_or("");
        rec.order_no = util::python_text_if_truthy(util::member(it, "order_no"));
        Json q = first_non_blank(it, {"qty", "quantity"});
        if (q.is_null()) {
            // "quantity" also serves when "qty" is 0; a 0 given alone stays 0.
            if (it.contains("qty") && !it["qty"].is_null()) q = it["qty"];
            else if (it.contains("quantity")) q = it["quantity"];
        }
        rec.qty = read_num(q, "Qty");
        rec.rate = read_num(it.value("rate", Json()), "Rate");
        rec.amount = read_num(it.value("amount", Json()), "Amount");
        rec.unit = util::python_text_if_truthy(util::member(it, "unit"));
        rec.godown = util::python_text_if_truthy(util::member(it, "godown"));
        rec.batch = util::python_text_if_truthy(util::member(it, "batch"));
        if (!blank(it.value("ledger", Json()))) rec.ledger = RV("ledger", it["ledger"]);
        items.push_back(std::move(rec));
    }
    return items;
}

// What a voucher row gives, its names resolved (those not found are in the
// resolver's missing list).
struct VoucherInput {
    std::optional<std::string> vt;
    std::string date;
    bool has_items = false;
    std::optional<std::string> party;
    std::optional<std::string> default_led;
    std::vector<ItemRecord> items;
    std::vector<LedgerLine> lines;
};

VoucherInput read_voucher(Resolver& RV, const Json& V) {
    VoucherInput in;
    in.vt = RV("voucher_type", first_non_blank(V, {"voucher_type", "type"}));
    in.date = read_date(V.value("date", Json()));
    Json items_raw = first_non_blank(V, {"items", "inventory"});
    if (items_raw.is_null()) items_raw = Json::array();
    if (!items_raw.is_array()) throw ShapeError("'items' must be a list");
    in.has_items = !items_raw.empty();
    if (!blank(V.value("party", Json())) || in.has_items) in.party = RV("ledger", V.value("party", Json()));

    if (in.has_items) {
        if (!blank(V.value("item_ledger", Json()))) in.default_led = RV("ledger", V["item_ledger"]);
        in.items = read_items(RV, items_raw);
        in.lines = read_lines(first_non_blank(V, {"lines", "others"}));
    } else {
        in.lines = read_lines(V.value("lines", Json()));
    }
    for (auto& l : in.lines) l.ledger = RV("ledger", Json(l.ledger)).value_or(l.ledger);
    return in;
}

// Lines without a side take the items' side (the opposite for a minus
// amount); a voucher without items whose lines lack a side is an accounting
// invoice, and its party line is added for the net amount. Returns whether
// it is such an invoice.
bool settle_sides(VoucherInput& in, const std::string& base, const Json& V) {
    const std::string& vt = *in.vt;
    std::string item_side = is_items_dr(base) ? "dr" : "cr";
    auto autos = [&](std::vector<LedgerLine> ls) {
        for (auto& l : ls) {
            if (l.side) continue;
            if (!is_item_base(base))
                throw EntryError("Please give dr/cr in line '" + l.ledger + "' (" + vt + " is not an invoice type)");
            l.side = l.amount > 0 ? item_side : flip(item_side);
            l.amount = std::fabs(l.amount);
        }
        return ls;
    };
    auto& lines = in.lines;
    bool acc_invoice = false;
    if (!in.has_items)
        for (const auto& l : lines) acc_invoice = acc_invoice || !l.side;
    if (in.has_items) {
        lines = autos(std::move(lines));
    } else if (acc_invoice) {
        const auto& party = in.party;
        if (!party || party->empty()) throw EntryError("'party' is required for lines without a side");
        lines = autos(std::move(lines));
        double net = 0;
        for (const auto& l : lines) net += *l.side == item_side ? l.amount : -l.amount;
        net = util::round_half_even(net, 2);
        if (net <= 0) throw EntryError("Party amount comes to 0 or minus - please check the lines");
        auto exp = read_num(V.value("total", Json()), "Total");
        if (exp && std::fabs(*exp - net) > 1)
            throw EntryError("JSON total is ₹" + disp(*exp) + " but the lines come to ₹" + disp(net));
        lines.insert(lines.begin(), LedgerLine{*party, flip(item_side), net});
    }
    return acc_invoice;
}

// The draft: an item invoice when the voucher has items, else an
// accounting voucher.
entries::DraftPtr draft_of(Ctx& c, VoucherInput& in, const std::string& base, bool acc_invoice, const Json& V,
                           const std::string& ref) {
    Json bill = V.contains("bill") && V["bill"].is_object() ? V["bill"] : Json::object();
    // As Tally keeps them, so that the mark finds the voucher again.
    Json number = entries::tally_trimmed(first_non_blank(V, {"number", "voucher_number"}));
    Json reference = entries::tally_trimmed(V.value("reference", Json()));
    std::string narration = util::python_text_if_truthy(util::member(V, "narration"));
    Json bill_mode = first_non_blank(bill, {"mode"});
    if (bill_mode.is_null()) bill_mode = first_non_blank(V, {"bill_mode"});
    Json bill_name = first_non_blank(bill, {"name"});
    if (bill_name.is_null()) bill_name = first_non_blank(V, {"bill_name"});
    // A voucher without an identifier of its own is marked like one the user
    // typed, so that an attempt whose answer is lost can be found in Tally.
    const std::string mark = ref.empty() ? entries::mark_for(number, reference) : ref;

    if (in.has_items) {
        if (!is_item_base(base))
            throw EntryError("Item-wise entry is only for Sales/Purchase/Credit Note/Debit Note - not '" + *in.vt +
                             "' (" + base + ")");
        ItemVoucher iv;
        iv.company = c.comp;
        iv.vt = *in.vt;
        iv.base = base;
        iv.date = in.date;
        iv.party = in.party.value_or("");
        iv.items = std::move(in.items);
        iv.others = std::move(in.lines);
        iv.number = number;
        iv.reference = reference;
        iv.narration = narration;
        iv.bill_mode = bill_mode;
        iv.bill_name = bill_name;
        iv.expect_total = read_num(V.value("total", Json()), "Total");
        iv.default_ledger = in.default_led;
        iv.order_no = V.value("order_no", Json());
        iv.order_due = first_non_blank(V, {"order_due", "due_date"});
        return draft_item_voucher(c.con, iv, &c.units, mark);
    }
    entries::VoucherRequest r;
    r.voucher_type = *in.vt;
    r.lines = Json::array();
    for (const auto& l : in.lines)
        r.lines.push_back(Json{{"ledger", l.ledger}, {"side", l.side ? Json(*l.side) : Json()}, {"amount", l.amount}});
    r.date = in.date;
    r.narration = narration;
    if (!bill_mode.is_null()) r.bill_mode = display_text(bill_mode);
    r.bill_name = bill_name;
    r.voucher_number = number;
    r.reference = reference;
    r.invoice = acc_invoice || !blank(V.value("invoice", Json()));
    return entries::draft_voucher(c.con, c.comp, r, mark);
}

// The row of a drafted voucher: its draft, preview and warnings.
void fill_drafted(Ctx& c, Json& row, entries::EntryDraft& d, const std::string& ref) {
    d.data["ref_id"] = ref;
    d.data["source"] = c.source;
    row["status"] = "ok";
    row["draft_id"] = d.id;
    row["title"] = d.title;
    row["amount"] = d.data.value("amount", Json());
    const Json& f = d.preview["fields"];
    row["message"] = display_text(f.value("Date", Json(""))) + " · " + display_text(f.value("Voucher no", Json("")));
    Json w = Json::array();
    const bool noted = std::find(d.warnings.begin(), d.warnings.end(), Json(entries::kSentBeforeWithoutAnswer)) !=
                       d.warnings.end();
    if (!noted && !ref.empty() && c.done.contains(ref) && !settled(c.done[ref]))
        w.push_back(entries::kSentBeforeWithoutAnswer);
    for (const auto& x : d.warnings)
        if (!(x.is_string() && x.get<std::string>().find("will be an accounting voucher") != std::string::npos))
            w.push_back(x);
    row["warnings"] = std::move(w);
    row["preview"] = d.preview;
}

// Two alike vouchers of one check without a reference (two cash sales of
// the same amount on one day) are two vouchers on purpose: each has its own
// mark and is sent, rather than the second being shown as the first found
// in Tally. Each names the other as told, and the row says so.
void pair_twins(Ctx& c, Json& row, const entries::DraftPtr& d) {
    const std::string identity = entries::voucher_identity(*d);
    if (identity.empty()) return;
    auto& alike = c.drafted[identity];
    if (!alike.empty())
        row["warnings"].push_back("Same as row " + std::to_string(alike.front().first) +
                                  " of this check: posting both makes two vouchers");
    for (auto& [n, other] : alike) {
        other->told.push_back(d->id);
        d->told.push_back(other->id);
    }
    alike.emplace_back(row.value("n", 0), d);
}

void voucher_step(Ctx& c, Resolver& RV, const Json& V) {
    std::string ref;
    // The voucher's own number stands for its reference when it has none:
    // known once its type and date are read.
    bool by_number = false;
    if (V.is_object()) {
        Json r = first_non_blank(V, {"ref_id", "id"});
        if (r.is_null()) {
            // As the number sent to Tally is (draft_of): Tally keeps it
            // trimmed, so " 7" and "7" are one voucher and one key.
            r = entries::tally_trimmed(first_non_blank(V, {"number"}));
            by_number = !r.is_null();
        }
        ref = r.is_null() ? "" : display_text(r);
    }
    Json row = new_row(c.rows, "voucher", ref, "");
    try {
        if (!V.is_object()) throw EntryError("Voucher is not an object");
        row["title"] = voucher_title(V);
        if (V.contains("_excel_rows") && !blank(V["_excel_rows"])) {
            if (!V["_excel_rows"].is_string()) throw ShapeError("'_excel_rows' must be a text");
            row["source_rows"] = "Excel " + V["_excel_rows"].get<std::string>();
        }
        if (V.contains("_error") && !blank(V["_error"])) throw EntryError(display_text(V["_error"]));
        // A spreadsheet's reference in the form it had before it was made
        // from the row's meaning: the register may hold the voucher under it.
        if (V.contains("_ref_written") && V["_ref_written"].is_string() && c.done.contains(V["_ref_written"].get<std::string>()))
            row["ref_id"] = ref = V["_ref_written"].get<std::string>();
        bool known = true;
        if (by_number) {
            RV.reset();
            const auto vt = RV("voucher_type", first_non_blank(V, {"voucher_type", "type"}));
            known = vt.has_value();
            if (known) row["ref_id"] = ref = number_ref(c, ref, *vt, read_date(V.value("date", Json())));
        }
        // A type not found is named as missing below; its number tells nothing yet.
        if (known && posted_before(c, row, ref)) return;
        RV.reset();
        VoucherInput in = read_voucher(RV, V);
        if (!RV.missing().empty()) {
            row["status"] = "missing";
            row["missing"] = missing_json(RV.missing());
            row["message"] = "Some names not found in Tally - please map them";
            c.rows.push_back(std::move(row));
            return;
        }
        std::string base = base_of(c, *in.vt);
        const bool acc_invoice = settle_sides(in, base, V);
        entries::DraftPtr d = draft_of(c, in, base, acc_invoice, V, ref);
        fill_drafted(c, row, *d, ref);
        if (ref.empty()) pair_twins(c, row, d);
    } catch (const EntryError& e) {
        set_error(row, e.what());
    } catch (const ValidationError& e) {
        set_error(row, e.what());
    } catch (const ShapeError& e) {
        set_error(row, std::string("Wrong JSON format: ") + e.what());
    } catch (const Json::exception& e) {
        set_error(row, std::string("Wrong JSON format: ") + e.what());
    }
    c.rows.push_back(std::move(row));
}

// Rolls the preview's transaction back on every way out.
struct Rollback {
    Db& con;
    ~Rollback() {
        try {
            store::rollback(con);
        } catch (...) {
            // A destructor must not throw, and may run while another failure
            // is on its way; SQLite discards an open transaction on close.
        }
    }
};

}  // namespace

namespace {

Json preview_in(const Host& host, Json& data, const std::string& comp) {
    Json mapping = get_map();
    Json done = posted(comp);
    Db con = host.connect(comp);
    Rollback guard{con};
    store::rollback(con);
    con.exec("BEGIN");
    entries::MasterScope scope(con);
    Ctx c(con, scope);
    c.comp = comp;
    c.source = data["source"].get<std::string>();
    c.mapping = mapping;
    c.done = std::move(done);
    for (const auto& n : scope.names("ledgers")) c.existing.insert(nkey(std::string_view(n)));
    {
        auto st = con.prepare("SELECT name, unit FROM stock_items");
        while (st.step()) c.units[st.is_null(0) ? "" : st.col_text(0)] = st.is_null(1) ? "" : st.col_text(1);
    }
    {
        Resolver RL(con, mapping);
        for (const auto& L : data["ledgers"]) ledger_step(c, RL, L);
    }
    {
        Resolver RV(con, mapping);
        for (const auto& V : data["vouchers"]) voucher_step(c, RV, V);
    }
    Json summary = Json::object();
    for (const char* s : {"ok", "missing", "error", "duplicate", "skip"}) {
        int n = 0;
        for (const auto& r : c.rows)
            if (r.value("status", "") == s) ++n;
        summary[s] = n;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["company"] = comp;
    out["source"] = data["source"];
    out["rows"] = std::move(c.rows);
    out["summary"] = std::move(summary);
    return out;
}

}  // namespace

std::optional<int> financial_year_start(const Json& date) {
    const std::string text = util::trim(util::python_text_if_truthy(date));
    if (text.empty()) return std::nullopt;
    try {
        return entries::financial_year_start_of(read_date(Json(text)));
    } catch (const std::exception&) {
        return std::nullopt;  // the preview refuses the date
    }
}

std::string financial_year_name(int from) {
    const int to = (from + 1) % 100;
    return std::to_string(from) + (to < 10 ? "-0" : "-") + std::to_string(to);
}

std::string financial_year_of(const Json& date) {
    const auto from = financial_year_start(date);
    return from ? financial_year_name(*from) : std::string();
}

Json preview(const Host& host, const Json& payload, const std::optional<std::string>& company, bool /*force*/) {
    Json data = normalize(payload);
    std::string wanted = data["company"].is_string() ? data["company"].get<std::string>() : company.value_or("");
    std::string comp = host.pick_company(wanted);
    try {
        return preview_in(host, data, comp);
    } catch (const util::sql::SqlError& e) {
        // The check stages the payload's new names in the copy: a copy that
        // cannot be written (a read-only data folder, a full disk) is the
        // user's to mend, told where, not a fault with a traceback.
        throw EntryError(sync::CopyProblem(store::db_path(comp), e).message(comp));
    }
}

}  // namespace zandrel::posting
