#pragma once
// The plain records that the Tally client returns. Conventions shared by all:
// - dates are ISO text "YYYY-MM-DD", empty when Tally gave none or an
//   unreadable one;
// - texts are stripped, empty when missing;
// - flags are true only for Tally's "Yes";
// - whole numbers are Tally's number truncated toward zero;
// - signs: Tally writes a debit as a negative amount. Balances, values and
//   ledger, bill and cost amounts are negated once, so that here a debit is
//   positive and a credit negative (as in the company copy). Quantities, rates,
//   credit periods and inventory amounts keep Tally's sign, a credit limit is
//   positive, and LedgerOpeningBill::amount keeps Tally's sign (the sync
//   engine negates it when it stores the bill).
// - amounts are not rounded here; rounding happens where they are stored or
//   compared.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::tally {

// ---- company list and small masters ---------------------------------------

struct TallyCompanyRecord {
    std::string name = {};
    std::string starting_from = {};
    std::string books_from = {};
    std::string ending_at = {};
    std::string last_voucher_date = {};
    std::int64_t alt_vch_id = 0;
    std::int64_t alt_mst_id = 0;
    bool operator==(const TallyCompanyRecord&) const = default;
};

struct GroupRecord {
    std::string name;
    std::string parent;
    bool is_revenue = false;
    bool affects_gp = false;
    bool is_deemed_positive = false;
    bool operator==(const GroupRecord&) const = default;
};

struct VoucherTypeRecord {
    std::string name;
    std::string parent;
    // Tally's identity of the master (empty when it gave none) and its
    // alteration id: a rename keeps the one and raises the other.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const VoucherTypeRecord&) const = default;
};

struct StockGroupRecord {
    std::string name;
    std::string parent;
    bool operator==(const StockGroupRecord&) const = default;
};

struct CostCategoryRecord {
    std::string name;
    // Tally's identity of the master (empty when it gave none) and its
    // alteration id: a rename keeps the one and raises the other.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const CostCategoryRecord&) const = default;
};

struct GodownRecord {
    std::string name;
    std::string parent;
    // As for cost categories: a rename keeps the GUID and raises the
    // alteration id.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const GodownRecord&) const = default;
};

struct UnitRecord {
    std::string name;
    // As for cost categories: a rename keeps the GUID and raises the
    // alteration id.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const UnitRecord&) const = default;
};

struct CostCentreRecord {
    std::string name;
    std::string parent;
    std::string category;
    // Tally's identity of the master (empty when it gave none) and its
    // alteration id: a rename keeps the one and raises the other.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const CostCentreRecord&) const = default;
};

// The state, country and GSTIN of one company. `company_info` returns none
// when Tally has not loaded a company of that exact name.
struct CompanyInfoRecord {
    std::string state;
    std::string country;
    std::string gstin;
    bool operator==(const CompanyInfoRecord&) const = default;
};

// ---- vouchers --------------------------------------------------------------

struct VoucherBillAllocation {
    std::string name;         // never empty
    std::string type;
    double amount = 0.0;      // debit positive
    std::int64_t credit_days = 0;
    bool operator==(const VoucherBillAllocation&) const = default;
};

struct VoucherCostAllocation {
    std::string category;     // may be empty
    std::string cost_centre;  // never empty
    double amount = 0.0;      // debit positive
    bool operator==(const VoucherCostAllocation&) const = default;
};

struct VoucherLedgerEntry {
    std::string ledger;       // never empty
    double amount = 0.0;      // debit positive
    std::vector<VoucherBillAllocation> bills;
    std::vector<VoucherCostAllocation> costs;
    bool operator==(const VoucherLedgerEntry&) const = default;
};

struct VoucherInventoryLine {
    std::string item;         // never empty
    double qty = 0.0;
    std::string unit;
    double rate = 0.0;
    double amount = 0.0;      // Tally's sign
    std::optional<bool> is_inward;  // none when Tally gave no deemed-positive flag
    std::string godown;
    bool operator==(const VoucherInventoryLine&) const = default;
};

// The shared record of the collection read and the fast read.
struct VoucherRecord {
    std::string guid;
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
    std::string date;
    std::string vtype;
    std::string vno;
    std::string party;
    std::string narration;  // as Tally keeps it: blanks and line breaks around the text stay
    std::string reference;
    bool cancelled = false;
    bool optional = false;
    std::vector<VoucherLedgerEntry> ledger_entries;
    std::vector<VoucherInventoryLine> inventory;
    bool operator==(const VoucherRecord&) const = default;
};

