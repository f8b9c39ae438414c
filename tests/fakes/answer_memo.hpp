#pragma once
// What the simulator's answers keep from one request to the next while the
// books stay as they are: each company's vouchers by case-folded GUID, so a
// request for a few vouchers by GUID is answered without a pass over the
// books, and its ledgers' closing balances and stock items' closing
// positions over all its vouchers.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/books.hpp"

namespace zandrel::fakes {

// The vouchers' positions by a hash of their case-folded GUID, sorted; a
// look-up gives every voucher that may have a GUID, to be checked against it.
struct GuidIndex {
    std::vector<std::pair<std::uint64_t, std::size_t>> by_hash;
    explicit GuidIndex(const Company& c);
    // The hash of a folded GUID.
    static std::uint64_t hash(std::string_view folded);
    // Appends the positions that may hold `folded`.
    void candidates(std::string_view folded, std::vector<std::size_t>& out) const;
};

// `ledger_closings` and `stock_closings` of a company up to a date on or
// after its last voucher.
struct AllClosings {
    explicit AllClosings(const Company& c);
    std::map<std::string, Paise> closings;
    std::map<std::string, StockPosition> stock;
    std::string last_date;  // of any voucher; empty when none
};

class AnswerMemo {
public:
    // Each made for `c` as the books are at change count `gen`, on the first
    // call that needs it (the caller holds the books unchanged while it uses
    // what it gets).
    std::shared_ptr<const GuidIndex> guid_index(const Company& c, std::uint64_t gen);
    std::shared_ptr<const AllClosings> all_closings(const Company& c, std::uint64_t gen);
    // Both made now for every company of `books`, at change count `gen`.
    void prepare(const Books& books, std::uint64_t gen);

private:
    struct Kept {
        std::shared_ptr<const GuidIndex> guids;
        std::shared_ptr<const AllClosings> closings;
    };
    Kept& kept(const Company& c, std::uint64_t gen);  // under mu_

    std::mutex mu_;
    std::uint64_t gen_ = 0;
    std::map<const Company*, Kept> by_company_;
};

}  // namespace zandrel::fakes
