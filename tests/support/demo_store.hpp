/*
 * Builds a database at a given path from one in-memory demo company. Each kind of master, and then
 * the vouchers, is copied into a vector of tally records and handed to the matching store writer,
 * all over one connection. Amounts are whole paise in the demo books and become rupees on the way.
 * Groups go first because the ledger writer takes the result of the group writer, and a single
 * commit comes after the last write.
 */
#pragma once
// Demo books stored as a sync would store them, through the store's own
// writers, without the simulator and the wire between: for tests that check
// the program's figures against what the books themselves say. Only for test
// programs that link the store.
#include <filesystem>
#include <vector>

#include "fakes/demo_books.hpp"
#include "store/db.hpp"
#include "store/writers.hpp"
#include "tally/records.hpp"

namespace zandrel::testing {

namespace fk = zandrel::fakes;

// Dividing by 100.0 rather than 100 keeps the paise: 12345 becomes 123.45, not 123.
inline double rupees(fk::Paise p) { return static_cast<double>(p) / 100.0; }

// What a sync would store for the company, through the same writers.
inline void store_demo_company(const fk::Company& c, const std::filesystem::path& path) {
    store::create_database(path);
    auto con = store::connect_path(path, false);

    std::vector<tally::GroupRecord> groups;
    // The fields are filled by position, so the three flags must stay in the record's own order;
    // two swapped flags would still compile.
    for (auto& g : c.groups) groups.push_back({g.name, g.parent, g.is_revenue, g.affects_gp, g.is_deemed_positive});
    auto gmap = store::write_groups(con, groups);

    // Closing balances are worked out from the whole company once, before the loop, and then
    // looked up by ledger name.
    auto closings = fk::ledger_closings(c);
    std::vector<tally::LedgerRecord> ledgers;
    for (auto& l : c.ledgers) {
        tally::LedgerRecord r;
        r.name = l.name;
        r.parent = l.parent;
        r.opening = rupees(l.opening);
        r.closing = rupees(closings[l.name]);
        r.state = l.state;
        r.credit_days = l.credit_days;
        r.is_billwise = l.is_billwise;
        for (auto& b : l.opening_bills) r.opening_bills.push_back({b.name, b.date, rupees(b.amount), b.credit_days});
        ledgers.push_back(std::move(r));
    }
    store::write_ledgers(con, ledgers, gmap, false);

    std::vector<tally::VoucherTypeRecord> vtypes;
    for (auto& t : c.voucher_types) vtypes.push_back({t.name, t.parent});
    store::write_voucher_types(con, vtypes);
    std::vector<tally::StockGroupRecord> sgroups;
    for (auto& g : c.stock_groups) sgroups.push_back({g.name, g.parent});
    store::write_stock_groups(con, sgroups);
    std::vector<tally::StockItemRecord> items;
    for (auto& s : c.stock_items) {
        tally::StockItemRecord r;
        r.name = s.name;
        r.parent = s.parent;
        r.unit = s.unit;
        r.opening_qty = s.opening_qty;
        r.opening_value = rupees(s.opening_value);
        items.push_back(std::move(r));
    }
    store::write_stock_items(con, items);

    // Shared by a voucher's own ledger entries and the accounting entries under its stock lines,
    // so both convert bills and cost allocations alike.
    auto entry = [](const fk::LedgerEntry& e) {
        tally::VoucherLedgerEntry le;
        le.ledger = e.ledger;
        le.amount = rupees(e.amount);
        for (auto& b : e.bills) le.bills.push_back({b.name, b.type, rupees(b.amount), b.credit_days});
        for (auto& k : e.costs) le.costs.push_back({k.category, k.cost_centre, rupees(k.amount)});
        return le;
    };
    std::vector<tally::VoucherRecord> vouchers;
    for (auto& v : c.vouchers) {
        tally::VoucherRecord r;
        r.guid = v.guid;
        r.master_id = v.master_id;
        r.alter_id = v.alter_id;
        r.date = v.date;
        r.vtype = v.vtype;
        r.vno = v.vno;
        r.party = v.party;
        r.narration = v.narration;
        r.cancelled = v.cancelled;
        r.optional = v.optional;
        for (auto& e : v.ledger_entries) r.ledger_entries.push_back(entry(e));
        for (auto& i : v.inventory) {
            tally::VoucherInventoryLine il;
            il.item = i.item;
            il.qty = i.qty;
            il.unit = i.unit;
            il.rate = i.rate;
            // The sign is turned for stock lines only: 50000 paise is stored as -500.0, while
            // ledger, bill and cost amounts keep theirs.
            il.amount = -rupees(i.amount);
            il.is_inward = i.deemed_positive;
            r.inventory.push_back(il);
            // The accounting entries of a stock line join the voucher's single ledger list, after
            // its own entries and in stock line order.
            for (auto& a : i.accounting) r.ledger_entries.push_back(entry(a));
        }
        vouchers.push_back(std::move(r));
    }
    store::store_vouchers(con, vouchers);
    store::commit(con);
}

}  // namespace zandrel::testing
