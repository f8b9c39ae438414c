#pragma once
// Bookkeeping alerts: the checks that find what is wrong in one company's copy
// (cash gone negative, cash dealings above the income-tax limits, a supplier
// bill number used twice, possible duplicate entries, credit limits crossed,
// negative stock, long-overdue bills, overdue parties without a mobile,
// parties without GSTIN, future-dated entries, sales without GST), and
// `run_all`, which runs them all for one day.
//
// Every check is a plain function over the caller's open read-only
// connection: it only reads, catches nothing and returns one `AlertRecord`
// (count 0 when it found nothing). `run_all` isolates each check's failure.
// No state, no locks: calls may run at the same time on any thread.
//
// The compliance due-date alert and the change-watch alert belong to services
// that stand above this library; they reach `run_all` through the two hooks
// below, which find nothing until those services install themselves.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/toolbox.hpp"
#include "store/bills.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::alerts {

using tools::Row;

// One check's finding.
struct AlertRecord {
    std::string id;
    std::string severity;  // "critical", "warn" or "info"
    std::string title;
    std::string detail;
    std::int64_t count = 0;  // every row the check produced
    std::vector<std::string> columns;
    std::vector<Row> rows;  // the first `limit` of them
    std::optional<std::string> link;
    // id, severity, title, detail, count, columns, rows, link.
    Json to_json() const;
};

// The result of one run of every check.
struct AlertReport {
    std::string company;
    std::string date;
    std::string fy_from;
    std::vector<AlertRecord> alerts;  // count > 0 only, sorted
    std::int64_t critical = 0, warn = 0, info = 0;
    std::vector<std::string> errors;  // one message per failed check
    // company, date, fy_from, alerts, counts {critical, warn, info}, errors.
    Json to_json() const;
    Json counts() const;
};

// The group sub-selects pasted after "parent IN": every group under the
// primary group, that group included.
extern const char* const kCashGroups;
extern const char* const kBankGroups;
extern const char* const kDebtorGroups;
extern const char* const kCreditorGroups;
extern const char* const kTaxGroups;

// Every row of `sql` run with `p`, each as a list of cell values.
std::vector<Row> q(util::sql::Db& con, const std::string& sql, const std::vector<util::sql::Value>& p = {});

// A new record; `count` is the number of `rows`, which are cut to `limit`
// (all of them with nullopt).
AlertRecord make_alert(std::string aid, std::string severity, std::string title, std::string detail,
                       std::vector<std::string> columns, std::vector<Row> rows,
                       std::optional<std::string> link = std::nullopt,
                       std::optional<std::size_t> limit = std::size_t{100});

// ---- vouchers and stock ----------------------------------------------------------
AlertRecord duplicate_vouchers(util::sql::Db& con, const std::string& f, const std::string& t);
AlertRecord duplicate_supplier_bill(util::sql::Db& con, const std::string& f, const std::string& t);
AlertRecord future_dated(util::sql::Db& con, const std::string& today);
AlertRecord sales_without_gst(util::sql::Db& con, const std::string& f, const std::string& t);
AlertRecord negative_stock(util::sql::Db& con);

// ---- parties, cash and credit --------------------------------------------------------
AlertRecord cash_negative(util::sql::Db& con, const std::string& f, const std::string& t);
// Each voucher's line on the other ledger counts once, however many cash
// lines the voucher has, and never for more than the cash that voucher paid
// (received): a payment of 5,000 in cash and 45,000 by bank counts 5,000.
AlertRecord cash_payment_limit(util::sql::Db& con, const std::string& f, const std::string& t, double limit = 10000);
AlertRecord cash_receipt_limit(util::sql::Db& con, const std::string& f, const std::string& t, double limit = 200000);
AlertRecord credit_limit_crossed(util::sql::Db& con);
// The payment-reminder list (30 days or more past due, as of `as_of`; today
// when nullopt) read twice: every overdue party, and those without a mobile.
AlertRecord overdue_beyond_credit_days(util::sql::Db& con, const std::string& company,
                                       const std::optional<std::string>& as_of);
AlertRecord overdue_without_mobile(util::sql::Db& con, const std::string& company,
                                   const std::optional<std::string>& as_of);
AlertRecord party_without_gstin(util::sql::Db& con, const std::string& f, const std::string& t);

// ---- the other services' alerts ---------------------------------------------------
using ComplianceHook = std::function<std::optional<AlertRecord>(util::sql::Db& con, const std::string& company)>;
using CctvHook = std::function<std::optional<AlertRecord>(const std::string& company)>;
// Installed by every App as it is made (the server, the console's "ask",
// tests), so the change watch's alert reaches every run of the checks; empty
// hooks find nothing. Any thread; each under its own lock.
void set_compliance_hook(ComplianceHook hook);
void set_cctv_hook(CctvHook hook);
// Copies of the hooks as installed now.
ComplianceHook compliance_hook();
CctvHook cctv_hook();

// ---- the run of every check -----------------------------------------------------------

// What the checks that read nothing but the copy found in one run, in the
// order they run: a later run for the same day, over the copy unchanged,
// takes them instead of running those checks again. The overdue checks, which
// read the saved mobile numbers too, and the other services' checks always run.
struct CopyChecks {
    struct Outcome {
        std::optional<AlertRecord> record;
        std::optional<std::string> error;  // the check failed with this message
    };
    bool filled = false;
    std::vector<Outcome> outcomes;
};

// Runs the fourteen checks for `day` (ISO; today when nullopt or empty) and
// the financial year that holds it. A check that fails adds its message to
// `errors` and the others still run. std::invalid_argument when `day` is not
// an ISO date (no check runs then). `fy_start_month`: the year's first month.
// The overdue checks read the bills from what `kept` holds of the copy when
// anything (the same findings). `copy`, when given: taken when filled, else
// filled by this run.
AlertReport run_all(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day = std::nullopt,
                    int fy_start_month = 4, const store::KeptLines& kept = {}, CopyChecks* copy = nullptr);

// Runs only the checks that read nothing but the copy, for `day` as run_all
// takes it, into `copy` (filled after). std::invalid_argument as run_all.
void fill_copy_checks(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day,
                      int fy_start_month, CopyChecks& copy);

}  // namespace zandrel::alerts
