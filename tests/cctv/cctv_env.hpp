/*
 * Gives each test a company copy and a watch store in one temporary folder, so nothing is shared
 * between tests. The constructor opens the copy there and points the watch at the same folder. A
 * test then rewrites rows of the copy directly with SQL, runs the watch over them through observe,
 * and reads the outcome from the returned count, the captured log lines and the store's own events
 * table. An env must exist before anything opens the watch's store.
 */
#pragma once
// The change watch's test setting: a data folder of its own for cctv.sqlite
// and the settings, and a small company copy written row by row.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cctv/cctv.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

struct CopyVoucher {
    std::string guid{};
    std::int64_t alter_id = 1;
    std::string date = "2024-06-10";
    std::string vtype = "Sales";
    std::string base_type = "Sales";
    std::string vno = "1";
    std::string party = "Ravi Traders";
    double amount = 1000;
    // A positive amount is a debit and a negative one a credit. These lines are not derived from
    // party or amount, so a test that changes either must change them too if they are to agree.
    std::vector<std::pair<std::string, double>> ledgers = {{"Ravi Traders", 1000}, {"Sales", -1000}};
    std::vector<std::pair<std::string, std::array<double, 3>>> items{};  // qty, rate, amount
    std::string narration{};
    std::string reference{};
    int cancelled = 0;
    int optional = 0;
};

struct CctvEnv {
    // Must stay above copy: members are built in this order, and copy opens a file inside this
    // folder.
    TempDir t;
    store::Db copy;
    std::vector<std::string> lines;
    // Captures this, so the env has to stay where it was built.
    LogFn log = [this](const std::string& l) { lines.push_back(l); };

    CctvEnv() : copy(store::connect_path(t / "Demo.db")) {
        cctv::set_data_dir(t.path());
        store::commit(copy);
    }
    // Runs before the members are destroyed, so the watch lets go of the folder while it still
    // exists.
    ~CctvEnv() { cctv::set_data_dir({}); }

    // Writes (or rewrites) a voucher with its lines, committed.
    void put(const CopyVoucher& v) {
        // The lines below are plain inserts, so without this a rewritten voucher would keep its
        // old lines beside the new ones.
        remove(v.guid);
        copy.prepare("INSERT INTO vouchers (guid, master_id, alter_id, date, vtype, base_type, vno, party, narration, "
                     "reference, cancelled, optional, amount) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")
            .args(v.guid, std::int64_t{1}, v.alter_id, v.date, v.vtype, v.base_type, v.vno, v.party, v.narration,
                  v.reference, v.cancelled, v.optional, v.amount)
            .run();
        for (const auto& [l, a] : v.ledgers)
            copy.prepare("INSERT INTO ledger_entries (guid, date, vtype, base_type, ledger, amount) VALUES (?,?,?,?,?,?)")
                .args(v.guid, v.date, v.vtype, v.base_type, l, a)
                .run();
        for (const auto& [i, q] : v.items)
            copy.prepare("INSERT INTO inventory_entries (guid, date, vtype, base_type, item, qty, rate, amount, direction) "
                         "VALUES (?,?,?,?,?,?,?,?,?)")
                .args(v.guid, v.date, v.vtype, v.base_type, i, q[0], q[1], q[2],
                      std::string(v.base_type == "Purchase" ? "in" : "out"))
                .run();
    }
    void remove(const std::string& guid) {
        // A table name cannot be a bound parameter, hence the joined text. A GUID with no rows is
        // no error, which lets put call this for new vouchers.
        for (const char* t : {"vouchers", "ledger_entries", "inventory_entries"})
            copy.prepare(std::string("DELETE FROM ") + t + " WHERE guid=?").args(guid).run();
    }
    // A meta value of the copy, as the sync leaves it.
    void mark(const std::string& key, const std::string& value) {
        copy.prepare("INSERT OR REPLACE INTO meta VALUES (?, ?)").args(key, value).run();
    }
    void sync_start(const std::string& d) { copy.prepare("INSERT OR REPLACE INTO meta VALUES ('sync_start', ?)").args(d).run(); }

    // The fixed day equals the default voucher date, so ages come out the same on every run: a
    // voucher dated 2024-06-06 is 4 days back.
    int observe(const std::string& today = "2024-06-10") {
        return cctv::observe("Demo", copy, today, log);
    }
    bool logged(const std::string& part) const {
        // Lines pile up over the env's whole life, so a match may come from an earlier
        // observation.
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Every event of the store, oldest first.
    Json all_events() {
        Json out = Json::array();
        util::sql::Db con = cctv::detail::db();
        // Reads the table itself, so re-load events, which cctv::events leaves out, are here too,
        // and details is still JSON text.
        auto st = con.prepare("SELECT * FROM events ORDER BY id");
        while (st.step()) out.push_back(st.row_json());
        return out;
    }
};

}  // namespace zandrel::testing
