// Pending bills summed in one pass over the bill lines.
#include "store/bills.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "util/numbers.hpp"

namespace zandrel::store {

namespace {

std::string_view column_view(util::sql::Stmt& st, int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), i))) : std::string_view();
}

struct BillKey {
    std::string party;
    std::optional<std::string> bill;  // a bill without a name is its own group, ordered first
    bool operator==(const BillKey&) const = default;
    bool operator<(const BillKey& o) const { return std::tie(party, bill) < std::tie(o.party, o.bill); }
};

struct BillKeyHash {
    std::size_t operator()(const BillKey& k) const {
        const std::size_t h = std::hash<std::string>{}(k.party);
        return k.bill ? h ^ (std::hash<std::string>{}(*k.bill) * 31 + 1) : h;
    }
};

struct BillSums {
    util::ExactSum amount;
    bool any_amount = false;
    std::optional<std::string> first_date;  // of the lines that raise the bill
    std::optional<double> credit_days;
};

}  // namespace

util::StringSet posted_guids(Db& con) {
    util::StringSet out;
    auto st = con.prepare("SELECT guid FROM vouchers WHERE cancelled=0 AND optional=0");
    while (st.step())
        if (!st.is_null(0)) out.insert(column_view(st, 0));
    return out;
}

std::vector<PendingBill> pending_bills(Db& con, const util::StringSet& posted_set,
                                       const std::function<bool(std::string_view)>& wanted,
                                       const std::optional<std::string>& upto) {
    PostedCheck posted(posted_set);
    std::unordered_map<BillKey, BillSums, BillKeyHash> sums;
    auto take = [&](util::sql::Stmt& st, bool opening) {
        while (st.step()) {
            if (st.is_null(0)) continue;
            const std::string_view party = column_view(st, 0);
            if (!wanted(party)) continue;
            std::string_view type = "Opening";
            if (!opening) {
                if (st.is_null(5)) continue;
                type = column_view(st, 5);
                if (type == "On Account") continue;
                if (st.is_null(6) || !posted(column_view(st, 6))) continue;
            }
            BillKey key{std::string(party), std::nullopt};
            if (!st.is_null(1)) key.bill = std::string(column_view(st, 1));
            BillSums& s = sums[std::move(key)];
            if (!st.is_null(3)) {
                s.amount.add(st.col_double(3));
                s.any_amount = true;
            }
            if (!st.is_null(2) && (type == "New Ref" || type == "Opening" || type == "Advance")) {
                const std::string_view date = column_view(st, 2);
                if (!s.first_date || date < *s.first_date) s.first_date = std::string(date);
            }
            const int cd_type = sqlite3_column_type(st.handle(), 4);
            if (cd_type == SQLITE_INTEGER || cd_type == SQLITE_FLOAT) {
                const double cd = st.col_double(4);
                if (!s.credit_days || cd > *s.credit_days) s.credit_days = cd;
            }
        }
    };
    {
        auto st = con.prepare("SELECT ledger, bill_name, date, amount, credit_days FROM opening_bills");
        take(st, true);
    }
    {
        auto st = con.prepare(
            upto ? "SELECT ledger, bill_name, date, amount, credit_days, bill_type, guid FROM bill_entries NOT INDEXED"
                   " WHERE date <= ?"
                 : "SELECT ledger, bill_name, date, amount, credit_days, bill_type, guid FROM bill_entries NOT INDEXED");
        if (upto) st.bind(1, *upto);
        take(st, false);
    }
    std::vector<std::pair<const BillKey*, BillSums*>> open;
    open.reserve(sums.size());
    for (auto& [k, s] : sums)
        if (s.any_amount && std::fabs(s.amount.value()) > 0.5) open.emplace_back(&k, &s);
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<PendingBill> out;
    out.reserve(open.size());
    for (const auto& [k, s] : open)
        out.push_back(PendingBill{k->party, k->bill, std::move(s->first_date), s->credit_days,
                                  util::round_half_even(s->amount.value(), 2)});
    return out;
}


}  // namespace zandrel::store
