// Cost-centre report, gross profit and the average cost of items.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "assistant/reports/reports.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

using namespace report_detail;
using util::sql::Value;

// ---- cost-centre report --------------------------------------------------------

DatasetPreview cost_centre_report(Toolbox& tb, const OptText& cost_centre, const OptText& by, const OptText& category,
                                  const OptText& ledger, const OptText& group, const OptText& from_date,
                                  const OptText& to_date) {
    // Runs before any date or name is resolved, so a company without cost entries gets this
    // explanation rather than an error about a filter.
    if (tb.q("SELECT 1 FROM cost_entries LIMIT 1").rows.empty())
        throw ToolError(
            "No cost centre entries in the synced data. Either this company does not use cost centres, or the data "
            "was synced before cost centres were added - run a full sync (Sync > Full sync).");
    const auto [f, t] = tb.dates(from_date, to_date);

    // conds and params grow in step: each condition added holds one placeholder, bound by
    // position, so the two must be extended in the same order.
    std::vector<std::string> conds{"e.date BETWEEN ? AND ?"};
    std::vector<Value> params{f, t};
    std::vector<std::string> names;
    struct Filter {
        const OptText& arg;
        const char* kind;
        const char* cond;
    };
    // Cost centre and group are matched through the tree tables, which takes in what lies beneath
    // the chosen name; category and ledger must match exactly. Every condition relies on the alias
    // e, which all the queries below give to v_cost_entries.
    const Filter filters[] = {
        {cost_centre, "cost_centre", "e.cost_centre IN (SELECT cost_centre FROM cost_centre_tree WHERE ancestor=?)"},
        {category, "cost_category", "e.category = ?"},
        {ledger, "ledger", "e.ledger = ?"},
        {group, "group", "e.ledger_group IN (SELECT group_name FROM group_tree WHERE ancestor=?)"},
    };
    for (const auto& flt : filters) {
        if (!given(flt.arg)) continue;
        std::string resolved = tb.resolve(flt.kind, flt.arg);
        conds.emplace_back(flt.cond);
        params.emplace_back(resolved);
        // Resolved names, not the words the caller typed, go into the title.
        names.push_back(resolved);
    }
    const std::string w = util::join(conds, " AND ");
    std::string base = "Cost Centre ";
    if (!names.empty()) base += "- " + util::join(names, ", ") + " ";
    base += "(" + f + " to " + t + ")";

    const std::string by_text = or_default(by, "cost_centre");
    // Voucher and ledger are handled apart because their columns differ; the remaining choices
    // share one income and expense query.
    if (by_text == "voucher") {
        auto res = tb.q("SELECT e.date, e.vtype, e.vno, e.party, e.ledger, e.cost_centre, e.debit, e.credit,"
                        " e.narration FROM v_cost_entries e WHERE " +
                            w + " ORDER BY e.date, e.vno",
                        params);
        for (auto& r : res.rows) {
            r[6] = round_real(r[6], 2);
            r[7] = round_real(r[7], 2);
        }
        auto& ds = tb.dataset(base + " - vouchers",
                              {"date", "vtype", "vno", "party", "ledger", "cost_centre", "debit", "credit", "narration"},
                              std::move(res.rows));
        return tb.preview(ds);
    }
    if (by_text == "ledger") {
        auto res = tb.q("SELECT e.ledger, e.ledger_group, e.nature, SUM(e.debit), SUM(e.credit), SUM(e.amount)"
                        " FROM v_cost_entries e WHERE " +
                            w + " GROUP BY e.ledger ORDER BY e.ledger",
                        params);
        for (auto& r : res.rows)
            for (int i : {3, 4, 5}) r[i] = round_real(r[i], 2);
        // Largest net movement first, whichever its side. The stable sort leaves equal amounts in
        // the ledger order of the query.
        std::stable_sort(res.rows.begin(), res.rows.end(),
                         [](const Row& a, const Row& b) { return std::fabs(util::cell_number(a[5])) > std::fabs(util::cell_number(b[5])); });
        auto& ds = tb.dataset(base + " - ledger wise",
                              {"ledger", "ledger_group", "nature", "debit", "credit", "net_dr_plus"},
                              std::move(res.rows), "net: + = Debit, - = Credit");
        return tb.preview(ds);
    }

    // Maps each accepted word to a fixed SQL expression. Since the expression is joined into the
    // query text and cannot be bound as a parameter, only values from this table may reach it. A
    // cost centre with no parent stands as its own parent.
    static const std::map<std::string, std::string> keys{
        {"cost_centre", "e.cost_centre"},
        {"cost_centre_parent", "COALESCE(NULLIF(e.cost_centre_parent,''), e.cost_centre)"},
        {"category", "e.category"},
        {"ledger_group", "e.ledger_group"},
        {"month", "substr(e.date,1,7)"},
    };
    auto key = keys.find(by_text);
    if (key == keys.end())
        throw ToolError("by: cost_centre | cost_centre_parent | category | ledger_group | ledger | month | voucher");
    // Amounts are positive for debit, so income, normally a credit, is negated to read as
    // positive, while expense keeps its sign. An entry whose nature is empty or null lands in the
    // third sum.
    auto res = tb.q("SELECT " + key->second +
                        " AS k,"
                        " -SUM(CASE WHEN e.nature='Income' THEN e.amount ELSE 0 END),"
                        " SUM(CASE WHEN e.nature='Expense' THEN e.amount ELSE 0 END),"
                        " SUM(CASE WHEN COALESCE(e.nature,'') NOT IN ('Income','Expense') THEN e.amount ELSE 0 END)"
                        " FROM v_cost_entries e WHERE " +
                        w + " GROUP BY k ORDER BY k",
                    params);
    std::vector<Row> rows;
    bool any_other = false;
    for (auto& r : res.rows) {
        // Profit is taken from the figures already rounded, so the row adds up as shown: 100.01
        // less 40.00 gives 60.01. The second rounding removes floating-point residue from the
        // subtraction.
        Json income = round_real(r[1], 2), expense = round_real(r[2], 2), other = round_real(r[3], 2);
        any_other = any_other || nonzero(other);
        rows.push_back({r[0], income, expense, round_num(sub(income, expense), 2), other});
    }
    // Months keep the ascending order of the query. Other groupings go by income plus expense in
    // absolute size, so a centre with heavy spending and no income still ranks high.
    if (by_text != "month")
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            return std::fabs(util::cell_number(a[1])) + std::fabs(util::cell_number(a[2])) > std::fabs(util::cell_number(b[1])) + std::fabs(util::cell_number(b[2]));
        });
    std::vector<std::string> columns{by_text, "income", "expense", "profit", "other_dr_plus"};
    // The column name and the last cell of each row are removed together; dropping only one would
    // put the table out of step with its headings.
    if (!any_other) {
        columns.pop_back();
        for (auto& r : rows) r.pop_back();
    }
    auto& ds = tb.dataset(base + " - " + util::replace_all(by_text, "_", " ") + " wise", std::move(columns),
                          std::move(rows), "profit = income - expense (only the amounts allocated to cost centres)");
    return tb.preview(ds);
}

