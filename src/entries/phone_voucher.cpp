// A phone entry as a voucher of the posting pipeline: the company's defaults
// (voucher types, tax and default ledgers), the GST lines, accounting-mode
// invoices and the conversion itself.
#include <cmath>
#include <map>

#include "entries/entries.hpp"
#include "entries/phone_voucher.hpp"
#include "entries/post_once.hpp"
#include "util/book_values.hpp"
#include "util/dates.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

double r0(double x) { return util::round_half_even(x, 0); }

// A number read from a number or from text that holds a decimal number.
double number(const Json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw EntryValueError("'" + util::display_text(v) + "' is not a number");
        return d;
    }
    if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        auto d = util::parse_double(t);
        // Not-a-number and infinity would pass every "more than 0" test.
        if (!d || !std::isfinite(*d)) throw EntryValueError("'" + t + "' is not a number");
        return *d;
    }
    if (v.is_null()) throw EntryTypeError("a number is needed, not an empty value");
    if (v.is_boolean()) throw EntryTypeError("a number is needed, not yes/no");
    if (v.is_array()) throw EntryTypeError("a number is needed, not a list");
    throw EntryTypeError("a number is needed, not an object");
}

// A number where an empty or missing value counts as 0.
double number_or0(const Json& v) { return util::blank(v) ? 0.0 : number(v); }

// A day of the entry written as YYYY-MM-DD must be one a book can have. The
// posting pipeline reads the other forms it takes and checks them there.
void check_day(const char* field, const std::string& text) {
    if (auto day = util::parse_iso(text)) util::check_book_date(field, *day);
}

// The value of a required key of an object (an item line).
const Json& required(const Json& obj, const char* key) {
    if (!obj.is_object()) throw EntryTypeError("an item line must be an object");
    auto it = obj.find(key);
    if (it == obj.end()) throw EntryKeyError(key);
    return *it;
}

// A list of the entry (lines, items): [] when blank; a value that is not a
// list is of the wrong kind.
const Json& list_of(const Json& e, const char* key) {
    static const Json empty = Json::array();
    const Json& v = util::member(e, key);
    if (util::blank(v)) return empty;
    if (!v.is_array()) throw EntryTypeError(std::string("'") + key + "' must be a list");
    return v;
}

std::vector<std::string> first_column(Db& con, const std::string& sql, const std::vector<util::sql::Value>& p = {}) {
    std::vector<std::string> out;
    auto st = con.prepare(sql);
    st.bind_all(p);
    while (st.step()) out.push_back(st.is_null(0) ? std::string() : st.col_text(0));
    return out;
}

// A settings value that counts: non-empty, as text.
std::string chosen(const Json& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end() || util::blank(*it)) return "";
    return util::display_text(*it);
}

// Escapes every character that is not a letter or digit (PCRE takes any
// escaped non-alphanumeric character as itself).
std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && static_cast<unsigned char>(c) < 0x80) out += '\\';
        out += c;
    }
    return out;
}

// The round-off line of a total, when a round-off ledger is known and the
// total is not a whole number of rupees.
void add_round_off(Json& lines, double total, const std::string& round_ledger) {
    if (round_ledger.empty()) return;
    double whole = r0(total);
    if (std::fabs(total - whole) > 0.004)
        lines.push_back(Json{{"ledger", round_ledger}, {"amount", util::round_paisa(whole - total)}});
}

// The company's round-off ledger: a name with a word that begins with
// "round" (Round Off, Rounding Off, Rounded Off A/c; never Ground Rent, which
// would collect every invoice's paise), the first under Indirect Expenses or
// Indirect Incomes, else the first anywhere; "" when there is none.
std::string round_off_ledger(Db& con) {
    static const util::Regex word_round("(?<![\\p{L}\\p{N}])round", util::Regex::kUnicodeClasses);
    auto st = con.prepare(
        "SELECT name, parent IN (SELECT group_name FROM group_tree WHERE ancestor IN "
        "('Indirect Expenses','Indirect Incomes')) FROM ledgers");
    std::string first;
    while (st.step()) {
        if (st.is_null(0)) continue;
        std::string n = st.col_text(0);
        if (!word_round.search(util::lower(n))) continue;
        if (!st.is_null(1) && st.col_int(1) != 0) return n;
        if (first.empty()) first = n;
    }
    return first;
}

