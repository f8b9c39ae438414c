/*
 * Reads the first worksheet of an .xlsx in a fixed order: shared strings, the workbook's first
 * sheet id, the relationship that gives its part, then the rows. The strings come first because
 * cells refer to them by number. The steps are `XmlPass` handlers run over one `Archive`, so the
 * unpacking cap counts the parts together. The handlers find their place by element depth, the
 * root being 1, and an element's end sees the same depth as its start. `stream_xlsx` passes sparse
 * rows to a sink, and `read_xlsx` widens them into full ones.
 */
#include "posting/excel_import.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "posting/excel_archive.hpp"
#include "posting/excel_reading.hpp"
#include "posting/excel_xml.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

// The workbook's first worksheet, read as a stream of rows: the shared
// strings, the workbook's first sheet and where its part lies, then the
// sheet's rows one by one.
namespace zandrel::excel_import {

namespace detail {

namespace {

// The shared strings, held as one text with the end of each string.
class SharedStrings final : public XmlPass {
public:
    std::string pool;
    // String i runs from the end of string i-1 to its own end: "Cash", "" and "Bank" give the pool
    // "CashBank" and the ends 4, 4, 8.
    std::vector<std::uint32_t> ends;

    // Room for as many strings as the part could hold, so that millions of
    // tiny ones are not copied again at each doubling; pages never written
    // cost no memory.
    void reserve_for(std::uint64_t part_bytes) {
        pool.reserve(static_cast<std::size_t>(part_bytes / 4));
        ends.reserve(static_cast<std::size_t>(part_bytes / 16));
    }

