/*
 * Keeps stock and sales matched oldest first for each item. take_fifo draws a sale from the open
 * lots and reports what they could not cover, while add_lot gives a new receipt to waiting lines
 * before queueing the rest. Lots live in a deque that grows only at its end, so the pointers in
 * queues, lists and key index stay valid.
 */
#include "gp/cost_state.hpp"

#include <algorithm>

namespace zandrel::gp::detail {

double ItemState::average_rate() const {
    if (avg_q > kEpsilon) return avg_v / avg_q;
    if (last_rate && *last_rate != 0) return *last_rate;
    return 0.0;
}

ItemState& CostState::it(const std::string& item) { return items_[item]; }

PurchaseLot* CostState::new_lot(ItemState& x, double qty, double rate, LotRefPtr ref) {
    double held = 0.0;
    if (!reserved.empty()) {
        auto r = reserved.find(ref->key);
        // The held part is fixed when the lot is made, so `reserved` must be filled beforehand.
        // With 10 received and 4 reserved, 6 stay free for FIFO.
        if (r != reserved.end()) held = std::min(qty, r->second);
    }
    pool_.push_back(PurchaseLot{qty, rate, std::move(ref), held});
    PurchaseLot* lot = &pool_.back();
    if (index_lots) by_key_[lot->ref->key] = lot;  // a later lot of the same key takes its place
    x.all_lots.push_back(lot);
    return lot;
}

void CostState::drop_front(ItemState& x) {
    while (!x.lots.empty() && x.lots.front()->qty_left <= kEpsilon) x.lots.pop_front();
}

std::vector<CostAlloc> CostState::take_fifo(ItemState& x, double qty, double& missing) {
    std::vector<CostAlloc> out;
    double need = qty;
    for (PurchaseLot* lot : x.lots) {
        if (need <= kEpsilon) break;
        const double free = lot->qty_left - lot->reserved_qty;
        if (free <= kEpsilon) continue;  // a wholly reserved or used-up lot keeps its place
        const double q = std::min(free, need);
        out.push_back({q, lot->rate, lot->ref});
        lot->qty_left -= q;
        need -= q;
    }
    drop_front(x);
    missing = need;
    return out;
}

void CostState::add_lot(ItemState& x, double qty, double rate, LotRefPtr ref) {
    PurchaseLot* lot = new_lot(x, qty, rate, std::move(ref));
    double free = qty - lot->reserved_qty;
    // A free lot of 10 meeting lines that need 4 and 8 settles the first, gives the second 6 and
    // leaves it waiting for 2.
    while (free > kEpsilon && !x.pending.empty()) {
        PendingEntry& front = x.pending.front();
        const double q = std::min(front.need, free);
        front.line->add(q, rate, lot->ref);
        front.line->pending = round_to(front.line->pending - q, 4);
        front.need -= q;
        free -= q;
        lot->qty_left -= q;
        if (front.need <= kEpsilon) x.pending.pop_front();
    }
    // Reserved stock still counts in qty_left, so a lot with only that left is queued too.
    if (lot->qty_left > kEpsilon) x.lots.push_back(lot);
}

void CostState::copy_open(CostState& out, const std::function<SaleRecord*(const SaleRecord*)>& line) const {
    for (const auto& [name, x] : items_) {
        ItemState& y = out.items_[name];
        for (const PurchaseLot* lot : x.lots) {
            // The copy goes into the other state's own pool, so draws there leave this state's
            // lots unchanged.
            out.pool_.push_back(*lot);
            y.lots.push_back(&out.pool_.back());
        }
        for (const PendingEntry& p : x.pending) y.pending.push_back({line(p.line), p.need});
        y.avg_q = x.avg_q;
        y.avg_v = x.avg_v;
        y.last_rate = x.last_rate;
        y.last_ref = x.last_ref;
    }
}

PurchaseLot* CostState::lot(const std::string& key) const {
    auto f = by_key_.find(key);
    return f == by_key_.end() ? nullptr : f->second;
}

}  // namespace zandrel::gp::detail
