/*
 * Builds a throwaway database with the store's own create_database and fills it through short
 * insert helpers, so a test states just the values it cares about. The helpers share one writing
 * connection that lives as long as the object, while read() opens a separate connection on the
 * same path for the code under test. Groups must be added parent first, because a group's ancestor
 * rows are worked out from the groups already added. Balances are not derived: a ledger keeps the
 * opening and closing figures it was given, whatever vouchers follow.
 */
#pragma once
// A small company copy written by hand: the primary groups the checks look
// under, a few ledgers, and vouchers given with their ledger lines.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "util/sqlite.hpp"

namespace zandrel::testing {

struct Line {
    std::string ledger;
    double amount;  // debit positive, credit negative
};

class Books {
public:
    Books() : path_(dir_.path() / "books.db") {
        zandrel::store::create_database(path_);
        db_ = zandrel::store::connect_path(path_, false);
        // "Primary" is a parent in name only: it gets no row of its own and marks the top, where
        // the walk in group() stops.
        for (const char* g : {"Cash-in-Hand", "Bank Accounts", "Bank OD A/c", "Sundry Debtors", "Sundry Creditors",
                              "Duties & Taxes", "Sales Accounts", "Purchase Accounts", "Indirect Expenses",
                              "Capital Account"})
            group(g, "Primary");
        group("Petty Cash", "Cash-in-Hand");
        group("Retail Debtors", "Sundry Debtors");
        group("GST", "Duties & Taxes");
    }

    const std::filesystem::path& path() const { return path_; }
    zandrel::util::sql::Db& db() { return db_; }
    zandrel::util::sql::Db read() { return zandrel::store::connect_path(path_, true); }

    // Writes the group and then one group_tree row per ancestor, itself included at depth 0. Petty
    // Cash gives (Petty Cash, 0) and (Cash-in-Hand, 1). The column primary_group holds the group's
    // own name even for a sub-group, so the ancestry is found in group_tree.
    void group(const std::string& name, const std::string& parent) {
        db_.prepare("INSERT INTO groups(name,parent,primary_group,nature,is_revenue,affects_gp) VALUES(?,?,?,'',0,0)")
            .args(name, parent, name)
            .run();
        parents_.emplace_back(name, parent);
        std::string at = name;
        int depth = 0;
        // A parent that was never added still gets its row, but nothing above it is found and the
        // walk ends there. A group that is its own ancestor would never end.
        while (!at.empty() && at != "Primary") {
            db_.prepare("INSERT INTO group_tree(group_name,ancestor,depth) VALUES(?,?,?)").args(name, at, depth).run();
            std::string next;
            for (const auto& [n, p] : parents_)
                if (n == at) next = p;
            at = next;
            ++depth;
        }
    }

    void ledger(const std::string& name, const std::string& parent, double opening = 0, double closing = 0,
                const std::string& gstin = "", std::optional<double> credit_limit = std::nullopt) {
        auto st = db_.prepare(
            "INSERT INTO ledgers(name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,"
            "credit_days,credit_limit,is_billwise) VALUES(?,?,?,'',?,?,?,'','','',0,?,0)");
        // The parent is bound twice, as parent and as primary_group, so a ledger in Petty Cash has
        // "Petty Cash" in both.
        st.bind(1, name).bind(2, parent).bind(3, parent).bind(4, opening).bind(5, closing).bind(6, gstin);
        // No limit is stored as NULL, which is different from a limit of 0.
        if (credit_limit) st.bind(7, *credit_limit);
        else st.bind(7, nullptr);
        st.run();
    }

    // Filled by position in braces, so the order of the fields matters; the defaults let a test
    // leave off the end of the list.
    struct V {
        std::string date, vtype, base_type, vno, party;
        double amount;
        std::vector<Line> lines = {};
        std::string reference = "";
        int cancelled = 0;
        int optional = 0;
    };
    void voucher(const V& v) {
        // The counter gives g1, g2 and so on, which ties the lines to their voucher even when
        // voucher numbers repeat.
        std::string guid = 'g' + std::to_string(++n_);
        db_.prepare(
               "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
               "cancelled,optional,amount) VALUES(?,0,0,?,?,?,?,?,'',?,?,?,?)")
            .args(guid, v.date, v.vtype, v.base_type, v.vno, v.party, v.reference, v.cancelled, v.optional, v.amount)
            .run();
        // The lines repeat the voucher's heading but not its cancelled and optional flags, which
        // are stored on the voucher alone. Nothing checks that the lines add up to zero.
        for (const auto& l : v.lines)
            db_.prepare(
                   "INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES(?,?,?,?,?,?,?,?)")
                .args(guid, v.date, v.vtype, v.base_type, v.vno, v.party, l.ledger, l.amount)
                .run();
    }

    void stock(const std::string& name, double qty) {
        db_.prepare("INSERT INTO stock_items(name,parent,category,unit,closing_qty) VALUES(?,'Goods','','Nos',?)")
            .args(name, qty)
            .run();
    }

private:
    // The order of these members matters: path_ is made from dir_, and as destruction runs
    // backwards, db_ closes before the directory goes.
    zandrel::testing::TempDir dir_;
    std::filesystem::path path_;
    zandrel::util::sql::Db db_;
    std::vector<std::pair<std::string, std::string>> parents_;
    int n_ = 0;
};

}  // namespace zandrel::testing
