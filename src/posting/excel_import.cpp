/*
 * Turns an uploaded table into records. `read_records` picks the workbook or the delimited-text
 * reader from the file name and first bytes, and both push sparse rows into one `TableBuilder`,
 * which first searches for the heading row and then maps the cells below it to fields. A field is
 * known by its position in the alias table; records store that number, and the name is looked up
 * again for JSON and lookups. `finish` has to follow the last row, since a short file without a
 * heading shows itself only there.
 */
#include "posting/excel_import.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "posting/excel_reading.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

// The import's fields and their accepted headings, the records, and the
// heading row found among a file's first rows. The workbook reader lives in
// excel_sheet.cpp (its archive in excel_archive.cpp, its XML in
// excel_xml.cpp), the delimited-text reader in excel_csv.cpp and the voucher
// builder in excel_vouchers.cpp.
namespace zandrel::excel_import {

namespace {

using detail::SparseRow;

// ---- the tables -----------------------------------------------------------------------

const std::vector<std::pair<std::string, std::vector<std::string>>> kAliases = {
    {"voucher_type", {"vouchertype", "vchtype", "type", "vouchertypename"}},
    {"date", {"date", "voucherdate", "billdate", "invoicedate", "vchdate"}},
    {"number", {"voucherno", "vchno", "billno", "invoiceno", "number", "vouchernumber"}},
    {"party", {"party", "partyname", "partyledger", "partyaccount", "customer", "supplier", "partyaname"}},
    {"item", {"item", "itemname", "stockitem", "product", "productname"}},
    {"qty", {"qty", "quantity"}},
    {"unit", {"unit", "uom"}},
    {"rate", {"rate", "price"}},
    {"amount", {"amount", "itemamount", "value", "taxablevalue", "taxableamount"}},
    {"item_ledger",
     {"salespurchaseledger", "salesledger", "purchaseledger", "ledger", "accountledger", "salesorpurchaseledger"}},
    {"godown", {"godown", "location"}},
    {"batch", {"batch", "batchno"}},
    {"cgst_ledger", {"cgstledger"}},
    {"cgst", {"cgst", "cgstamount"}},
    {"sgst_ledger", {"sgstledger", "utgstledger"}},
    {"sgst", {"sgst", "sgstamount", "utgst"}},
    {"igst_ledger", {"igstledger"}},
    {"igst", {"igst", "igstamount"}},
    {"other_ledger", {"otherledger", "chargesledger", "freightledger"}},
    {"other", {"otheramount", "charges", "freight"}},
    {"round_ledger", {"roundoffledger"}},
    {"round", {"roundoff", "roundoffamount"}},
    {"narration", {"narration", "remarks", "remark"}},
    {"reference", {"reference", "refno", "orderno"}},
    {"total", {"billtotal", "total", "invoicetotal", "grandtotal", "netamount"}},
    {"ref_id", {"refid", "id", "uniqueid"}},
};

// Globals of one source file are initialised in the order they are defined, so this list, the
// heading map and the two field numbers below have to stay after the alias table, and the field
// numbers after this list.
const std::vector<std::string> kFields = [] {
    std::vector<std::string> f;
    for (const auto& [name, _] : kAliases) f.push_back(name);
    return f;
}();

// `emplace` keeps the first entry, so a heading listed under two fields would belong to the
// earlier one. The index is stored in eight bits, which limits the table to 256 fields.
const std::unordered_map<std::string, std::uint8_t> kKey = [] {
    std::unordered_map<std::string, std::uint8_t> k;
    for (std::size_t i = 0; i < kAliases.size(); ++i)
        for (const auto& h : kAliases[i].second) k.emplace(h, static_cast<std::uint8_t>(i));
    return k;
}();

int field_index(std::string_view field) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i] == field) return static_cast<int>(i);
    return -1;
}
const int kPartyField = field_index("party");
const int kTypeField = field_index("voucher_type");

