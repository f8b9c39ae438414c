/*
 * Turns the records of a spreadsheet into the JSON payload of vouchers. Each record goes through a
 * Grouper, which joins rows of one voucher under a shared key; once the last record is in,
 * payload_of builds one JSON object per group in order of first appearance. A bad item or tax cell
 * marks just its own voucher with "_error", while an unreadable total, too many vouchers or a
 * sheet without rows throws EntryError and yields no payload.
 */
#include "posting/excel_import.hpp"

#include <chrono>
#include <cmath>
#include <unordered_map>

#include "posting/excel_reading.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::excel_import {

// ---- rows to payload ---------------------------------------------------------------------------------

const std::vector<TaxPair>& tax_pairs() {
    // Each entry names the ledger column, the amount column and the ledger used when the ledger
    // cell is blank. A null default makes the ledger name compulsory. The order here is also the
    // order in which build_voucher first adds the ledgers.
    static const std::vector<TaxPair> t = {
        {"cgst_ledger", "cgst", "CGST"},   {"sgst_ledger", "sgst", "SGST"},          {"igst_ledger", "igst", "IGST"},
        {"other_ledger", "other", nullptr}, {"round_ledger", "round", "Round Off"},
    };
    return t;
}

std::string cell_date_text(const Cell& v) {
    double x = 0;
    bool number = false;
    if (const auto* i = std::get_if<long long>(&v)) {
        x = static_cast<double>(*i);
        number = true;
    } else if (const auto* d = std::get_if<double>(&v)) {
        x = *d;
        number = true;
    }
    // Only a numeric cell strictly between the two bounds counts as a day serial, so a number such
    // as 20250616 stays text. Serials count days from 30 December 1899, and the floor drops a time
    // of day: 45824.75 gives 2025-06-16.
    if (number && x > 20000 && x < 80000) {
        auto day = util::Date{std::chrono::year{1899}, std::chrono::month{12}, std::chrono::day{30}};
        return util::to_iso(util::add_days(day, static_cast<int>(std::floor(x))));
    }
    return util::trim(cell_text(v));
}

// Nothing and a wrong value are kept apart: a null cell or an empty string gives nullopt, while
// text that is not wholly a number throws EntryError quoting the cell as it was given. Text of
// blanks alone is not empty, so it throws too.
std::optional<double> cell_number(const Cell* v) {
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return std::nullopt;
    if (const auto* i = std::get_if<long long>(v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(v)) return *d;
    std::string given = cell_text(*v);
    // Commas are dropped wherever they stand, so "1,23,456.50" becomes "123456.50". The trim comes
    // last because removing the leading sign can leave a blank in front of the digits.
    std::string t = util::trim(util::replace_all(util::replace_all(given, ",", ""), "\xe2\x82\xb9", ""));
    // An optional sign, digits with an optional point, an optional exponent.
    std::size_t i = 0, digits = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits > 0 && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1, ed = 0;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++ed;
        // The exponent is accepted only with a digit in it. For "1e" the position stays on the
        // "e", so the check for the end of the text below refuses it.
        if (ed > 0) i = j;
    }
    std::optional<double> x;
    // The scan must have reached the end and met a digit, which refuses "12 pcs", "-" and "."
    // before any conversion. A value too large for a double, such as "1e999", is refused by the
    // next line.
    if (digits > 0 && i == t.size()) x = util::parse_double(t);
    if (!x || !std::isfinite(*x)) throw EntryError("'" + given + "' is not a number");
    return x;
}

