// Bills, items and totals of the costed lines, the report's JSON and the CSV
// rows.
#include <algorithm>
#include <unordered_map>

#include "gp/fifo_gp.hpp"
#include "util/numbers.hpp"

namespace zandrel::gp {

namespace {

// Gives gp as a percentage of sales to one decimal: 25 on 200 is 12.5. Zero sales leaves the
// result empty rather than 0. Negative sales still divide, so -25 on -200 also gives 12.5.
std::optional<double> pct(double gp, double sales) {
    if (sales == 0) return std::nullopt;
    return round_to(gp / sales * 100, 1);
}

// Rounds the summed sales and cost first and takes gp from the rounded pair, so the three figures
// agree: sales 100 and cost 80 give gp 20 and 20.0 %. Call it once the adding is done, because it
// overwrites the running sums.
template <class T>
void close_sums(T& s) {
    s.sales = round_to(s.sales);
    s.cost = round_to(s.cost);
    s.gp = round_to(s.sales - s.cost);
    s.gp_pct = pct(s.gp, s.sales);
}

// An empty optional becomes JSON null, which keeps a missing percentage distinct from 0.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// A code that kMethods does not hold yields an empty name, not an error.
std::string method_name(const std::string& method) {
    for (const auto& [code, name] : kMethods)
        if (code == method) return name;
    return {};
}

}  // namespace

// One pass over the lines builds the bills, the items and the totals; rounding and sorting follow.
// The lines are taken by value because they are sorted here and then moved into the result.
GpResult summarise(std::vector<GpLine> lines, const std::string& method, const std::string& from,
                   const std::string& to) {
    GpResult r;
    r.method = method;
    r.method_name = method_name(method);
    r.from = from;
    r.to = to;
    // These hold positions, not pointers, because push_back may move the elements. The positions
    // stop being right once the lists are sorted below.
    std::unordered_map<std::string, std::size_t> bill_at, item_at;
    util::ExactSum sales, cost;
    for (const auto& l : lines) {
        // The size before push_back is the index the new bill will get; a guid already seen keeps
        // its old index. The bill's date, party and is_return come from its first line in the
        // incoming order.
        auto [b, new_bill] = bill_at.try_emplace(l.guid, r.bills.size());
        if (new_bill) r.bills.push_back(GpBill{l.guid, l.date, l.vtype, l.vno, l.party, 0, 0, 0, 0, l.is_return, 0, {}});
        GpBill& bill = r.bills[b->second];
        bill.sales += l.sales;
        bill.cost += l.cost;
        ++bill.lines;
        // A remainder up to kEpsilon counts as fully costed; the totals use the same threshold.
        if (l.pending_qty > kEpsilon) ++bill.pending_lines;
        auto [i, new_item] = item_at.try_emplace(l.item, r.items.size());
        if (new_item) r.items.push_back(GpItem{l.item, 0, 0, 0, 0, 0, {}});
        GpItem& item = r.items[i->second];
        item.qty += l.qty;
        item.sales += l.sales;
        item.cost += l.cost;
        item.pending_qty += l.pending_qty;
        // The totals add the lines themselves, not the bills, so the rounding of each bill does
        // not pile up in them.
        sales.add(l.sales);
        cost.add(l.cost);
        GpTotals& t = r.totals;
        ++t.lines;
        if (l.pending_qty > kEpsilon) ++t.pending_lines;
        // A return is left out of the loss count even when its gp is negative.
        if (l.gp < 0 && !l.is_return) ++t.loss_lines;
        if (l.manual) ++t.manual_lines;
    }
    // Rounding waits until all lines are in; rounding at each addition would let small errors
    // grow.
    for (auto& b : r.bills) close_sums(b);
    for (auto& i : r.items) {
        close_sums(i);
        i.qty = round_to(i.qty, 3);
        i.pending_qty = round_to(i.pending_qty, 3);
    }
    GpTotals& t = r.totals;
    t.sales = round_to(sales.value());
    t.cost = round_to(cost.value());
    t.gp = round_to(t.sales - t.cost);
    t.gp_pct = pct(t.sales - t.cost, t.sales);
    t.bills = static_cast<int>(r.bills.size());
    // Shared by lines and bills, hence the auto parameters. Both fields compare as text: ISO dates
    // then fall in calendar order, while vno "10" comes before "9".
    auto by_date_vno = [](const auto& a, const auto& b) {
        return a.date != b.date ? a.date < b.date : a.vno < b.vno;
    };
    // A stable sort keeps lines of the same date and vno in the order they came in.
    std::stable_sort(lines.begin(), lines.end(), by_date_vno);
    std::stable_sort(r.bills.begin(), r.bills.end(), by_date_vno);
    // Highest sales first, through the negated values; items with equal sales stay in order of
    // first appearance.
    std::stable_sort(r.items.begin(), r.items.end(), [](const GpItem& a, const GpItem& b) { return -a.sales < -b.sales; });
    r.lines = std::move(lines);
    return r;
}

Json to_json(const GpTotals& t) {
    return Json{{"sales", t.sales},
                {"cost", t.cost},
                {"gp", t.gp},
                {"gp_pct", opt(t.gp_pct)},
                {"bills", t.bills},
                {"lines", t.lines},
                {"pending_lines", t.pending_lines},
                {"loss_lines", t.loss_lines},
                {"manual_lines", t.manual_lines}};
}

// Each name selects one list, and an unknown name gives an empty array. The full report is built
// from the same function, so a list fetched alone has the same shape.
Json list_json(const GpResult& r, std::string_view list) {
    Json out = Json::array();
    if (list == "lines") {
        for (const auto& l : r.lines)
            out.push_back(Json{{"key", l.key},
                               {"manual", l.manual ? Json(*l.manual) : Json()},
                               {"guid", l.guid},
                               {"date", l.date},
                               {"vtype", l.vtype},
                               {"vno", l.vno},
                               {"party", l.party},
                               {"item", l.item},
                               {"qty", l.qty},
                               {"sales", l.sales},
                               {"sale_rate", l.sale_rate},
                               {"cost", l.cost},
                               {"cost_rate", l.cost_rate},
                               {"gp", l.gp},
                               {"gp_pct", opt(l.gp_pct)},
                               {"pending_qty", l.pending_qty},
                               {"source", l.source},
                               {"is_return", l.is_return}});
    } else if (list == "bills") {
        for (const auto& b : r.bills)
            out.push_back(Json{{"guid", b.guid},
                               {"date", b.date},
                               {"vtype", b.vtype},
                               {"vno", b.vno},
                               {"party", b.party},
                               {"sales", b.sales},
                               {"cost", b.cost},
                               {"pending_lines", b.pending_lines},
                               {"lines", b.lines},
                               {"is_return", b.is_return},
                               {"gp", b.gp},
                               {"gp_pct", opt(b.gp_pct)}});
    } else if (list == "items") {
        for (const auto& i : r.items)
            out.push_back(Json{{"item", i.item},
                               {"qty", i.qty},
                               {"sales", i.sales},
                               {"cost", i.cost},
                               {"pending_qty", i.pending_qty},
                               {"gp", i.gp},
                               {"gp_pct", opt(i.gp_pct)}});
    }
    return out;
}

Json to_json(const GpResult& r) {
    return Json{{"ok", true},       {"method", r.method}, {"method_name", r.method_name},
                {"from", r.from},   {"to", r.to},         {"lines", list_json(r, "lines")},
                {"bills", list_json(r, "bills")}, {"items", list_json(r, "items")}, {"totals", to_json(r.totals)}};
}

// Cells match the heading by position alone, so a new column must go into the heading, the line
// rows and the total row at the same place. The heading is returned apart from the rows.
std::pair<CsvRow, std::vector<CsvRow>> csv_rows(const GpResult& r) {
    CsvRow heading = {std::string("Date"), std::string("Voucher"),    std::string("No."),  std::string("Party"),
                      std::string("Item"), std::string("Qty"),        std::string("Sale value"),
                      std::string("Sale rate"), std::string("Cost"),  std::string("Cost rate"),
                      std::string("GP"),   std::string("GP %"),       std::string("Cost from (purchase)"),
                      std::string("Qty without cost")};
    // A missing percentage becomes an empty text cell, so it cannot be read as 0.
    auto or_blank = [](const std::optional<double>& v) { return v ? CsvCell(*v) : CsvCell(std::string()); };
    std::vector<CsvRow> rows;
    rows.reserve(r.lines.size() + 1);
    for (const auto& l : r.lines)
        rows.push_back({dmy(l.date), l.vtype, l.vno, l.party, l.item, l.qty, l.sales, l.sale_rate, l.cost, l.cost_rate,
                        l.gp, or_blank(l.gp_pct), l.source,
                        l.pending_qty != 0 ? CsvCell(l.pending_qty) : CsvCell(std::string())});
    const std::string blank;
    // The total row comes last, even when there are no lines, and carries the method's name in the
    // column where the lines show their cost source.
    rows.push_back({blank, blank, blank, std::string("TOTAL"), blank, blank, r.totals.sales, blank, r.totals.cost, blank,
                    r.totals.gp, or_blank(r.totals.gp_pct), r.method_name, blank});
    return {std::move(heading), std::move(rows)};
}

// Writes just the rows it is given; a caller that wants the heading in the text must pass it as a
// row.
std::string csv_text(const std::vector<CsvRow>& rows) {
    std::string out;
    for (const auto& row : rows) out += util::csv::line(row);
    return out;
}

}  // namespace zandrel::gp
