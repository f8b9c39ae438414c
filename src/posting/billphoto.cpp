// Bill photos: the AI's reading, the learned item names and the matching to
// the company's masters. Posting the reviewed bill is in billphoto_post.cpp.
#include "posting/billphoto.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "core/app_context.hpp"
#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/fuzzy.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::billphoto {

namespace {

using util::sql::Db;

const char* const kBadType = "Please send a photo (JPG / PNG) or a PDF of the bill";
const char* const kTooBig = "The photo is too big - please send a smaller photo (under 3 MB)";
const char* const kUnreadable = "The photo could not be read";
const char* const kNoJson = "The AI could not read this bill - please take a clearer photo (whole bill, good light)";

// Gives null for a missing key as well as for a parent that is no object, so lookups can be
// chained without checks. It returns a copy, which stays valid when the parent was a temporary.
Json get(const Json& obj, const char* key) {
    if (!obj.is_object()) return Json();
    auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

// A value the AI gave, or an empty text when it gave none.
Json as_given(const Json& obj, const char* key) {
    // Differs from get only when nothing was given: the result is then "" and not null. A null
    // that the AI wrote itself is passed on as null.
    if (!obj.is_object() || !obj.contains(key)) return "";
    return obj.at(key);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- reading by the AI -------------------------------------------------------------------------

const std::vector<std::string> kMediaTypes = {"image/jpeg", "image/png", "image/webp", "image/gif",
                                              "application/pdf"};

// The keys in this shape are looked up by name in match and its helpers. A key renamed on one side
// only would raise no error: get would return null, and the value would read as 0 or empty. The
// day-month-year rule likewise agrees with the order in which read_date takes the parts.
const std::string kSystemPrompt =
    "You read Indian purchase bills (GST tax invoices) from a photo or PDF and return the data as JSON.\n"
    "Return ONLY one JSON object, no other text, in this shape:\n"
    R"({"supplier_name": "", "supplier_gstin": "", "bill_no": "", "bill_date": "YYYY-MM-DD", "buyer_name": "",)"
    "\n"
    R"( "items": [{"name": "", "hsn": "", "qty": 0, "unit": "", "rate": 0, "discount_pct": 0, "taxable_value": 0, "gst_rate": 0}],)"
    "\n"
    R"( "cgst": 0, "sgst": 0, "igst": 0, "cess": 0, "other_charges": [{"name": "", "amount": 0}], "round_off": 0, "total": 0,)"
    "\n"
    R"( "confidence": "high|medium|low", "notes": ""})"
    "\n"
    "Rules: numbers without commas or currency signs. rate = price per unit before GST and after nothing else\n"
    "(if only the amount is printed, rate = taxable_value / qty). gst_rate = total GST % of that line (CGST + "
    "SGST, or IGST).\n"
    "Dates in Indian bills are day-month-year. If something cannot be read, leave it empty / 0 and say so in "
    "notes.\n"
    "The supplier is the firm that ISSUED the bill (its name is usually at the top), not the buyer.";

// Tells whether the start of a base64 text could be decoded. Only the first 1000 characters are
// looked at, which is a whole number of groups, so a long text is cut between groups and not
// inside one.
bool test_decode(std::string_view b64) {
    std::string head = util::cp_cut(b64, 1000);
    std::size_t n = util::cp_count(head);
    // Missing padding is forgiven: 6 data characters get two '=' and pass, since 2 left over plus
    // 2 pads make 4. With 5 characters one is left over, which no padding can complete, and the
    // answer is false.
    while (n % 4 != 0) {
        head += '=';
        ++n;
    }
    // A lenient decoder's walk over the groups of four; only whether the
    // groups close matters, so no bytes are kept.
    int quad = 0, pads = 0;
    for (unsigned char c : head) {
        if (c == '=') {
            // The pad is counted only when at least two data characters are open, because the &&
            // stops before ++pads otherwise. An '=' elsewhere is passed over.
            if (quad >= 2 && quad + ++pads >= 4) return true;
            continue;
        }
        bool data = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(static_cast<char>(c)) || c == '+' ||
                    c == '/';
        // Line breaks and other foreign characters are skipped without touching the group or the
        // pads.
        if (!data) continue;
        // Pads must follow one another: a data character after a single '=' starts their count
        // again.
        pads = 0;
        quad = (quad + 1) % 4;
    }
    return quad == 0;
}

// Takes the JSON object out of the AI's answer, allowing a code fence or some words around it. An
// answer without braces throws EntryError with kNoJson; braces around broken JSON throw
// ValidationError.
Json json_from(std::string_view text) {
    std::string t = util::trim(text);
    if (t.rfind("```", 0) == 0) {
        std::size_t i = 3;
        // Another language tag would stay in the text, but the search for the first brace passes
        // over it.
        if (t.compare(i, 4, "json") == 0) i += 4;
        std::string rest = util::ltrim(std::string_view(t).substr(i));
        t = std::move(rest);
    }
    if (t.size() >= 3 && t.compare(t.size() - 3, 3, "```") == 0) t = util::rtrim(std::string_view(t).substr(0, t.size() - 3));
    // From the first '{' to the last '}', so nested objects stay whole: 'Here: {"a": {"b": 1}}
    // done' gives {"a": {"b": 1}}.
    std::size_t open = t.find('{');
    std::size_t close = t.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close <= open) throw EntryError(kNoJson);
    try {
        return util::parse_json(t.substr(open, close - open + 1));
    } catch (const Json::parse_error& e) {
        // The reader's own words reach the user: the answer was not JSON.
        throw ValidationError(e.what());
    }
}

// Checks the file before the model is asked, so a wrong type, an oversized file or broken base64
// costs no call. The JSON comes back as the AI gave it; its values are first interpreted in match.
Json ask_ai(core::AppContext& app, const std::string& image_b64, const std::string& media_type,
            const std::string& who) {
    const auto& types = kMediaTypes;
    if (std::find(types.begin(), types.end(), media_type) == types.end()) throw EntryError(kBadType);
    std::string_view data = image_b64;
    // A browser's data URL may be sent whole: "data:image/png;base64,iVBO" is cut to "iVBO". The
    // type named in it is not used; media_type decides.
    if (data.rfind("data:", 0) == 0) {
        std::size_t comma = data.find(',', 5);
        if (comma != std::string_view::npos && comma > 5) data.remove_prefix(comma + 1);
    }
    // The limit is in characters, and a UTF-8 character has at most 4 bytes. A text above four
    // times the limit in bytes is therefore surely too long and is refused without being counted.
    if (data.empty() || data.size() > kMaxBase64 * 4 || util::cp_count(data) > kMaxBase64) throw EntryError(kTooBig);
    if (!test_decode(data)) throw EntryError(kUnreadable);

    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media_type;
    source["data"] = std::string(data);
    Json file = Json::object();
    // A PDF travels in a block of another type than the pictures do.
    file["type"] = media_type == "application/pdf" ? "document" : "image";
    file["source"] = std::move(source);
    Json ask = Json::object();
    ask["type"] = "text";
    ask["text"] = "Read this purchase bill and return the JSON.";
    Json msg = Json::object();
    msg["role"] = "user";
    msg["content"] = Json::array({std::move(file), std::move(ask)});
    Json messages = Json::array({std::move(msg)});

    const std::string qid = "bill-" + util::uuid4_hex().substr(0, 12);
    Json res = app.ask_model(kSystemPrompt, messages, qid, 4000, "Bill photo (" + who + ")", "billphoto");

    std::string text;
    // The answer's content is a list of blocks. The text ones are joined in order and the rest
    // ignored; if there are none, the empty text makes json_from throw kNoJson.
    Json content = get(res, "content");
    if (content.is_array())
        for (const auto& b : content)
            if (b.is_object() && b.value("type", Json()) == "text") {
                Json t = get(b, "text");
                if (t.is_string()) text += t.get<std::string>();
            }
    return json_from(text);
}

// ---- learned supplier item names ---------------------------------------------------------------

namespace {
// Built at its first use, so it is ready even for a caller that runs while other static objects
// are still being set up.
core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}
std::mutex g_map_mu;  // the writers of the map file
}  // namespace

void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

fs::path map_file() { return data_folder().get() / "bill_item_map.json"; }

// The map nests company, supplier and learned_key, down to the name of a stock item. Content that
// is not an object counts as an empty map, so callers can look into the result without a check.
Json load_map() {
    Json m = posting::read_store(map_file(), Json::object());
    return m.is_object() ? m : Json::object();
}

// remember stores under this key and match_lines searches by it, so both have to use this
// function. " Steel Pipe 2IN " and "steel pipe 2in" share one entry. A change here would leave
// names already in the file unfound.
std::string learned_key(std::string_view printed) { return util::cp_cut(util::lower(util::trim(printed)), 120); }

void remember(const std::string& company, const std::string& supplier,
              const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Held over reading, changing and writing: two writers that both began from the old file would
    // otherwise lose one another's names.
    std::lock_guard lk(g_map_mu);
    // A damaged file is kept aside before the new map replaces it.
    Json m = posting::read_store_for_write(map_file(), Json::object());
    if (!m.is_object()) m = Json::object();
    // The [] adds a missing key as null, which the next line turns into an object. co and sup
    // refer into m, so what is set through them is written with it.
    Json& co = m[company];
    if (!co.is_object()) co = Json::object();
    Json& sup = co[supplier];
    if (!sup.is_object()) sup = Json::object();
    for (const auto& [printed, item] : pairs) {
        // A pair with an empty side teaches nothing. When two printed names give the same key, the
        // later pair replaces the earlier one.
        if (printed.empty() || item.empty()) continue;
        sup[learned_key(printed)] = item;
    }
    posting::write_store(map_file(), m);
}

// ---- value readers -----------------------------------------------------------------------------

double read_number(const Json& v) {
    double x = 0;
    if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        // Commas go wherever they stand, which suits Indian grouping: "₹1,23,456.50" becomes
        // 123456.5.
        std::string t = util::replace_all(util::replace_all(v.get<std::string>(), ",", ""), "\u20B9", "");
        auto p = util::parse_double(util::trim(t));
        if (!p) return 0;
        x = *p;
    } else {
        return 0;
    }
    // "inf" and "nan" are text too, but never an amount on a bill.
    if (!std::isfinite(x)) return 0;
    return util::round_half_even(x, 4);
}

