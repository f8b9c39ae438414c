#pragma once
// A scripted Tally for the sync engine's tests: fixed records, a log of the
// voucher reads, and hooks that make a read fail.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/tally_api.hpp"
#include "util/errors.hpp"

namespace zandrel::testing {

class FakeTally : public sync::TallyApi {
public:
    struct Read {
        std::string kind;  // "normal", "fast", "index", "index_fast"
        std::string a, b;
        double timeout;
    };

    double timeout_s = 180;
    // The alteration id each read of vouchers asked above (0: every one).
    std::vector<std::int64_t> vouchers_above;
    std::vector<tally::TallyCompanyRecord> company_list;
    // Every company holds some of Tally's own groups and voucher types.
    std::vector<tally::GroupRecord> group_list = {{"Current Assets", "", false, false, true}};
    std::vector<tally::LedgerRecord> ledger_list;
    tally::PartyDetailsMap parties;
    std::optional<tally::CompanyInfoRecord> info;
    std::vector<tally::VoucherTypeRecord> vtypes = {{"Sales", ""}, {"Purchase", ""}, {"Receipt", ""},
                                                    {"Payment", ""}, {"Journal", ""}, {"Contra", ""}};
    std::vector<tally::StockGroupRecord> sgroups;
    std::vector<tally::StockItemRecord> items;
    std::vector<tally::CostCategoryRecord> categories;
    std::vector<tally::CostCentreRecord> centres;
    std::vector<tally::VoucherRecord> book;  // every voucher, any order
    tally::BalancesOn balances;
    std::optional<std::vector<tally::OpeningBillRecord>> bills;
    std::map<std::string, double> closings_of;

    // Called before each voucher or index read; may throw.
    std::function<void(const Read&)> before_read;
    // Changes what the fast read returns.
    std::function<void(std::vector<tally::VoucherRecord>&)> fast_edit;
    // A fast answer, of vouchers or of the index (by its first day), that
    // Tally sends whole but that cannot be read, as a damaged answer would be
    // found while parsing.
    std::function<bool(const std::string& a)> unreadable_fast;
    // A Tally that misanswers: changes the index rows or the count it gives
    // for a..b (the count's argument is the true one).
    std::function<void(std::vector<tally::VoucherIndexRow>&, const std::string& a, const std::string& b)> index_edit;
    std::function<std::int64_t(std::int64_t, const std::string& a, const std::string& b)> count_edit;
    // The same for the counts of each day of a..b (given the true ones).
    std::function<void(std::map<std::string, std::int64_t>&)> day_count_edit;
    std::function<void()> before_party_details;
    std::function<void()> before_cost_centres;
    std::function<void()> before_bills;
    std::vector<Read> reads;
    int counts_asked = 0;
    int day_counts_asked = 0;
    std::vector<std::vector<std::string>> closing_requests;

    double timeout() const override { return timeout_s; }
    void set_timeout(double s) override { timeout_s = s; }
    void set_on_bytes(tally::BytesCallback) override {}
    bool ping() override { return true; }
    std::vector<tally::TallyCompanyRecord> companies() override { return company_list; }
    std::vector<tally::GroupRecord> groups(const std::string&) override { return group_list; }
    std::vector<tally::LedgerRecord> ledgers(const std::string&, const std::string&, bool closing) override {
        auto out = ledger_list;
        if (!closing)
            for (auto& l : out) l.closing.reset();
        return out;
    }
    tally::PartyDetailsMap party_details(const std::string&) override {
        if (before_party_details) before_party_details();
        return parties;
    }
    std::optional<tally::CompanyInfoRecord> company_info(const std::string&) override { return info; }
    std::vector<tally::VoucherTypeRecord> voucher_types(const std::string&) override { return vtypes; }
    std::vector<tally::StockGroupRecord> stock_groups(const std::string&) override { return sgroups; }
    std::vector<tally::StockItemRecord> stock_items(const std::string&, const std::string&) override { return items; }
    std::vector<tally::CostCategoryRecord> cost_categories(const std::string&) override {
        if (before_cost_centres) before_cost_centres();
        return categories;
    }
    std::vector<tally::CostCentreRecord> cost_centres(const std::string&) override { return centres; }

