#pragma once
// The group dashboard: one company's headline figures for a day (sales and
// receipts of the day, month and financial year, the month's purchases and
// payments, and the balances of debtors, overdue debtors, creditors, cash and
// bank), and the same for a list of companies, ranked by the month's sales,
// with a total row and the companies that failed.
//
// Who may call: the web server's "/api/group", the phone's group request and
// the accountant summary (company_figures on a connection it opened itself).
//
// Threads: any. The result cache has one lock, held only while the cache is
// read or written, never while figures are computed, so two callers that miss
// the same key both compute and the later store wins. The dashboard reads up
// to four companies at once, each on a thread of its own that it waits for.
//
// Errors: company_figures catches nothing (a malformed day is a
// ValidationError, a database error passes unchanged); dashboard never fails
// for one company: the company is listed in `errors` instead.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/bills.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::group {

// The 12 figures totalled over the group, in the order of the total row.
extern const std::array<const char*, 12> kSumKeys;

// The 14 figures of one company {company, last_sync, sales_today, ...,
// bank} for `day` (ISO; empty or none: today). Period figures follow the day;
// the balances are those of the last sync whatever the day. The bills come
// from what `kept` holds of the copy when anything (the same figures).
Json company_figures(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day = {},
                     const store::KeptLines& kept = {});

// {ok, date, companies, total, count, errors} over `companies`, each copy
// opened read-only for the call. A result younger than `max_age` seconds for
// the same companies (same order) and day is served again as it was stored.
Json dashboard(const std::vector<std::string>& companies, const std::optional<std::string>& day = {},
               double max_age = 60);

// Empties the result cache (tests).
void forget_cache();

}  // namespace zandrel::group
