// The sync of one company: the mode (all data, check + incremental, or
// incremental), masters, opening position, vouchers, ledger closings, the
// run's bookkeeping in the meta store, and the change watch.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/heap.hpp"
#include "store/stage.hpp"
#include "store/syncstart.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::sync {

namespace {

double meta_number(Db& con, const char* key) {
    auto v = store::get_meta(con, key);
    if (!v || v->empty()) return 0;
    return util::parse_double(*v).value_or(0);
}

std::int64_t count_of(Db& con, const char* sql) {
    auto v = con.scalar(sql);
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

// The books start of a company that tells none: 1 April of last year.
std::string fallback_books() {
    return std::to_string(static_cast<int>(util::today_local().year()) - 1) + "-04-01";
}

// The voucher table and its key index agree (`PRAGMA integrity_check` of
// that table alone: the line tables have no unique key a damaged stage could
// break).
bool vouchers_table_sound(Db& con) {
    auto v = con.scalar("PRAGMA integrity_check(vouchers)");
    return v && util::sql::to_text(*v) == "ok";
}

// Tally's last alteration ids only rise, save when the company is restored
// in Tally from its own backup: they then go back below what the copy saw
// at its last run, and the vouchers altered since carry ids the copy may
// already hold for other versions. No id tells what changed then, so the
// whole index is compared.
bool tally_went_back(Db& con, const tally::TallyCompanyRecord& info) {
    auto below = [&con](const char* key, std::int64_t theirs) {
        const auto held = store::get_meta(con, key);
        const auto seen = held ? util::parse_double(*held) : std::nullopt;
        return seen && static_cast<double>(theirs) < *seen;
    };
    return below("alt_vch_id", info.alt_vch_id) || below("alt_mst_id", info.alt_mst_id);
}

std::string signed_text(std::int64_t n) { return n > 0 ? '+' + std::to_string(n) : std::to_string(n); }

// A restore in Tally brings back the vouchers the copy's runs removed since:
// when every change it undoes lies below the vouchers the re-sync compares by
// alteration id (an old voucher deleted, Tally restored, another old one
// deleted), neither the ids nor the period's count show it, but the count of
// the removed voucher's day does. The whole check proves the copy equal to
// Tally only until Tally is restored again, so the copy keeps the days of
// what its runs removed (the check's removals too) across checks: the latest
// this many, the oldest let go past them.
constexpr const char* kRemovedDays = "removed_days";
constexpr std::size_t kRemovedDaysKept = 64;
// Left by a version that ran the whole check instead of letting days go.
constexpr std::string_view kTooManyRemovedDays = "more";

// The days kept; none when more were removed than are kept.
std::optional<std::set<std::string>> remembered_removed_days(Db& con) {
    const std::string held = store::get_meta(con, kRemovedDays).value_or("");
    if (held == kTooManyRemovedDays) return std::nullopt;
    std::set<std::string> out;
    for (const auto& day : util::split(held, ","))
        if (!day.empty()) out.insert(day);
    return out;
}

// Every voucher read by an earlier version than this one was stored with its
// narration trimmed of blanks and line breaks around it: a copy without this
// mark is read again in full once, and the mark set then.
constexpr const char* kReadAsKept = "narrations_as_kept";

// What one company's run decides and reads, handed from step to step. The
// members that own work in progress (reads, the attached stage, the threads
// behind the futures) are declared in the order the run makes them, so that
// a run that fails lets go of them in the reverse order.
struct CompanyRun {
    CompanyRun(const tally::TallyCompanyRecord& info_, Db& con_, double t0_)
        : info(info_), name(info_.name), con(con_), t0(t0_) {}

    const tally::TallyCompanyRecord& info;
    const std::string& name;
    Db& con;
    const double t0;
    SyncSettings cfg;

    // the mode
    bool need_all = false;
    bool need_check = false;
    bool repair = false;  // the user asked for the check: doubled lines are looked for too
    // The check also reads every voucher of the period again and compares
    // it with the copy's: Tally went back (restored from its own backup) and
    // may hold other versions of vouchers under the alteration ids the copy
    // has, or the user asked for the check, which then mends what changed
    // under an unchanged id too.
    bool reread_all = false;
    std::string books, start, end;
    bool partial = false;
    double mst_share = 0;

    // what Tally said
    std::int64_t n_led_before = 0;
    bool vch_changed = false;
    bool mst_changed = false;
    bool heavy = false;
    std::optional<Syncer::MastersRead> mread;
    // The kinds of master Tally's read of this run sent none of: checked
    // against what the copy's lines name once the run's vouchers are in.
    std::set<std::string> sent_none;
    // The masters' names the read changed, each kind's apart: held by the
    // copy or by Tally but not both (compared exactly), or naming another
    // master than before.
    std::map<std::string, std::set<std::string>> renamed;
    bool names_gone = false;  // a name the copy holds is no longer Tally's, or names another master now
    std::set<std::string> renamed_months;  // months whose lines name one of them
    std::optional<std::vector<tally::StockItemRecord>> stock;  // read alone: only entries moved
    std::optional<std::vector<std::pair<std::string, std::optional<double>>>> tally_closing;
    std::optional<Syncer::OpeningRead> oread;
    std::optional<std::int64_t> open_count;  // Tally's count of the vouchers before the data kept
    std::optional<Syncer::MastersRead> mread_plain;  // the masters again, without the position
    std::optional<Syncer::StagedRead> staged;
    // Of a whole read that goes on from an earlier run's stage: the masters
    // Tally altered since that stage began, each kind's apart. The staged
    // lines that name them may hold a name since changed (two masters that
    // swapped names leave no name unknown to the masters).
    std::map<std::string, std::set<std::string>> altered_since_staging;
    std::optional<store::AttachedStage> attached;
    // The ledgers' line sums and the vouchers' marks, read from a whole
    // read's stage while it moves in.
    struct StagedFigures {
        std::map<std::string, double> sums;
        store::VoucherMarks marks;
    };
    std::future<StagedFigures> stage_figures;
    std::optional<StagedFigures> staged_figures;
    std::shared_ptr<void> watch_early;

    // what the transaction wrote
    std::optional<std::unordered_map<std::string, std::optional<double>>> openings_before;
    std::int64_t n_led = 0, n_vch = 0, removed = 0;
    bool vouchers_moved = false;
    std::optional<store::SmallPageCache> small_cache;  // from a few vouchers' writing to the commit
    // From the commit of a run that moved vouchers: the checkpoint folds the
    // log into the file while the change watch reads the copy.
    std::optional<util::sql::CheckpointBehind> checkpoint;
    std::optional<store::RunVouchers> changed;  // the vouchers an incremental run wrote or removed
};

// The change watch's work begun before the run's commit, when the run uses
// the watch hook; kept until the run is over (the watch is never a reason
// for a failed sync).
void start_watch_early(Syncer& s, CompanyRun& run, const std::function<std::shared_ptr<void>()>& start) {
    if (s.change_watch || !s.watch_hook()) return;
    try {
        run.watch_early = start();
    } catch (const std::exception& e) {
        s.log("[cctv] " + run.name + ": " + e.what());
    }
}

// ---- the mode
void choose_mode(Syncer& s, CompanyRun& run, bool full) {
    const std::string& name = run.name;
    Db& con = run.con;
    const tally::TallyCompanyRecord& info = run.info;
    const double last_full = meta_number(con, "last_full_sync_ts");
    run.need_all = last_full == 0 || store::get_meta(con, "data_version").value_or("") != store::kDataVersion;
    run.repair = full;
    run.need_check = full || (!run.need_all && run.t0 - last_full > run.cfg.full_sync_hours * 3600.0);
    run.books = !info.books_from.empty() ? info.books_from : info.starting_from;
    if (run.books.empty()) run.books = fallback_books();
    std::tie(run.start, run.partial) = syncstart::effective(name, run.cfg.sync_from, run.books, run.books);
    std::optional<std::string> had = store::get_meta(con, "sync_start");
    if (!had || had->empty()) had = last_full != 0 ? std::optional<std::string>(run.books) : std::nullopt;
    if (had && *had != run.start) {
        s.log("[sync] " + name + ": data now from " + run.start + " (was " + *had + ") - all data again");
        run.need_all = true;
    }
    run.end = util::to_iso(util::today_local());
    if (info.last_voucher_date > run.end) run.end = info.last_voucher_date;
    // The copy may hold a later voucher than Tally still has (a post-dated
    // one deleted since): its dates are compared with Tally's too, or it
    // would stay for good.
    if (auto last = con.scalar("SELECT MAX(date) FROM vouchers"))
        if (std::holds_alternative<std::string>(*last) && std::get<std::string>(*last) > run.end)
            run.end = std::get<std::string>(*last);
    // A check the user asks for also looks at the vouchers' key index: a
    // damaged one (rows the index does not list) is mended only by reading
    // all data again.
    if (full && !run.need_all && !vouchers_table_sound(con)) {
        s.log("[sync] " + name + ": the copy's voucher table is damaged - all data again");
        run.need_all = true;
    }
    if (run.need_all) run.need_check = false;
    if (!run.need_all && !run.need_check && tally_went_back(con, info)) {
        s.log("[sync] " + name + ": Tally's alteration ids went back (a backup restored in Tally?) - checking all "
              "vouchers");
        run.need_check = true;
        run.reread_all = true;
    }
    if (full) run.reread_all = true;
    if (!run.need_all && !store::get_meta(con, kReadAsKept)) {
        s.log("[sync] " + name + ": the copy was written by an earlier version - reading all vouchers again once");
        run.need_check = true;
        run.reread_all = true;
    }
    if (!run.need_all && !run.need_check && !remembered_removed_days(con)) {
        s.log("[sync] " + name + ": vouchers were removed on more days since the last check than the copy follows - "
              "checking all vouchers");
        run.need_check = true;
    }
    // A copy not yet looked over may hold a voucher stored short of its
    // lines; the check reads its month again.
    if (!run.need_all && !run.need_check && !store::get_meta(con, "lines_checked") &&
        !store::months_of_unbalanced_vouchers(con).empty()) {
        s.log("[sync] " + name + ": a stored voucher lacks some of its lines - checking all vouchers");
        run.need_check = true;
    }
    s.log("[sync] " + name + ": " +
        (run.need_all ? "ALL DATA" : run.need_check ? "check + incremental" : "incremental") + " (" + run.start +
        " .. " + run.end + ")");
    if (run.need_all || full) s.set_full(true);
    run.mst_share = (run.need_all || run.need_check) ? 0.1 : 0.5;
    s.progress(0);
}

// ---- masters
// Two masters of one kind never share a name in Tally. A read that holds two
// lost what tells them apart on the way (an answer in an 8-bit character set
// turns every Indian-script letter into '?'), and storing it would merge
// them into one: the run fails and changes nothing.
void refuse_merged_names(const Syncer::MastersRead& m, const std::string& company) {
    auto check = [&company](const auto& records, const char* what) {
        std::unordered_map<std::string_view, int> seen;
        for (const auto& r : records)
            if (++seen[r.name] == 2)
                throw TallyError("Tally sent two " + std::string(what) + " named '" + r.name + "' for " + company +
                                 ": their names were lost on the way (Tally answered in a character set that "
                                 "cannot hold them) - nothing changed. Please set Tally to answer in Unicode "
                                 "(UTF-8) and press Sync again.");
    };
    check(m.groups, "groups");
    check(m.ledgers, "ledgers");
    check(m.voucher_types, "voucher types");
    check(m.stock_groups, "stock groups");
    check(m.stock_items, "stock items");
    check(m.categories, "cost categories");
    check(m.centres, "cost centres");
    check(m.godowns, "godowns");
    check(m.units, "units");
}

void read_masters_of_run(Syncer& s, CompanyRun& run, bool masters) {
    const std::string& name = run.name;
    Db& con = run.con;
    const tally::TallyCompanyRecord& info = run.info;
    run.n_led_before = count_of(con, "SELECT COUNT(*) FROM ledgers");
    run.vch_changed = store::get_meta(con, "alt_vch_id") != std::optional(std::to_string(info.alt_vch_id));
    const bool mst_changed = store::get_meta(con, "alt_mst_id") != std::optional(std::to_string(info.alt_mst_id));
    run.mst_changed = mst_changed;
    const double last_mst = meta_number(con, "last_mst_sync_ts");
    run.heavy = run.need_all || run.need_check || store::get_meta(con, "closing_calc").value_or("") != "ok";
    const bool heavy = run.heavy;
    const bool masters_due = heavy || masters || mst_changed || run.n_led_before == 0 ||
                             util::now_seconds() - last_mst > 900;
    if (!masters_due && run.vch_changed) {
        // Tally says no master changed, so groups, ledgers, types and cost
        // centres are what the copy holds; of what a light read brings, only
        // the stock items' closing figures move with entries.
        run.stock = s.read_stock_items(name, run.end);
    } else if (masters_due) {
        const double t1 = util::now_seconds();
        s.set_message(name + ": ledgers / items (masters)");
        s.set_masters_window(std::pair<double, double>{0.0, run.mst_share});
        try {
            run.mread = s.read_masters(name, run.end, !heavy, heavy || mst_changed || run.n_led_before == 0);
        } catch (...) {
            s.set_masters_window(std::nullopt);
            throw;
        }
        s.set_masters_window(std::nullopt);
        refuse_merged_names(*run.mread, name);
        const double mst_seconds = util::now_seconds() - t1;
        if (heavy) s.log("[sync] " + name + ": masters done (" + util::fixed(mst_seconds, 0) + "s)");
    }
}

// ---- masters whose names changed
// Where the copy keeps the names of each kind of master, and the lines that
// name one. A name that left or came, compared exactly (a change of case is a
// rename in Tally), marks the lines that name it as possibly stale; so does a
// master whose GUID the copy holds under another name, which finds the
// renames that leave the names, taken together, as they were (two masters
// that swap names).
struct NamedBy {
    const char* masters;
    const char* table;
    const char* column;
};
// Fixed names only: nothing from outside reaches this SQL.
constexpr NamedBy kNamedBy[] = {
    {"ledgers", "ledger_entries", "ledger"},       {"ledgers", "ledger_entries", "party"},
    {"ledgers", "vouchers", "party"},              {"ledgers", "bill_entries", "ledger"},
    {"ledgers", "cost_entries", "ledger"},         {"voucher_types", "vouchers", "vtype"},
    {"stock_items", "inventory_entries", "item"},  {"cost_categories", "cost_entries", "category"},
    {"cost_centres", "cost_entries", "cost_centre"},
    {"godowns", "inventory_entries", "godown"},    {"units", "inventory_entries", "unit"},
};

// One master of Tally's read: its name, GUID and alteration id.
struct ReadMaster {
    const std::string& name;
    const std::string& guid;
    std::int64_t alter_id;
};

// The masters of one kind in Tally's read; none when the read does not hold
// that kind.
std::optional<std::vector<ReadMaster>> read_of_kind(const Syncer::MastersRead& m, std::string_view kind) {
    std::vector<ReadMaster> out;
    auto add = [&out](const auto& records) {
        for (const auto& r : records) out.push_back({r.name, r.guid, r.alter_id});
    };
    if (kind == "ledgers") add(m.ledgers);
    else if (kind == "voucher_types") add(m.voucher_types);
    else if (kind == "stock_items") add(m.stock_items);
    else if (kind == "godowns" || kind == "units") {
        if (!m.stock_places) return std::nullopt;
        if (kind == "godowns") add(m.godowns);
        else add(m.units);
    } else if (!m.cost_centres) return std::nullopt;
    else if (kind == "cost_categories") add(m.categories);
    else add(m.centres);
    return out;
}

// The names of one kind of master that Tally's read changes against the
// copy: `held` is the copy's names, `ids` its GUID of each. Sets `moved` when
// a name the copy holds no longer names the same master in Tally.
//
// A master the copy knows no GUID of (a copy written before they were kept,
// or a Tally that gives none) is taken as renamed when Tally altered it
// since the copy's last run (`altered_since`, Tally's master alteration id
// then; below 0 when unknown): a rename alters the master, so this finds every
// rename, and costs a re-read only once per altered master.
std::set<std::string> renamed_of_kind(const std::vector<ReadMaster>& now, const std::set<std::string>& held,
                                      const std::unordered_map<std::string, std::string>& ids,
                                      std::int64_t altered_since, bool& moved) {
    std::set<std::string> changed;
    std::set<std::string> names;
    for (const auto& r : now) names.insert(r.name);
    for (const auto& n : held)
        if (!names.count(n)) {
            changed.insert(n);
            moved = true;
        }
    for (const auto& r : now) {
        if (!held.count(r.name)) {
            changed.insert(r.name);
            continue;
        }
        auto it = r.guid.empty() ? ids.end() : ids.find(r.guid);
        if (it != ids.end() ? it->second != r.name : altered_since < 0 || r.alter_id > altered_since) {
            changed.insert(r.name);
            if (it != ids.end()) changed.insert(it->second);
            moved = true;
        }
    }
    return changed;
}

// Notes, before the masters are replaced, each kind's names the read
// changes against the copy.
void note_renamed(CompanyRun& run) {
    run.renamed.clear();
    run.names_gone = false;
    if (!run.mread) return;
    const auto since = store::get_meta(run.con, "alt_mst_id");
    // Alteration ids are never below 0, so -1 stands for "not known".
    const double last = since ? util::parse_double(*since).value_or(-1) : -1;
    // After Tally went back, an alteration id the copy saw tells nothing of
    // what changed since: every master is compared.
    const bool went_back = tally_went_back(run.con, run.info);
    const std::int64_t altered_since = last >= 0 && !went_back ? static_cast<std::int64_t>(last) : -1;
    std::set<std::string> seen;
    for (const auto& by : kNamedBy) {
        if (!seen.insert(by.masters).second) continue;
        auto now = read_of_kind(*run.mread, by.masters);
        if (!now) continue;
        std::set<std::string> held;
        auto q = run.con.prepare(std::string("SELECT name FROM ") + by.masters);
        while (q.step()) held.insert(q.col_text(0));
        run.renamed[by.masters] = renamed_of_kind(*now, held, store::read_master_ids(run.con, by.masters),
                                                  altered_since, run.names_gone);
    }
}

// The months whose lines name a changed name, old or new (read before the
// run's changed vouchers are stored: theirs come whole from Tally anyway).
std::set<std::string> months_naming(Db& con, const std::map<std::string, std::set<std::string>>& renamed) {
    std::set<std::string> out;
    for (const auto& by : kNamedBy) {
        auto it = renamed.find(by.masters);
        if (it == renamed.end() || it->second.empty()) continue;
        auto q = con.prepare(std::string("SELECT DISTINCT substr(date,1,7) FROM ") + by.table + " WHERE " +
                             by.column + " = ?");
        for (const auto& n : it->second) {
            q.reset();
            q.args(n);
            while (q.step())
                if (!q.is_null(0)) out.insert(q.col_text(0));
        }
    }
    return out;
}

// ---- the opening position, when the data kept starts after the books do
// Tally's count of the vouchers before the data-from date, asked beside the
// opening position and kept with it.
std::int64_t earlier_count(Syncer& s, const CompanyRun& run) {
    return s.tally().voucher_count(run.name, run.books, syncstart::day_before(run.start));
}

// The vouchers before the data-from date make the opening position: it is
// read again when Tally counts otherwise than when it was read (a voucher
// moved across the date, or deleted before it) or when one of them changed
// since the last run (its alteration id tells).
bool earlier_vouchers_changed(Syncer& s, CompanyRun& run) {
    if (!run.vch_changed) return false;
    run.open_count = earlier_count(s, run);
    if (store::get_meta(run.con, "open_count") != std::optional(std::to_string(*run.open_count))) return true;
    const auto since = store::get_meta(run.con, "alt_vch_id");
    const auto last = since ? util::parse_double(*since) : std::nullopt;
    if (!last) return true;
    return !s.tally()
                .vouchers(run.name, run.books, syncstart::day_before(run.start), static_cast<std::int64_t>(*last))
                .empty();
}

// A ledger's opening (at the books' start) in the masters this run read is
// not what it was when the copy's opening position was read: that position,
// and the closings built on it, moved with it. Openings never kept count as
// moved, so the position is read once more after they first are.
bool master_openings_moved(CompanyRun& run) {
    if (!run.mread) return false;
    std::unordered_map<std::string, double> held;
    auto q = run.con.prepare("SELECT name, opening FROM master_openings");
    while (q.step()) held[q.col_text(0)] = q.col_double(1);
    if (held.empty()) return true;
    for (const auto& l : run.mread->ledgers) {
        auto it = held.find(l.name);
        const double was = it == held.end() ? 0 : it->second;
        if (util::round_paisa(was) != util::round_paisa(l.opening)) return true;
        if (it != held.end()) held.erase(it);
    }
    // A ledger gone from Tally took its opening with it.
    for (const auto& [name, opening] : held)
        if (util::round_paisa(opening) != 0) return true;
    return false;
}

void read_opening_of_run(Syncer& s, CompanyRun& run) {
    const std::string& name = run.name;
    const std::string as_on = syncstart::day_before(run.start);
    const std::string open_on = store::get_meta(run.con, "open_on").value_or("");
    // The opening position names the masters too: a name gone from Tally, or
    // taken by another master, leaves its figures under the wrong name.
    note_renamed(run);
    if (run.partial && (run.need_all || run.need_check || open_on != as_on || run.names_gone ||
                        master_openings_moved(run) || earlier_vouchers_changed(s, run))) {
        s.set_message(name + ": opening as on " + as_on);
        if (!run.open_count) run.open_count = earlier_count(s, run);
        run.oread = s.fetch_opening(name, run.books, run.start);
    } else if (!run.partial && !open_on.empty()) {
        run.mread_plain = s.read_masters(name, run.end, !run.heavy, false);
        refuse_merged_names(*run.mread_plain, name);
    }

    // A stage that no resume record names is left from a run killed after
    // its commit: nothing will go on from it.
    if (!run.need_all && !store::read_resume(run.con)) store::remove_stage(store::stage_path(run.con.path()));
}

// ---- a full read goes to the stage first
// Tally's master alteration id as a whole read's stage begins is kept beside
// its resume record: a read that goes on from the stage later looks for the
// masters altered since, whose names the staged lines may hold as they were.
constexpr const char* kStagingMasters = "full_resume_masters";

void note_staging_masters(CompanyRun& run) {
    const auto mark = store::get_meta(run.con, kStagingMasters);
    const auto resume = store::read_resume(run.con);
    if (!resume || resume->start != run.start || !mark) {
        // A stage that begins now: nothing in it is older than this read.
        store::set_meta(run.con, kStagingMasters, std::to_string(run.info.alt_mst_id));
        return;
    }
    const auto since = util::parse_double(*mark);
    if (!run.mread) return;
    std::set<std::string> seen;
    for (const auto& by : kNamedBy) {
        if (!seen.insert(by.masters).second) continue;
        auto now = read_of_kind(*run.mread, by.masters);
        if (!now) continue;
        auto& names = run.altered_since_staging[by.masters];
        // Masters read by name alone leave, once renamed, a name the
        // masters no longer hold, which the check of the read finds anyway.
        for (const auto& r : *now)
            if (!r.guid.empty() && (!since || r.alter_id > static_cast<std::int64_t>(*since))) names.insert(r.name);
    }
}

void stage_full_read(Syncer& s, CompanyRun& run) {
    const std::string& name = run.name;
    s.progress(run.mst_share);
    s.set_span(run.mst_share, 0.97 - run.mst_share);
    if (run.need_all) {
        std::optional<store::VtMap> vt;
        if (run.mread) {
            std::unordered_map<std::string, std::string> vmap;
            for (const auto& t : run.mread->voucher_types) vmap[t.name] = t.parent;
            vt.emplace();
            for (const auto& t : run.mread->voucher_types) (*vt)[t.name] = store::vtype_base(t.name, vmap);
        }
        note_staging_masters(run);
        run.staged = s.stage_all(run.con, name, run.start, run.end, vt ? &*vt : nullptr);
        run.attached.emplace(run.con, run.staged->stage.path);
        if (!run.staged->resumed) run.altered_since_staging.clear();
    }
    // A whole read's stage is what the copy will hold: the ledgers' line
    // sums, the vouchers' marks and the change watch's starting picture are
    // read from it while it moves in (the watch is never a reason for a
    // failed sync).
    const auto& staged = run.staged;
    if (staged && !staged->resumed)
        run.stage_figures = std::async(std::launch::async, [path = staged->stage.path] {
            Db st(path, util::sql::OpenOptions{.read_only = true});
            return CompanyRun::StagedFigures{store::calc_sums(st), store::voucher_marks(st)};
        });
    if (staged && !staged->resumed)
        if (auto hook = s.stage_hook())
            start_watch_early(s, run, [&] { return hook(s, name, staged->stage.path); });
}

// What was read from the stage, once it is there; none when it was not read
// or its reading failed (the copy is read instead).
const CompanyRun::StagedFigures* staged_figures(CompanyRun& run) {
    if (run.stage_figures.valid()) {
        try {
            run.staged_figures = run.stage_figures.get();
        } catch (...) {
            // Read again from the copy.
        }
    }
    return run.staged_figures ? &*run.staged_figures : nullptr;
}

// The kinds of master a read holds none of, among those a company may
// well have none of (groups, ledgers and voucher types it always has).
std::set<std::string> kinds_sent_none(const Syncer::MastersRead& m) {
    std::set<std::string> out;
    if (m.stock_groups.empty()) out.insert("stock_groups");
    if (m.stock_items.empty()) out.insert("stock_items");
    if (m.cost_centres && m.categories.empty()) out.insert("cost_categories");
    if (m.cost_centres && m.centres.empty()) out.insert("cost_centres");
    if (m.stock_places && m.godowns.empty()) out.insert("godowns");
    if (m.stock_places && m.units.empty()) out.insert("units");
    return out;
}

// A kind Tally sent none of while the copy, this run's vouchers in, still
// names one: the read lost its rows, and the run stores nothing of it.
void check_kinds_sent_none(const CompanyRun& run) {
    struct Naming {
        const char* kind;
        const char* what;  // for the user
        const char* sql;   // fixed text: nothing from outside reaches it
    };
    static constexpr Naming kNaming[] = {
        {"stock_items", "stock items", "SELECT 1 FROM inventory_entries WHERE item <> '' LIMIT 1"},
        {"stock_groups", "stock groups",
         "SELECT 1 FROM stock_items WHERE parent <> '' AND parent <> 'Primary' LIMIT 1"},
        {"cost_categories", "cost categories", "SELECT 1 FROM cost_entries WHERE category <> '' LIMIT 1"},
        {"cost_centres", "cost centres", "SELECT 1 FROM cost_entries WHERE cost_centre <> '' LIMIT 1"},
        {"godowns", "godowns", "SELECT 1 FROM inventory_entries WHERE godown <> '' LIMIT 1"},
        {"units", "units", "SELECT 1 FROM inventory_entries WHERE unit <> '' LIMIT 1"},
    };
    for (const auto& n : kNaming)
        if (run.sent_none.count(n.kind) && run.con.scalar(n.sql))
            throw TallyError("Tally sent no " + std::string(n.what) + " for " + run.name +
                             ", yet its vouchers name some - nothing changed. Please press Sync again.");
}

// ---- the run's one transaction
void write_masters_of_run(Syncer& s, CompanyRun& run) {
    Db& con = run.con;
    if (run.mread || run.oread || run.mread_plain) run.openings_before = store::ledger_openings(con);
    if (run.mread) {
        if (!run.need_all) run.renamed_months = months_naming(con, run.renamed);
        run.sent_none = kinds_sent_none(*run.mread);
        s.write_masters(con, *run.mread);
        store::write_master_openings(con, run.mread->ledgers);
        if (run.heavy) run.tally_closing = store::read_closings(con);
        store::set_meta(con, "last_mst_sync_ts", util::now_seconds());
    } else if (run.stock) {
        if (run.stock->empty()) run.sent_none.insert("stock_items");
        store::write_stock_items(con, *run.stock);
        store::apply_stock_opening(con);
    }
    if (run.oread) {
        s.write_opening(con, *run.oread);
        store::set_meta(con, "open_count", *run.open_count);
    } else if (run.mread_plain) {
        con.exec(
            "DELETE FROM open_ledgers; DELETE FROM open_bills; DELETE FROM open_stock;"
            "DELETE FROM meta WHERE key IN ('open_on', 'open_count');");
        for (const auto& kind : kinds_sent_none(*run.mread_plain)) run.sent_none.insert(kind);
        s.write_masters(con, *run.mread_plain);
    }
    run.mread.reset();
    run.mread_plain.reset();
    run.stock.reset();
}

// ---- deletions among changes
// The copy's vouchers of the run's period: the copy's marks after the run's
// changes give their count while every voucher lies in the period.
std::int64_t period_count(CompanyRun& run) {
    Db& con = run.con;
    if (auto before = store::stored_voucher_marks(con))
        if (auto now = store::voucher_marks_after_changes(con, *before))
            if (now->count == 0 || (now->data_from >= run.start && now->data_to <= run.end)) return now->count;
    auto q = con.prepare("SELECT COUNT(*) FROM vouchers WHERE date BETWEEN ? AND ?");
    q.args(run.start, run.end);
    return q.step() ? q.col_int(0) : 0;
}

// Whether Tally altered a voucher since the run read its alteration id: a
// company it no longer lists tells nothing here (the next run sees it).
bool tally_changed_meanwhile(Syncer& s, CompanyRun& run) {
    for (const auto& c : s.tally().companies())
        if (c.name == run.name) return c.alt_vch_id != run.info.alt_vch_id;
    return false;
}

// Tally's count of the period against the copy's once the run's changes are
// in: they differ when a voucher was deleted in Tally (or one was missed),
// and the months that differ are then brought in line in this run. A count
// Tally will not give, or a count of none while the copy holds vouchers,
// leaves the whole check to do it. True when the counts differed and the
// months were brought in line.
bool follow_tally_count(Syncer& s, CompanyRun& run, std::future<std::int64_t>& tally_count) {
    const std::string& name = run.name;
    std::int64_t theirs = 0;
    try {
        theirs = tally_count.get();
    } catch (const TallyError& e) {
        if (connection_failure(e) || timed_out(e)) throw;
        s.log("[sync] " + name + ": no voucher count from Tally (" + e.what() + ") - checking all vouchers");
        run.need_check = true;
        return false;
    }
    const std::int64_t ours = period_count(run);
    if (theirs == ours) return false;
    // Nothing counted while the copy holds vouchers: the check decides.
    if (theirs == 0) {
        run.need_check = true;
        return false;
    }
    const auto found = s.refresh_differing(run.con, name, run.start, run.end, theirs);
    if (!found) {
        run.need_check = true;
        return false;
    }
    const auto [gone, reread] = *found;
    run.removed += gone;
    run.n_vch += reread;
    s.log("[sync] " + name + ": Tally counts " + std::to_string(theirs) + " vouchers, the copy " +
          std::to_string(ours) + " - " + std::to_string(gone) + " deleted voucher(s) removed, " +
          std::to_string(reread) + " voucher(s) re-read");
    // Day counts that add up yet name the wrong days, or a voucher entered
    // or moved in Tally between its count and its day counts, leave the
    // copy off while each read stretch looked right: only the whole check
    // may then say the copy equals Tally.
    if (const std::int64_t now = period_count(run); now != theirs) {
        s.log("[sync] " + name + ": the copy still counts " + std::to_string(now) + " vouchers after the days " +
              "were read - checking all vouchers");
        run.need_check = true;
    } else if (tally_changed_meanwhile(s, run)) {
        s.log("[sync] " + name + ": Tally's vouchers changed during the sync - checking all vouchers");
        run.need_check = true;
    }
    return true;
}

// A voucher whose every ledger line the copy holds twice (left so by a
// damaged stage of an earlier program) is taken out before the check the
// user asks for, which then reads it again from Tally like any voucher the
// copy lacks.
void repair_doubled_lines(Syncer& s, CompanyRun& run) {
    std::vector<std::string> guids;
    auto q = run.con.prepare(
        "SELECT guid FROM (SELECT guid, COUNT(*) % 2 AS odd FROM ledger_entries GROUP BY guid, ledger, amount) "
        "GROUP BY guid HAVING MAX(odd) = 0");
    while (q.step()) guids.push_back(q.col_text(0));
    if (guids.empty()) return;
    store::delete_vouchers(run.con, guids);
    s.log("[sync] " + run.name + ": " + std::to_string(guids.size()) +
          " voucher(s) held with every line twice - read again");
}

// The vouchers Tally changed since the copy's highest alteration id, stored.
// Returns how many Tally sent.
std::size_t store_changed_vouchers(Syncer& s, CompanyRun& run) {
    const std::string& name = run.name;
    Db& con = run.con;
    s.batch("new / changed entries", std::nullopt);
    const auto max_alter = static_cast<std::int64_t>(meta_number(con, "max_alter_id"));
    auto vs = s.read_vouchers(con, name, run.start, run.end, max_alter);
    s.batch_phase("saving");
    if (!run.need_check && !vs.empty())
        if (auto hook = s.vouchers_hook())
            start_watch_early(s, run, [&] {
                std::vector<std::string> guids;
                guids.reserve(vs.size());
                for (const auto& v : vs) guids.push_back(v.guid);
                return hook(s, name, std::move(guids));
            });
    // A few thousand changed vouchers touch pages all over the copy's
    // indexes, most of them once or twice (their closings and the copy's
    // marks read them again): a small page cache that reuses its pages costs
    // less than growing the large one into fresh memory page by page. The
    // check reads whole months and keeps the large one.
    if (!run.need_check && !vs.empty() && vs.size() <= 5000) run.small_cache.emplace(con);
    const store::VtMap vt = store::read_vt(con);
    store::check_types_known(vt, vs);
    store::store_vouchers(con, vs, &vt);
    run.n_vch += static_cast<std::int64_t>(vs.size());
    return vs.size();
}

// ---- Tally restored from its own backup, then altered
// A restore in Tally takes its alteration ids back, and the alterations made
// after it take ids again, which may end equal to or above the copy's: the
// ids alone then do not tell. The vouchers the copy took last do: Tally's
// answer above a low-water mark below the copy's last few vouchers (one
// small answer) is asked beside the count, and once the run's changes are
// in, Tally went back when
// - it lists a voucher under an id the copy's last run saw no voucher at
//   (above the copy's highest held id, up to Tally's last id then): ids only
//   rise, so only a restore hands such an id out again;
// - it lists a voucher above the mark that the copy holds under another id,
//   or not at all, or with other content;
// - the copy holds a voucher above the mark that Tally does not list there.
// A restore whose redone changes match the copy's last vouchers exactly, id
// for id, all the way below the mark still passes: no alteration id can
// prove that nothing went back, which the periodic check and `sync --full`
// are for.
//
// This many of the copy's vouchers of the highest alteration ids are
// compared; Tally's answer holds about as many when nothing changed.
constexpr std::int64_t kComparedVouchers = 32;

struct LastAltered {
    // The copy's vouchers above it are compared (0: every voucher).
    std::int64_t mark = 0;
    // The copy's highest held alteration id as the run began.
    std::int64_t held_top = 0;
    // Tally's last voucher alteration id at the copy's last run (-1: none).
    std::int64_t seen = -1;
    // The copy's vouchers above the mark as the run began.
    std::vector<std::string> window;
    std::future<std::vector<tally::VoucherRecord>> theirs;
};

// The copy's `kComparedVouchers` vouchers of the period with the highest
// alteration ids, and the mark below them (0 when it holds no more).
void read_window(const CompanyRun& run, LastAltered& last) {
    // One pass over the table (the date index would visit every row apart).
    auto q = run.con.prepare(
        "SELECT guid, alter_id FROM vouchers WHERE +date BETWEEN ? AND ? AND alter_id > 0 ORDER BY alter_id DESC "
        "LIMIT ?");
    q.args(run.start, run.end, kComparedVouchers);
    std::int64_t lowest = 0;
    while (q.step()) {
        last.window.push_back(q.col_text(0));
        lowest = q.col_int(1);
    }
    last.mark = static_cast<std::int64_t>(last.window.size()) == kComparedVouchers ? lowest - 1 : 0;
}

LastAltered ask_last_altered(Syncer& s, const CompanyRun& run) {
    LastAltered out;
    out.held_top = static_cast<std::int64_t>(meta_number(run.con, "max_alter_id"));
    if (out.held_top <= 1) return out;
    if (const auto held = store::get_meta(run.con, "alt_vch_id"))
        if (const auto v = util::parse_double(*held)) out.seen = static_cast<std::int64_t>(*v);
    read_window(run, out);
    // Read the way the copy's vouchers are read, so that the same voucher
    // comes back as the copy stored it.
    const bool fast = run.cfg.fast_sync != "off" && Syncer::fast_state(run.con).first == "ok";
    out.theirs = std::async(std::launch::async, [&s, &run, fast, above = out.mark] {
        if (fast) {
            try {
                auto vs = s.tally().vouchers_fast(run.name, run.start, run.end, above);
                if (tally::unbalanced_voucher(vs).empty()) return vs;
            } catch (const TallyError& e) {
                if (connection_failure(e) || timed_out(e)) throw;
                // The normal read answers instead; the fast read's own runs
                // decide whether it stays on.
            }
        }
        return s.tally().vouchers(run.name, run.start, run.end, above);
    });
    return out;
}

// The copy's alteration id of each voucher, as it holds them now (the
// vouchers it does not hold are left out).
std::unordered_map<std::string, std::int64_t> held_alter_ids(Db& con, const std::set<std::string>& guids) {
    std::unordered_map<std::string, std::int64_t> out;
    auto q = con.prepare("SELECT alter_id FROM vouchers WHERE guid = ?");
    for (const auto& g : guids) {
        q.reset();
        q.args(g);
        if (q.step()) out[g] = q.col_int(0);
    }
    return out;
}

// Whether Tally's answer above the mark and the copy's vouchers there (once
// the run's changes are in) tell that Tally went back. The vouchers Tally
// lists in the copy's range under the ids the copy holds for them are left
// to compare by content; those above it this run has just read.
bool ids_went_back(const CompanyRun& run, const LastAltered& last, std::vector<tally::VoucherRecord>& theirs,
                   std::vector<tally::VoucherRecord>& same_id) {
    std::set<std::string> asked(last.window.begin(), last.window.end());
    for (const auto& v : theirs) asked.insert(v.guid);
    const auto ours = held_alter_ids(run.con, asked);
    std::set<std::string> listed;
    for (auto& v : theirs) {
        // A voucher without an id (a Tally that gives none) tells nothing.
        if (v.alter_id <= last.mark) continue;
        listed.insert(v.guid);
        if (v.alter_id > last.held_top && v.alter_id <= last.seen) return true;
        const auto it = ours.find(v.guid);
        if (it == ours.end()) return true;
        // Altered again after Tally answered, and read by this run.
        if (it->second > v.alter_id && it->second > last.held_top) continue;
        if (it->second != v.alter_id) return true;
        if (v.alter_id <= last.held_top) same_id.push_back(std::move(v));
    }
    // A voucher of the window still held under an id of the copy's range
    // is one Tally no longer lists there: the run took out those Tally
    // deleted, and read again those it altered.
    for (const auto& g : last.window) {
        const auto it = ours.find(g);
        if (it != ours.end() && it->second <= last.held_top && !listed.count(g)) return true;
    }
    return false;
}

// Read once the run's changes and deletions are in, and the lines naming
// renamed masters read again: a voucher the copy held that Tally deleted is
// gone from the copy by then, and one that names a renamed master names it
// as Tally does.
bool tally_went_back_since(Syncer& s, CompanyRun& run, LastAltered& last) {
    std::vector<tally::VoucherRecord> theirs;
    try {
        theirs = last.theirs.get();
    } catch (const TallyError& e) {
        if (connection_failure(e) || timed_out(e)) throw;
        s.log("[sync] " + run.name + ": no answer for the last altered vouchers (" + e.what() +
              ") - checking all vouchers");
        return true;
    }
    std::vector<tally::VoucherRecord> same_id;
    if (ids_went_back(run, last, theirs, same_id)) return true;
    return !store::held_otherwise(run.con, same_id, store::read_vt(run.con)).empty();
}

// The copy's vouchers of a..b, per day holding any.
DayCounts copy_day_counts(Db& con, const std::string& a, const std::string& b) {
    DayCounts out;
    auto q = con.prepare("SELECT date, COUNT(*) FROM vouchers WHERE date BETWEEN ? AND ? GROUP BY date");
    q.args(a, b);
    while (q.step()) out[q.col_text(0)] = q.col_int(1);
    return out;
}

// Every voucher of the period read from Tally once more and compared with
// the copy's: those held otherwise (changed under an alteration id the copy
// already has) are stored. The check compares Tally's index with the copy
// first, so the copy then holds the vouchers Tally lists, and the counts of
// its days plan the reads. Returns how many were stored.
std::int64_t mend_content(Syncer& s, CompanyRun& run) {
    Db& con = run.con;
    const DayCounts counts = copy_day_counts(con, run.start, run.end);
    if (counts.empty()) return 0;
    std::int64_t stored = 0;
    s.batch("comparing every voucher", std::nullopt);
    s.batches(
        con, run.name, counts, {{run.start, run.end}},
        [&](const std::string&, const std::string&, const std::vector<tally::VoucherRecord>& vs) {
            const store::VtMap vt = store::read_vt(con);
            const auto differ = store::held_otherwise(con, vs, vt);
            if (differ.empty()) return;
            const std::set<std::string> wanted(differ.begin(), differ.end());
            std::vector<tally::VoucherRecord> changed;
            for (const auto& v : vs)
                if (wanted.count(v.guid)) changed.push_back(v);
            store::check_types_known(vt, changed);
            store::store_vouchers(con, changed, &vt);
            stored += static_cast<std::int64_t>(wanted.size());
        },
        0, false);
    return stored;
}

// ---- the days of the copy's removed vouchers
struct RemovedDays {
    std::string from, to;  // the run's period, once any removal is remembered
    std::future<std::map<std::string, std::int64_t>> theirs;
};

// Tally's counts of every day of the period, in one answer, once the copy
// remembers any removal; nothing is asked before. The whole period, not the
// span of the remembered days: a restore brings a voucher back on the day it
// then stood, which may lie anywhere, and the days let go past the kept ones
// are compared all the same. Tally counts a period's days in about the time
// it counts the span's.
RemovedDays ask_removed_days(Syncer& s, const CompanyRun& run) {
    RemovedDays out;
    if (remembered_removed_days(run.con).value_or(std::set<std::string>{}).empty()) return out;
    out.from = run.start;
    out.to = run.end;
    out.theirs = std::async(std::launch::async, [&s, &run, from = out.from, to = out.to] {
        return s.tally().voucher_day_counts(run.name, from, to);
    });
    return out;
}

// Read once the run's changes and deletions are in: the copy then counts on
// every day of the period what Tally counts there, unless Tally went back;
// an answer naming no day while the copy holds vouchers there is no answer.
bool removed_days_came_back(Syncer& s, CompanyRun& run, RemovedDays& removed) {
    std::map<std::string, std::int64_t> theirs;
    try {
        theirs = removed.theirs.get();
    } catch (const TallyError& e) {
        if (connection_failure(e) || timed_out(e)) throw;
        s.log("[sync] " + run.name + ": no day counts from Tally (" + e.what() + ") - checking all vouchers");
        return true;
    }
    const DayCounts ours = copy_day_counts(run.con, removed.from, removed.to);
    for (const auto& [day, n] : theirs) {
        if (day < removed.from || day > removed.to) return true;
        const auto it = ours.find(day);
        if ((it == ours.end() ? 0 : it->second) != n) return true;
    }
    for (const auto& [day, n] : ours)
        if (n != 0 && !theirs.count(day)) return true;
    return false;
}

// The days kept after the run: those kept with the days of what this run
// removed, the latest of them. A whole read watches no removal; an old
// "more" ran its whole check in this run and starts the list afresh.
void keep_removed_days(CompanyRun& run) {
    Db& con = run.con;
    if (run.need_all) return;
    std::set<std::string> kept = remembered_removed_days(con).value_or(std::set<std::string>{});
    const std::size_t had = kept.size();
    const auto now = store::removed_days(con);
    kept.insert(now.begin(), now.end());
    if (kept.size() == had && store::get_meta(con, kRemovedDays).value_or("") != kTooManyRemovedDays) return;
    while (kept.size() > kRemovedDaysKept) kept.erase(kept.begin());
    std::string text;
    for (const auto& day : kept) text += (text.empty() ? "" : ",") + day;
    store::set_meta(con, kRemovedDays, text);
}

// ---- vouchers
void write_vouchers_of_run(Syncer& s, CompanyRun& run) {
    const std::string& name = run.name;
    Db& con = run.con;
    run.n_led = count_of(con, "SELECT COUNT(*) FROM ledgers");
    if (run.need_all) {
        run.n_vch = s.finish_all(con, name, run.start, run.end, *run.staged);
        con.exec("DELETE FROM meta WHERE key='full_resume_masters'");
        // Lines staged before a master was altered (renamed, or two that
        // swapped names) are read again with the masters' names of now.
        if (const auto months = months_naming(con, run.altered_since_staging); !months.empty()) {
            const auto [gone, reread] = s.refresh_stale(con, name, run.start, run.end, months);
            run.removed += gone;
            run.n_vch += reread;
        }
        store::set_meta(con, "last_full_sync_ts", util::now_seconds());
        return;
    }
    store::watch_changes(con);
    // Tally counts the period's vouchers at every re-sync, while it gives
    // the changed ones: a deletion leaves no changed voucher behind, only a
    // count the copy no longer matches, and not every Tally raises its
    // alteration id for it.
    std::future<std::int64_t> tally_count;
    LastAltered last;
    RemovedDays removed_days;
    if (!run.need_check) {
        tally_count = std::async(std::launch::async,
                                 [&s, &run] { return s.tally().voucher_count(run.name, run.start, run.end); });
        last = ask_last_altered(s, run);
        removed_days = ask_removed_days(s, run);
    }
    std::optional<std::size_t> changed;
    if (run.vch_changed) changed = store_changed_vouchers(s, run);
    const bool counted_apart = tally_count.valid() && follow_tally_count(s, run, tally_count);
    // The id moved yet nothing lies above the highest stored one and the
    // counts agree: something changed that only the check finds.
    if (changed && *changed == 0 && !counted_apart) run.need_check = true;
    // Renamed masters leave the lines that name them stale: their months are
    // read again in this run (by the check, when it runs).
    if ((run.mst_changed || !run.renamed_months.empty()) && !run.need_check) {
        const auto [gone, reread] = s.refresh_stale(con, name, run.start, run.end, run.renamed_months);
        run.removed += gone;
        run.n_vch += reread;
    }
    // Compared once the lines naming renamed masters were read again: the
    // copy's voucher then names them as Tally does.
    if (last.theirs.valid() && tally_went_back_since(s, run, last)) {
        s.log("[sync] " + name + ": Tally holds other vouchers under the copy's last alteration ids (a backup "
              "restored in Tally?) - reading all vouchers again");
        run.need_check = true;
        run.reread_all = true;
    } else if (removed_days.theirs.valid() && removed_days_came_back(s, run, removed_days)) {
        s.log("[sync] " + name + ": Tally counts other vouchers on a day the copy's runs removed one from (a backup "
              "restored in Tally?) - reading all vouchers again");
        run.need_check = true;
        run.reread_all = true;
    }
    if (run.need_check) {
        if (run.repair) repair_doubled_lines(s, run);
        auto [gone, reread] = s.refresh(con, name, run.start, run.end, nullptr, run.renamed_months);
        if (run.reread_all) reread += mend_content(s, run);
        run.removed += gone;
        run.n_vch += reread;
        store::set_meta(con, "last_full_sync_ts", util::now_seconds());
        s.log("[sync] " + name + ": check - " + std::to_string(gone) + " deleted voucher(s) removed, " +
              std::to_string(reread) + " voucher(s) re-read");
    }
    store::unwatch_changes(con);
}

// ---- closings: recomputed only for what changed
void write_closings_of_run(Syncer& s, CompanyRun& run) {
    const std::string& name = run.name;
    Db& con = run.con;
    run.vouchers_moved = run.need_all || store::vouchers_touched(con);
    // Readers that keep what they read of the vouchers know by this count
    // whether it still holds.
    if (run.vouchers_moved) {
        const std::string written_before = store::get_meta(con, "vouchers_written").value_or("");
        store::bump_meta(con, "vouchers_written");
        // After a whole read or the check (which re-reads every voucher and
        // moves the full-read time) the watch compares everything anyway.
        // Which of them the copy holds now is read once, for the copy's
        // marks and the watch alike.
        if (!run.need_all && !run.need_check)
            run.changed = store::RunVouchers{written_before, store::get_meta(con, "vouchers_written").value_or(""),
                                             store::noted_guids(con), store::run_rows(con), store::noted_held(con)};
    }
    if (run.tally_closing || store::get_meta(con, "closings_basis").value_or("") != "sums") {
        const auto* staged = staged_figures(run);
        s.closings(con, name, run.end, run.tally_closing, nullptr, staged ? &staged->sums : nullptr);
    } else {
        std::vector<std::string> touched = run.need_all ? std::vector<std::string>{} : store::touched_ledgers(con);
        const auto& openings_before = run.openings_before;
        if (openings_before) {
            for (const auto& [ledger, opening] : store::ledger_openings(con)) {
                auto it = openings_before->find(ledger);
                if (it == openings_before->end() || it->second != opening) touched.push_back(ledger);
            }
        }
        if (!touched.empty())
            s.closings(con, name, run.end, std::nullopt, &touched, nullptr, openings_before ? &*openings_before : nullptr);
    }
}

// ---- the run's bookkeeping
// Writes the copy's marks, commits and lets the stage go.
void finish_run(CompanyRun& run) {
    Db& con = run.con;
    const tally::TallyCompanyRecord& info = run.info;
    if (run.vouchers_moved || !store::get_meta(con, "voucher_count")) {
        // After a few changes the marks move by what the run noted; the
        // whole table is read again after a whole read or the check.
        std::optional<store::VoucherMarks> marks;
        if (!run.need_all && !run.need_check)
            if (auto before = store::stored_voucher_marks(con))
                marks = store::voucher_marks_after_changes(
                    con, *before, run.changed && run.changed->held ? &*run.changed->held : nullptr);
        if (!marks && run.need_all)
            if (const auto* staged = staged_figures(run)) marks = staged->marks;
        if (!marks) marks = store::voucher_marks(con);
        store::set_meta(con, "max_alter_id", marks->max_alter_id);
        store::set_meta(con, "data_from", marks->data_from);
        store::set_meta(con, "data_to", marks->data_to);
        store::set_meta(con, "voucher_count", marks->count);
    }
    store::set_meta(con, "company", run.name);
    store::set_meta(con, "data_version", std::string(store::kDataVersion));
    store::set_meta(con, "books_from", info.books_from);
    store::set_meta(con, "sync_start", run.start);
    store::set_meta(con, "starting_from", info.starting_from);
    store::set_meta(con, "alt_vch_id", std::to_string(info.alt_vch_id));
    store::set_meta(con, "alt_mst_id", std::to_string(info.alt_mst_id));
    store::set_meta(con, "last_sync", util::local_time_text("%Y-%m-%d %H:%M:%S"));
    // Every stored voucher was looked over (or read again) by this run.
    store::set_meta(con, "lines_checked", "1");
    // A stage begun by an earlier version holds vouchers it read: the mark
    // waits for a read of this version's own.
    if (run.need_all && run.staged && run.staged->resumed)
        con.exec("DELETE FROM meta WHERE key = 'narrations_as_kept'");
    else if (run.need_all || run.reread_all)
        store::set_meta(con, kReadAsKept, "1");
    keep_removed_days(run);
    if (run.vouchers_moved) run.checkpoint.emplace(con);
    store::commit(con);
    if (run.attached) {
        run.attached->detach();
        run.attached.reset();
    }
}

// Deleting the stage (hundreds of megabytes after a large read) gives the
// system its pages back, which takes a while: it is done behind the summary,
// once the change watch, which may still read the stage, is over. A program
// stopped before that leaves a stage that no resume record names, which the
// next run deletes.
std::shared_future<void> remove_stage_behind(const CompanyRun& run, std::shared_future<void> watched) {
    if (!run.staged) return watched;
    return std::async(std::launch::async, [watched = std::move(watched), path = run.staged->stage.path] {
        if (watched.valid()) watched.wait();
        store::remove_stage(path);
    }).share();
}

// ---- the change watch: behind the run, never a reason for a failed sync
// A watch started behind a run: `done` once it is over, `copy_free` once its
// connection to the copy is closed (neither when there is nothing to watch,
// or when it could not start).
struct RunWatch {
    std::shared_future<void> done, copy_free;
};

// Up to this many pages of the copy's log (128 MB), what a few thousand
// changed vouchers rewrite, are left for the next run to fold in when the
// process ends with its sync; a larger one, a whole read's, is folded in
// before the process ends.
constexpr int kLeftCopyLogPages = 8192;

// About what the watch of a thousand changed vouchers fills on its thread:
// made ready as it starts in a process that ends with the sync.
constexpr std::size_t kWatchHeap = 12u << 20;

// Starts the watch on a thread of its own. A watch that does not run leaves
// the copy unseen: the next one compares every voucher.
RunWatch start_change_watch(Syncer& s, CompanyRun& run) {
    const std::string name = run.name;
    auto failed = [&s, name](const std::string& what) noexcept {
        try {
            s.log("[cctv] " + name + ": " + what);
        } catch (...) {
            // Nothing is lost: the next observation compares again.
        }
    };
    try {
        Syncer::WatchWork work;
        if (s.change_watch)
            work = [watch = s.change_watch, name](Db& copy, const std::function<void()>&) { watch(name, copy); };
        else if (auto hook = s.watch_hook()) work = hook(s, name, run.changed ? &*run.changed : nullptr);
        if (!work) return {};
        // Opened here, while the run's connection is open: the copy is read
        // as this run committed it, and the run's close is not the file's
        // last one (that would fold the log in on the user's time).
        std::optional<Db> copy(store::connect(name, true));
        auto closed = std::make_shared<std::promise<void>>();
        RunWatch watch{{}, closed->get_future().share()};
        auto behind = [failed, work = std::move(work), copy = std::move(copy), closed,
                       early = std::move(run.watch_early), heap = s.own_process ? kWatchHeap : 0]() mutable {
            if (heap > 0) platform::ready_heap(heap);
            // The watch's last read lets the copy go: its log's removal,
            // which waits for this connection, then overlaps the writing of
            // the watch's own store rather than following it.
            auto let_go = [&copy, &closed] {
                if (!copy) return;
                copy.reset();
                closed->set_value();
            };
            try {
                work(*copy, let_go);
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed("unknown error");
            }
            // Let go now, not when the last waiter lets go of the future.
            work = nullptr;
            let_go();
            early.reset();
        };
        watch.done = std::async(std::launch::async, std::move(behind)).share();
        return watch;
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown error");
    }
    return {};
}

// ---- the summary
CompanySyncResult summary_of_run(Syncer& s, const CompanyRun& run) {
    const std::string& name = run.name;
    const std::int64_t n_vch = run.n_vch, n_led = run.n_led;
    const std::int64_t new_led = n_led - run.n_led_before;
    std::string msg = name + ": " + std::to_string(n_vch) + " voucher" + (n_vch == 1 ? "" : "s") + " " +
                      (run.need_all ? "(all data)" : run.need_check ? "re-read" : "new/changed");
    if (run.removed != 0) msg += ", " + std::to_string(run.removed) + " deleted";
    msg += ", " + std::to_string(n_led) + " ledgers";
    if (new_led != 0 && !run.need_all) msg += " (" + signed_text(new_led) + ")";
    msg += " - " + util::fixed(util::now_seconds() - run.t0, 1) + "s";
    s.log("[sync] " + msg);

    CompanySyncResult r;
    r.company = name;
    r.message = msg;
    r.vouchers = n_vch;
    r.ledgers = n_led;
    r.new_ledgers = new_led;
    return r;
}

}  // namespace

CompanySyncResult Syncer::sync_company(const tally::TallyCompanyRecord& info, bool full, bool masters) {
    const double t0 = util::now_seconds();
    settle_copy(info.name);
    // A log an earlier process left beside the copy is folded in while this
    // run reads Tally and writes; the run need not wait for it.
    for (const auto& file : store::copy_file_names(info.name)) fold_left_log(file, kLeftCopyLogPages);
    Db con = store::connect(info.name, false);
    // However the run ends, no batch stays on show; work not yet committed
    // goes with the connection.
    struct ClearBatch {
        Syncer* s;
        ~ClearBatch() { s->clear_batch(); }
    } clear_on_exit{this};

    CompanyRun run(info, con, t0);
    run.cfg = settings();
    choose_mode(*this, run, full);

    // Everything this run changes reaches the copy in one transaction at its
    // end, so a reader (or a run killed halfway) sees the copy either as it
    // was or as it is after the run. Only the stage of a full read and its
    // resume record are committed as they go. Tally is read first where the
    // transaction would otherwise wait on it across a full read.
    read_masters_of_run(*this, run, masters);
    read_opening_of_run(*this, run);
    stage_full_read(*this, run);

    store::begin(con);
    write_masters_of_run(*this, run);
    write_vouchers_of_run(*this, run);
    check_kinds_sent_none(run);
    clear_batch();
    write_closings_of_run(*this, run);
    progress(1);
    finish_run(run);
    run.small_cache.reset();
    // A process that ends with its sync does not wait at its end for the
    // run's log to be folded into the copy: a log of a few thousand vouchers
    // is left for the next run to fold in as it starts.
    if (own_process) {
        util::sql::leave_log(con, kLeftCopyLogPages);
        if (con.leaves_log()) run.checkpoint.reset();
    }
    // The commit is whole to every reader now: the summary waits neither for
    // the change watch nor for the checkpoint after it, which the syncer
    // keeps until they are done.
    const RunWatch watch = start_change_watch(*this, run);
    std::shared_future<void> watched = remove_stage_behind(run, watch.done);
    if (run.checkpoint) {
        // Kept is the checkpoint and the whole watch: a later run of this
        // copy, and the syncer's settling, wait for both.
        std::shared_future<void> folded =
            run.checkpoint->start(watch.copy_free.valid() ? watch.copy_free : watched);
        if (watched.valid())
            folded = std::async(std::launch::deferred, [folded, watched] {
                         folded.wait();
                         watched.wait();
                     }).share();
        keep_behind(con.path(), std::move(folded));
    } else if (watched.valid()) {
        keep_behind(con.path(), std::move(watched));
    }
    CompanySyncResult result = summary_of_run(*this, run);
    return result;
}

}  // namespace zandrel::sync