namespace {

// Reads 1..max digits at i; returns the count (0: none).
std::size_t digits_at(const std::string& t, std::size_t i, std::size_t max, int& out) {
    // The cap on digits also keeps out from overflowing. Of "123" with max 2 it reads 12, and the
    // caller then finds a digit where a separator should be.
    std::size_t n = 0;
    out = 0;
    while (i + n < t.size() && n < max && is_digit(t[i + n])) {
        out = out * 10 + (t[i + n] - '0');
        ++n;
    }
    return n;
}

bool is_sep(char c) { return c == '-' || c == '/' || c == '.'; }

}  // namespace

// Gives YYYY-MM-DD from a date in that form or in day-month-year order; a text in neither form
// gives today's date. "5/3/24" is read as day 5, month 3 and year 24, and becomes 2024-03-05.
std::string read_date(const Json& v) {
    std::string t = util::trim(util::python_text_if_truthy(v));
    const std::string today = util::to_iso(util::today_local());
    if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
        bool form = true;
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) form = form && is_digit(t[i]);
        if (form) return t;
    }
    int d = 0, m = 0, y = 0;
    std::size_t i = 0, n = digits_at(t, i, 2, d);
    // The condition itself moves i onto the separator, and the ++i of the next read steps over it.
    // The length is tested before t[i] is looked at.
    if (n == 0 || (i += n) >= t.size() || !is_sep(t[i])) return today;
    n = digits_at(t, ++i, 2, m);
    if (n == 0 || (i += n) >= t.size() || !is_sep(t[i])) return today;
    n = digits_at(t, ++i, 4, y);
    // The year must have at least two digits and end the text, so "5/3/2024 x" gives today.
    if (n < 2 || i + n != t.size()) return today;
    if (y < 100) y += 2000;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                    std::chrono::day(static_cast<unsigned>(d))};
    // Refuses days the calendar lacks: 31/02/2024 gives today.
    if (!ymd.ok()) return today;
    return util::to_iso(ymd);
}

