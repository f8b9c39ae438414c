// What a restore brings back passes the checks a save through the program
// would make: config.ini's settings (by the Settings screen's own rules,
// core/appsettings.hpp), the relay identity and every JSON state
// file, each through its save's own checks. What fails is reset or left out, and
// the restore's answer says which and why.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "confirm/confirmation.hpp"
#include "mobile/phone_entries.hpp"
#include "core/secret.hpp"
#include "gp/fifo_gp.hpp"
#include "maintenance/backup_detail.hpp"
#include "posting/posting.hpp"
#include "quotes/quotation.hpp"
#include "receivables/business.hpp"
#include "receivables/cd_settle.hpp"
#include "receivables/mail.hpp"
#include "reminders/autoremind.hpp"
#include "setup/tallyopen.hpp"
#include "store/sources.hpp"
#include "store/syncstart.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/text_bounds.hpp"

namespace zandrel::backup::detail {

namespace {

// A JSON state file larger than this is no state file of the program's.
constexpr std::uintmax_t kLargestJsonState = 64ull << 20;

// The relay credential comes back only when this PC, as this user, can read
// it: one protected elsewhere cannot be used here, and one in the clear was
// never written by the program.
bool check_relay_identity(const fs::path& staged, std::vector<std::string>& notes) {
    auto text = util::read_file(staged);
    Json id = text ? util::parse_or_discarded(*text) : Json(Json::value_t::discarded);
    bool usable = false;
    if (id.is_object() && id["machine"].is_string() && id["license"].is_string()) {
        std::string license = id["license"].get<std::string>();
        if (secret::is_protected(license)) {
            try {
                usable = !secret::unprotect(license).empty();
            } catch (const std::exception&) {
                usable = false;  // protected by another PC or user
            }
        }
    }
    if (!usable)
        notes.push_back(
            "The phone link in this backup was made on another PC (or by another Windows user), so this PC keeps "
            "its own: pair the phone again from the Phone page");
    return usable;
}

// A JSON state file of the data folder and what a restored copy of it must
// pass: the shape its writer gives it, the bound the routes that save it put
// on every text (util::check_text_bounds), and that save's own checks, the
// same function the save calls.
struct StateRule {
    const char* name;  // below the data folder
    const char* what;  // how the answer names it
    Json::value_t shape;
    bool bounded;
    Json (*checked)(const Json&);  // the record the save would write; nullptr when it only keeps what it is sent
};

// The phone settings as the Settings save keeps them: its two timings each a
// whole number within the save's range (the phone copy every 5 to 240
// minutes, approved entries to Tally every 20 to 600 seconds), which the
// relay loop then uses as they stand.
Json checked_phone_settings(const Json& record) {
    struct Timing {
        const char* key;
        const char* label;
        double low, high;
    };
    for (const Timing& t : {Timing{"snap_minutes", "Phone offline copy (minutes)", 5, 240},
                            Timing{"post_seconds", "Approved entries to Tally (seconds)", 20, 600}}) {
        auto it = record.find(t.key);
        if (it == record.end()) continue;
        const double value = it->is_number() ? it->get<double>() : -1;
        if (!(value >= t.low && value <= t.high) || value != std::floor(value))
            throw ValidationError(std::string(t.label) + " must be a whole number from " +
                                  std::to_string(static_cast<int>(t.low)) + " to " +
                                  std::to_string(static_cast<int>(t.high)));
    }
    return record;
}

const std::vector<StateRule>& state_rules() {
    using Kind = Json::value_t;
    static const std::vector<StateRule> rules = {
        {"tally_autoopen.json", "The Tally auto-open settings", Kind::object, true, tallyopen::checked_settings},
        {"cctv_settings.json", "The change watch settings", Kind::object, true, cctv::checked_settings},
        {"mobile_settings.json", "The phone settings", Kind::object, true, checked_phone_settings},
        {"quote_settings.json", "The quotation settings", Kind::object, true, quotes::checked_settings_file},
        {"compliance.json", "The compliance settings and filed marks", Kind::object, true,
         compliance::checked_state},
        {"auto_reminders.json", "The automatic reminder settings", Kind::object, true, autoremind::checked_settings},
        {"sources.json", "The registered software", Kind::object, true, sources::checked_registry},
        {"sync_start.json", "The \"Data from\" dates", Kind::object, true, syncstart::checked_file},
        {"cd_settled.json", "The cash-discount settled dates", Kind::object, true, cd_settle::checked_file},
        {"gp_links.json", "The gross-profit cost links", Kind::object, true, gp::checked_links},
        // Kept as they are sent; their readers take a value of another
        // shape for none.
        {"saved_reports.json", "The saved reports", Kind::array, true, nullptr},
        {"party_mobiles.json", "The parties' mobile numbers", Kind::object, true, nullptr},
        {"ca_link.json", "The CA link details", Kind::object, true, nullptr},
    };
    return rules;
}

// A restored JSON state file: one of the rules' files passes its rule, and
// is written back as its save would write it when that differs; any other
// must at least be JSON the program could have written.
bool check_json(const std::string& member, const fs::path& staged, std::vector<std::string>& notes) {
    std::string name = member.substr(5);
    Json record(Json::value_t::discarded);
    std::error_code ec;
    auto size = fs::file_size(staged, ec);
    if (!ec && size <= kLargestJsonState)
        if (auto text = util::read_file(staged)) record = util::parse_or_discarded(*text);
    auto rule = std::find_if(state_rules().begin(), state_rules().end(),
                             [&](const StateRule& r) { return name == r.name; });
    if (rule == state_rules().end()) {
        if (!record.is_discarded()) return true;
        notes.push_back(name + " was left out: it is not a JSON file the program could have written");
        return false;
    }
    try {
        if (record.is_discarded()) throw ValidationError("it is not JSON");
        if (record.type() != rule->shape)
            throw ValidationError(rule->shape == Json::value_t::array ? "it is not a list" : "it is not a record");
        if (rule->bounded) util::check_text_bounds(record);
        if (rule->checked) {
            Json checked = rule->checked(record);
            if (checked != record) util::write_json_state(staged, checked);
        }
    } catch (const ValidationError& e) {
        notes.push_back(std::string(rule->what) + " were left out (" + name + "): " + e.what());
        return false;
    }
    return true;
}

// A restored inbox item must be one the inbox could have kept: its payload
// passes the check the inbox makes of a delivery, so a posting from it is
// checked as a posting from a delivery would be.
bool check_inbox_item(const std::string& member, const fs::path& staged, std::vector<std::string>& notes) {
    const std::string name = member.substr(std::string_view("data/json_inbox/").size());
    std::string why;
    std::error_code ec;
    auto size = fs::file_size(staged, ec);
    auto text = !ec && size <= kLargestJsonState ? util::read_file(staged) : std::nullopt;
    Json item = text ? util::parse_or_discarded(*text) : Json(Json::value_t::discarded);
    if (item.is_discarded()) {
        why = "it is not JSON";
    } else {
        try {
            posting::check_inbox_item(name, item);
        } catch (const EntryError& e) {
            why = e.what();
        }
    }
    if (why.empty()) return true;
    notes.push_back("The Inbox item " + name + " was left out: " + why);
    return false;
}

// The tables of each of the program's databases and the columns its unit
// reads from them, as the unit creates them (a column a unit adds when it is
// missing is left out: an older database still serves).
struct DatabaseRule {
    const char* name;
    std::vector<std::pair<const char*, std::vector<const char*>>> tables;
    const char* (*schema)();  // the unit's own statements that make them
};

const std::vector<DatabaseRule>& database_rules() {
    static const std::vector<DatabaseRule> rules = {
        {"quotations.sqlite",
         {{"quotes", {"id", "company", "number", "date", "valid_till", "party", "mobile", "total", "data", "created", "by"}}},
         quotes::schema},
        {"confirmations.sqlite",
         {{"conf", {"token", "company", "party", "period_from", "period_to", "closing", "url", "email", "mobile",
                    "created", "by", "sent_email", "sent_wa", "opened", "answer", "answered_at", "their_balance", "name",
                    "note", "cancelled"}}},
         confirmation::schema},
        {"mobile_entries.db",
         {{"entries", {"id", "device_id", "by_name", "role", "created", "company", "entry", "status", "message", "vno",
                       "updated", "approved_by", "pushed"}}},
         mobile::schema},
        {"cctv.sqlite",
         {{"snap", {"company", "guid", "alter_id", "data", "first_seen"}},
          {"events", {"id", "company", "at", "kind", "risk", "guid", "vdate", "vtype", "vno", "party", "amount", "title",
                      "details", "seen", "seen_by", "seen_note", "seen_at"}},
          {"meta", {"company", "key", "value"}}},
         cctv::schema},
        {"auto_reminders.sqlite",
         {{"queue", {"id", "company", "party", "stage", "stage_label", "anchor", "run_day", "overdue_days", "amount",
                     "total", "bills", "subject", "message", "email", "mobile", "want_email", "want_wa", "email_status",
                     "wa_status", "status", "note", "statement", "alert", "created", "updated", "decided_by",
                     "decided_at", "sent_at", "tries"}},
          {"party_state", {"company", "party", "paused", "snooze_until", "note", "credit_days", "email", "mobile",
                           "updated"}},
          {"runs", {"id", "at", "day", "kind", "summary"}}},
         autoremind::schema},
    };
    return rules;
}

const DatabaseRule* database_rule(const std::string& member) {
    if (!member.starts_with("data/")) return nullptr;
    for (const auto& rule : database_rules())
        if (member.compare(5, std::string::npos, rule.name) == 0) return &rule;
    return nullptr;
}

// What of a table's definition can refuse a write its unit makes: each
// column's "NOT NULL" and whether it is generated, the key, the unique
// indexes, foreign keys, CHECK clauses and the table's own options.
struct TableRules {
    std::map<std::string, bool> not_null;  // by column
    // Every column in the table's order with its default as declared: units
    // write some tables by position and leave some columns to their default
    // (a new alert is unreviewed, a new phone entry not yet sent).
    std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    std::set<std::string> generated;
    std::vector<std::string> key;
    std::set<std::vector<std::string>> unique;  // column lists
    bool foreign_keys = false;
    int checks = 0;
    std::string options;  // "strict", "without rowid"
    // The key is the row's own number (a column declared exactly "INTEGER
    // PRIMARY KEY", not DESC): an insert that leaves it out gets that number
    // in it. Any other key is kept in an index of its own and stays empty.
    bool row_number_key = false;
};

// How often the word CHECK stands in `sql` outside quoted text, names and
// comments.
int check_clauses(const std::string& sql) {
    int count = 0;
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t end = sql.find(close, i + 1);
            i = end == std::string::npos ? sql.size() : end + 1;
        } else if (sql.compare(i, 2, "--") == 0) {
            std::size_t end = sql.find('\n', i);
            i = end == std::string::npos ? sql.size() : end + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            std::size_t end = sql.find("*/", i + 2);
            i = end == std::string::npos ? sql.size() : end + 2;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
            std::size_t end = i;
            while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_' ||
                                        static_cast<unsigned char>(sql[end]) >= 0x80))
                ++end;
            if (util::ascii_lower(sql.substr(i, end - i)) == "check") ++count;
            i = end;
        } else {
            ++i;
        }
    }
    return count;
}