    std::vector<tally::VoucherRecord> period(const std::string& a, const std::string& b,
                                             std::optional<std::int64_t> min_alter) const {
        std::vector<tally::VoucherRecord> out;
        for (const auto& v : book)
            if (v.date >= a && v.date <= b && (!min_alter || v.alter_id > *min_alter)) out.push_back(v);
        return out;
    }
    std::vector<tally::VoucherRecord> vouchers(const std::string&, const std::string& a, const std::string& b,
                                               std::optional<std::int64_t> m) override {
        note({"normal", a, b, timeout_s});
        asked_above(m);
        return period(a, b, m);
    }
    std::vector<tally::VoucherRecord> vouchers_fast(const std::string&, const std::string& a, const std::string& b,
                                                    std::optional<std::int64_t> m) override {
        note({"fast", a, b, timeout_s});
        asked_above(m);
        auto out = period(a, b, m);
        if (fast_edit) fast_edit(out);
        return out;
    }
    VoucherReading vouchers_fast_later(const std::string& co, const std::string& a, const std::string& b,
                                       std::optional<std::int64_t> m) override {
        auto vs = vouchers_fast(co, a, b, m);
        if (unreadable_fast && unreadable_fast(a))
            return []() -> std::vector<tally::VoucherRecord> { throw TallyError("fast read: bad row"); };
        return sync::already_read(std::move(vs));
    }
    std::vector<tally::VoucherIndexRow> voucher_index(const std::string&, const std::string& a, const std::string& b,
                                                      bool fast) override {
        note({fast ? "index_fast" : "index", a, b, timeout_s});
        std::vector<tally::VoucherIndexRow> out;
        for (const auto& v : period(a, b, std::nullopt)) out.push_back({v.guid, v.alter_id, v.date});
        if (index_edit) index_edit(out, a, b);
        return out;
    }
    IndexReading voucher_index_later(const std::string& co, const std::string& a, const std::string& b,
                                     bool fast) override {
        auto rows = voucher_index(co, a, b, fast);
        if (fast && unreadable_fast && unreadable_fast(a))
            return []() -> std::vector<tally::VoucherIndexRow> { throw TallyError("fast read: bad row"); };
        return sync::already_read(std::move(rows));
    }
    // Counted apart from the reads: a run may ask it beside one.
    std::int64_t voucher_count(const std::string&, const std::string& a, const std::string& b) override {
        {
            std::lock_guard lk(log_mu);
            ++counts_asked;
        }
        const auto n = static_cast<std::int64_t>(period(a, b, std::nullopt).size());
        return count_edit ? count_edit(n, a, b) : n;
    }
    std::map<std::string, std::int64_t> voucher_day_counts(const std::string&, const std::string& a,
                                                           const std::string& b) override {
        {
            std::lock_guard lk(log_mu);
            ++day_counts_asked;
        }
        std::map<std::string, std::int64_t> out;
        for (const auto& v : period(a, b, std::nullopt)) ++out[v.date];
        if (day_count_edit) day_count_edit(out);
        return out;
    }
    std::map<std::string, double> ledger_closings(const std::string&, const std::vector<std::string>& names,
                                                  const std::string&) override {
        {
            std::lock_guard lk(log_mu);
            closing_requests.push_back(names);
        }
        std::map<std::string, double> out;
        for (const auto& n : names)
            if (closings_of.count(n)) out[n] = closings_of.at(n);
        return out;
    }
    tally::BalancesOn balances_on(const std::string&, const std::string&, const std::string&) override {
        return balances;
    }
    std::optional<std::vector<tally::OpeningBillRecord>> bills_on(const std::string&, const std::string&,
                                                                 const std::string&) override {
        if (before_bills) before_bills();
        return bills;
    }

private:
    // A run asks some reads beside others, each from a thread of its own:
    // the logs are written under a lock.
    void note(const Read& r) {
        {
            std::lock_guard lk(log_mu);
            reads.push_back(r);
        }
        if (before_read) before_read(r);
    }
    void asked_above(std::optional<std::int64_t> m) {
        std::lock_guard lk(log_mu);
        vouchers_above.push_back(m.value_or(0));
    }
    std::mutex log_mu;
};

}  // namespace zandrel::testing