// ---- matching -----------------------------------------------------------------------------------

namespace {


// The first column of every row. A NULL becomes an empty text, so no row is dropped. bind is a
// flag of its own because an empty param may be a real value to search for.
std::vector<std::string> names(Db& con, std::string_view sql, const std::string& param = {}, bool bind = false) {
    auto st = con.prepare(sql);
    if (bind) st.bind(1, param);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.is_null(0) ? std::string() : st.col_text(0));
    return out;
}

// The supplier's ledger: by GSTIN among every ledger, else by name among the
// parties (a close enough first candidate).
struct SupplierMatch {
    std::string gstin;
    std::string supplier, how;
    Json candidates = Json::array();
};

SupplierMatch match_supplier(Db& con, const Json& bill) {
    SupplierMatch m;
    std::vector<std::string> parties;
    // Both groups are searched, since a firm may be kept under either; creditors come first in the
    // list.
    for (const char* group : {"Sundry Creditors", "Sundry Debtors"}) {
        auto some =
            names(con, std::string("SELECT name FROM ledgers WHERE parent IN (") + store::kGroupsUnder + ")", group, true);
        parties.insert(parties.end(), some.begin(), some.end());
    }
    m.gstin = util::upper(util::trim(util::python_text_if_truthy(get(bill, "supplier_gstin"))));
    const std::string sname = util::python_text_if_truthy(get(bill, "supplier_name"));
    // Without this test an empty GSTIN would match any ledger whose own GSTIN is blank.
    if (!m.gstin.empty()) {
        auto found = names(con, "SELECT name FROM ledgers WHERE UPPER(TRIM(gstin))=? LIMIT 1", m.gstin, true);
        if (!found.empty()) {
            m.supplier = found[0];
            m.how = "GSTIN";
        }
    }
    double first_score = 0;
    // Candidates are gathered even when the GSTIN has settled the supplier. From 0.45 a name is
    // offered, from 0.8 the first one is taken: first scores of 0.7 and 0.5 give two candidates
    // and no supplier.
    for (const auto& s : util::fuzzy(sname, parties, 6)) {
        if (s.score < 0.45) continue;
        if (m.candidates.empty()) first_score = s.score;
        m.candidates.push_back(s.name);
    }
    if (m.supplier.empty() && !m.candidates.empty() && first_score >= 0.8) {
        m.supplier = m.candidates[0].get<std::string>();
        m.how = "name";
    }
    return m;
}