TableRules table_rules(util::sql::Db& db, const std::string& table) {
    TableRules out;
    std::map<int, std::string> key;
    auto columns = db.prepare("SELECT name, \"notnull\", pk, hidden, dflt_value FROM pragma_table_xinfo(?) ORDER BY cid");
    columns.args(table);
    while (columns.step()) {
        const std::string name = columns.col_text(0);
        out.columns.emplace_back(name, columns.is_null(4) ? std::nullopt : std::optional<std::string>(columns.col_text(4)));
        out.not_null[name] = columns.col_int(1) != 0;
        if (columns.col_int(2) > 0) key[static_cast<int>(columns.col_int(2))] = name;
        if (columns.col_int(3) != 0) out.generated.insert(name);
    }
    for (const auto& [at, name] : key) out.key.push_back(name);
    auto indexes = db.prepare("SELECT name FROM pragma_index_list(?) WHERE \"unique\" AND origin <> 'pk'");
    indexes.args(table);
    while (indexes.step()) {
        std::vector<std::string> names;
        auto info = db.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        info.args(indexes.col_text(0));
        while (info.step()) names.push_back(info.col_text(0));
        out.unique.insert(names);
    }
    auto foreign = db.prepare("SELECT 1 FROM pragma_foreign_key_list(?) LIMIT 1");
    foreign.args(table);
    out.foreign_keys = foreign.step();
    auto sql = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    sql.args(table);
    if (sql.step()) out.checks = check_clauses(sql.col_text(0));
    auto options = db.prepare("SELECT strict, wr FROM pragma_table_list(?)");
    options.args(table);
    if (options.step())
        out.options = std::string(options.col_int(0) ? "strict " : "") + (options.col_int(1) ? "without rowid" : "");
    // SQLite itself tells: only a key that is not the row number gets an
    // index of origin "pk", whatever words declared it.
    auto key_index = db.prepare("SELECT 1 FROM pragma_index_list(?) WHERE origin = 'pk' LIMIT 1");
    key_index.args(table);
    out.row_number_key = !out.key.empty() && !key_index.step() && out.options.find("without rowid") == std::string::npos;
    return out;
}

