/*
 * Builds a company database on disk through the store's own functions and fills it row by row, so
 * that the code under test reads the real schema. A DataFolder comes first and has to outlive the
 * books, because it sets the base folder under which the database is made. The constructor of
 * CompanyBooks begins a transaction and adds the standard groups; the helpers then insert into it.
 * db() commits and hands out the same connection, so the rows a test needs are written before the
 * code under test is called.
 */
#pragma once
// Small company copies made by hand in a data folder of their own: the
// groups a forecast and a dashboard read, ledgers, opening bills, vouchers
// with ledger lines and bill allocations.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/config.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "util/sqlite.hpp"

namespace zandrel::testing {

// The data folder of the copies (the program folder a temporary one).
class DataFolder {
public:
    DataFolder() {
        config::set_base_dir(dir.path());
        std::filesystem::create_directories(config::data_dir());
    }
    // This body runs before the member `dir` is destroyed, so the configuration stops pointing at
    // the temporary folder while that still exists.
    ~DataFolder() { config::set_base_dir({}); }
    TempDir dir;
};

class CompanyBooks {
public:
    explicit CompanyBooks(const std::string& company) {
        const auto path = store::db_path(company);
        store::create_database(path);
        con = store::connect_path(path, false);
        store::begin(con);
        meta("company", company);
        // Parents stand before their children, because group() copies the ancestors its parent
        // already has.
        for (auto [g, parent] : {std::pair{"Current Assets", ""}, {"Sundry Debtors", "Current Assets"},
                                 {"Cash-in-Hand", "Current Assets"}, {"Bank Accounts", "Current Assets"},
                                 {"Current Liabilities", ""}, {"Sundry Creditors", "Current Liabilities"},
                                 {"Bank OD A/c", "Current Liabilities"}, {"Sales Accounts", ""},
                                 {"Purchase Accounts", ""}, {"Indirect Expenses", ""},
                                 {"Retail Debtors", "Sundry Debtors"}})
            group(g, parent);
    }

    void group(const std::string& name, const std::string& parent) {
        con.prepare("INSERT INTO groups(name, parent) VALUES (?, ?)").args(name, parent).run();
        con.prepare("INSERT INTO group_tree VALUES (?, ?, 0)").args(name, name).run();
        // Takes over the parent's ancestors one level further away. Retail Debtors ends up with
        // itself at depth 0, Sundry Debtors at 1 and Current Assets at 2. A parent that has not
        // been added yet yields no rows and leaves the group cut off from the tree.
        con.prepare("INSERT INTO group_tree SELECT ?, ancestor, depth + 1 FROM group_tree WHERE group_name = ?")
            .args(name, parent)
            .run();
    }
    void ledger(const std::string& name, const std::string& parent, std::optional<double> closing = std::nullopt,
                std::optional<int> credit_days = std::nullopt) {
        auto st = con.prepare("INSERT INTO ledgers(name, parent, closing, credit_days) VALUES (?,?,?,?)");
        st.bind(1, name).bind(2, parent);
        // NULL keeps "no balance known" apart from a balance of 0; the credit days below are
        // treated the same way.
        if (closing) st.bind(3, *closing); else st.bind(3, nullptr);
        if (credit_days) st.bind(4, *credit_days); else st.bind(4, nullptr);
        st.run();
    }
    // A pending bill held as an opening bill (`date` empty: none known).
    void bill(const std::string& ledger, const std::string& name, const std::string& date, double amount,
              std::optional<int> credit_days = std::nullopt) {
        auto st = con.prepare("INSERT INTO opening_bills VALUES (?,?,?,?,?)");
        st.bind(1, ledger).bind(2, name);
        if (date.empty()) st.bind(3, nullptr); else st.bind(3, date);
        st.bind(4, amount);
        if (credit_days) st.bind(5, *credit_days); else st.bind(5, nullptr);
        st.run();
    }
    // A posted voucher with its ledger lines (signed amounts, debit positive).
    void voucher(const std::string& guid, const std::string& date, const std::string& base, double amount,
                 std::initializer_list<std::pair<std::string, double>> lines) {
        con.prepare("INSERT INTO vouchers(guid, date, vtype, base_type, vno, party, cancelled, optional, amount) "
                    "VALUES (?,?,?,?,?,'',0,0,?)")
            .args(guid, date, base, base, guid, amount)
            .run();
        for (const auto& [l, a] : lines)
            con.prepare("INSERT INTO ledger_entries VALUES (?,?,?,?,?,'',?,?)").args(guid, date, base, base, guid, l, a).run();
    }
    // One bill allocation of a voucher (made when it is not there yet).
    void alloc(const std::string& guid, const std::string& date, const std::string& ledger, const std::string& bill,
               const std::string& type, double amount, std::optional<int> credit_days = std::nullopt) {
        // OR IGNORE lets several allocations share one voucher. The voucher keeps the date of the
        // first call, while each allocation row carries the date it was given.
        con.prepare("INSERT OR IGNORE INTO vouchers(guid, date, vtype, base_type, vno, party, cancelled, optional, amount) "
                    "VALUES (?,?,'Journal','Journal',?,'',0,0,0)")
            .args(guid, date, guid)
            .run();
        auto st = con.prepare("INSERT INTO bill_entries VALUES (?,?,'Journal',?,?,?,?,?,?)");
        st.bind(1, guid).bind(2, date).bind(3, guid).bind(4, ledger).bind(5, bill).bind(6, type).bind(7, amount);
        if (credit_days) st.bind(8, *credit_days); else st.bind(8, nullptr);
        st.run();
    }
    void meta(const std::string& k, const std::string& v) { store::set_meta(con, k, v); }
    // Returns a reference to the member, so it must not be used after the books are gone.
    util::sql::Db& db() {
        store::commit(con);
        return con;
    }

    util::sql::Db con;
};

}  // namespace zandrel::testing
