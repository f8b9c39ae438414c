// Result datasets: their JSON form, the preview the model sees, and the two
// tools that work on datasets already built (pivot and present).
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "assistant/tools/toolbox.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

namespace {

bool is_num(const Json& v) { return v.is_number(); }  // booleans are not numbers here

// A sum that stays an exact integer until the first real number joins it,
// then goes on as a compensated double sum.
class MixedSum {
public:
    // Integers and booleans gather in i_; the first real moves that sum into d_, and every later
    // value goes there too. Adding 2, 3 and 0.5 gives i_ = 5, then 5.0 and 5.5 in d_. The argument
    // must be a number or a boolean, which the callers check first.
    void add(const Json& v) {
        if (!real_ && (v.is_number_integer() || v.is_boolean())) {
            i_ += v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
            return;
        }
        if (!real_) {
            real_ = true;
            d_.add(static_cast<double>(i_));
        }
        d_.add(v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>());
    }
    // Rounded to 2 decimals; an integer sum stays an integer.
    Json rounded() const {
        if (!real_) return Json(i_);
        return Json(util::round_half_even(d_.value(), 2));
    }

private:
    bool real_ = false;
    std::int64_t i_ = 0;
    util::ExactSum d_;
};

// A pivot cell: plain running addition, integer until a real number joins.
struct Cell {
    bool real = false;
    std::int64_t i = 0;
    double d = 0.0;
    // Switches from integer to real as MixedSum does, but adds doubles plainly, so the order of
    // the rows can show in the last digits. The caller must have ruled out text and null.
    void add(const Json& v) {
        if (!real && (v.is_number_integer() || v.is_boolean())) {
            i += v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
            return;
        }
        if (!real) {
            real = true;
            d = static_cast<double>(i);
        }
        d += v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    }
    // Left unrounded for the row total: two cells of 0.125 each display as 0.12, yet the total
    // built from these values is 0.25, not 0.24.
    Json value() const { return real ? Json(d) : Json(i); }
    Json rounded() const { return real ? Json(util::round_half_even(d, 2)) : Json(i); }
};

// Finds columns whose sum would mean nothing. Only the end of the name counts, and the pattern is
// lower case, so the caller lowers the name first: "Due_Days" matches, "days_due" does not.
const util::Regex& untotalled() {
    static const util::Regex re("(rate|days|%|pct|id|balance|balance_dr_plus|year|month)$");
    return re;
}

std::string column_list(const std::vector<std::string>& cols) {
    std::string s = "[";
    for (size_t i = 0; i < cols.size(); ++i) {
        if (i) s += ", ";
        s += util::py_repr(cols[i]);
    }
    return s + "]";
}

// Being noreturn lets a lookup that returns a value end with this call.
[[noreturn]] void no_column(const std::string& name, const std::vector<std::string>& cols) {
    throw ToolError("column '" + name + "' is not in the dataset: " + column_list(cols));
}

// A row key as an identity: equal numbers are one key whatever their type.
std::string key_identity(const Json& v) {
    // The leading letter keeps kinds apart, so the text "5" and the number 5 stay two keys.
    if (v.is_string()) return "s" + v.get<std::string>();
    if (v.is_boolean()) return "n" + util::shortest(v.get<bool>() ? 1.0 : 0.0);
    if (v.is_number()) {
        double d = v.get<double>();
        // From 2^53 on a double cannot hold every integer: 9007199254740993 would turn into
        // 9007199254740992 and two keys would merge, so such integers are told apart by their
        // digits.
        if (v.is_number_integer() && std::abs(d) >= 9007199254740992.0) return "i" + cell_text(v);
        return "n" + util::shortest(d);
    }
    return "j" + util::dump(v);
}

// "2024-04" -> "Apr 2024"; any other key is its own label.
std::string month_label(const std::string& k) {
    static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (k.size() != 7 || k[4] != '-') return k;
    for (size_t i : {0, 1, 2, 3, 5, 6})
        if (k[i] < '0' || k[i] > '9') return k;
    // The digits were checked above, so this arithmetic holds: "2024-11" gives 1 * 10 + 1 = 11,
    // and names[10] is "Nov".
    int m = (k[5] - '0') * 10 + (k[6] - '0');
    // A month outside 1..12 (or the year 0000) names no month: the key stays as it is.
    if (m < 1 || m > 12 || k.compare(0, 4, "0000") == 0) return k;
    return std::string(names[m - 1]) + " " + k.substr(0, 4);
}

}  // namespace