std::string default_text(const std::optional<std::string>& value) { return value ? *value : "none"; }

// Why the columns of `theirs` are not those of `ours` as their unit writes
// them (see stricter_than_own); "" when they are.
std::string columns_unlike_own(const TableRules& theirs, const TableRules& ours, const std::string& at) {
    for (std::size_t i = 0; i < theirs.columns.size(); ++i) {
        const auto& [name, value] = theirs.columns[i];
        if (!ours.not_null.count(name)) return at + " has the column " + name + ", which Kivo AI's own does not";
        if (i >= ours.columns.size() || ours.columns[i].first != name)
            return at + " has its columns in another order than Kivo AI's own";
        if (value != ours.columns[i].second)
            return at + " gives its column " + name + " the default " + default_text(value) + ", unlike Kivo AI's own (" +
                   default_text(ours.columns[i].second) + ")";
    }
    return "";
}

// Why the restored table `table` of `db` would refuse a write its unit
// makes, or would take it wrongly, compared with the same table as the unit
// itself makes it in `own`; "" when it would not. The columns must be the
// unit's in the unit's order, each with the unit's default: a table written
// by position would otherwise refuse every row or put a value in the wrong
// column, and a new row would be born with another state. An older store may
// lack the last columns, which the unit adds as it opens it.
std::string stricter_than_own(util::sql::Db& db, util::sql::Db& own, const std::string& table) {
    const TableRules theirs = table_rules(db, table), ours = table_rules(own, table);
    const std::string at = "its table " + table;
    for (const auto& [column, not_null] : theirs.not_null) {
        auto our = ours.not_null.find(column);
        if (not_null && (our == ours.not_null.end() || !our->second))
            return at + " requires a value in " + column + ", which Kivo AI's own does not";
    }
    for (const auto& column : theirs.generated)
        if (!ours.generated.count(column)) return at + " computes its column " + column + ", which Kivo AI's own does not";
    if (theirs.key != ours.key) return at + " is keyed on other columns than Kivo AI's own";
    if (theirs.row_number_key != ours.row_number_key)
        return at + " keeps its key " + util::join(theirs.key, ", ") +
               (ours.row_number_key ? " apart from the row's number, so a new row would get no key in it, unlike Kivo AI's own"
                                    : " as the row's number, unlike Kivo AI's own");
    for (const auto& columns : theirs.unique)
        if (!ours.unique.count(columns))
            return at + " allows no two rows alike in " + util::join(columns, ", ") + ", which Kivo AI's own does";
    if (theirs.foreign_keys && !ours.foreign_keys) return at + " refers to other tables, which Kivo AI's own does not";
    if (theirs.checks > ours.checks) return at + " holds a CHECK rule, which Kivo AI's own does not";
    if (theirs.options != ours.options) return at + " is made with other table options than Kivo AI's own";
    return columns_unlike_own(theirs, ours, at);
}

