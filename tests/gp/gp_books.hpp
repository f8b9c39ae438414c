#pragma once
// A company copy written row by row for the gross-profit tests: each voucher
// is one stock line unless lines are added to it, its master id its order of
// entry in Tally.
#include <gtest/gtest.h>

#include <string>

#include "gp/fifo_gp.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

class GpBooks {
public:
    TempDir dir;
    util::sql::Db con;

    GpBooks() {
        store::create_database(dir / "copy.db");
        con = store::connect_path(dir / "copy.db");
    }

    // One stock line; the voucher is made on its first line. `qty` and
    // `amount` are stored as given (the engine reads their absolute values).
    GpBooks& line(const std::string& guid, const std::string& date, const std::string& base, const std::string& party,
                  const std::string& item, double qty, double amount, const std::string& direction,
                  const std::string& vno = {}, bool cancelled = false) {
        const std::string number = vno.empty() ? guid : vno;
        auto v = con.prepare(
            "INSERT OR IGNORE INTO vouchers (guid, master_id, alter_id, date, vtype, base_type, vno, party, cancelled, "
            "optional) VALUES (?,?,?,?,?,?,?,?,?,0)");
        const std::int64_t id = ++master_;
        v.args(guid, id, id, date, base, base, number, party, cancelled ? 1 : 0).run();
        auto i = con.prepare(
            "INSERT INTO inventory_entries (guid, date, vtype, base_type, vno, party, item, qty, unit, rate, amount, "
            "direction, godown) VALUES (?,?,?,?,?,?,?,?,'Nos',0,?,?,'Main')");
        i.args(guid, date, base, base, number, party, item, qty, amount, direction).run();
        return *this;
    }
    GpBooks& buy(const std::string& guid, const std::string& date, const std::string& party, const std::string& item,
                 double qty, double rate, const std::string& vno = {}) {
        return line(guid, date, "Purchase", party, item, qty, qty * rate, "in", vno);
    }
    GpBooks& sell(const std::string& guid, const std::string& date, const std::string& party, const std::string& item,
                  double qty, double rate, const std::string& vno = {}) {
        return line(guid, date, "Sales", party, item, qty, qty * rate, "out", vno);
    }
    GpBooks& opening(const std::string& item, double qty, double value) {
        con.prepare("INSERT INTO stock_items (name, opening_qty, opening_value) VALUES (?,?,?)")
            .args(item, qty, value)
            .run();
        return *this;
    }

    // `copy_state` empty: the whole history replayed, nothing kept.
    gp::GpResult run(const std::string& from, const std::string& to, const std::string& method = "fifo",
                     const Json& links = Json::object(), const std::string& copy_state = {}) {
        gp::ComputeArgs a;
        a.from = from;
        a.to = to;
        a.method = method;
        a.links = links;
        a.copy_state = copy_state;
        return gp::compute(con, a);
    }
    // The sale line of a key, run over the whole history.
    gp::GpLine sale(const std::string& key, const Json& links = Json::object(), const std::string& method = "fifo") {
        for (auto& l : run("0000-00-00", "9999-12-31", method, links).lines)
            if (l.key == key) return l;
        ADD_FAILURE() << "no line " << key;
        return {};
    }

private:
    std::int64_t master_ = 0;
};

}  // namespace zandrel::testing