Json DatasetRecord::to_json() const {
    Json o{{"id", id}, {"title", title}, {"columns", columns}};
    Json rs = Json::array();
    for (const auto& r : rows) rs.push_back(Json(r));
    o["rows"] = std::move(rs);
    o["note"] = note;
    o["total_cols"] = total_cols ? Json(*total_cols) : Json(nullptr);
    // Tests whether a chart entry was set, not whether it holds one: a presented dataset without a
    // chart still writes "chart": null.
    if (chart) o["chart"] = *chart;
    if (row_style) o["row_style"] = *row_style;
    // Comes last, so an extra key equal to one above replaces its value.
    for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
    return o;
}

// Totals run over all rows of the dataset, while only the first n rows are handed out. A column
// must pass both the total_cols list, if there is one, and the name rule.
DatasetPreview Toolbox::preview(const DatasetRecord& ds) const {
    // The clamp comes before the cast; a negative setting would otherwise become a huge row count.
    const size_t n = static_cast<size_t>(std::max(0, cfg_.preview_rows));
    Json totals = Json::object();
    for (size_t i = 0; i < ds.columns.size(); ++i) {
        const std::string& c = ds.columns[i];
        if (ds.total_cols && std::find(ds.total_cols->begin(), ds.total_cols->end(), c) == ds.total_cols->end())
            continue;
        if (untotalled().search(util::lower(c))) continue;
        size_t numbers = 0, present = 0;
        MixedSum sum;
        for (const auto& r : ds.rows) {
            if (i >= r.size()) continue;
            const Json& v = r[i];
            if (v.is_null()) continue;
            ++present;
            if (is_num(v)) {
                ++numbers;
                sum.add(v);
            }
        }
        // One text or boolean cell is enough to drop the total, while nulls are ignored: 10, null,
        // 5 totals 15, but 10, "n/a", 5 gets none. A column without any number gets none either.
        if (numbers == 0 || numbers != present) continue;
        totals[c] = sum.rounded();
    }
    Json rows = Json::array();
    for (size_t r = 0; r < ds.rows.size() && r < n; ++r) rows.push_back(Json(ds.rows[r]));
    return Json{{"dataset_id", ds.id},          {"title", ds.title},
                {"row_count", ds.rows.size()},  {"columns", ds.columns},
                {"rows", std::move(rows)},      {"rows_truncated", ds.rows.size() > n},
                {"column_totals", std::move(totals)}, {"note", ds.note}};
}