    // Does no range check: the caller has to make sure that i is below `ends.size()`, as
    // `SheetRows::value` does.
    std::string_view at(std::size_t i) const {
        std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(pool).substr(from, ends[i] - from);
    }

protected:
    void start(const Name& name, const char**) override {
        // A t counts at any depth inside the si, so formatted runs "Ca" and "sh" join into one
        // string "Cash".
        if (depth == 2 && is(name, Ns::main, "si")) in_si_ = true;
        else if (in_si_ && is(name, Ns::main, "t")) t_depth_ = depth;
    }
    void end() override {
        if (depth == t_depth_) t_depth_ = -1;
        // Expat has checked that the element ending here is the one that began.
        if (depth == 2 && in_si_) {
            in_si_ = false;
            // Runs for an si without text too; skipping it would shift the number of the strings
            // after it.
            ends.push_back(static_cast<std::uint32_t>(pool.size()));
        }
    }
    void text(const char* s, int n) override {
        // Expat may deliver one text in several pieces, so the text is appended, not assigned.
        if (depth == t_depth_) pool.append(s, static_cast<std::size_t>(n));
    }

private:
    bool in_si_ = false;
    int t_depth_ = -1;
};

// The relationship id of the workbook's first sheet.
class FirstSheet final : public XmlPass {
public:
    std::string id;

protected:
    void start(const Name& name, const char** atts) override {
        if (depth == 2) sheets_ = is(name, Ns::main, "sheets");
        else if (depth == 3 && sheets_ && is(name, Ns::main, "sheet")) {
            if (const char* v = attr(atts, Ns::office_rel, "id")) id = v;
            // Ends the pass at the first sheet, so a later one can't replace the id. A workbook
            // without a sheet leaves the id empty, and `stream_xlsx` then keeps its default part.
            finish();
        }
    }
    void end() override {
        if (depth == 2) sheets_ = false;
    }

private:
    bool sheets_ = false;
};

// Finds the part that the sheet's relationship id points to. Without a matching Id, `target` stays
// unset, which is not an error here.
class SheetTarget final : public XmlPass {
public:
    explicit SheetTarget(std::string id) : id_(std::move(id)) {}
    std::optional<std::string> target;

protected:
    void start(const Name& name, const char** atts) override {
        if (depth != 2 || !is(name, Ns::package_rel, "Relationship")) return;
        const char* rid = attr(atts, "Id");
        if (!rid || id_ != rid) return;
        const char* t = attr(atts, "Target");
        if (!t) throw ReadError("The workbook's relationship " + id_ + " has no Target");
        target = t;
    }
    void end() override {}

private:
    std::string id_;
};

// Accepts fractions too, despite the name. Infinities and NaN are refused, so the caller keeps
// such a value as text; `out` is written on success alone.
bool parse_whole(std::string_view s, double& out) {
    auto v = util::parse_double(s);
    if (!v || !std::isfinite(*v)) return false;
    out = *v;
    return true;
}

// A stored number: whole values as integers, others as fractions.
Cell number_cell(double x) {
    // The bound keeps the cast inside the range of `long long`, which ends near 9.22e18. So 5.0
    // becomes the integer 5, while 12.5 and 1e19 stay doubles.
    if (x == std::floor(x) && std::fabs(x) < 9.2e18) return static_cast<long long>(x);
    return x;
}

// The first worksheet's rows, handed to the sink one by one.
class SheetRows final : public XmlPass {
public:
    // The shared strings are held by reference: they have to be read before this pass runs and
    // must outlive it.
    SheetRows(const SharedStrings& sst, RowSink sink) : sst_(sst), sink_(std::move(sink)) {}

protected:
    void start(const Name& name, const char** atts) override {
        if (row_depth_ < 0) {
            if (is(name, Ns::main, "row")) {
                row_depth_ = depth;
                row_.clear();
            }
            return;
        }
        if (c_depth_ < 0) {
            if (depth == row_depth_ + 1 && is(name, Ns::main, "c")) {
                c_depth_ = depth;
                type_ = cell_type(attr(atts, "t"));
                const char* r = attr(atts, "r");
                if (!r) throw ReadError("A cell of the sheet has no reference (r)");
                col_ = col_index(r);
                has_v_ = false;
                v_.clear();
                inline_.clear();
            }
            return;
        }
        // The first v directly under the cell counts, and a second one is ignored.
        if (depth == c_depth_ + 1 && !has_v_ && is(name, Ns::main, "v")) {
            has_v_ = true;
            capture_ = depth;
            v_target_ = &v_;
        } else if (type_ == Type::inline_str && is(name, Ns::main, "t")) {
            capture_ = depth;
            v_target_ = &inline_;
        }
    }
    void end() override {
        if (depth == capture_) capture_ = -1;
        if (depth == c_depth_) {
            c_depth_ = -1;
            // A cell without a value, such as one that carries formatting alone, leaves no entry
            // in the row.
            if (auto v = value()) row_.emplace_back(col_, std::move(*v));
        } else if (depth == row_depth_) {
            row_depth_ = -1;
            if (row_.empty()) return;
            // Cells normally come in column order; a later cell of the same
            // column replaces an earlier one.
            if (!std::is_sorted(row_.begin(), row_.end(), [](auto& a, auto& b) { return a.first < b.first; })) {
                // The sort must be stable: cells of the same column stay in file order, so the
                // later one wins in the merge below.
                std::stable_sort(row_.begin(), row_.end(), [](auto& a, auto& b) { return a.first < b.first; });
            }
            // w counts the entries kept so far. Columns 0, 0, 3: the second 0 overwrites the first
            // one's value, 3 moves to slot 1, and the row shrinks to two. Testing `w != i` avoids
            // moving an entry onto itself.
            std::size_t w = 0;
            for (std::size_t i = 0; i < row_.size(); ++i) {
                if (w > 0 && row_[w - 1].first == row_[i].first) row_[w - 1].second = std::move(row_[i].second);
                else if (w != i) row_[w++] = std::move(row_[i]);
                else ++w;
            }
            row_.resize(w);
            bool go = sink_(row_);
            row_.clear();
            if (!go) finish();
        }
    }
    void text(const char* s, int n) override {
        if (depth == capture_) v_target_->append(s, static_cast<std::size_t>(n));
    }

private:
    // Called once at the cell's end, since it may move the collected text out; `start` clears both
    // buffers for the next cell. The order of the tests matters: an empty boolean v gives false
    // before the empty check, and a shared cell without v falls through to no value.
    std::optional<Cell> value() {
        if (type_ == Type::shared && has_v_) {
            // The text of v read as a whole number.
            std::string t = util::trim(v_);
            std::size_t i = 0;
            // Up to 12 digits fit `stoull` without overflow. An empty or non-numeric v is refused
            // like a number past the end: with 8 strings, "7" is the last accepted.
            bool ok = !t.empty() && t.size() <= 12;
            for (char ch : t) ok = ok && ch >= '0' && ch <= '9';
            if (ok) i = static_cast<std::size_t>(std::stoull(t));
            if (!ok || i >= sst_.ends.size())
                throw ReadError("The sheet refers to shared string '" + util::cp_cut(v_, 40) +
                                    "', which the workbook does not have");
            return Cell(std::string(sst_.at(i)));
        }
        if (type_ == Type::inline_str) return Cell(std::move(inline_));
        if (type_ == Type::boolean && has_v_) return Cell(v_ == "1");
        if (!has_v_ || v_.empty()) return std::nullopt;
        if (type_ == Type::str || type_ == Type::error) return Cell(std::move(v_));
        double x = 0;
        if (parse_whole(v_, x)) return number_cell(x);
        // Text that does not parse as a finite number is kept as it stands instead of being
        // refused.
        return Cell(std::move(v_));
    }

