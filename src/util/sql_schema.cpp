#include "util/sql_schema.hpp"

#include <cstdint>
#include <variant>

namespace zandrel::util::sql {

void make_tables(Db& con, const char* statements) {
    auto version = con.scalar("PRAGMA schema_version");
    const std::int64_t* made = version ? std::get_if<std::int64_t>(&*version) : nullptr;
    if (made && *made != 0) {
        con.exec(statements);
        return;
    }
    // A second opener waits here for the first, then finds every table made.
    Transaction tx(con);
    con.exec(statements);
    tx.commit();
}

}  // namespace zandrel::util::sql
