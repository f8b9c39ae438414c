// The replay: every stock movement of the company up to the period's end, in
// date order, drives the item cost states; sale and sales-return lines leave
// records that the costing step turns into report lines.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "gp/cost_state.hpp"
#include "gp/replay.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"

namespace zandrel::gp::detail {

namespace {

// Receipts of a date replay before its issues, so a sale takes stock bought
// the same day even when the purchase was entered later in Tally. Nothing
// from outside reaches this SQL: the first and last dates are parameters. The
// stock lines are read whole up to the end date, so a plain scan beats the
// item index (which the "item <> ''" test would otherwise pick, with a lookup
// per row).
const char* const kMovementsFrom = "FROM inventory_entries i NOT INDEXED JOIN vouchers v ON v.guid = i.guid AND v.cancelled = 0 AND v.optional = 0 "
    "WHERE i.date >= ? AND i.date <= ? AND i.item IS NOT NULL AND i.item <> '' "
    "ORDER BY i.date, CASE WHEN i.direction = 'in' THEN 0 ELSE 1 END, COALESCE(v.master_id, 0), i.rowid";

const char* const kSaleBase = "Sales";

// A number of a stored link: a number, or a text that reads as one; anything
// else counts as nothing, so a hand-edited file cannot stop the report.
double stored_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return util::parse_double(v.get<std::string>()).value_or(0.0);
    return 0.0;
}

// Gives each row the running number of its voucher and item. A voucher's
// rows share its date, so the counts start afresh on every date.
class KeyCounter {
public:
    std::string next(const std::string& date, const std::string& guid, const std::string& item) {
        if (date != date_) {
            counts_.clear();
            date_ = date;
        }
        std::string base = guid + "|" + item;
        const int n = ++counts_[base];
        return base + "|" + std::to_string(n);
    }

private:
    std::string date_;
    std::unordered_map<std::string, int> counts_;
};

}  // namespace

Replay::Replay(util::sql::Db& con, const ComputeArgs& args) : con_(con), args_(args) {}

// ---- links ---------------------------------------------------------------------

// Keeps the links whose sale line is still a sales line up to the end date and
// the parts that still fit: a quantity and a lot that exists, or a typed rate.
void Replay::accept_links() {
    if (!args_.links.is_object() || args_.links.empty()) return;
    std::unordered_set<std::string> wanted, sale_keys, lot_keys;
    for (auto it = args_.links.begin(); it != args_.links.end(); ++it) {
        wanted.insert(it.key());
        if (!it->is_object() || !it->contains("alloc") || !(*it)["alloc"].is_array()) continue;
        for (const auto& a : (*it)["alloc"])
            if (a.is_object() && a.contains("lot") && a["lot"].is_string()) wanted.insert(a["lot"].get<std::string>());
    }
    {
        auto st = con_.prepare(std::string("SELECT i.guid, i.item, i.direction, i.base_type, i.date ") + kMovementsFrom);
        st.bind(1, "");
        st.bind(2, args_.to);
        KeyCounter counter;
        while (st.step()) {
            std::string key = counter.next(st.col_text(4), st.col_text(0), st.col_text(1));
            if (!wanted.count(key)) continue;
            if (st.col_view(2) == "in") lot_keys.insert(key);
            else if (st.col_view(3) == kSaleBase) sale_keys.insert(key);
        }
        auto names = con_.prepare("SELECT name FROM stock_items");
        while (names.step()) lot_keys.insert("OPEN|" + names.col_text(0));
    }
    for (auto it = args_.links.begin(); it != args_.links.end(); ++it) {
        if (!sale_keys.count(it.key()) || !it->is_object()) continue;
        std::vector<LinkPart> kept;
        const Json alloc = it->value("alloc", Json::array());
        if (alloc.is_array())
            for (const auto& a : alloc) {
                if (!a.is_object()) continue;
                const double q = stored_number(a.value("qty", Json()));
                const std::string lot = a.value("lot", Json()).is_string() ? a["lot"].get<std::string>() : "";
                if (!(q > kEpsilon)) continue;
                const bool typed = lot == kRateLot && a.contains("rate") && !a["rate"].is_null();
                if (!typed && (lot == kRateLot || !lot_keys.count(lot))) continue;
                kept.push_back({lot, q, typed ? stored_number(a["rate"]) : 0.0});
            }
        if (kept.empty()) continue;
        for (const auto& p : kept)
            if (p.lot != kRateLot) state_.reserved[p.lot] += p.qty;
        valid_[it.key()] = Link{std::move(kept), stored_number(it->value("qty", Json()))};
    }
    state_.index_lots = !valid_.empty();
}

