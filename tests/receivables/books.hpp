/*
 * Points the program's config at a temporary folder, creates a company database there and opens
 * one connection inside a transaction. The helper methods insert rows straight through that
 * connection, so a test sets up just the ledgers, bills and vouchers it needs. Call db() after the
 * last insert, since it commits the transaction and hands the connection to the code under test.
 * The base folder is shared by the whole process, so two of these objects must not be alive at
 * once.
 */
#pragma once
// A small company copy made by hand for the receivables tests, and a data
// folder of its own for the saved mobiles and the sent log.
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "util/sqlite.hpp"

namespace zandrel::testing {

namespace fs = std::filesystem;
using zandrel::util::sql::Db;

class Books {
public:
    Books() {
        zandrel::config::set_base_dir(dir.path());
        fs::create_directories(zandrel::config::data_dir());
        path = dir / "co.db";
        zandrel::store::create_database(path);
        con = zandrel::store::connect_path(path, false);
        zandrel::store::begin(con);
        // Parents stand before their children because group() copies the parent's rows. Only the
        // first pair names its type; the braces after it take theirs from it.
        for (auto [g, parent] : {std::pair{"Current Assets", ""}, {"Sundry Debtors", "Current Assets"},
                                 {"Cash-in-Hand", "Current Assets"}, {"Bank Accounts", "Current Assets"},
                                 {"Current Liabilities", ""}, {"Sundry Creditors", "Current Liabilities"},
                                 {"Bank OD A/c", "Current Liabilities"}, {"Sales Accounts", ""},
                                 {"Purchase Accounts", ""}, {"Retail Debtors", "Sundry Debtors"}})
            group(g, parent);
    }
    ~Books() { zandrel::config::set_base_dir({}); }

    // Fills the ancestor table by copying. Retail Debtors gets itself at depth 0, then Sundry
    // Debtors at 1 and Current Assets at 2. An empty parent matches no rows, so a top group has
    // only its own row.
    void group(const std::string& name, const std::string& parent) {
        con.prepare("INSERT INTO groups(name, parent) VALUES (?, ?)").args(name, parent).run();
        con.prepare("INSERT INTO group_tree VALUES (?, ?, 0)").args(name, name).run();
        con.prepare("INSERT INTO group_tree SELECT ?, ancestor, depth + 1 FROM group_tree WHERE group_name = ?")
            .args(name, parent)
            .run();
    }
    void ledger(const std::string& name, const std::string& parent, std::optional<double> closing = std::nullopt,
                const std::string& mobile = "", std::optional<int> credit_days = std::nullopt, double opening = 0) {
        auto st = con.prepare("INSERT INTO ledgers(name, parent, opening, closing, mobile, credit_days) VALUES (?,?,?,?,?,?)");
        st.bind(1, name).bind(2, parent).bind(3, opening);
        // A missing closing is stored as NULL, which keeps it distinct from a balance of 0.
        if (closing) st.bind(4, *closing); else st.bind(4, nullptr);
        st.bind(5, mobile);
        if (credit_days) st.bind(6, *credit_days); else st.bind(6, nullptr);
        st.run();
    }
    // A pending bill held as an opening bill (its date is its bill date).
    void bill(const std::string& ledger, const std::string& name, const std::string& date, double amount,
              std::optional<int> credit_days = std::nullopt) {
        auto st = con.prepare("INSERT INTO opening_bills VALUES (?,?,?,?,?)");
        st.bind(1, ledger).bind(2, name).bind(3, date).bind(4, amount);
        if (credit_days) st.bind(5, *credit_days); else st.bind(5, nullptr);
        st.run();
    }
    // A voucher with its ledger lines (signed amounts, debit positive).
    void voucher(const std::string& guid, const std::string& date, const std::string& base, const std::string& vno,
                 const std::string& party, double amount,
                 std::initializer_list<std::pair<std::string, double>> lines, int cancelled = 0,
                 const std::string& narration = "") {
        con.prepare("INSERT INTO vouchers(guid, date, vtype, base_type, vno, party, narration, cancelled, optional, amount) "
                    "VALUES (?,?,?,?,?,?,?,?,0,?)")
            .args(guid, date, base, base, vno, party, narration, cancelled, amount)
            .run();
        // Nothing checks that the lines add up to zero, and a cancelled voucher gets its lines
        // too, so queries must look at the voucher's flag.
        for (const auto& [l, a] : lines)
            con.prepare("INSERT INTO ledger_entries VALUES (?,?,?,?,?,?,?,?)")
                .args(guid, date, base, base, vno, party, l, a)
                .run();
    }
    void item(const std::string& name, double qty, const std::string& unit = "Nos") {
        con.prepare("INSERT INTO stock_items(name, unit, closing_qty) VALUES (?,?,?)").args(name, unit, qty).run();
    }
    void meta(const std::string& k, const std::string& v) { zandrel::store::set_meta(con, k, v); }
    Db& db() {
        zandrel::store::commit(con);
        return con;
    }

    // Members are destroyed in reverse order, so the connection goes before the folder that holds
    // its file.
    zandrel::testing::TempDir dir;
    fs::path path;
    Db con;
};

}  // namespace zandrel::testing