// ---- average cost ------------------------------------------------------------------

std::unordered_map<std::string, double> avg_cost(Toolbox& tb, const std::string& to_date) {
    // The date limit sits in the join condition, not in a WHERE, so an item with no entries up to
    // that date still yields a row with zero sums and can be costed from its opening stock or
    // closing rate.
    auto res = tb.q(
        "SELECT s.name, s.opening_qty, s.opening_value, s.closing_rate,\n"
        "COALESCE(SUM(CASE WHEN i.base_type='Purchase' THEN i.qty END),0),\n"
        "COALESCE(SUM(CASE WHEN i.base_type='Purchase' THEN i.amount END),0),\n"
        "COALESCE(SUM(CASE WHEN i.base_type='Debit Note' THEN i.qty END),0),\n"
        "COALESCE(SUM(CASE WHEN i.base_type='Debit Note' THEN i.amount END),0)\n"
        "FROM stock_items s LEFT JOIN v_inventory_entries i ON i.item = s.name AND i.date <= ?\n"
        "GROUP BY s.name",
        {to_date});
    std::unordered_map<std::string, double> out;
    out.reserve(res.rows.size());
    for (auto& r : res.rows) {
        // Opening plus purchases less debit notes, for quantity and value alike. Opening 10 worth
        // 1000, purchases of 10 worth 1200 and a return of 2 worth 240 leave 18 worth 1960, so the
        // cost is 108.8889 each.
        double qty = util::cell_number(r[1]) + util::cell_number(r[4]) - util::cell_number(r[6]);
        double value = util::cell_number(r[2]) + util::cell_number(r[5]) - util::cell_number(r[7]);
        double cost;
        // Both must be positive for the quotient to mean anything; returns can bring either to
        // zero or below, and then the item's closing rate serves instead.
        if (qty > 0 && value > 0)
            cost = util::round_half_even(value / qty, 4);
        else
            cost = util::cell_number(r[3]);
        out[text(r[0])] = cost;
    }
    return out;
}