    const SharedStrings& sst_;
    RowSink sink_;
    SparseRow row_;
    int row_depth_ = -1, c_depth_ = -1, capture_ = -1;
    int col_ = 0;
    // The cell's t attribute; any other value reads the cell as a number.
    enum class Type : std::uint8_t { none, shared, inline_str, boolean, str, error, other };
    static Type cell_type(const char* t) {
        if (!t) return Type::none;
        if (std::strcmp(t, "s") == 0) return Type::shared;
        if (std::strcmp(t, "inlineStr") == 0) return Type::inline_str;
        if (std::strcmp(t, "b") == 0) return Type::boolean;
        if (std::strcmp(t, "str") == 0) return Type::str;
        if (std::strcmp(t, "e") == 0) return Type::error;
        return Type::other;
    }
    Type type_ = Type::none;
    bool has_v_ = false;
    std::string v_, inline_;
    std::string* v_target_ = nullptr;
};

}  // namespace

void stream_xlsx(std::string_view data, const RowSink& sink) {
    Archive zip(data);
    SharedStrings sst;
    // The part is optional; without it the string list stays empty, and a cell that refers to a
    // shared string raises ReadError.
    if (zip.has("xl/sharedStrings.xml")) {
        sst.reserve_for(zip.declared_size("xl/sharedStrings.xml"));
        sst.run(zip, "xl/sharedStrings.xml");
    }
    FirstSheet first;
    first.run(zip, "xl/workbook.xml");
    std::string part = "xl/worksheets/sheet1.xml";
    if (!first.id.empty() && zip.has("xl/_rels/workbook.xml.rels")) {
        SheetTarget rel(first.id);
        rel.run(zip, "xl/_rels/workbook.xml.rels");
        if (rel.target) {
            std::string t = *rel.target;
            // A Target may be absolute or relative to the xl folder: "/xl/worksheets/sheet2.xml"
            // and "worksheets/sheet2.xml" both end as "xl/worksheets/sheet2.xml".
            t.erase(0, t.find_first_not_of('/') == std::string::npos ? t.size() : t.find_first_not_of('/'));
            part = t.rfind("xl/", 0) == 0 ? t : "xl/" + t;
        }
    }
    if (!zip.has(part)) throw EntryError("Could not read the first sheet of the Excel file");
    SheetRows rows(sst, sink);
    rows.run(zip, part);
}

}  // namespace detail

// Reads the leading capitals as a base-26 number with A as 1: "AB7" gives 1*26+2 = 28 and returns
// 27, and "XFD" returns 16383. The limit is tested after each letter, so a long run of letters
// can't overflow n. What follows the letters is not looked at.
int col_index(std::string_view ref) {
    long n = 0;
    std::size_t i = 0;
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
        n = n * 26 + (ref[i] - 'A' + 1);
        if (n - 1 > kLastColumn)
            throw EntryError("Cell " + util::cp_cut(ref, 20) +
                             " lies beyond column XFD, the last column of a worksheet - please check the Excel file");
    }
    if (i == 0) throw ReadError("Cell reference '" + util::cp_cut(ref, 20) + "' does not begin with a column letter");
    return static_cast<int>(n - 1);
}

std::vector<std::vector<Cell>> read_xlsx(std::string_view data) {
    std::vector<std::vector<Cell>> rows;
    detail::stream_xlsx(data, [&](detail::SparseRow& r) {
        // The row arrives sorted and not empty, so its last entry holds the highest column. Values
        // in B and D give four cells, with A and C as empty text.
        std::vector<Cell> dense(static_cast<std::size_t>(r.back().first) + 1, Cell(std::string()));
        for (auto& [col, v] : r) dense[col] = std::move(v);
        rows.push_back(std::move(dense));
        return true;
    });
    return rows;
}

}  // namespace zandrel::excel_import