// One pass over the source adds each value into a cell found by row key and column head; a second
// pass lays the cells out as rows of equal width. The result becomes a new dataset and the source
// stays unchanged.
DatasetPreview Toolbox::pivot(const std::string& dataset_id, const std::string& rows, const std::string& columns,
                              const std::string& values, const std::optional<std::string>& title) {
    const DatasetRecord* src = find_dataset(dataset_id);
    if (!src) throw ToolError("dataset " + dataset_id + " does not exist");
    const auto& cols = src->columns;

    struct Axis {
        size_t pos;
        bool month;
    };
    // A real column of that name wins; "month" falls back to the "date" column only when no column
    // is called "month".
    auto idx = [&](const std::string& name) -> Axis {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i] == name) return {i, false};
        if (name == "month")
            for (size_t i = 0; i < cols.size(); ++i)
                if (cols[i] == "date") return {i, true};
        no_column(name, cols);
    };
    const Axis ra = idx(rows);
    const Axis ca = idx(columns);
    const Axis va = idx(values);

    // Null, empty text, false and zero all give the empty key; a date such as "2024-04-15" is cut
    // to "2024-04".
    auto month_key = [](const Json& v) -> Json {
        bool falsy = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                     (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0);
        return Json(falsy ? std::string() : util::cp_cut(cell_text(v), 7));
    };
    auto at = [](const Row& r, size_t i) -> Json { return i < r.size() ? r[i] : Json(nullptr); };

    struct Entry {
        Json key;
        std::map<std::string, Cell> cells;
        std::vector<std::string> order;  // column keys as first met: the order the total adds them
    };
    std::vector<Entry> table;
    std::unordered_map<std::string, size_t> where;
    std::set<std::string> heads;
    for (const auto& r : src->rows) {
        Json rk = at(r, ra.pos);
        if (ra.month) rk = month_key(rk);
        Json ck = at(r, ca.pos);
        if (ca.month) ck = month_key(ck);
        const Json v = at(r, va.pos);
        // A single null or text value refuses the whole pivot instead of counting as zero; a row
        // too short to reach the column reads as null and does the same.
        if (!(v.is_number() || v.is_boolean())) throw ToolError("'" + values + "' must be a number column");
        // Rows with a null key join those whose key is empty text.
        if (rk.is_null()) rk = "";
        const std::string head = cell_text(ck);
        heads.insert(head);
        const std::string id = key_identity(rk);
        auto it = where.find(id);
        if (it == where.end()) {
            // The map keeps positions, not pointers, because the table moves its entries as it
            // grows. The first key met stays the row's label.
            it = where.emplace(id, table.size()).first;
            table.push_back({rk, {}, {}});
        }
        // Taken only after the push_back above, which could invalidate an earlier reference.
        Entry& e = table[it->second];
        auto [cell, fresh] = e.cells.try_emplace(head);
        if (fresh) e.order.push_back(head);
        cell->second.add(v);
    }
    if (heads.size() > 40)
        throw ToolError("'" + columns + "' has " + std::to_string(heads.size()) +
                        " different values - too many columns (max 40); pick a smaller period or another column");

    std::vector<std::string> out_cols{rows};
    // The set is sorted by the raw keys, so "2024-04" comes before "2024-10"; sorting the labels
    // would put months in alphabetical order. The cells below follow this same order.
    for (const auto& h : heads) out_cols.push_back(month_label(h));
    out_cols.push_back("Total");

    struct Out {
        Row row;
        double abs_total;
    };
    std::vector<Out> out;
    out.reserve(table.size());
    for (const auto& e : table) {
        Row row{e.key};
        MixedSum total;
        for (const auto& h : heads) {
            auto it = e.cells.find(h);
            // A combination that never occurred becomes 0, so each row has as many cells as there
            // are headings.
            row.push_back(it == e.cells.end() ? Json(0) : it->second.rounded());
        }
        for (const auto& h : e.order) total.add(e.cells.at(h).value());
        Json t = total.rounded();
        // Must be read before t is moved into the row.
        double a = std::abs(t.get<double>());
        row.push_back(std::move(t));
        out.push_back({std::move(row), a});
    }
    // Largest amounts first whatever their sign, so -900 stands above 500; equal totals keep the
    // order in which their keys were first met.
    std::stable_sort(out.begin(), out.end(), [](const Out& x, const Out& y) { return x.abs_total > y.abs_total; });
    std::vector<Row> out_rows;
    out_rows.reserve(out.size());
    for (auto& o : out) out_rows.push_back(std::move(o.row));

    std::string t = title && !title->empty() ? *title : src->title + " - " + rows + " x " + columns;
    std::string note = src->note;
    DatasetRecord& ds = dataset(std::move(t), std::move(out_cols), std::move(out_rows), std::move(note));
    return preview(ds);
}

Json Toolbox::present(const std::string& dataset_id, const std::optional<std::string>& title,
                      const std::optional<std::string>& chart, const std::optional<std::string>& x,
                      const std::optional<std::vector<std::string>>& y) {
    DatasetRecord* ds = find_dataset(dataset_id);
    if (!ds) throw ToolError("dataset " + dataset_id + " does not exist");
    if (title && !title->empty()) ds->title = *title;
    auto check = [&](const std::optional<std::string>& name) {
        if (!name || name->empty()) return;
        if (std::find(ds->columns.begin(), ds->columns.end(), *name) == ds->columns.end()) no_column(*name, ds->columns);
    };
    // The names are checked even when no chart is asked for; absent or empty ones pass.
    check(x);
    if (y)
        for (const auto& n : *y) check(n);
    if (chart && !chart->empty() && *chart != "none") {
        ds->chart = Json{{"type", *chart}, {"x", x ? Json(*x) : Json(nullptr)}, {"y", y ? Json(*y) : Json::array()}};
    } else {
        // Null rather than unset, which records that the dataset was presented without a chart; it
        // also clears a chart set by an earlier call.
        ds->chart = Json(nullptr);
    }
    // Presenting a dataset again updates its record but keeps its first place in the list.
    if (std::find(presented.begin(), presented.end(), dataset_id) == presented.end()) presented.push_back(dataset_id);
    return Json{{"ok", true}};
}

}  // namespace zandrel::tools