// A link's hold on its lots ends where the replay passes its sale line, also
// for parts it did not draw: the stock is FIFO's again from here on, and a lot
// made later holds nothing for it.
void Replay::release(const LinkPart& part, PurchaseLot* lot) {
    auto r = state_.reserved.find(part.lot);
    if (r != state_.reserved.end()) r->second = std::max(0.0, r->second - part.qty);
    if (lot) lot->reserved_qty -= std::min(part.qty, lot->reserved_qty);
}

void Replay::release_all(const Link& link) {
    for (const auto& p : link.parts)
        if (p.lot != kRateLot) release(p, state_.lot(p.lot));
}

// ---- opening stock -----------------------------------------------------------------

void Replay::opening_stock() {
    auto st = con_.prepare("SELECT name, opening_qty, opening_value FROM stock_items");
    while (st.step()) {
        const double oq = st.is_null(1) ? 0.0 : st.col_double(1);
        if (!(oq > kEpsilon)) continue;
        const double value = st.is_null(2) ? 0.0 : st.col_double(2);
        const double rate = value != 0 ? value / oq : 0.0;
        const std::string name = st.col_text(0);
        ItemState& x = state_.it(name);
        auto ref = make_ref("Opening", "Opening stock", "", "", "OPEN|" + name);
        x.lots.push_back(state_.new_lot(x, oq, rate, ref));
        x.avg_q = oq;
        x.avg_v = oq * rate;
        x.last_rate = rate;
        x.last_ref = ref;
    }
}

// ---- the replay ----------------------------------------------------------------------

void Replay::run() {
    accept_links();
    // The first date replayed: a kept state stands for everything before it.
    std::string since;
    const bool keeping = keeps_history();
    std::shared_ptr<const History> start;
    if (keeping) start = kept_history(util::path_text(con_.path()), args_.copy_state, args_.from, since);
    if (start) restore(*start);
    else opening_stock();
    auto st = con_.prepare(
        std::string("SELECT i.date, i.base_type, i.vtype, i.vno, i.party, i.item, i.qty, i.rate, i.amount, "
                    "i.direction, i.guid, COALESCE(v.master_id, 0) ") +
        kMovementsFrom);
    st.bind(1, since);
    st.bind(2, args_.to);
    KeyCounter counter;
    std::string month;  // the first 8 characters of the last row's date: "YYYY-MM-"
    while (st.step()) {
        Movement m;
        m.date = st.col_text(0);
        // The rows come by date, so when the month changes every row before
        // this one is of an earlier date: the state here is the month's
        // start (a date that is no ISO day gives none).
        if (keeping && m.date.compare(0, 8, month) != 0) {
            month = m.date.substr(0, 8);
            std::string first = month + "01";
            if (month.size() == 8 && first <= m.date && first > since) keep_state(first);
        }
        m.base = st.col_text(1);
        m.guid = st.col_text(10);
        m.item = st.col_text(5);
        m.key = counter.next(m.date, m.guid, m.item);
        if (std::find(kSkipBases.begin(), kSkipBases.end(), m.base) != kSkipBases.end()) continue;
        const double qty = st.is_null(6) ? 0.0 : std::fabs(st.col_double(6));
        const bool inward = st.col_view(9) == "in";
        if (qty == 0) {
            // A linked sale whose quantity became zero still ends its hold here.
            if (!inward && m.base == kSaleBase)
                if (auto l = valid_.find(m.key); l != valid_.end()) release_all(l->second);
            continue;
        }
        m.vtype = st.col_text(2);
        m.vno = st.col_text(3);
        m.party = st.col_text(4);
        m.qty = qty;
        m.value = st.is_null(8) ? 0.0 : std::fabs(st.col_double(8));
        m.rate = m.value / qty;
        ItemState& x = state_.it(m.item);
        if (inward)
            receive(m, x);
        else
            issue(m, x);
    }
    if (!args_.probe.empty()) throw SaleLineGone("That sale line is not in Tally any more - please refresh the report");
}