// Why the database at `file` cannot serve `rule`'s unit; "" when it can.
std::string database_fault(const fs::path& file, const DatabaseRule& rule) {
    util::sql::Db db(file, util::sql::OpenOptions{.read_only = true, .wal = false});
    {
        auto check = db.prepare("PRAGMA integrity_check(1)");
        std::string said = check.step() ? check.col_text(0) : std::string("no answer to the integrity check");
        if (said != "ok") return "it is damaged (" + said + ")";
    }
    {
        // No unit makes a view or a trigger in its database: one in a backup
        // would stand in for a table or refuse the unit's own writes.
        auto other = db.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') LIMIT 1");
        if (other.step()) return "it holds the " + other.col_text(0) + " " + other.col_text(1) + ", which Kivo AI never makes";
    }
    {
        // A store with no table at all is one its unit had opened but not yet
        // made its tables in (a backup taken as the program started): the
        // unit makes them when it next opens it, as in a new store.
        auto any = db.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
        if (!any.step()) return "";
    }
    std::vector<std::string> present;
    std::string missing;
    for (const auto& [table, columns] : rule.tables) {
        std::set<std::string> has;
        auto info = db.prepare("SELECT name FROM pragma_table_info(?)");
        info.args(std::string(table));
        while (info.step()) has.insert(info.col_text(0));
        if (has.empty()) {
            if (missing.empty()) missing = table;
            continue;
        }
        for (const char* column : columns)
            if (!has.count(column)) return std::string("its table ") + table + " has no column " + column;
        present.push_back(table);
    }
    // Some of the unit's tables and not a row in them: a store caught while
    // an older program made its tables one by one. It holds nothing, and the
    // unit makes the rest when it next opens it, as in a new store.
    if (!missing.empty()) {
        auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        while (tables.step()) {
            const std::string name = tables.col_text(0);
            if (std::find(present.begin(), present.end(), name) == present.end()) return "it has no table " + missing;
        }
        for (const auto& table : present) {
            // The unit's own table names, never the backup's text.
            auto row = db.prepare("SELECT 1 FROM \"" + table + "\" LIMIT 1");
            if (row.step()) return "it has no table " + missing;
        }
    }
    // A table that has the unit's columns may still refuse the unit's own
    // writes through a rule the unit never made: such a restore would pass
    // and then fail at the first save.
    util::sql::Db own(":memory:", util::sql::OpenOptions{.wal = false});
    own.exec(rule.schema());
    for (const auto& table : present) {
        std::string stricter = stricter_than_own(db, own, table);
        if (!stricter.empty()) return stricter;
    }
    return "";
}

}  // namespace