const char* const kNoHeading =
    "Heading row not found in the Excel file (Voucher Type, Date, Voucher No, Party, Item ...). "
    "Please use the Kivo AI template.";

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- headings and records ----------------------------------------------------------------------

bool blank_text(const Cell& c) {
    // Numbers and booleans don't count as blank, so a 0 or a False under a heading is kept as a
    // value.
    if (const auto* s = std::get_if<std::string>(&c)) return util::trim(*s).empty();
    return false;
}

// An empty `heading_` means the search is still on. Once filled, it maps a column to a field
// index, with -1 for a column whose heading was not recognised.
class TableBuilder {
public:
    explicit TableBuilder(std::function<void(Record&&)> take) : take_(std::move(take)) {}

    bool row(SparseRow& cells) {
        // Counts the rows handed in, including those before the heading, and becomes the record's
        // row number. Blank lines of a text file count; worksheet rows without stored values don't
        // arrive here.
        ++pos_;
        if (heading_.empty()) {
            look_for_heading(cells);
            return true;
        }
        Record rec;
        for (auto& [col, value] : cells) {
            // Cells to the right of the last recognised heading lie outside `heading_`, so the
            // length test has to come before the lookup.
            if (col >= static_cast<int>(heading_.size()) || heading_[col] < 0 || blank_text(value)) continue;
            auto f = static_cast<std::uint8_t>(heading_[col]);
            // Two columns may carry the same field, such as Qty and Quantity. The later non-blank
            // cell wins: 5 and 7 give 7, while 5 and a blank keep 5.
            auto it = std::find_if(rec.fields.begin(), rec.fields.end(), [f](auto& p) { return p.first == f; });
            if (it != rec.fields.end()) it->second = std::move(value);
            else rec.fields.emplace_back(f, std::move(value));
        }
        if (!rec.fields.empty()) {
            // Rows without a value under a recognised heading don't count towards the limit. The
            // check runs before the record is handed on, so record 100,001 is not delivered.
            if (++records_ > kMaxRows)
                throw EntryError("The Excel file has more than 1,00,000 data rows - please send it in smaller parts");
            rec.row = pos_;
            take_(std::move(rec));
        }
        return true;
    }
    void finish() const {
        if (heading_.empty()) throw EntryError(kNoHeading);
    }

private:
    void look_for_heading(const SparseRow& cells) {
        // The position starts at 1, so the heading may stand in rows 1 to 15; reaching the 16th
        // without one ends the import.
        if (pos_ > 15) throw EntryError(kNoHeading);
        std::vector<int> h;
        bool found = false, party = false, type = false;
        for (const auto& [col, value] : cells) {
            auto k = kKey.find(norm(value));
            if (k == kKey.end()) continue;
            // Grows to the recognised column and fills the gap with -1: headings in columns 0 and
            // 3 alone give four entries, the middle two -1.
            if (h.size() <= static_cast<std::size_t>(col)) h.resize(col + 1, -1);
            h[col] = k->second;
            party = party || k->second == kPartyField;
            type = type || k->second == kTypeField;
            found = found || party || type;
        }
        // Either a type or a party heading marks the row as the heading, and the other is then
        // required. A row with just "Date" is passed over, while "Party" and "Date" together raise
        // the error for the missing voucher type.
        if (!found) return;
        std::vector<std::string> missing;
        if (!type) missing.push_back("voucher_type");
        if (!party) missing.push_back("party");
        if (!missing.empty())
            throw EntryError("These columns were not found in the Excel file: " + util::join(missing, ", "));
        heading_ = std::move(h);
    }

    std::function<void(Record&&)> take_;
    int pos_ = 0;
    std::size_t records_ = 0;
    std::vector<int> heading_;
};

std::string lower_name(std::string_view filename) { return util::lower(filename); }