// ---- gross profit ------------------------------------------------------------------

std::string gp_key(const std::string& group_by, const Json& v) {
    // A field the row lacks reads as empty text.
    auto cell = [&](const char* k) { return v.contains(k) ? text(v[k]) : std::string(); };
    // The first seven characters of an ISO date are year and month: "2024-05-17" gives "2024-05".
    if (group_by == "month") return util::cp_cut(cell("date"), 7);
    // Date and party join the number so that vouchers sharing a number stay apart.
    if (group_by == "voucher") return cell("vno") + " | " + cell("date") + " | " + cell("party");
    // Reached for every other group_by value. Item groupings never come here, and cost-centre
    // groupings bring their own key, both settled in add_part.
    std::string party = cell("party");
    return party.empty() ? "(cash)" : party;
}

namespace {

// One stock line of a voucher. Value, cost and quantity carry a sign: positive for goods going
// out, negative otherwise.
struct Line {
    std::string item;
    std::string item_group;
    double value;
    double cost;
    double qty;
};

// A voucher with its running figures. read_sales_vouchers fills row, sign and bill;
// add_values_and_costs then fills the rest, so sales and cogs mean nothing before that call.
struct Vch {
    Json row;  // guid, date, vno, party, base_type, amount by name
    double sign = 1;
    double bill = 0;
    double sales = 0;
    double cogs = 0;
    std::vector<Line> lines;
    std::set<std::string> missing;
};

struct Share {
    std::string centre;
    std::string parent;
    double amount;
};

// A slice of a voucher. An empty key means the group comes from the voucher through gp_key; centre
// serves the cost-centre filter and is empty where no centre applies.
struct Part {
    std::optional<std::string> key;
    std::optional<std::string> centre;
    double fraction;
};

// Sums kept unrounded until gp_rows turns them into cells, so rounding errors do not pile up from
// voucher to voucher.
struct Acc {
    double bill = 0, sales = 0, cost = 0;
    std::set<std::string> missing;
};

// The period's sales and credit notes, in date order, each GUID once.
struct SalesVouchers {
    std::vector<Vch> vch;
    // Holds positions rather than pointers, which stay valid when the vector grows.
    std::unordered_map<std::string, std::size_t> by_guid;

    // Returns null for a GUID that was not selected. The later queries repeat neither the party
    // filter nor the cancelled and optional tests, and depend on this null to skip such rows. The
    // pointer holds only while vch is not resized.
    Vch* find(const Json& guid) {
        auto it = by_guid.find(text(guid));
        return it == by_guid.end() ? nullptr : &vch[it->second];
    }
};

// The sums of each group, in the order the groups were first met.
struct Groups {
    std::vector<std::string> order;
    std::unordered_map<std::string, Acc> acc;