// The side of the books a tax ledger's name says it is on: Output (tax on
// sales) or Input (tax paid on purchases); neither when the name says nothing.
enum class TaxSide { kNeither, kOutput, kInput };

TaxSide tax_side(const std::string& name) {
    std::string folded = util::lower(name);
    if (folded.find("output") != std::string::npos) return TaxSide::kOutput;
    if (folded.find("input") != std::string::npos) return TaxSide::kInput;
    return TaxSide::kNeither;
}

}  // namespace

// ---- defaults of a company ----------------------------------------------------------------------

std::string EntryDefaults::ledger(const char* key) const {
    auto it = ledgers.find(key);
    return it != ledgers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EntryDefaults guess(Db& con, const Json& s) {
    const Json vt = mapping(s, "vtypes");
    const Json lg = mapping(s, "ledgers");
    auto under = [&](const char* group) {
        return first_column(con,
                            "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE "
                            "ancestor=?) ORDER BY name",
                            {std::string(group)});
    };
    EntryDefaults d;
    for (const auto& [kind, base] : kKinds) {
        auto names = first_column(con, "SELECT name FROM voucher_types WHERE base_type=? ORDER BY name", {base});
        std::string pick = chosen(vt, kind);
        if (pick.empty()) {
            bool own = false;
            for (const auto& n : names) own = own || n == base;
            pick = own ? base : (names.empty() ? base : names.front());
        }
        d.vtypes[kind] = pick;
    }
    d.taxes = under("Duties & Taxes");
    auto first_under = [&](const char* group) {
        auto v = under(group);
        return v.empty() ? std::string() : v.front();
    };
    std::string sales = chosen(lg, "sales");
    if (sales.empty()) sales = first_under("Sales Accounts");
    std::string purchase = chosen(lg, "purchase");
    if (purchase.empty()) purchase = first_under("Purchase Accounts");
    std::string cash = chosen(lg, "cash");
    if (cash.empty()) cash = first_under("Cash-in-Hand");
    std::string round = chosen(lg, "round");
    if (round.empty()) round = round_off_ledger(con);
    d.ledgers["sales"] = sales;
    d.ledgers["purchase"] = purchase;
    d.ledgers["cash"] = cash;
    d.ledgers["round"] = round;
    return d;
}

// ---- GST lines -------------------------------------------------------------------------------------

std::string rate_text(double rate) { return util::general(rate, 6); }

std::string tax_ledger(const std::vector<std::string>& taxes, const Json& s, const std::string& kind, double rate,
                       bool buy_side) {
    const std::string rt = rate_text(rate);
    const Json gst = mapping(s, "gst");
    if (auto v = chosen(gst, kind + rt); !v.empty()) return v;
    if (auto v = chosen(gst, kind); !v.empty()) return v;
    // A sale's tax never lands on an Input ledger (nor a purchase's on an
    // Output one) while a ledger of its own side, or one that names no side,
    // is there: those come first, own side ahead, and the rate rules below
    // choose among them.
    const TaxSide own = buy_side ? TaxSide::kInput : TaxSide::kOutput;
    std::vector<const std::string*> own_side, no_side, other_side;
    for (const auto& t : taxes) {
        std::string folded = util::replace_all(util::lower(t), " ", "");
        if (folded.find(kind) == std::string::npos) continue;
        TaxSide side = tax_side(t);
        (side == own ? own_side : side == TaxSide::kNeither ? no_side : other_side).push_back(&t);
    }
    std::vector<const std::string*> cands = own_side;
    cands.insert(cands.end(), no_side.begin(), no_side.end());
    if (cands.empty()) cands = other_side;
    const util::Regex exact("(^|[^0-9.])" + regex_escape(rt) + "(\\s*%|[^0-9.]|$)", util::Regex::kUnicodeClasses);
    for (const auto* c : cands)
        if (exact.search(*c)) return *c;
    static const util::Regex digit("\\d", util::Regex::kUnicodeClasses);
    for (const auto* c : cands)
        if (!digit.search(*c)) return *c;
    if (!cands.empty()) return *cands.front();
    return util::upper(kind);
}

Json gst_lines(const std::vector<TaxableRow>& rows, const std::string& mode, const std::vector<std::string>& taxes,
               const Json& s, bool buy_side) {
    std::map<double, double> bases;  // ascending rates
    for (const auto& r : rows)
        if (r.rate > 0) bases[r.rate] += r.amount;
    std::vector<std::pair<std::string, double>> lines;
    for (const auto& [rate, base] : bases) {
        if (mode == "inter") {
            lines.emplace_back(tax_ledger(taxes, s, "igst", rate, buy_side), util::round_paisa(base * rate / 100));
        } else {
            double half = util::round_paisa(base * rate / 200);
            lines.emplace_back(tax_ledger(taxes, s, "cgst", rate / 2, buy_side), half);
            lines.emplace_back(tax_ledger(taxes, s, "sgst", rate / 2, buy_side), half);
        }
    }
    std::vector<std::pair<std::string, double>> merged;
    for (const auto& [ledger, amount] : lines) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == ledger; });
        if (it == merged.end()) merged.emplace_back(ledger, util::round_paisa(amount));
        else it->second = util::round_paisa(it->second + amount);
    }
    Json out = Json::array();
    for (const auto& [ledger, amount] : merged) out.push_back(Json{{"ledger", ledger}, {"amount", amount}});
    return out;
}