// The bill's lines matched to stock items, with their sums.
struct MatchedLines {
    Json lines = Json::array();
    bool any_gst = false;
    double subtotal = 0, tax = 0;
};

// Each line's rate worked out (from the taxable value, less the discount)
// and its stock item proposed: the name learned for this supplier, else a
// close enough name.
MatchedLines match_lines(const Json& bill, const util::FuzzyIndex& index,
                         const std::unordered_map<std::string, std::string>& units, const Json& learned) {
    MatchedLines out;
    Json raw_items = get(bill, "items");
    // A missing or blank list means a bill without lines; anything else that is not a list is an
    // error and is not skipped quietly.
    if (!util::blank(raw_items) && !raw_items.is_array())
        throw std::invalid_argument("the bill reading's items are not a list");
    for (const auto& it : util::blank(raw_items) ? Json::array() : raw_items) {
        if (!it.is_object()) throw std::invalid_argument("a bill line of the reading is not an object");
        const std::string name = util::trim(util::python_text_if_truthy(get(it, "name")));
        const double qty = read_number(get(it, "qty"));
        double rate = read_number(get(it, "rate"));
        const double taxable = read_number(get(it, "taxable_value"));
        const double disc = read_number(get(it, "discount_pct"));
        // The order of these three steps matters. With qty 10, rate 100, discount 10 and taxable
        // value 900, the rate becomes 90 and agrees with the value. With no rate given, 900 / 10
        // gives 90, the discount lowers it to 81, and the last step sees 810 against 900 and
        // restores 90.
        if (rate == 0 && qty != 0 && taxable != 0) rate = util::round_half_even(taxable / qty, 4);
        if (disc != 0 && rate != 0) rate = util::round_half_even(rate * (1 - disc / 100), 4);
        // The printed taxable value wins over the rate when they differ by more than 1 or 2 %,
        // whichever is larger; for 900 that is 18. Smaller gaps pass as rounding on the bill.
        if (qty != 0 && taxable != 0 && std::fabs(qty * rate - taxable) > std::max(1.0, taxable * 0.02))
            rate = util::round_half_even(taxable / qty, 4);

        auto scored = index.match(name, 5);
        std::string proposed, line_how;
        Json lv = get(learned, learned_key(name).c_str());
        // A learned name comes before any score, even a perfect one. learned is empty when no
        // supplier was matched.
        if (lv.is_string() && !lv.get<std::string>().empty()) {
            proposed = lv.get<std::string>();
            line_how = "learned";
        } else if (!scored.empty() && scored[0].score >= 0.8) {
            proposed = scored[0].name;
            line_how = "name";
        }
        Json icands = Json::array();
        // The bar is lower than for a proposal, so that a line without one can still offer
        // choices.
        for (const auto& s : scored)
            if (s.score >= 0.35) icands.push_back(s.name);
        // units holds every stock item, so this also tests that the proposal exists. A learned
        // name whose item is gone leaves "item" empty.
        auto unit = units.find(proposed);
        const double gst = read_number(get(it, "gst_rate"));
        // Rounded before it is added, so the subtotal is the sum of the amounts shown. The tax is
        // added unrounded and rounded once in match: 900 at 18 % adds 162.
        const double amount = util::round_half_even(qty * rate, 2);
        if (gst != 0) out.any_gst = true;
        out.subtotal += amount;
        out.tax += amount * gst / 100;

        Json line = Json::object();
        line["bill_name"] = name;
        line["hsn"] = util::python_text_if_truthy(get(it, "hsn"));
        line["qty"] = qty;
        line["unit"] = util::python_text_if_truthy(get(it, "unit"));
        line["rate"] = rate;
        line["gst"] = gst;
        line["amount"] = amount;
        line["item"] = unit != units.end() ? proposed : std::string();
        line["tally_unit"] = unit != units.end() ? unit->second : std::string();
        line["how"] = line_how;
        line["candidates"] = std::move(icands);
        out.lines.push_back(std::move(line));
    }
    return out;
}