    // The one place that adds a group, so order and acc list the same keys. A mere call creates
    // the group even with zero amounts, so callers must not call it for nothing.
    Acc& add_to(const std::string& k, double bill, double sales, double cogs) {
        auto [it, fresh] = acc.try_emplace(k);
        if (fresh) order.push_back(k);
        it->second.bill += bill;
        it->second.sales += sales;
        it->second.cost += cogs;
        return it->second;
    }
};

// Selects the vouchers that everything after works on. The party condition is appended after the
// two dates, matching the order of params. An empty result ends the report with an error, so
// callers can count on at least one voucher.
SalesVouchers read_sales_vouchers(Toolbox& tb, const std::string& f, const std::string& t,
                                  const std::optional<std::string>& party_name) {
    std::string sql =
        "SELECT v.guid, v.date, v.vno, v.party, v.base_type, v.amount FROM vouchers v WHERE "
        "v.base_type IN ('Sales','Credit Note') AND v.date BETWEEN ? AND ? AND v.cancelled=0 AND v.optional=0";
    std::vector<Value> params{f, t};
    if (party_name) {
        sql += " AND v.party=?";
        params.emplace_back(*party_name);
    }
    sql += " ORDER BY v.date, v.vno, v.guid";
    auto vres = tb.q(sql, params);
    if (vres.rows.empty()) throw ToolError("No sales vouchers between " + f + " and " + t);

    SalesVouchers out;
    auto& vch = out.vch;
    vch.reserve(vres.rows.size());
    for (auto& r : vres.rows) {
        Vch v;
        v.row = Json{{"guid", r[0]}, {"date", r[1]}, {"vno", r[2]}, {"party", r[3]}, {"base_type", r[4]},
                     {"amount", r[5]}};
        // Credit notes count against sales. The stored sign is discarded and this one applied, so
        // a credit note of 500 has a bill value of -500 however it was stored.
        v.sign = text(r[4]) == "Sales" ? 1.0 : -1.0;
        v.bill = v.sign * std::fabs(util::cell_number(r[5]));
        // When a GUID comes again, the later row replaces the earlier one at the same position, so
        // the stored indexes remain right.
        auto [it, fresh] = out.by_guid.emplace(text(r[0]), vch.size());
        if (fresh)
            vch.push_back(std::move(v));
        else
            vch[it->second] = std::move(v);
    }
    return out;
}

// Each voucher's sales value (its Sales Accounts lines, else its stock
// lines), its stock lines at average cost and the items that have none.
void add_values_and_costs(Toolbox& tb, const std::string& f, const std::string& t,
                          const std::unordered_map<std::string, double>& costs, SalesVouchers& sales) {
    auto sres = tb.q(
        "SELECT guid, SUM(amount) FROM v_ledger_entries WHERE primary_group='Sales Accounts'\n"
        "AND date BETWEEN ? AND ? GROUP BY guid",
        {f, t});
    // Sales lines are credits and so negative; negating the sum makes a sale positive and leaves a
    // credit note, which debits sales, negative.
    for (auto& r : sres.rows)
        if (Vch* v = sales.find(r[0])) v->sales = -util::cell_number(r[1]);

    auto lres = tb.q(
        "SELECT guid, item, item_group, qty, amount, direction FROM v_inventory_entries\n"
        "WHERE base_type IN ('Sales','Credit Note') AND date BETWEEN ? AND ?",
        {f, t});
    for (auto& r : lres.rows) {
        Vch* v = sales.find(r[0]);
        if (!v) continue;
        // Goods coming back in reduce both value and cost, so a return of 2 at cost 100 takes 200
        // off the cost of sales.
        const double sign = text(r[5]) == "out" ? 1.0 : -1.0;
        const std::string it_name = text(r[1]);
        auto c = costs.find(it_name);
        const double rate = c == costs.end() ? 0.0 : c->second;
        // Covers an item absent from the cost map as well as one whose cost is zero; its lines add
        // nothing to cost, and its name is kept for the note.
        if (rate == 0) v->missing.insert(it_name);
        const double cost = sign * util::cell_number(r[3]) * rate;
        v->cogs += cost;
        v->lines.push_back({it_name, text(r[2]), sign * util::cell_number(r[4]), cost, sign * util::cell_number(r[3])});
    }
    // Must follow the loop over stock lines, whose values it adds up. It applies only where no
    // Sales Accounts amount was found or the amount came to exactly zero.
    for (auto& v : sales.vch) {
        if (v.sales == 0 && !v.lines.empty()) {
            double s = 0;
            for (auto& l : v.lines) s += l.value;
            v.sales = s;
        }
    }
}

// Each voucher's sales by cost centre (with the centre's parent).
std::unordered_map<std::string, std::vector<Share>> centre_shares(Toolbox& tb, const std::string& f,
                                                                  const std::string& t) {
    std::unordered_map<std::string, std::vector<Share>> shares;
    // Negated for the same reason as the ledger sums, so shares and voucher sales carry matching
    // signs and can be divided by each other.
    auto cres = tb.q(
        "SELECT c.guid, c.cost_centre, COALESCE(NULLIF(c.cost_centre_parent,''), c.cost_centre),\n"
        "-SUM(c.amount) FROM v_cost_entries c\n"
        "WHERE c.primary_group='Sales Accounts' AND c.date BETWEEN ? AND ?\n"
        "GROUP BY c.guid, c.cost_centre",
        {f, t});
    for (auto& r : cres.rows) shares[text(r[0])].push_back({text(r[1]), text(r[2]), util::cell_number(r[3])});
    return shares;
}

// The parts a voucher splits into: its cost centres' shares of its sales
// (the rest without a cost centre) when they are wanted, else the whole.
std::vector<Part> parts_of(const Vch& v, const std::string& group_by, bool need_shares,
                           const std::unordered_map<std::string, std::vector<Share>>& shares) {
    std::vector<Part> parts;
    if (need_shares) {
        auto sit = shares.find(text(v.row["guid"]));
        static const std::vector<Share> none;
        const auto& list = sit == shares.end() ? none : sit->second;
        // Shares are measured against the voucher's sales; if those are zero, against the sum of
        // the shares themselves, so the fractions still add up to 1 unless that sum is zero too.
        double total = v.sales;
        if (total == 0)
            for (auto& s : list) total += s.amount;
        double sum = 0;
        for (auto& s : list) {
            // With sales of 1000 and centres holding 600 and 300, the fractions are 0.6 and 0.3,
            // and the rest below is 0.1.
            double fr = total != 0 ? s.amount / total : 0.0;
            sum += fr;
            // Stays empty when the report is grouped by something else and the centres are needed
            // only for the filter.
            std::optional<std::string> key;
            if (group_by == "cost_centre_parent")
                key = s.parent;
            else if (group_by == "cost_centre")
                key = s.centre;
            parts.push_back({key, s.centre, fr});
        }
        // Brings the fractions back to 1, so no part of the voucher is lost or counted twice. If
        // centres hold more than the sales, say 1.1 of them, this part is -0.1. The tolerance
        // keeps rounding residue from making a row of its own.
        if (std::fabs(1 - sum) > 0.001) parts.push_back({"(No cost centre)", std::nullopt, 1 - sum});
    } else {
        parts.push_back({std::nullopt, std::nullopt, 1.0});
    }
    return parts;
}

// Adds one part of a voucher to its group (to its items' groups when
// grouped by item): the whole voucher, or only the one item's lines.
void add_part(Groups& groups, const Vch& v, const Part& p, const std::string& group_by,
              const std::optional<std::string>& item_name) {
    // One voucher can feed several groups here, one call per line. The invoice total cannot be
    // traced to a single item, so the line value serves as both bill and sales value.
    if (group_by == "item" || group_by == "item_group") {
        for (auto& l : v.lines) {
            if (item_name && l.item != *item_name) continue;
            std::string k = group_by == "item" ? l.item : (l.item_group.empty() ? "(no group)" : l.item_group);
            groups.add_to(k, l.value * p.fraction, l.value * p.fraction, l.cost * p.fraction);
        }
        return;
    }
    // The part's own key wins, which is how one voucher lands under several cost centres.
    const std::string k = p.key ? *p.key : gp_key(group_by, v.row);
    if (item_name) {
        // Without this flag a voucher lacking the item would still create its group, showing a row
        // of zeros.
        bool any = false;
        double value = 0, cost = 0;
        for (auto& l : v.lines) {
            if (l.item != *item_name) continue;
            any = true;
            value += l.value;
            cost += l.cost;
        }
        if (!any) return;
        groups.add_to(k, value * p.fraction, value * p.fraction, cost * p.fraction);
        return;
    }
    // Amounts are scaled by the fraction, but the item names are taken whole: a missing cost
    // affects each part of the voucher.
    Acc& a = groups.add_to(k, v.bill * p.fraction, v.sales * p.fraction, v.cogs * p.fraction);
    a.missing.insert(v.missing.begin(), v.missing.end());
}

// A row a group, in date order by month or voucher and the largest sales
// first otherwise; `missing` gathers the items without a cost.
std::vector<Row> gp_rows(Groups& groups, const std::string& group_by, std::set<std::string>& missing) {
    std::vector<Row> rows;
    for (auto& k : groups.order) {
        const Acc& a = groups.acc[k];
        const double gp = a.sales - a.cost;
        // Without sales there is no percentage to give, and the division would be by zero, so the
        // cell is null.
        Json pct = a.sales != 0 ? Json(util::round_half_even(gp / a.sales * 100, 2)) : Json(nullptr);
        // Profit and percentage come from the unrounded sums; each cell is rounded on its own.
        rows.push_back({k, util::round_half_even(a.bill, 2), util::round_half_even(a.sales, 2),
                        util::round_half_even(a.cost, 2), util::round_half_even(gp, 2), pct});
        missing.insert(a.missing.begin(), a.missing.end());
    }
    if (group_by == "month" || group_by == "voucher")
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return text(a[0]) < text(b[0]); });
    else
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return std::fabs(util::cell_number(a[2])) > std::fabs(util::cell_number(b[2])); });
    return rows;
}