// ---- kept states -------------------------------------------------------------------

// A state is kept and reused only where nothing but the copy decides it: a
// link reserves stock from lots bought before the period for a sale inside
// it, so a run with links that still fit replays the whole history, and a
// probe needs every lot ever made.
bool Replay::keeps_history() const { return !args_.copy_state.empty() && args_.probe.empty() && valid_.empty(); }

namespace {

// Copies a run's state. The records before a kept state's date are never
// reported from it, so of a waiting record only what a later line reads is
// kept: the draws of a party's last sale of an item (a return's rate). Each
// last sale is copied once; the other waiting lines share one record that
// nothing reads, as the typed-rate parts of a linked sale do.
void copy_run_state(const CostState& cost, const LastSales& last, CostState& cost_out, LastSales& last_out,
                    std::deque<SaleRecord>& lines_out) {
    std::unordered_map<const SaleRecord*, SaleRecord*> copied;
    for (const auto& [key, r] : last) {
        auto [at, fresh] = copied.try_emplace(r, nullptr);
        if (fresh) {
            SaleRecord& c = lines_out.emplace_back();
            c.alloc_qty = r->alloc_qty;
            c.alloc_value = r->alloc_value;
            c.pending = r->pending;
            at->second = &c;
        }
        last_out.emplace(key, at->second);
    }
    SaleRecord* unread = nullptr;
    cost.copy_open(cost_out, [&](const SaleRecord* r) {
        if (auto f = copied.find(r); f != copied.end()) return f->second;
        if (!unread) unread = &lines_out.emplace_back();
        return unread;
    });
}

}  // namespace

void Replay::restore(const History& h) { copy_run_state(h.cost, h.last_sale, state_, last_sale_, records_); }

void Replay::keep_state(const std::string& as_of) {
    if (!history_wanted(util::path_text(con_.path()), args_.copy_state, as_of)) return;
    auto h = std::make_shared<History>();
    copy_run_state(state_, last_sale_, h->cost, h->last_sale, h->lines);
    keep_history(util::path_text(con_.path()), args_.copy_state, as_of, std::move(h));
}

bool Replay::reported(const Movement& m) const {
    if (!args_.probe.empty() || m.date < args_.from) return false;
    if (!args_.item.empty() && m.item != args_.item) return false;
    if (!args_.party.empty() && m.party != args_.party) return false;
    return true;
}

SaleRecord& Replay::new_record(const Movement& m, bool is_return) {
    records_.emplace_back();
    SaleRecord& r = records_.back();
    if (reported(m)) {
        r.detail = std::make_unique<SaleDetail>();
        SaleDetail& d = *r.detail;
        d.key = m.key;
        d.guid = m.guid;
        d.date = m.date;
        d.vtype = m.vtype;
        d.vno = m.vno;
        d.party = m.party;
        d.item = m.item;
        d.qty = is_return ? -m.qty : m.qty;
        d.sales = is_return ? -m.value : m.value;
        d.is_return = is_return;
        kept_.push_back(&r);
    }
    return r;
}