// One row of the voucher index: guid (never empty), alteration id, date.
struct VoucherIndexRow {
    std::string guid;
    std::int64_t alter_id = 0;
    std::string date;
    bool operator==(const VoucherIndexRow&) const = default;
};

// One row of `voucher_ids`: guid (never empty) and alteration id.
struct VoucherIdRow {
    std::string guid;
    std::int64_t alter_id = 0;
    bool operator==(const VoucherIdRow&) const = default;
};

// ---- ledgers, parties, stock items ----------------------------------------

// An opening bill of a ledger master. `amount` keeps Tally's sign (a debit
// bill negative), unlike the ledger's own `opening`.
struct LedgerOpeningBill {
    std::string name;         // never empty
    std::string date;
    double amount = 0.0;
    std::int64_t credit_days = 0;
    bool operator==(const LedgerOpeningBill&) const = default;
};

struct LedgerRecord {
    std::string name = {};
    std::string parent = {};
    double opening = 0.0;                 // debit positive
    std::optional<double> closing = {};   // none when read without closing figures
    std::string gstin = {};
    std::string state = {};
    std::string mobile = {};
    std::string email = {};
    std::int64_t credit_days = 0;
    double credit_limit = 0.0;            // always positive
    std::optional<bool> is_billwise = {}; // none when Tally gave no flag
    std::vector<LedgerOpeningBill> opening_bills = {};
    // Tally's identity of the master (empty when it gave none) and its
    // alteration id: a rename keeps the one and raises the other.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const LedgerRecord&) const = default;
};

// The address and GST block of one ledger; the ledger's name is the key under
// which `party_details` returns it.
struct PartyDetailsRecord {
    std::string mailing;
    std::vector<std::string> address;     // at most 6 lines
    std::string state;
    std::string country;
    std::string pincode;
    std::string gstin;
    std::string reg_type;
    bool operator==(const PartyDetailsRecord&) const = default;
};

// Ledger name to address block, in the order in which names were first met.
using PartyDetailsMap = std::vector<std::pair<std::string, PartyDetailsRecord>>;

struct StockItemRecord {
    std::string name;
    std::string parent;
    std::string category;
    std::string unit;
    double opening_qty = 0.0;
    double opening_value = 0.0;           // debit positive
    double closing_qty = 0.0;
    double closing_value = 0.0;           // debit positive
    double closing_rate = 0.0;
    // Tally's identity of the master (empty when it gave none) and its
    // alteration id: a rename keeps the one and raises the other.
    std::string guid = {};
    std::int64_t alter_id = 0;
    bool operator==(const StockItemRecord&) const = default;
};

// ---- balances and bills on a date -----------------------------------------

// A bill pending at the end of a period.
struct OpeningBillRecord {
    std::string ledger;       // never empty
    std::string name;         // never empty
    std::string date;
    double amount = 0.0;      // debit positive; |amount| > 0.004
    std::int64_t credit_days = 0;
    bool operator==(const OpeningBillRecord&) const = default;
};

struct LiveLedgerBalance {
    std::string name;
    std::string parent;
    double closing = 0.0;     // debit positive
    bool operator==(const LiveLedgerBalance&) const = default;
};

// Closing quantity (Tally's sign) and closing value (debit positive).
struct StockBalance {
    double qty = 0.0;
    double value = 0.0;
    bool operator==(const StockBalance&) const = default;
};

// The result of `balances_on`: every ledger's closing balance and every stock
// item's closing quantity and value over a period.
struct BalancesOn {
    std::map<std::string, double> ledgers;
    std::map<std::string, StockBalance> stock;
    bool operator==(const BalancesOn&) const = default;
};

// ---- user fields -------------------------------------------------------------

// Field name (as the caller spelled it) to its non-empty value, in the order
// of the caller's field list.
using VoucherFieldValues = std::vector<std::pair<std::string, std::string>>;
// Voucher guid to its field values.
using VoucherUsersMap = std::map<std::string, VoucherFieldValues>;
// Candidate field to 1..8 distinct sample values (sorted by code point), in
// the order of the candidates.
using ProbedFieldsMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

}  // namespace zandrel::tally