// The note under the table: how cost is counted, the totals of the rows
// shown and the first items without a cost.
std::string gp_note(const std::vector<Row>& rows, const std::string& t, const std::set<std::string>& missing) {
    // Added from the rounded cells, so the totals agree with the table as printed. Sales of 1000
    // against a cost of 750 read as GP 250 (25.0%).
    double ts = 0, tc = 0;
    for (auto& r : rows) {
        ts += util::cell_number(r[2]);
        tc += util::cell_number(r[3]);
    }
    std::string note = "Cost = average cost of the items (opening + purchases up to " + t +
                       "). Bill value = invoice total incl. tax; GP % on sales value without tax. Total: sales " +
                       util::grouped(ts, 0) + ", GP " + util::grouped(ts - tc, 0) + " (" +
                       (ts != 0 ? util::fixed((ts - tc) / ts * 100, 1) : std::string("0.0")) + "%).";
    if (!missing.empty()) {
        std::vector<std::string> first;
        // A std::set iterates in sorted order, so the five names are the first by text, not the
        // most costly; the ellipsis appears only from the sixth on.
        for (auto& m : missing) {
            if (first.size() == 5) break;
            first.push_back(m);
        }
        note += " No cost found for: " + util::join(first, ", ") + (missing.size() > 5 ? "\xE2\x80\xA6" : "") +
                " (counted at 0).";
    }
    return note;
}

}  // namespace

