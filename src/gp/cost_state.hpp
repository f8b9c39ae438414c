#pragma once
// The per-item cost state of one gross-profit run: purchase lots, sale lines
// waiting for stock, the moving average and the last purchase rate, and the
// operations that change them. Internal to the gross-profit unit; a run owns
// all of it, so nothing here is shared between threads.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gp/fifo_gp.hpp"

namespace zandrel::gp::detail {

struct PurchaseLot {
    double qty_left = 0;
    double rate = 0;
    LotRefPtr ref;
    double reserved_qty = 0;  // held for sale lines by cost links; FIFO never takes it
};

struct CostAlloc {
    double qty = 0, rate = 0;
    LotRefPtr ref;
};

// What a reported line needs beyond its draws. Lines outside the period or
// the filters carry none, which keeps a long replay small.
struct SaleDetail {
    std::string key, guid, date, vtype, vno, party, item;
    double qty = 0, sales = 0;  // negative on a return
    bool is_return = false;
    double avg_rate = 0;
    std::optional<double> last_rate;
    LotRefPtr last_ref;
    std::optional<std::string> manual;
    std::vector<CostAlloc> alloc;
};

// The working record of one sale or sales-return line (or of the typed-rate
// part of a linked sale that found no stock, which no report shows).
struct SaleRecord {
    double alloc_qty = 0, alloc_value = 0;  // running sums of the draws, in order
    double pending = 0;                     // quantity still without cost, 4 decimals
    std::unique_ptr<SaleDetail> detail;

    void add(double qty, double rate, const LotRefPtr& ref) {
        alloc_qty += qty;
        alloc_value += qty * rate;
        if (detail) detail->alloc.push_back({qty, rate, ref});
    }
};

struct PendingEntry {
    SaleRecord* line;
    double need;
};

struct ItemState {
    std::deque<PurchaseLot*> lots;     // open lots, oldest first
    std::deque<PendingEntry> pending;  // sale lines short of stock, oldest first
    double avg_q = 0, avg_v = 0;
    std::optional<double> last_rate;
    LotRefPtr last_ref;
    std::vector<PurchaseLot*> all_lots;  // every lot made, in order of making

    // avg_v / avg_q, else a non-zero last rate, else 0.
    double average_rate() const;
};

// The lots and item states of one run.
class CostState {
public:
    // Lot key -> quantity all accepted links hold on it.
    std::unordered_map<std::string, double> reserved;
    // Whether lots are looked up by key (only runs with links need it).
    bool index_lots = false;

    ItemState& it(const std::string& item);
    PurchaseLot* new_lot(ItemState& x, double qty, double rate, LotRefPtr ref);
    // Draws up to qty of free stock, oldest lot first; gives the draws and
    // the quantity still missing.
    std::vector<CostAlloc> take_fifo(ItemState& x, double qty, double& missing);
    // A receipt: settles waiting sale lines oldest first from its free part,
    // then queues what is left.
    void add_lot(ItemState& x, double qty, double rate, LotRefPtr ref);
    PurchaseLot* lot(const std::string& key) const;
    // Drops used-up lots from the front of the queue.
    static void drop_front(ItemState& x);
    // Copies each item's open lots, waiting sale lines and rates into `out`,
    // an empty state, so that a replay can go on from there; `line` gives
    // the copy of a waiting record. Only a state of a run without cost links
    // is copied whole: the list of every lot made, which only a probe reads,
    // is left out.
    void copy_open(CostState& out, const std::function<SaleRecord*(const SaleRecord*)>& line) const;

private:
    std::unordered_map<std::string, ItemState> items_;
    std::deque<PurchaseLot> pool_;  // stable addresses for the queues and lists
    std::unordered_map<std::string, PurchaseLot*> by_key_;
};

}  // namespace zandrel::gp::detail
