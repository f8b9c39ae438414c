#pragma once
// A unit's tables made at once: a copy of the database taken while they are
// made (a backup as the program starts) holds all of them or none.
#include "util/sqlite.hpp"

namespace zandrel::util::sql {

// Runs `statements`, a unit's "CREATE ... IF NOT EXISTS" list. In a database
// that holds no schema yet they run in one transaction; in one that has a
// schema they run as they are, so an open of a made store takes no write
// lock. Throws SqlError; a failed first making leaves no table.
void make_tables(Db& con, const char* statements);

}  // namespace zandrel::util::sql
