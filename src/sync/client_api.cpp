/*
 * Adapts a shared Tally client to the abstract API that the sync code calls. Nearly every call
 * goes straight through to the one client held in a shared pointer, with arguments and results
 * passed on unaltered, so the adapter holds no state of its own. The exception is the deferred
 * voucher read, which fetches text at once and hands back a closure that parses it later. Callers
 * get an instance through the factory function at the end, since the class itself is local to this
 * source.
 */
#include "sync/tally_api.hpp"

namespace zandrel::sync {

namespace {

class ClientApi final : public TallyApi {
public:
    explicit ClientApi(std::shared_ptr<tally::TallyClient> c) : c_(std::move(c)) {}

    double timeout() const override { return c_->timeout(); }
    // The value goes to the shared client and no copy is kept here, so timeout() reads back
    // whatever that client reports.
    void set_timeout(double s) override { c_->set_timeout(s); }
    void set_on_bytes(tally::BytesCallback cb) override { c_->set_on_bytes(std::move(cb)); }
    bool ping() override { return c_->ping(); }
    std::vector<tally::TallyCompanyRecord> companies() override { return c_->companies(); }
    std::vector<tally::GroupRecord> groups(const std::string& co) override { return c_->groups(co); }
    std::vector<tally::LedgerRecord> ledgers(const std::string& co, const std::string& to, bool closing) override {
        return c_->ledgers(co, to, closing);
    }
    tally::PartyDetailsMap party_details(const std::string& co) override { return c_->party_details(co); }
    std::optional<tally::CompanyInfoRecord> company_info(const std::string& co) override { return c_->company_info(co); }
    std::vector<tally::VoucherTypeRecord> voucher_types(const std::string& co) override { return c_->voucher_types(co); }
    std::vector<tally::StockGroupRecord> stock_groups(const std::string& co) override { return c_->stock_groups(co); }
    std::vector<tally::StockItemRecord> stock_items(const std::string& co, const std::string& to) override {
        return c_->stock_items(co, to);
    }
    std::vector<tally::CostCategoryRecord> cost_categories(const std::string& co) override {
        return c_->cost_categories(co);
    }
    std::vector<tally::CostCentreRecord> cost_centres(const std::string& co) override { return c_->cost_centres(co); }
    // The optional is passed on as it comes, so a caller can tell no value from an empty list;
    // units() and bills_on() do the same.
    std::optional<std::vector<tally::GodownRecord>> godowns(const std::string& co) override {
        return c_->godowns(co);
    }
    std::optional<std::vector<tally::UnitRecord>> units(const std::string& co) override { return c_->units(co); }
    std::vector<tally::VoucherRecord> vouchers(const std::string& co, const std::string& a, const std::string& b,
                                               std::optional<std::int64_t> m) override {
        return c_->vouchers(co, a, b, m);
    }
    std::vector<tally::VoucherRecord> vouchers_fast(const std::string& co, const std::string& a, const std::string& b,
                                                    std::optional<std::int64_t> m) override {
        return c_->vouchers_fast(co, a, b, m);
    }
    VoucherReading vouchers_fast_later(const std::string& co, const std::string& a, const std::string& b,
                                       std::optional<std::int64_t> m) override {
        // The fetch runs here, before the method returns, so an exception from it reaches the
        // caller now, while one from parsing appears only when the closure is called. Holding the
        // text by shared pointer keeps the closure cheap to copy, and all copies refer to the same
        // string.
        auto text = std::make_shared<std::string>(c_->vouchers_fast_text(co, a, b, m));
        // Captures only the text, not this or c_, so the closure can outlive the adapter and run
        // without touching the client.
        return [text] {
            auto vs = tally::parse_fast(*text);
            // Swapping with a temporary gives up the large buffer straight away, where clear()
            // could keep its capacity for as long as a copy of the closure lives. The closure is
            // therefore good for one reading: a second call, even through a copy, would parse an
            // empty string. The parsed records must not point into the text.
            std::string().swap(*text);
            return vs;
        };
    }
    std::vector<tally::VoucherIndexRow> voucher_index(const std::string& co, const std::string& a, const std::string& b,
                                                      bool fast) override {
        return c_->voucher_index(co, a, b, fast);
    }
    IndexReading voucher_index_later(const std::string& co, const std::string& a, const std::string& b,
                                     bool fast) override {
        // Unlike vouchers_fast_later, the split between fetching and parsing is left to the
        // client, which builds the closure itself.
        return c_->voucher_index_later(co, a, b, fast);
    }
    std::int64_t voucher_count(const std::string& co, const std::string& a, const std::string& b) override {
        return c_->voucher_count(co, a, b);
    }
    std::map<std::string, std::int64_t> voucher_day_counts(const std::string& co, const std::string& a,
                                                           const std::string& b) override {
        return c_->voucher_day_counts(co, a, b);
    }
    std::map<std::string, double> ledger_closings(const std::string& co, const std::vector<std::string>& names,
                                                  const std::string& to) override {
        return c_->ledger_closings(co, names, to);
    }
    tally::BalancesOn balances_on(const std::string& co, const std::string& from, const std::string& on) override {
        return c_->balances_on(co, from, on);
    }
    std::optional<std::vector<tally::OpeningBillRecord>> bills_on(const std::string& co, const std::string& from,
                                                                 const std::string& on) override {
        return c_->bills_on(co, from, on);
    }

private:
    // Must not be null, as the methods dereference it unchecked; a null would pass construction
    // and fail only at the first call.
    std::shared_ptr<tally::TallyClient> c_;
};

}  // namespace

// Shares ownership of the client, so it lives at least as long as the returned object.
std::shared_ptr<TallyApi> client_api(std::shared_ptr<tally::TallyClient> client) {
    return std::make_shared<ClientApi>(std::move(client));
}

}  // namespace zandrel::sync