namespace {

std::string cell_text_or_empty(const Cell* c) { return c ? cell_text(*c) : std::string(); }

struct Voucher {
    // In order of arrival and not empty until payload_of clears it: Grouper adds a row as soon as
    // it makes a voucher, and build_voucher relies on that when it takes the front row.
    std::vector<Record> rows;
};

// The first row that has the cell speaks for the whole voucher, so a header value may stand on any
// of its rows. A different value on a later row is not looked at.
const Cell* first(const Voucher& v, std::string_view field) {
    for (const Record& r : v.rows)
        if (const Cell* c = r.get(field)) return c;
    return nullptr;
}

// Rows joined into vouchers as they arrive: same number, type, date and
// party (one voucher), or a row without number (a voucher by itself).
class Grouper {
public:
    // Rows of one voucher need not be adjacent, since the key alone decides where a row goes.
    void add(Record&& r) {
        std::string type = util::trim(cell_text_or_empty(r.get("voucher_type")));
        std::string number = util::trim(cell_text_or_empty(r.get("number")));
        std::string key;
        if (!number.empty()) {
            const Cell* d = r.get("date");
            // The separator keeps neighbouring fields from running together: "AB" with "C" and "A"
            // with "BC" give different keys. Type and party match in any letter case, the number
            // only exactly. Going through cell_date_text lets the serial 45824 and the text
            // "2025-06-16" meet in one voucher.
            key = util::lower(type) + '\x1f' + number + '\x1f' + (d ? cell_date_text(*d) : std::string()) + '\x1f' +
                  util::lower(util::trim(cell_text_or_empty(r.get("party"))));
        } else {
            // The row number makes the key, and its different first character keeps it apart from
            // the keys of numbered vouchers.
            key = "\x1e" + std::to_string(r.row);
        }
        // For a new key the stored index points one past the end until the emplace_back below
        // makes it valid. For a known key emplace changes nothing and returns the old index.
        auto [it, fresh] = by_key_.emplace(std::move(key), vouchers.size());
        if (fresh) {
            // The pipeline refuses more at once: say so before building them.
            if (vouchers.size() >= kMaxVouchers)
                throw EntryError("Not more than 2000 records at a time - please send in smaller parts");
            vouchers.emplace_back();
        }
        vouchers[it->second].rows.push_back(std::move(r));
    }
    std::vector<Voucher> vouchers;

private:
    // Key to position in vouchers; a position stays right when the vector grows, where a pointer
    // would not.
    std::unordered_map<std::string, std::size_t> by_key_;
};

// An ordered sum per ledger name.
struct LedgerSums {
    // A vector, so the ledger lines come out in the order the ledgers were first met. Names must
    // match exactly, letter case included.
    std::vector<std::pair<std::string, double>> sums;
    void add(const std::string& ledger, double a) {
        for (auto& [name, s] : sums)
            if (name == ledger) {
                s += a;
                return;
            }
        sums.emplace_back(ledger, a);
    }
};

// A missing number becomes null, which the payload keeps distinct from 0.
Json number_json(const std::optional<double>& x) { return x ? Json(*x) : Json(); }

// Tally's own name of a predefined voucher type written in another letter
// case ("sales" is "Sales"); any other type as written.
std::string canonical_type(const std::string& type) {
    const std::string key = util::lower(type);
    for (const std::string& t : store::kBaseVoucherTypes)
        if (util::lower(t) == key) return t;
    return type;
}

// A date the payload reads ("16/06/2025", "16-06-2025") as YYYY-MM-DD; one
// it cannot read as written (the check names it).
std::string iso_or_written(const std::string& date) {
    if (date.empty()) return date;
    try {
        return posting::read_date(Json(date));
    } catch (const EntryError&) {
        return date;
    }
}

Json build_voucher(const Voucher& v) {
    const Record& head = v.rows.front();
    std::string label = "row " + std::to_string(head.row);
    // The range is first row to last row, not a claim about those between: rows 5, 6 and 9 give
    // "row 5-9".
    if (v.rows.size() > 1) label += "-" + std::to_string(v.rows.back().row);
    std::string type = util::trim(cell_text_or_empty(first(v, "voucher_type")));
    std::string number = util::trim(cell_text_or_empty(first(v, "number")));
    const Cell* date_cell = first(v, "date");
    std::string date = date_cell ? cell_date_text(*date_cell) : std::string();

    Json out = Json::object();
    out["type"] = type;
    out["date"] = date;
    out["party"] = util::trim(cell_text_or_empty(first(v, "party")));
    out["narration"] = cell_text_or_empty(first(v, "narration"));
    std::string ref = cell_text_or_empty(first(v, "reference"));
    out["reference"] = ref.empty() ? Json() : Json(ref);
    out["_excel_rows"] = label;
    if (!number.empty()) out["number"] = number;
    std::string ref_id = cell_text_or_empty(first(v, "ref_id"));
    if (!ref_id.empty()) out["ref_id"] = ref_id;
    else if (!number.empty()) {
        // Made from what the row means, not how the sheet writes it, so the
        // same voucher read again keeps its reference; one a sheet posted
        // before under the written form is still found by that form.
        out["ref_id"] = "XL/" + canonical_type(type) + "/" + number + "/" + iso_or_written(date);
        // With type "sales", number "12" and date "16-06-2025", ref_id is "XL/Sales/12/2025-06-16"
        // and this keeps "XL/sales/12/16-06-2025" beside it. When both forms agree the field is
        // left out.
        if (const std::string written = "XL/" + type + "/" + number + "/" + date; written != out["ref_id"])
            out["_ref_written"] = written;
    }
    else out["ref_id"] = nullptr;
    if (const Cell* t = first(v, "total")) out["total"] = number_json(cell_number(t));  // not caught: stops the import
    std::string item_ledger = util::trim(cell_text_or_empty(first(v, "item_ledger")));

    Json items = Json::array();
    // Sum of the amounts on rows that name no item; it becomes a ledger line only when the voucher
    // has no items at all.
    double plain = 0;
    LedgerSums sums;
    try {
        for (const Record& rr : v.rows) {
            const Record* r = &rr;
            std::string item = util::trim(cell_text_or_empty(r->get("item")));
            if (!item.empty()) {
                Json line = Json::object();
                line["item"] = item;
                line["qty"] = number_json(cell_number(r->get("qty")));
                line["rate"] = number_json(cell_number(r->get("rate")));
                line["amount"] = number_json(cell_number(r->get("amount")));
                line["unit"] = util::trim(cell_text_or_empty(r->get("unit")));
                line["godown"] = util::trim(cell_text_or_empty(r->get("godown")));
                line["batch"] = util::trim(cell_text_or_empty(r->get("batch")));
                std::string own = util::trim(cell_text_or_empty(r->get("item_ledger")));
                line["ledger"] = own.empty() ? Json() : Json(own);
                items.push_back(std::move(line));
            } else if (const Cell* a = r->get("amount")) {
                if (auto x = cell_number(a)) plain += *x;
            }
        }
        // Walking the tax columns first and the rows second merges a tax spread over rows: CGST of
        // 9 and 4.5 under one ledger gives a single line of 13.5.
        for (const auto& pair : tax_pairs()) {
            for (const Record& rr : v.rows) {
                const Record* r = &rr;
                auto a = cell_number(r->get(pair.amount_field));
                // Zero is skipped before the ledger is looked at, so a column filled with zeros
                // needs no ledger name.
                if (!a || *a == 0) continue;
                std::string ledger = util::trim(cell_text_or_empty(r->get(pair.ledger_field)));
                if (ledger.empty() && pair.default_ledger) ledger = pair.default_ledger;
                if (ledger.empty())
                    throw EntryError(std::string("'") + pair.amount_field + "' has an amount but no ledger name");
                sums.add(ledger, *a);
            }
        }
    } catch (const EntryError& e) {
        // The voucher goes back with its header fields and the reason, but without items or lines.
        out["_error"] = label + ": " + e.what();
        return out;
    }
    // Sums that cancel out can leave a tiny remainder in floating point; the threshold drops it,
    // while a true 0.01 still makes a line.
    Json lines = Json::array();
    for (const auto& [ledger, s] : sums.sums)
        if (std::fabs(s) > 0.004) lines.push_back(Json{{"ledger", ledger}, {"amount", util::round_paisa(s)}});

    if (!items.empty()) {
        out["items"] = std::move(items);
        if (!item_ledger.empty()) out["item_ledger"] = item_ledger;
    } else if (plain != 0) {
        if (item_ledger.empty()) out["_error"] = label + ": No item - please fill the 'Sales/Purchase Ledger' column";
        // The main amount goes ahead of the tax lines. It is added even when the ledger is blank
        // and "_error" has just been set.
        lines.insert(lines.begin(), Json{{"ledger", item_ledger}, {"amount", util::round_paisa(plain)}});
    } else {
        out["_error"] = label + ": no item and no amount";
    }
    out["lines"] = std::move(lines);
    return out;
}

}  // namespace

namespace {
Json payload_of(Grouper& g, const std::string& source) {
    Json list = Json::array();
    for (Voucher& v : g.vouchers) {
        list.push_back(build_voucher(v));
        // Swapping with an empty vector releases the rows' memory as soon as their voucher is
        // built, so sheet and payload are not both held in full. It also means a Grouper can be
        // turned into a payload only once.
        std::vector<Record>().swap(v.rows);
    }
    if (list.empty()) throw EntryError("No data rows found in the Excel file");
    Json payload = Json::object();
    payload["source"] = source;
    payload["vouchers"] = std::move(list);
    return payload;
}
}  // namespace

Json rows_to_payload(const std::vector<Record>& rows, const std::string& source) {
    Grouper g;
    // The Grouper takes its rows by move, so each one is copied first and the caller's list stays
    // as it was.
    for (const Record& r : rows) g.add(Record(r));
    return payload_of(g, source);
}

Json excel_to_payload(std::string_view filename, std::string_view data) {
    Grouper g;
    detail::read_records(filename, data, [&](Record&& r) { g.add(std::move(r)); });
    return payload_of(g, "Excel: " + std::string(filename));
}

}  // namespace zandrel::excel_import