// The rate goods come back at: what the party's latest sale of the item cost,
// else the oldest open lot's rate, else the current average.
double Replay::return_rate(const Movement& m, const ItemState& x) const {
    auto last = last_sale_.find(m.item + '\x1f' + m.party);
    if (last != last_sale_.end() && last->second->alloc_qty > kEpsilon)
        return last->second->alloc_value / last->second->alloc_qty;
    if (!x.lots.empty()) return x.lots.front()->rate;
    return x.average_rate();
}

void Replay::receive(const Movement& m, ItemState& x) {
    if (m.base == "Purchase") {
        auto ref = make_ref("Purchase", m.vno, m.date, m.party, m.key);
        state_.add_lot(x, m.qty, m.rate, ref);
        x.last_rate = m.rate;
        x.last_ref = ref;
        x.avg_q += m.qty;
        x.avg_v += m.qty * m.rate;
        return;
    }
    if (m.base == "Credit Note") {
        const double rate = return_rate(m, x);
        auto ref = make_ref("Return", m.vno, m.date, m.party, m.key);
        state_.add_lot(x, m.qty, rate, ref);
        x.avg_q += m.qty;
        x.avg_v += m.qty * rate;
        SaleRecord& r = new_record(m, true);
        r.add(m.qty, rate, ref);
        return;
    }
    const double rate = m.rate != 0 ? m.rate : x.average_rate();
    state_.add_lot(x, m.qty, rate, make_ref(m.base.empty() ? m.vtype : m.base, m.vno, m.date, m.party, m.key));
    x.avg_q += m.qty;
    x.avg_v += m.qty * rate;
}

// Goods back to a supplier leave that supplier's newest lots first, then any
// free stock; nothing is costed.
void Replay::purchase_return(const Movement& m, ItemState& x, double avg_rate) {
    double need = m.qty;
    for (auto it = x.lots.rbegin(); it != x.lots.rend(); ++it) {
        if (need <= kEpsilon) break;
        PurchaseLot* lot = *it;
        const double free = lot->qty_left - lot->reserved_qty;
        if (lot->ref->party == m.party && free > kEpsilon) {
            const double q = std::min(free, need);
            lot->qty_left -= q;
            need -= q;
        }
    }
    std::erase_if(x.lots, [](const PurchaseLot* l) { return l->qty_left <= kEpsilon; });
    if (need > kEpsilon) {
        double lost = 0;
        state_.take_fifo(x, need, lost);
    }
    x.avg_q = std::max(0.0, x.avg_q - m.qty);
    x.avg_v = std::max(0.0, x.avg_v - m.qty * avg_rate);
}

void Replay::issue(const Movement& m, ItemState& x) {
    const double avg_rate = x.average_rate();
    if (m.base == "Debit Note") return purchase_return(m, x, avg_rate);
    if (!args_.probe.empty() && args_.probe == m.key) throw Probe(probe_data(m, x));

    const bool sale = m.base == kSaleBase;
    SaleRecord* r = sale ? &new_record(m, false) : nullptr;
    std::vector<CostAlloc> alloc;
    double shortfall = m.qty;
    std::optional<std::string> manual;
    if (sale)
        if (auto l = valid_.find(m.key); l != valid_.end()) manual = apply_link(m, x, l->second, alloc, shortfall);
    double gap = 0.0;
    if (shortfall > kEpsilon) {
        auto more = state_.take_fifo(x, shortfall, gap);
        alloc.insert(alloc.end(), more.begin(), more.end());
    }
    x.avg_q -= m.qty;
    x.avg_v -= m.qty * avg_rate;
    if (x.avg_q <= kEpsilon) x.avg_q = x.avg_v = 0.0;
    if (!sale) return;  // a consumption or another issue: stock leaves, nothing is reported

    for (const auto& a : alloc) r->add(a.qty, a.rate, a.ref);
    r->pending = round_to(gap, 4);
    if (r->detail) {
        r->detail->avg_rate = avg_rate;
        r->detail->last_rate = x.last_rate;
        r->detail->last_ref = x.last_ref;
        r->detail->manual = manual;
    }
    if (gap > kEpsilon) x.pending.push_back({r, gap});
    last_sale_[m.item + '\x1f' + m.party] = r;
}