// The sum of the bill's other charges.
double other_charges(const Json& bill) {
    // A negative charge lowers the sum. These amounts enter our_total without any GST added.
    double others = 0;
    Json charges = get(bill, "other_charges");
    if (!util::blank(charges) && !charges.is_array())
        throw std::invalid_argument("the bill reading's other charges are not a list");
    for (const auto& ch : util::blank(charges) ? Json::array() : charges) {
        if (!ch.is_object()) throw std::invalid_argument("an other charge of the reading is not an object");
        others += read_number(get(ch, "amount"));
    }
    return others;
}

// Duplicate: the same bill number of this supplier already in the books
// (its date and number), else null.
Json duplicate_of(Db& con, const std::string& supplier, const Json& bill_no) {
    Json duplicate = nullptr;
    // With no supplier there is nothing to compare, and a blank number would match vouchers that
    // have no reference.
    if (!supplier.empty() && !util::blank(bill_no)) {
        auto st = con.prepare(
            "SELECT date, vno FROM vouchers WHERE party=? AND base_type='Purchase' AND cancelled=0 "
            "AND TRIM(LOWER(reference))=TRIM(LOWER(?)) LIMIT 1");
        // Both sides are trimmed and lowered in the query, so " INV-7 " finds "inv-7". Cancelled
        // vouchers do not count.
        st.bind(1, supplier).bind(2, util::display_text(bill_no));
        if (st.step())
            duplicate = Json{{"date", st.is_null(0) ? Json() : Json(st.col_text(0))},
                             {"vno", st.is_null(1) ? Json() : Json(st.col_text(1))}};
    }
    return duplicate;
}

}  // namespace

