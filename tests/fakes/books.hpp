#pragma once
// The books that the Tally simulator serves: one or more companies with their
// masters and vouchers, kept as TallyPrime keeps them and saved as JSON.
//
// Money is held in whole paise (`Paise`), signed with a debit positive and a
// credit negative, so that a voucher balances exactly. Tally's XML writes a
// debit as a negative amount: the simulator turns the sign round on the way out.
// Quantities are plain numbers in the item's unit (never negative); the
// direction of a stock line is its `deemed_positive` flag (true: inward).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zandrel::fakes {

using Paise = std::int64_t;

// "1180.50", "-0.05": two decimals, no grouping.
std::string paise_text(Paise p);
// Rupees as a JSON number to paise, rounded to the nearest paisa.
Paise to_paise(double rupees);

struct Group {
    std::string name;
    std::string parent;  // empty for a primary group
    bool is_revenue = false;
    bool affects_gp = false;
    bool is_deemed_positive = false;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct OpeningBill {
    std::string name;
    std::string date;  // ISO
    Paise amount = 0;  // debit positive
    int credit_days = 0;
};

struct Ledger {
    std::string name;
    std::string parent;
    Paise opening = 0;  // debit positive
    std::string gstin;
    std::string reg_type;  // "Regular", "Composition", "Unregistered", ...
    std::string state;
    std::string country;
    std::string pincode;
    std::string mailing_name;
    std::vector<std::string> address;
    std::string mobile;
    std::string phone;
    std::string email;
    int credit_days = 0;
    Paise credit_limit = 0;  // positive
    bool is_billwise = false;
    std::vector<OpeningBill> opening_bills;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct VoucherType {
    std::string name;
    std::string parent;  // the built-in type names itself
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct Unit {
    std::string name;
    int decimals = 0;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct StockGroup {
    std::string name;
    std::string parent;  // empty under Primary
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct StockItem {
    std::string name;
    std::string parent;
    std::string category;
    std::string unit;
    double gst_rate = 0;  // percent
    std::string hsn;
    double opening_qty = 0;
    Paise opening_value = 0;  // debit positive (an asset)
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct Godown {
    std::string name;
    std::string parent;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct CostCategory {
    std::string name;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct CostCentre {
    std::string name;
    std::string parent;  // empty under Primary
    std::string category;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
};

struct BillAllocation {
    std::string name;
    std::string type;  // "New Ref", "Agst Ref", "Advance", "On Account"
    Paise amount = 0;
    int credit_days = 0;
};

struct CostAllocation {
    std::string category;
    std::string cost_centre;
    Paise amount = 0;
};

struct LedgerEntry {
    std::string ledger;
    Paise amount = 0;
    std::vector<BillAllocation> bills;
    std::vector<CostAllocation> costs;
};

struct InventoryEntry {
    std::string item;
    double qty = 0;
    std::string unit;
    double rate = 0;  // per unit, rupees
    Paise amount = 0;  // debit positive: inward stock is a debit
    bool deemed_positive = false;  // true for stock coming in
    std::string godown;
    std::vector<LedgerEntry> accounting;  // the ledgers the line posts to
};

struct Voucher {
    std::string guid;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
    std::string date;  // ISO
    std::string vtype;
    std::string vno;
    std::string party;
    std::string narration;
    std::string reference;
    bool cancelled = false;
    bool optional = false;
    bool is_invoice = false;
    std::string entered_by;
    std::string altered_by;
    std::vector<std::pair<std::string, std::string>> udfs;  // user-defined fields
    std::vector<LedgerEntry> ledger_entries;
    std::vector<InventoryEntry> inventory;

    // Counts in the books: neither cancelled nor optional.
    bool posted() const { return !cancelled && !optional; }
    // Ledger lines and the accounting allocations of stock lines: what the
    // voucher posts to the ledgers.
    Paise total() const;  // sum of all postings; 0 for a balanced voucher
};

struct Company {
    std::string name;
    std::string guid;
    std::string starting_from;  // ISO, start of the first financial year
    std::string books_from;
    std::string ending_at;      // end of the last financial year held
    std::string state;
    std::string country = "India";
    std::string gstin;
    std::string pincode;
    std::int64_t last_master_id = 0;  // master ids handed out so far
    std::int64_t last_alter_id = 0;   // the company's alteration counter
    std::int64_t alt_mst_id = 0;      // last alteration id given to a master
    std::int64_t alt_vch_id = 0;      // last alteration id given to a voucher

    std::vector<Group> groups;
    std::vector<Ledger> ledgers;
    std::vector<VoucherType> voucher_types;
    std::vector<Unit> units;
    std::vector<StockGroup> stock_groups;
    std::vector<StockItem> stock_items;
    std::vector<Godown> godowns;
    std::vector<CostCategory> cost_categories;
    std::vector<CostCentre> cost_centres;
    std::vector<Voucher> vouchers;  // in the order they were entered

    const Ledger* find_ledger(const std::string& name) const;
    Ledger* find_ledger(const std::string& name);
    const StockItem* find_item(const std::string& name) const;
    Voucher* find_voucher(const std::string& guid);
    const Voucher* find_voucher(const std::string& guid) const;
    // The latest date of any voucher, "" when there is none.
    std::string last_voucher_date() const;
    // A master id and a GUID for a new object, as Tally hands them out.
    std::int64_t next_master_id() { return ++last_master_id; }
    std::string guid_for(std::int64_t master_id) const;
    // Bumps the alteration counter for a voucher or a master.
    std::int64_t bump_voucher_alter_id();
    std::int64_t bump_master_alter_id();
};

struct Books {
    std::vector<Company> companies;
    std::vector<std::string> open;  // the companies loaded in Tally; all when empty

    Company* find(const std::string& name);  // Unicode case-insensitive
    const Company* find(const std::string& name) const;
    // The loaded companies in Tally's order.
    std::vector<const Company*> loaded() const;

    Json to_json() const;
    static Books from_json(const Json& j);  // throws std::runtime_error on bad input
    void save(const std::filesystem::path& path) const;  // written atomically
    static Books load(const std::filesystem::path& path);
};

// --- Figures as on a date, computed from the books as Tally computes them ---

struct StockPosition {
    double qty = 0;
    Paise value = 0;  // debit positive
    double rate = 0;  // per unit
};

struct PendingBill {
    std::string ledger;
    std::string name;
    std::string date;  // the date that opened the bill; may be empty
    Paise amount = 0;  // debit positive
    int credit_days = 0;
};

// Closing balance of every ledger after the posted vouchers dated up to and
// including `to_date` (all of them when empty), opening balance included.
std::map<std::string, Paise> ledger_closings(const Company& c, const std::string& to_date = "");
// Stock after the posted vouchers up to `to_date`; the value at the average cost
// of the opening stock and the stock taken in.
std::map<std::string, StockPosition> stock_closings(const Company& c, const std::string& to_date = "");
// Bills still pending after the posted vouchers up to `to_date`: opening bills
// and bill allocations (other than "On Account") grouped by ledger and name,
// in the order each bill first appears. Bills that net to zero are left out.
std::vector<PendingBill> pending_bills(const Company& c, const std::string& to_date = "");

}  // namespace zandrel::fakes