bool database_member(const std::string& member) { return database_rule(member) != nullptr; }

std::string database_fault_of(const std::string& member, const fs::path& staged) {
    const DatabaseRule* rule = database_rule(member);
    if (!rule) return "";
    try {
        return database_fault(staged, *rule);
    } catch (const util::sql::SqlError& e) {
        return std::string("it is not a database Kivo AI can open (") + e.what() + ")";
    }
}

void check_database(const std::string& member, const fs::path& staged) {
    std::string fault = database_fault_of(member, staged);
    if (!fault.empty())
        throw ValidationError(nothing_restored(member + " in this backup cannot be used: " + fault));
}

bool check_staged(const std::string& member, const fs::path& staged, const config::Config& cfg,
                  std::vector<std::string>& notes) {
    if (member == "config.ini") {
        // A restore that is then refused must leave no folder behind: a
        // configured backup folder is only asked about, never made.
        appsettings::SettingTests tests = setting_tests();
        tests.writable = [](const std::string& folder) { return could_write(folder); };
        return appsettings::check_settings_file(staged, cfg, tests, notes);
    }
    if (member == "data/relay_identity.json") return check_relay_identity(staged, notes);
    if (member.starts_with("data/json_inbox/")) return check_inbox_item(member, staged, notes);
    if (util::ascii_lower(member).ends_with(".json")) return check_json(member, staged, notes);
    return true;
}

}  // namespace zandrel::backup::detail

namespace zandrel::backup {

appsettings::SettingTests setting_tests() {
    return appsettings::SettingTests{
        .writable = [](const std::string& folder) { return writable(folder); },
        .mobile = [](const std::string& number) { return !business::clean_mobile(number).empty(); },
        .addresses = [](std::string_view text) { return mail::split_addresses(text); },
    };
}

}  // namespace zandrel::backup