// The first two bytes of a ZIP also decide, so a workbook named data.csv is still read as a
// workbook. A name ending in .xlsx is enough by itself; if the bytes are no archive, opening it
// reports that.
bool looks_like_workbook(std::string_view filename, std::string_view data) {
    std::string name = lower_name(filename);
    return ends_with(name, ".xlsx") || ends_with(name, ".xlsm") || data.substr(0, 2) == "PK";
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

std::string cell_text(const Cell& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return *s;
    if (const auto* i = std::get_if<long long>(&c)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&c)) return *b ? "True" : "False";
    double x = std::get<double>(c);
    // A whole value held as a double is written without a fraction; infinities and NaN skip this
    // branch.
    if (std::isfinite(x) && x == std::floor(x)) return util::fixed(x, 0);
    return util::shortest(x);
}

const std::vector<std::string>& import_fields() { return kFields; }
const std::vector<std::pair<std::string, std::vector<std::string>>>& heading_aliases() { return kAliases; }
std::optional<std::string> field_for_heading(std::string_view normalised) {
    auto it = kKey.find(std::string(normalised));
    if (it == kKey.end()) return std::nullopt;
    return kFields[it->second];
}

// An unknown field gives index -1, which equals no stored key, so the result is null. The pointer
// goes stale when `set` adds a field, because the vector may move its contents.
const Cell* Record::get(std::string_view field) const {
    int f = field_index(field);
    for (const auto& [k, v] : fields)
        if (k == f) return &v;
    return nullptr;
}

void Record::set(std::string_view field, Cell v) {
    int f = field_index(field);
    if (f < 0) return;
    for (auto& [k, old] : fields)
        if (k == f) {
            old = std::move(v);
            return;
        }
    fields.emplace_back(static_cast<std::uint8_t>(f), std::move(v));
}

namespace {
Json cell_json(const Cell& c) {
    return std::visit([](const auto& v) { return Json(v); }, c);
}
}  // namespace

Json Record::to_json() const {
    Json j = Json::object();
    for (const auto& [k, v] : fields) j[kFields[k]] = cell_json(v);
    j["_row"] = row;
    return j;
}

// Lowercases, keeps a-z, 0-9 and dots, then drops trailing dots: "Voucher No." becomes
// "voucherno", but "Ref.No." becomes "ref.no", which the alias table does not list. Zero and False
// give empty text and so match no heading.
std::string norm(const Cell& h) {
    std::string t;
    if (const auto* s = std::get_if<std::string>(&h)) t = *s;
    else if (const auto* i = std::get_if<long long>(&h)) t = *i ? std::to_string(*i) : "";
    else if (const auto* b = std::get_if<bool>(&h)) t = *b ? "True" : "";
    else t = std::get<double>(h) != 0 ? cell_text(h) : "";
    std::string low = util::lower(t), out;
    for (char c : low)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') out += c;
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

namespace detail {

void read_records(std::string_view filename, std::string_view data, std::function<void(Record&&)> take) {
    // Tested before the content, so the name alone refuses the file. A name ending in .xlsx does
    // not end in .xls and passes.
    if (ends_with(lower_name(filename), ".xls"))
        throw EntryError("Old .xls files do not work - in Excel use 'Save As \xe2\x86\x92 Excel Workbook (.xlsx)'");
    TableBuilder table(std::move(take));
    if (looks_like_workbook(filename, data)) {
        stream_xlsx(data, [&](SparseRow& r) { return table.row(r); });
    } else {
        stream_csv(data, [&](std::vector<std::string>&& fields) {
            SparseRow r;
            // Empty fields are left out but the others keep their column number, so "a,,c" yields
            // columns 0 and 2 and still lines up with the heading.
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!fields[i].empty()) r.emplace_back(static_cast<int>(i), Cell(std::move(fields[i])));
            return table.row(r);
        });
    }
    table.finish();
}
}  // namespace detail

std::vector<Record> read_table(std::string_view filename, std::string_view data) {
    std::vector<Record> out;
    detail::read_records(filename, data, [&](Record&& r) { out.push_back(std::move(r)); });
    return out;
}

}  // namespace zandrel::excel_import
