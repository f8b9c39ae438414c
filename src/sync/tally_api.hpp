#pragma once
// The reads that the sync engine makes of Tally, as an interface: the program
// uses the one TallyClient through `ClientApi`; tests put a scripted Tally in
// its place. Failures are the client's own (TallyError, TallyTimeout,
// TallyConnectionLost).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tally/records.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::sync {

// A reading step that hands over rows already read.
template <class Row>
std::function<std::vector<Row>()> already_read(std::vector<Row> rows) {
    auto kept = std::make_shared<std::vector<Row>>(std::move(rows));
    return [kept] { return std::move(*kept); };
}

class TallyApi {
public:
    virtual ~TallyApi() = default;

    virtual double timeout() const = 0;
    virtual void set_timeout(double seconds) = 0;
    virtual void set_on_bytes(tally::BytesCallback cb) = 0;

    virtual bool ping() = 0;
    virtual std::vector<tally::TallyCompanyRecord> companies() = 0;
    virtual std::vector<tally::GroupRecord> groups(const std::string& company) = 0;
    virtual std::vector<tally::LedgerRecord> ledgers(const std::string& company, const std::string& to_date,
                                                     bool closing) = 0;
    virtual tally::PartyDetailsMap party_details(const std::string& company) = 0;
    virtual std::optional<tally::CompanyInfoRecord> company_info(const std::string& company) = 0;
    virtual std::vector<tally::VoucherTypeRecord> voucher_types(const std::string& company) = 0;
    virtual std::vector<tally::StockGroupRecord> stock_groups(const std::string& company) = 0;
    virtual std::vector<tally::StockItemRecord> stock_items(const std::string& company, const std::string& to_date) = 0;
    virtual std::vector<tally::CostCategoryRecord> cost_categories(const std::string& company) = 0;
    virtual std::vector<tally::CostCentreRecord> cost_centres(const std::string& company) = 0;
    // The godowns and units of measure the stock lines name; none from a
    // Tally that does not offer them (the copy's are then left as they are).
    virtual std::optional<std::vector<tally::GodownRecord>> godowns(const std::string&) { return std::nullopt; }
    virtual std::optional<std::vector<tally::UnitRecord>> units(const std::string&) { return std::nullopt; }

    virtual std::vector<tally::VoucherRecord> vouchers(const std::string& company, const std::string& from,
                                                       const std::string& to,
                                                       std::optional<std::int64_t> min_alter_id) = 0;
    virtual std::vector<tally::VoucherRecord> vouchers_fast(const std::string& company, const std::string& from,
                                                            const std::string& to,
                                                            std::optional<std::int64_t> min_alter_id) = 0;
    // The fast read in two steps: Tally is asked now, and its answer is read
    // when the returned step is called (on any thread, once), so the next
    // request need not wait for the reading. Failures of the reading are the
    // fast read's own. By default both steps happen at once.
    using VoucherReading = std::function<std::vector<tally::VoucherRecord>()>;
    virtual VoucherReading vouchers_fast_later(const std::string& company, const std::string& from,
                                               const std::string& to, std::optional<std::int64_t> min_alter_id) {
        return already_read(vouchers_fast(company, from, to, min_alter_id));
    }
    virtual std::vector<tally::VoucherIndexRow> voucher_index(const std::string& company, const std::string& from,
                                                              const std::string& to, bool fast) = 0;
    // The index in the same two steps as `vouchers_fast_later`.
    using IndexReading = std::function<std::vector<tally::VoucherIndexRow>()>;
    virtual IndexReading voucher_index_later(const std::string& company, const std::string& from,
                                             const std::string& to, bool fast) {
        return already_read(voucher_index(company, from, to, fast));
    }
    // How many vouchers the index of the period lists, without the rows.
    // By default the index itself is read and its rows counted.
    virtual std::int64_t voucher_count(const std::string& company, const std::string& from, const std::string& to) {
        return static_cast<std::int64_t>(voucher_index(company, from, to, false).size());
    }
    // How many vouchers the index of the period lists on each day
    // ("YYYY-MM-DD"; a day with none has no entry), in one request. By
    // default the index itself is read and its rows counted.
    virtual std::map<std::string, std::int64_t> voucher_day_counts(const std::string& company, const std::string& from,
                                                                   const std::string& to) {
        std::map<std::string, std::int64_t> out;
        for (const auto& row : voucher_index(company, from, to, false)) ++out[row.date];
        return out;
    }

    virtual std::map<std::string, double> ledger_closings(const std::string& company,
                                                          const std::vector<std::string>& names,
                                                          const std::string& to_date) = 0;
    virtual tally::BalancesOn balances_on(const std::string& company, const std::string& books_from,
                                          const std::string& on_date) = 0;
    virtual std::optional<std::vector<tally::OpeningBillRecord>> bills_on(const std::string& company,
                                                                         const std::string& books_from,
                                                                         const std::string& on_date) = 0;
};

// The interface over a real TallyClient (shared with the rest of the program).
std::shared_ptr<TallyApi> client_api(std::shared_ptr<tally::TallyClient> client);

}  // namespace zandrel::sync
