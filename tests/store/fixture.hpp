/*
 * Builds ledger lines, stock lines and whole vouchers from a few arguments, filling fixed values
 * for the fields a caller does not pass. The lines are made first and handed over in vectors,
 * which the voucher builder moves into its record.
 */
#pragma once
// Small records for the store's tests.
#include <string>
#include <vector>

#include "tally/records.hpp"

namespace zandrel::testing {

inline tally::VoucherLedgerEntry line(const std::string& ledger, double amount,
                                      std::vector<tally::VoucherBillAllocation> bills = {},
                                      std::vector<tally::VoucherCostAllocation> costs = {}) {
    tally::VoucherLedgerEntry e;
    e.ledger = ledger;
    e.amount = amount;
    e.bills = std::move(bills);
    e.costs = std::move(costs);
    return e;
}

// Leaving out inward keeps is_inward empty, which is a different state from false.
inline tally::VoucherInventoryLine stock(const std::string& item, double qty, double rate, double amount,
                                         std::optional<bool> inward = std::nullopt) {
    tally::VoucherInventoryLine l;
    l.item = item;
    l.qty = qty;
    l.unit = "Nos";
    l.rate = rate;
    l.amount = amount;
    l.is_inward = inward;
    l.godown = "Main";
    return l;
}

inline tally::VoucherRecord voucher(const std::string& guid, const std::string& date, const std::string& vtype,
                                    const std::string& party, std::vector<tally::VoucherLedgerEntry> lines,
                                    std::vector<tally::VoucherInventoryLine> inv = {}, std::int64_t alter = 1) {
    tally::VoucherRecord v;
    v.guid = guid;
    // One number fills both ids, so vouchers built with the default alter all have master_id 1 and
    // are told apart by guid, which also serves as the voucher number.
    v.master_id = alter;
    v.alter_id = alter;
    v.date = date;
    v.vtype = vtype;
    v.vno = guid;
    v.party = party;
    v.ledger_entries = std::move(lines);
    v.inventory = std::move(inv);
    return v;
}

}  // namespace zandrel::testing
