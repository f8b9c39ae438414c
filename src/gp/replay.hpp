#pragma once
// The replay of one gross-profit run. Internal to the gross-profit unit.
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gp/cost_state.hpp"

namespace zandrel::gp::detail {

// One stock line as the replay reads it.
struct Movement {
    std::string date, base, vtype, vno, party, item, guid, key;
    double qty = 0, value = 0, rate = 0;  // absolute quantity and value; rate = value / qty
};

struct LinkPart {
    std::string lot;  // a lot key or RATE
    double qty = 0;
    double rate = 0;  // typed rate, for RATE
};

// A stored link that still fits the books.
struct Link {
    std::vector<LinkPart> parts;
    double qty = 0;  // the sale's quantity when the link was saved
};

using LastSales = std::unordered_map<std::string, SaleRecord*>;

// The cost state of a replay at the start of a month: every movement dated
// before `as_of` replayed, none after. Kept read-only and shared; a replay
// that goes on from it works on a copy.
struct History {
    CostState cost;
    std::deque<SaleRecord> lines;  // the records the waiting lines and the last sales point to
    LastSales last_sale;
};

// The kept state of the copy in `file`, kept under its state `copy_state`,
// latest at or before `from`, with its date in `as_of`; none when nothing
// fits. A copy's states under an earlier state of it are dropped when one
// under a new state is kept.
std::shared_ptr<const History> kept_history(const std::string& file, const std::string& copy_state,
                                            const std::string& from, std::string& as_of);
// Whether a state of `as_of` is still to be kept for that copy.
bool history_wanted(const std::string& file, const std::string& copy_state, const std::string& as_of);
void keep_history(const std::string& file, const std::string& copy_state, const std::string& as_of,
                  std::shared_ptr<const History> history);

class Replay {
public:
    Replay(util::sql::Db& con, const ComputeArgs& args);
    // Replays every movement up to the end date. A probe run throws Probe or
    // SaleLineGone instead of ending.
    void run();
    // The records of the lines to report, in replay order.
    const std::vector<SaleRecord*>& kept() const { return kept_; }

private:
    bool keeps_history() const;
    void restore(const History& h);
    void keep_state(const std::string& as_of);
    void accept_links();
    void release(const LinkPart& part, PurchaseLot* lot);
    void release_all(const Link& link);
    void opening_stock();
    bool reported(const Movement& m) const;
    SaleRecord& new_record(const Movement& m, bool is_return);
    double return_rate(const Movement& m, const ItemState& x) const;
    void receive(const Movement& m, ItemState& x);
    void purchase_return(const Movement& m, ItemState& x, double avg_rate);
    void issue(const Movement& m, ItemState& x);
    std::string apply_link(const Movement& m, ItemState& x, const Link& link, std::vector<CostAlloc>& alloc,
                           double& shortfall);
    Json probe_data(const Movement& m, const ItemState& x) const;

    util::sql::Db& con_;
    const ComputeArgs& args_;
    CostState state_;
    std::unordered_map<std::string, Link> valid_;
    std::deque<SaleRecord> records_;
    std::deque<SaleRecord> placeholders_;
    std::vector<SaleRecord*> kept_;
    // item + '\x1f' + party -> that party's latest sale line of the item
    LastSales last_sale_;
};

}  // namespace zandrel::gp::detail
