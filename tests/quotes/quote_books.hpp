#pragma once
// A data folder with a company copy for the quotation tests: debtors with
// state and mobile, stock items with closing figures, posted sales lines, and
// quotations saved with the wall clock stopped at a local time.
#include <optional>
#include <string>

#include "features/company_books.hpp"
#include "quotes/quotation.hpp"
#include "support/restore.hpp"

namespace zandrel::testing {

class QuoteBooks {
public:
    explicit QuoteBooks(const std::string& company = "Shree Traders") : name(company), books(company) {
        set_local_clock(2024, 6, 15, 10, 30);
    }

    void party(const std::string& ledger, const std::string& parent, const char* state,
               const char* mobile = nullptr, const char* gstin = nullptr) {
        auto st = books.con.prepare("INSERT INTO ledgers(name, parent, state, mobile, gstin) VALUES (?,?,?,?,?)");
        st.bind(1, ledger).bind(2, parent);
        state ? st.bind(3, state) : st.bind(3, nullptr);
        mobile ? st.bind(4, mobile) : st.bind(4, nullptr);
        gstin ? st.bind(5, gstin) : st.bind(5, nullptr);
        st.run();
    }
    void item(const std::string& item, const char* unit, double qty, std::optional<double> closing_rate,
              const std::string& group = "Primary") {
        auto st = books.con.prepare(
            "INSERT INTO stock_items(name, parent, unit, closing_qty, closing_rate) VALUES (?,?,?,?,?)");
        st.bind(1, item).bind(2, group);
        unit ? st.bind(3, unit) : st.bind(3, nullptr);
        st.bind(4, qty);
        closing_rate ? st.bind(5, *closing_rate) : st.bind(5, nullptr);
        st.run();
    }
    // One posted inventory line of a voucher of base type `base`.
    void sale(const std::string& guid, const std::string& date, const std::string& party, const std::string& item,
              double rate, const std::string& base = "Sales") {
        books.con
            .prepare("INSERT OR IGNORE INTO vouchers(guid, date, vtype, base_type, vno, party, cancelled, optional, "
                     "amount) VALUES (?,?,?,?,?,?,0,0,0)")
            .args(guid, date, base, base, guid, party)
            .run();
        books.con
            .prepare("INSERT INTO inventory_entries(guid, date, vtype, base_type, vno, party, item, qty, unit, rate, "
                     "amount, direction, godown) VALUES (?,?,?,?,?,?,?,1,'Nos',?,?,'out','Main')")
            .args(guid, date, base, base, guid, party, item, rate, rate)
            .run();
    }
    util::sql::Db& db() { return books.db(); }

    ClockRestore clock;
    DataFolder folder;
    std::string name;
    CompanyBooks books;
};

// A quotation for `party` with the given lines (each {item, qty, rate, ...}).
inline Json quote_of(const std::string& party, Json items, Json extra = Json::object()) {
    Json q = Json{{"party", party}, {"items", std::move(items)}};
    for (auto& [k, v] : extra.items()) q[k] = v;
    return q;
}

}  // namespace zandrel::testing