DatasetPreview gross_profit(Toolbox& tb, const OptText& group_by_arg, const OptText& from_date, const OptText& to_date,
                            const OptText& cost_centre, const OptText& party, const OptText& item,
                            std::optional<std::int64_t> top_n) {
    // Runs in a fixed order: costs, vouchers, their values, centre shares, then grouping. Each
    // step reads what the one before left, and the grouping loop is the only place where the parts
    // of a voucher meet the filters.
    const std::string group_by = or_default(group_by_arg, "cost_centre");
    const auto [f, t] = tb.dates(from_date, to_date);
    std::optional<std::string> party_name, item_name, centre_name;
    if (given(party)) party_name = tb.resolve("ledger", party);
    if (given(item)) item_name = tb.resolve("item", item);
    if (given(cost_centre)) centre_name = tb.resolve("cost_centre", cost_centre);

    // Costs take only the end date: stock sold in the period may have been bought before it began.
    const auto costs = avg_cost(tb, t);
    SalesVouchers sales = read_sales_vouchers(tb, f, t, party_name);
    add_values_and_costs(tb, f, t, costs, sales);

    const bool by_centre = group_by == "cost_centre" || group_by == "cost_centre_parent";
    // Shares are also needed when the report is grouped by, say, month but limited to one cost
    // centre, as only that centre's fraction of each voucher may count.
    const bool need_shares = by_centre || centre_name.has_value();
    std::unordered_map<std::string, std::vector<Share>> shares;
    if (need_shares) shares = centre_shares(tb, f, t);
    // Empty means no filter was asked for, while a present but empty set means that nothing
    // matches; a plain set could not tell the two apart.
    std::optional<std::unordered_set<std::string>> under;
    if (centre_name) {
        under.emplace();
        for (auto& r : tb.q("SELECT cost_centre FROM cost_centre_tree WHERE ancestor=?", {*centre_name}).rows)
            under->insert(text(r[0]));
    }

    Groups groups;
    for (auto& v : sales.vch)
        for (auto& p : parts_of(v, group_by, need_shares, shares)) {
            // The part without a cost centre has no centre to look up, so a filter always leaves
            // it out.
            if (under && (!p.centre || !under->count(*p.centre))) continue;
            add_part(groups, v, p, group_by, item_name);
        }

    std::set<std::string> missing;
    // Rows are built first, so missing covers groups that the cut then removes, whereas the note's
    // totals cover just the rows left. The note must also be made before rows is moved into the
    // dataset.
    std::vector<Row> rows = gp_rows(groups, group_by, missing);
    if (top_n) cut(rows, *top_n);
    std::string note = gp_note(rows, t, missing);

    std::string title = "Gross profit - " + util::replace_all(group_by, "_", " ") + " wise (" + f + " to " + t + ")";
    // Only the filters that were given are set, so the title names just those, in their resolved
    // form.
    for (const auto* n : {&centre_name, &party_name, &item_name})
        if (*n) title += " - " + **n;
    auto& ds = tb.dataset(title, {group_by, "bill_value", "sales_value", "cost", "gross_profit", "gp_pct"},
                          std::move(rows), note,
                          std::vector<std::string>{"bill_value", "sales_value", "cost", "gross_profit"});
    return tb.preview(ds);
}

}  // namespace zandrel::tools