// The linked lots and typed rates of a sale, before FIFO takes the rest.
std::string Replay::apply_link(const Movement& m, ItemState& x, const Link& link, std::vector<CostAlloc>& alloc,
                               double& shortfall) {
    std::string manual = "manual";
    double typed = 0.0;
    for (const auto& a : link.parts) {
        if (a.lot == kRateLot) {
            const double q = std::min(a.qty, shortfall);
            if (q > kEpsilon) {
                typed += q;
                alloc.push_back({q, a.rate, make_ref("Manual", "", "", "", std::string(kRateLot))});
                shortfall -= q;
            }
            continue;
        }
        PurchaseLot* lot = state_.lot(a.lot);
        const double want = std::min(a.qty, shortfall);
        const double tq = lot ? std::min({want, lot->reserved_qty, lot->qty_left}) : 0.0;
        release(a, lot);
        if (!lot || want <= kEpsilon) continue;
        if (tq > kEpsilon) {
            lot->qty_left -= tq;
            alloc.push_back({tq, lot->rate, lot->ref});
            shortfall -= tq;
        }
        if (tq + kEpsilon < want) manual = "short";
    }
    if (typed > kEpsilon) {
        // The typed part still leaves the stock, oldest free stock first; its
        // cost stays the typed rate. What finds no stock waits, so the next
        // receipt gives that quantity to nobody.
        double gap = 0.0;
        state_.take_fifo(x, typed, gap);
        if (gap > kEpsilon) {
            placeholders_.emplace_back();
            placeholders_.back().pending = round_to(gap, 4);
            x.pending.push_back({&placeholders_.back(), gap});
        }
    }
    CostState::drop_front(x);
    if (link.qty != 0 && std::fabs(link.qty - m.qty) > kEpsilon) manual = "changed";
    return manual;
}

// The lots a probed sale line may take, as they stand before it draws.
Json Replay::probe_data(const Movement& m, const ItemState& x) const {
    std::unordered_map<std::string, double> mine;
    Json rates = Json::array();
    if (auto l = valid_.find(m.key); l != valid_.end())
        for (const auto& a : l->second.parts) {
            if (a.lot == kRateLot)
                rates.push_back(Json{{"qty", round_to(a.qty, 3)}, {"rate", round_to(a.rate, 4)}});
            else
                mine[a.lot] = a.qty;
        }
    Json lots = Json::array();
    for (const PurchaseLot* lot : x.all_lots) {
        auto f = mine.find(lot->ref->key);
        const double own = f == mine.end() ? 0.0 : f->second;
        const double available = std::max(0.0, lot->qty_left - lot->reserved_qty) + std::min(own, lot->reserved_qty);
        lots.push_back(Json{{"lot", lot->ref->key},
                            {"kind", lot->ref->kind},
                            {"vno", lot->ref->vno},
                            {"date", lot->ref->date},
                            {"party", lot->ref->party},
                            {"rate", round_to(lot->rate, 4)},
                            {"available", round_to(available, 3)},
                            {"chosen", round_to(own, 3)}});
    }
    Json last = (x.last_rate && *x.last_rate != 0) ? Json(round_to(*x.last_rate, 4)) : Json();
    return Json{{"key", m.key},   {"date", m.date},
                {"vno", m.vno},   {"party", m.party},
                {"item", m.item}, {"qty", round_to(m.qty, 3)},
                {"sale_rate", round_to(m.rate)}, {"lots", lots},
                {"rates", rates}, {"last_rate", last}};
}

}  // namespace zandrel::gp::detail
