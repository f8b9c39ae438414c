#pragma once
// A data folder with one company's copy (groups, ledgers with GSTIN and
// state, vouchers with ledger lines), the change watch's store in the same
// folder, and a wall clock set to a local time.
#include <string>

#include "cctv/cctv.hpp"
#include "features/company_books.hpp"
#include "support/restore.hpp"
#include "util/dates.hpp"

namespace zandrel::testing {

inline util::Date day(const char* iso) { return util::parse_iso(iso).value(); }

class ComplianceBooks {
public:
    explicit ComplianceBooks(const std::string& company = "Shop") : name(company), books(company) {
        cctv::set_data_dir(folder.dir.path());
        books.group("Duties & Taxes", "Current Liabilities");
        books.group("GST Taxes", "Duties & Taxes");
    }
    ~ComplianceBooks() { cctv::set_data_dir({}); }

    void set_now(int y, int mo, int d, int h = 12, int mi = 0) { set_local_clock(y, mo, d, h, mi); }
    // A ledger with its GSTIN and state (null when nullptr).
    void party(const std::string& ledger, const std::string& parent, const char* gstin, const char* state) {
        auto st = books.con.prepare("INSERT INTO ledgers(name, parent, gstin, state) VALUES (?,?,?,?)");
        st.bind(1, ledger).bind(2, parent);
        if (gstin) st.bind(3, gstin); else st.bind(3, nullptr);
        if (state) st.bind(4, state); else st.bind(4, nullptr);
        st.run();
    }
    // A voucher of `vtype` (its base type `base`) numbered `vno`.
    void numbered(const std::string& guid, const std::string& date, const std::string& vtype, const std::string& base,
                  const std::string& vno, int cancelled = 0, int optional = 0) {
        books.con
            .prepare("INSERT INTO vouchers(guid, date, vtype, base_type, vno, party, cancelled, optional, amount) "
                     "VALUES (?,?,?,?,?,'',?,?,0)")
            .args(guid, date, vtype, base, vno, cancelled, optional)
            .run();
    }
    util::sql::Db& db() { return books.db(); }

    ClockRestore clock;
    DataFolder folder;
    std::string name;
    CompanyBooks books;
};

}  // namespace zandrel::testing
