// The costing step: the reported sale lines get their cost by the chosen
// method, with a text that says where it came from.
#include <cmath>

#include "gp/replay.hpp"
#include "platform/file_identity.hpp"
#include "store/db.hpp"
#include "util/files.hpp"

namespace zandrel::gp {

namespace {

using detail::CostAlloc;
using detail::SaleDetail;

// An unknown or empty code falls back to "fifo", so the branches in cost_line and the result's
// method name only meet codes from kMethods.
std::string valid_method(const std::string& method) {
    for (const auto& [code, name] : kMethods)
        if (code == method) return code;
    return "fifo";
}

// Draws from one lot at one rate read as one group, in order of first draw.
std::string fifo_source(const std::vector<CostAlloc>& alloc) {
    struct Group {
        const CostAlloc* first;
        double qty;
    };
    std::vector<Group> groups;
    for (const auto& a : alloc) {
        const double rate = round_to(a.rate, 6);
        bool merged = false;
        // The key is compared, not the reference itself: apply_link makes a new reference for each
        // typed-rate part, all with the key "RATE". Two typed parts at 50 thus read as one group,
        // while 50 and 60 stay apart.
        for (auto& g : groups)
            if (g.first->ref->key == a.ref->key && round_to(g.first->rate, 6) == rate) {
                g.qty += a.qty;
                merged = true;
                break;
            }
        if (!merged) groups.push_back({&a, a.qty});
    }
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += " + ";
        out += qty_text(g.qty) + " x ₹" + qty_text(g.first->rate) + " (" + source_text(g.first->ref.get()) + ")";
    }
    return out;
}

// Needs a non-zero d.qty, since both rates divide by it; the replay skips rows without a quantity
// before it makes a record.
GpLine cost_line(const SaleDetail& d, double pending, const std::string& method) {
    const double q = std::fabs(d.qty);
    double cost = 0.0, pend = 0.0;
    std::string source;
    // A return is costed from its own draw under every method: receive() sets no last or average
    // rate on its record, so the other branches would have nothing to work with.
    if (d.is_return || method == "fifo") {
        for (const auto& a : d.alloc) cost += a.qty * a.rate;
        pend = pending;
        source = fifo_source(d.alloc);
        if (pend > kEpsilon) {
            double est = 0.0;
            // The waiting part is estimated at the last rate, or at the average when that is
            // missing or zero. A sale of 10 with 6 drawn at 50, 4 waiting and a last rate of 55
            // costs 300 + 220 = 520.
            if (d.last_rate && *d.last_rate != 0) est = *d.last_rate;
            else if (d.avg_rate != 0) est = d.avg_rate;
            cost += pend * est;
            if (!source.empty()) source += " + ";
            source += est != 0 ? qty_text(pend) + " x ₹" + qty_text(est) + " estimated – purchase not in Tally yet"
                               : qty_text(pend) + " without cost – no purchase in Tally yet";
        }
    } else if (method == "last") {
        const double rate = d.last_rate.value_or(0.0);
        cost = q * rate;
        if (d.last_ref) {
            source = "last purchase ₹" + qty_text(rate) + " (" + source_text(d.last_ref.get()) + ")";
        } else {
            // Without a last purchase the cost is 0, so the whole quantity is shown as pending.
            pend = q;
            source = "no purchase yet";
        }
    } else {
        cost = q * d.avg_rate;
        source = "average ₹" + qty_text(d.avg_rate);
    }
    // Quantity and sales of a return are already negative, so its cost must be too: sales -100 and
    // cost -60 give a profit of -40, which is still 40 %.
    if (d.is_return) cost = -cost;
    const double gp = d.sales - cost;
    GpLine l;
    l.key = d.key;
    if (method == "fifo") l.manual = d.manual;
    l.guid = d.guid;
    l.date = d.date;
    l.vtype = d.vtype;
    l.vno = d.vno;
    l.party = d.party;
    l.item = d.item;
    l.qty = round_to(d.qty, 3);
    l.sales = round_to(d.sales);
    l.sale_rate = round_to(d.sales / d.qty);
    l.cost = round_to(cost);
    l.cost_rate = round_to(std::fabs(cost) / q);
    // Rounded from the unrounded figures, so it can differ slightly from the shown sales less the
    // shown cost.
    l.gp = round_to(gp);
    if (d.sales != 0) l.gp_pct = round_to(gp / d.sales * 100, 1);
    l.pending_qty = round_to(pend, 3);
    l.source = std::move(source);
    l.is_return = d.is_return;
    return l;
}

}  // namespace

GpResult compute(util::sql::Db& con, const ComputeArgs& given) {
    ComputeArgs args = given;
    args.method = valid_method(args.method);
    detail::Replay replay(con, args);
    replay.run();
    std::vector<GpLine> lines;
    lines.reserve(replay.kept().size());
    // The records belong to the replay, so they are costed while it is alive, in the replay order
    // summarise() expects.
    for (const detail::SaleRecord* r : replay.kept()) lines.push_back(cost_line(*r->detail, r->pending, args.method));
    return summarise(std::move(lines), args.method, args.from, args.to);
}

std::string history_state(util::sql::Db& con) {
    const platform::FileIdentity id = platform::file_identity(con.path());
    std::string out = util::path_text(con.path());
    out += '\x1f' + std::to_string(id.volume) + ':' + std::to_string(id.file);
    // A change in any of these marks gives another text, under which find_copy no longer returns
    // the months kept before.
    for (const char* key : {"last_sync", "masters_written", "vouchers_written"})
        out += '\x1f' + store::get_meta(con, key, "");
    return out;
}

void warm_up(util::sql::Db& con, const std::string& copy_state) {
    if (copy_state.empty()) return;
    // A period past every date: the whole history is replayed, or only its
    // last month when the copy's months are kept already, and nothing is
    // reported.
    ComputeArgs args;
    args.from = args.to = "9999-12-31";
    args.copy_state = copy_state;
    detail::Replay replay(con, args);
    replay.run();
}

}  // namespace zandrel::gp