// ---- accounting-mode invoices ----------------------------------------------------------------------

void note_bill(const Json& e, Json& v, const std::string& kind) {
    if (kind != "credit_note" && kind != "debit_note") return;
    std::string against = util::cp_cut(util::trim(util::python_text_if_truthy(util::member(e, "against"))), 40);
    if (!against.empty()) {
        v["bill"] = Json{{"mode", "agst_ref"}, {"name", against}};
        v["reference"] = against;
    } else {
        v["bill"] = Json{{"mode", "on_account"}};
    }
}

Json& acc_invoice(const Json& e, Json& v, const std::string& kind, const Json& s, const std::vector<std::string>& taxes,
                  const EntryDefaults& d) {
    std::string party = util::trim(util::python_text_if_truthy(util::member(e, "party")));
    v["party"] = party;
    if (party.empty()) throw EntryError("Party is needed");
    Json lines = Json::array();
    std::vector<TaxableRow> rows;
    for (const auto& ln : list_of(e, "lines")) {
        if (!ln.is_object()) throw EntryTypeError("every line must be an object");
        std::string ledger = util::trim(util::python_text_if_truthy(util::member(ln, "ledger")));
        double amount = util::round_paisa(number_or0(util::member(ln, "amount")));
        if (ledger.empty() && amount == 0) continue;
        if (ledger.empty() || amount <= 0) throw EntryError("Every line needs a ledger and an amount");
        util::check_amount("Amount for '" + ledger + "'", amount);
        double rate = number_or0(util::member(ln, "gst"));
        util::check_percent("GST rate for '" + ledger + "'", rate);
        lines.push_back(Json{{"ledger", ledger}, {"amount", amount}});
        rows.push_back({amount, rate});
    }
    if (lines.empty())
        throw EntryError(std::string("Please add a ") + (is_buy_side(kind) ? "purchase" : "sales") +
                         " ledger with the amount");
    std::string mode = util::python_text_if_truthy(util::member(e, "tax_mode"));
    if (mode.empty()) mode = "local";
    Json gst = mode == "none" ? Json::array() : gst_lines(rows, mode, taxes, s, is_buy_side(kind));
    double total = 0;
    for (const auto& l : lines) total += l["amount"].get<double>();
    for (const auto& l : gst) total += l["amount"].get<double>();
    total = util::round_paisa(total);
    for (auto& l : gst) lines.push_back(std::move(l));
    add_round_off(lines, total, d.ledger("round"));
    v["lines"] = std::move(lines);
    if (kind == "purchase" && !util::blank(util::member(e, "ref_no"))) {
        std::string ref = util::cp_cut(util::display_text(util::member(e, "ref_no")), 40);
        v["reference"] = ref;
        v["bill"] = Json{{"mode", "new_ref"}, {"name", ref}};
    }
    note_bill(e, v, kind);
    return v;
}

