#pragma once
// The compact record of one company that the phones pick from when they type
// an entry (parties, ledgers, cash and bank, items with rates, voucher types,
// default ledgers), with the company's state and today's headline figures.
//
// `build_snapshot` works over a read-only connection that the caller opened
// and closes; it reads only. The `Mobile` object wraps it (choosing the
// company, its settings and the guessed voucher types) and pushes the records
// to the relay; the web quick-entry form shows the record without `summary`.
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::mobile {

struct SnapshotInputs {
    // The phone settings' state of the company (empty for a company other
    // than the main one): used before the ledgers' most frequent state.
    std::string state;
    // Voucher type per phone entry kind, in the kinds' order.
    Json vtypes = Json::object();
    // The default ledgers; `cash`, `sales` and `purchase` are taken.
    Json defaults = Json::object();
    // Set for the main company only: the companies open for phones.
    std::optional<Json> companies;
    // The MIS day; none means today.
    std::optional<std::string> day;
};

// The record, keys in order: company, state, parties, ledgers, cash_bank,
// items, vtypes, default, sales_ledgers, purchase_ledgers, last_sync,
// summary, and companies for the main company. Database errors propagate.
Json build_snapshot(util::sql::Db& con, const std::string& company, const SnapshotInputs& in);

// The record's text with the keys of every object sorted: equal records give
// equal texts. Used only to tell whether a record changed.
std::string canonical_text(const Json& v);

}  // namespace zandrel::mobile
