#pragma once
// Two small hand-made companies whose report figures are worked out by hand
// in the tests:
// - "Fixture Co": debtors, a creditor, cash and bank, sales with GST, a credit
//   note, a debit note, a cancelled and an optional sale, a journal, cost
//   centres, stock items and pending bills (financial year 2024-25, plus one
//   sale before it and one after it).
// - "CD Co": parties for the cash-discount statement, no bills and no cost
//   centres, ledger closings only (the outstanding report's fallback).
#include <filesystem>
#include <string>

namespace zandrel::testing {

inline const std::string kFixtureCo = "Fixture Co";
inline const std::string kCdCo = "CD Co";
// "GP Co": two sales partly allocated to cost centres, one above and one
// below the share that counts as left unallocated.
inline const std::string kGpCo = "GP Co";

// Creates the copy at `db` with the store's schema and the rows by hand.
void make_fixture_co(const std::filesystem::path& db);
void make_cd_co(const std::filesystem::path& db);
void make_gp_co(const std::filesystem::path& db);

}  // namespace zandrel::testing