// ---- entry to voucher --------------------------------------------------------------------------------

namespace {

// The entry's kind, refused unless it is one of the known kinds.
std::string kind_of(const Json& e) {
    const Json& type_v = util::member(e, "type");
    std::string kind = type_v.is_string() ? type_v.get<std::string>() : std::string();
    if (!type_v.is_string() || !is_kind(kind))
        throw EntryError("Unknown entry type '" + (type_v.is_null() ? std::string("None") : util::display_text(type_v)) + "'");
    return kind;
}

// The voucher's type, date and narration, every kind alike.
Json voucher_head(const Json& e, const std::string& kind, const EntryDefaults& d) {
    // Blanks around the date are dropped before the cut: " 2026-04-01" would
    // otherwise lose its last digit and post on a day that does not exist.
    std::string date = util::trim(util::python_text_if_truthy(util::member(e, "date")));
    if (date.empty()) date = util::to_iso(util::today_local());
    date = util::cp_cut(date, 10);

    std::string label = util::python_text_if_truthy(util::member(e, "_src"));
    if (label.empty()) label = "Kivo Z - " + util::python_text_if_truthy(util::member(e, "_by"));
    std::string narration = util::trim(util::trim(util::python_text_if_truthy(util::member(e, "narration"))) + " [" + label + "]");

    Json v = Json::object();
    v["type"] = d.vtypes.value(kind, Json());
    check_day("Date", date);
    entries::check_tally_text("Narration", narration, util::TextLines::many);
    v["date"] = date;
    v["narration"] = narration;
    return v;
}

// A receipt or payment: the cash or bank line against the party or ledger,
// with the bill mode (FIFO unless another is given).
Json& cash_voucher(const Json& e, Json& v, const std::string& kind, const EntryDefaults& d) {
    double amount = util::round_paisa(number_or0(util::member(e, "amount")));
    if (amount <= 0) throw EntryError("Amount must be more than 0");
    util::check_amount("Amount", amount);
    std::string cash = util::python_text_if_truthy(util::member(e, "cash_bank"));
    if (cash.empty()) cash = d.ledger("cash");
    std::string other = util::python_text_if_truthy(util::member(e, "party"));
    if (other.empty()) other = util::python_text_if_truthy(util::member(e, "ledger"));
    if (cash.empty() || other.empty()) throw EntryError("Party / ledger and cash / bank are needed");
    if (kind == "receipt")
        v["lines"] = Json::array({Json{{"ledger", cash}, {"dr", amount}}, Json{{"ledger", other}, {"cr", amount}}});
    else
        v["lines"] = Json::array({Json{{"ledger", other}, {"dr", amount}}, Json{{"ledger", cash}, {"cr", amount}}});
    std::string mode = util::python_text_if_truthy(util::member(e, "bill_mode"));
    if (mode.empty()) mode = "fifo";
    std::string bill_name = util::python_text_if_truthy(util::member(e, "bill_name"));
    if (mode == "agst_ref" && !bill_name.empty())
        v["bill"] = Json{{"mode", mode}, {"name", util::member(e, "bill_name")}};
    else
        v["bill"] = Json{{"mode", mode}};
    return v;
}

// A contra between two different cash or bank ledgers.
Json& contra_voucher(const Json& e, Json& v) {
    double amount = util::round_paisa(number_or0(util::member(e, "amount")));
    std::string from = util::trim(util::python_text_if_truthy(util::member(e, "from")));
    std::string to = util::trim(util::python_text_if_truthy(util::member(e, "to")));
    if (amount <= 0) throw EntryError("Amount must be more than 0");
    util::check_amount("Amount", amount);
    if (from.empty() || to.empty() || from == to)
        throw EntryError("Choose two different cash / bank accounts (From and To)");
    v["lines"] = Json::array({Json{{"ledger", to}, {"dr", amount}}, Json{{"ledger", from}, {"cr", amount}}});
    return v;
}

// A journal: its lines (blank ones skipped), at least one on each side, the
// two sides equal to the paisa.
Json& journal_voucher(const Json& e, Json& v) {
    double dr = 0, cr = 0;
    int n_dr = 0, n_cr = 0;
    Json out = Json::array();
    for (const auto& ln : list_of(e, "lines")) {
        if (!ln.is_object()) throw EntryTypeError("every journal line must be an object");
        std::string ledger = util::trim(util::python_text_if_truthy(util::member(ln, "ledger")));
        double amount = util::round_paisa(number_or0(util::member(ln, "amount")));
        if (ledger.empty() && amount == 0) continue;
        if (ledger.empty() || amount <= 0) throw EntryError("Every journal line needs a ledger and an amount");
        util::check_amount("Amount for '" + ledger + "'", amount);
        bool credit = util::lower(util::display_text(util::member(ln, "side"))) == "cr";
        out.push_back(Json{{"ledger", ledger}, {credit ? "cr" : "dr", amount}});
        if (credit) {
            cr += amount;
            ++n_cr;
        } else {
            dr += amount;
            ++n_dr;
        }
    }
    if (out.size() < 2 || n_dr == 0 || n_cr == 0) throw EntryError("A journal needs at least one Dr and one Cr line");
    if (const auto gap = util::paise_apart(dr, cr))
        throw EntryError("Dr (" + util::grouped(dr, 2) + ") and Cr (" + util::grouped(cr, 2) +
                         ") are not equal - difference " + util::grouped(gap / 100.0, 2));
    v["lines"] = std::move(out);
    return v;
}

// The item records of an invoice or order, each checked against the book
// bounds; `qty_rate` gets each record's quantity and rate.
Json item_records(const Json& items, std::vector<std::pair<double, double>>& qty_rate) {
    Json out_items = Json::array();
    for (const auto& it : items) {
        const Json& name = required(it, "item");
        double qty = number(required(it, "qty"));
        double rate = number(required(it, "rate"));
        const std::string shown = util::display_text(name);
        util::check_quantity("Quantity for '" + shown + "'", qty);
        util::check_rate("Rate for '" + shown + "'", rate);
        util::check_amount("Amount for '" + shown + "'", util::round_paisa(qty * rate));
        out_items.push_back(Json{{"item", name}, {"qty", qty}, {"rate", rate}});
        qty_rate.emplace_back(qty, rate);
    }
    return out_items;
}

// A sales order's number (also its reference) and due day.
void note_order(const Json& e, Json& v) {
    std::string no = util::cp_cut(util::trim(util::python_text_if_truthy(util::member(e, "order_no"))), 40);
    if (no.empty()) throw EntryError("Order No. is required for a Sales Order");
    v["order_no"] = no;
    v["reference"] = no;
    if (!util::blank(util::member(e, "due_date"))) {
        v["order_due"] = util::cp_cut(util::display_text(util::member(e, "due_date")), 10);
        check_day("Order due date", v["order_due"].get<std::string>());
    }
}

// The tax lines of an item invoice and its round-off.
Json item_tax_lines(const Json& e, const Json& items, const std::vector<std::pair<double, double>>& qty_rate,
                    const std::string& kind, const Json& s, const EntryDefaults& d) {
    Json lines = Json::array();
    std::string tax_mode = util::python_text_if_truthy(util::member(e, "tax_mode"));
    if (tax_mode.empty()) tax_mode = "local";
    // Each item goes into Tally at its own amount to the paisa, so the
    // bill's total (and with it the round-off) is worked from those
    // amounts and the tax lines as posted; a total of the unrounded
    // products would leave the party a paisa off a whole rupee.
    std::vector<TaxableRow> rows;
    for (size_t i = 0; i < items.size(); ++i) {
        const double gst = tax_mode == "none" ? 0.0 : number_or0(util::member(items[i], "gst"));
        util::check_percent("GST rate for '" + util::display_text(util::member(items[i], "item")) + "'", gst);
        rows.push_back({util::round_paisa(qty_rate[i].first * qty_rate[i].second), gst});
    }
    if (tax_mode != "none") lines = gst_lines(rows, tax_mode, d.taxes, s, is_buy_side(kind));
    double total = 0;
    for (const auto& r : rows) total += r.amount;
    for (const auto& l : lines) total += l["amount"].get<double>();
    add_round_off(lines, util::round_paisa(total), d.ledger("round"));
    return lines;
}

// An item invoice or a sales order: party, items, the order's details or the
// purchase's bill, and for an invoice its tax lines.
Json& item_voucher(const Json& e, Json& v, const std::string& kind, const Json& s, const EntryDefaults& d) {
    const Json& items = list_of(e, "items");
    if (items.empty()) throw EntryError("Please add at least one item");
    const Json& party = util::member(e, "party");
    if (util::blank(party)) throw EntryError("Party is needed");
    v["party"] = party;
    std::string item_ledger = util::python_text_if_truthy(util::member(e, "item_ledger"));
    if (item_ledger.empty()) item_ledger = d.ledger(is_buy_side(kind) ? "purchase" : "sales");
    v["item_ledger"] = item_ledger;
    note_bill(e, v, kind);
    std::vector<std::pair<double, double>> qty_rate;
    v["items"] = item_records(items, qty_rate);
    const bool order = kind == "sales_order";
    if (order) note_order(e, v);
    if (kind == "purchase" && !util::blank(util::member(e, "ref_no"))) {
        std::string ref = util::cp_cut(util::display_text(util::member(e, "ref_no")), 40);
        v["reference"] = ref;
        v["bill"] = Json{{"mode", "new_ref"}, {"name", ref}};
    }
    v["lines"] = order ? Json::array() : item_tax_lines(e, items, qty_rate, kind, s, d);
    return v;
}

}  // namespace

Json to_voucher(Db& con, const Json& e, const Json& s_in) {
    Json s = util::blank(s_in) ? settings() : s_in;
    EntryDefaults d = guess(con, s);
    if (!e.is_object()) throw EntryTypeError("the entry must be an object");
    const std::string kind = kind_of(e);
    Json v = voucher_head(e, kind, d);
    if (kind == "receipt" || kind == "payment") return cash_voucher(e, v, kind, d);
    if (kind == "contra") return contra_voucher(e, v);
    if (kind == "journal") return journal_voucher(e, v);
    const bool invoice_kind = kind == "sales" || kind == "purchase" || kind == "credit_note" || kind == "debit_note";
    const Json& mode_v = util::member(e, "mode");
    if (invoice_kind && mode_v.is_string() && mode_v.get<std::string>() == "accounts")
        return acc_invoice(e, v, kind, s, d.taxes, d);
    return item_voucher(e, v, kind, s, d);
}

}  // namespace zandrel::mobile