// Builds the proposal for review from the AI's reading and only reads the books. The supplier is
// settled first, because both the learned item names and the search for a duplicate depend on it.
Json match(Db& con, const std::string& company, const Json& bill) {
    SupplierMatch sm = match_supplier(con, bill);
    // Refers into sm, so sm has to outlive it; further down only the candidates are moved out,
    // never this name.
    const std::string& supplier = sm.supplier;

    // Stock items and the supplier's learned names.
    const std::vector<std::string> items = names(con, "SELECT name FROM stock_items ORDER BY name");
    std::unordered_map<std::string, std::string> units;
    {
        // Serves two ends in match_lines: the unit of an item, and whether a proposed item is in
        // the masters.
        auto st = con.prepare("SELECT name, unit FROM stock_items");
        while (st.step()) units[st.is_null(0) ? "" : st.col_text(0)] = st.is_null(1) ? "" : st.col_text(1);
    }
    Json learned = Json::object();
    if (!supplier.empty()) {
        Json m = load_map();
        Json co = get(m, company.c_str());
        Json sup = get(co, supplier.c_str());
        if (sup.is_object()) learned = std::move(sup);
    }
    util::FuzzyIndex index(items);
    MatchedLines ml = match_lines(bill, index, units, learned);

    const double cgst = read_number(get(bill, "cgst"));
    const double sgst = read_number(get(bill, "sgst"));
    const double igst = read_number(get(bill, "igst"));
    // IGST decides first. Without it, CGST, SGST or a GST rate on any line makes the bill local,
    // so a bill whose tax sums were not read is still treated as taxed.
    std::string tax_mode = igst > 0 ? "inter" : (cgst > 0 || sgst > 0 || ml.any_gst) ? "local" : "none";

    const double others = other_charges(bill);
    const double subtotal = util::round_half_even(ml.subtotal, 2);
    const double tax = util::round_half_even(ml.tax, 2);
    const double bill_total = read_number(get(bill, "total"));
    // Rounded to a whole amount, as totals on bills often are: 900 + 162 + 50.4 gives 1112, and a
    // printed 1112 then shows no difference.
    const double our_total = util::round_half_even(subtotal + tax + others, 0);

    Json bill_no = get(bill, "bill_no");
    Json duplicate = duplicate_of(con, supplier, bill_no);

    const std::string no_text = util::python_text_if_truthy(bill_no);
    Json entry = Json::object();
    entry["type"] = "purchase";
    entry["party"] = supplier;
    entry["ref_no"] = util::cp_cut(no_text, 40);
    entry["date"] = read_date(get(bill, "bill_date"));
    entry["tax_mode"] = tax_mode;
    entry["narration"] = util::cp_cut("From bill photo - " + util::display_text(get(bill, "supplier_name")) + " bill " +
                                          util::display_text(bill_no),
                                      200);

    Json sup = Json::object();
    sup["read"] = as_given(bill, "supplier_name");
    sup["gstin"] = sm.gstin;
    sup["match"] = supplier;
    sup["how"] = sm.how;
    sup["candidates"] = std::move(sm.candidates);
    // True when neither the GSTIN nor a name settled on a ledger, even if there are candidates.
    sup["new"] = supplier.empty();

    Json check = Json::object();
    check["bill_total"] = bill_total;
    // Stored as an integer so that the JSON shows 1112 and not 1112.0.
    check["our_total"] = static_cast<std::int64_t>(our_total);
    // Null when no total was read; otherwise the whole of our total would look like an error. A
    // positive value means that the bill asks for more than the lines add up to.
    check["diff"] = bill_total != 0 ? Json(util::round_half_even(bill_total - our_total, 2)) : Json();
    check["subtotal"] = subtotal;
    check["tax"] = tax;
    check["cgst"] = cgst;
    check["sgst"] = sgst;
    check["igst"] = igst;

    Json out = Json::object();
    out["ok"] = true;
    out["company"] = company;
    // The reading goes along unchanged, so the reviewer can compare it with what was made of it.
    out["bill"] = bill;
    out["entry"] = std::move(entry);
    out["supplier"] = std::move(sup);
    out["lines"] = std::move(ml.lines);
    out["check"] = std::move(check);
    out["duplicate"] = std::move(duplicate);
    out["confidence"] = as_given(bill, "confidence");
    out["notes"] = as_given(bill, "notes");
    return out;
}

Json read(core::AppContext& app, const std::string& company, const std::string& image_b64,
          const std::string& media_type, const std::string& who) {
    // Settled before the AI is asked, so a company that is refused costs no call. The same name
    // then opens the books and selects the learned names.
    const std::string chosen = app.pick_company(company);
    Json bill = ask_ai(app, image_b64, media_type, who);
    // Opened only after the AI has answered, so no connection is held during that wait.
    Db con = store::connect(chosen, true);
    return match(con, chosen, bill);
}

}  // namespace zandrel::billphoto
