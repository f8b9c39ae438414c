// The sync of one company: the mode (all data, check + incremental, or
// incremental), masters, opening position, vouchers, ledger closings, the
// run's bookkeeping in the meta store, and the change watch.
#include <chrono>
#include <future>
#include <map>
#include <unordered_map>

#include "store/stage.hpp"

#include "store/syncstart.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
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

std::string signed_text(std::int64_t n) { return n > 0 ? '+' + std::to_string(n) : std::to_string(n); }

}  // namespace

CompanySyncResult Syncer::sync_company(const tally::TallyCompanyRecord& info, bool full, bool masters) {
    const std::string& name = info.name;
    const double t0 = util::now_seconds();
    Db con = store::connect(name, false);
    // However the run ends, no batch stays on show; work not yet committed
    // goes with the connection.
    struct ClearBatch {
        Syncer* s;
        ~ClearBatch() { s->clear_batch(); }
    } clear_on_exit{this};

    const SyncSettings cfg = settings();

    // ---- the mode
    const double last_full = meta_number(con, "last_full_sync_ts");
    bool need_all = last_full == 0 || store::get_meta(con, "data_version").value_or("") != store::DATA_VERSION;
    bool need_check = full || (!need_all && t0 - last_full > cfg.full_sync_hours * 3600.0);
    std::string books = !info.books_from.empty() ? info.books_from : info.starting_from;
    if (books.empty()) books = fallback_books();
    const auto [start, partial] = syncstart::effective(name, cfg.sync_from, books, books);
    std::optional<std::string> had = store::get_meta(con, "sync_start");
    if (!had || had->empty()) had = last_full != 0 ? std::optional<std::string>(books) : std::nullopt;
    if (had && *had != start) {
        log("[sync] " + name + ": data now from " + start + " (was " + *had + ") - all data again");
        need_all = true;
    }
    if (need_all) need_check = false;
    std::string end = util::to_iso(util::today_local());
    if (info.last_voucher_date > end) end = info.last_voucher_date;
    log("[sync] " + name + ": " +
        (need_all ? "ALL DATA" : need_check ? "check + incremental" : "incremental") + " (" + start + " .. " + end +
        ")");
    if (need_all || full) set_full(true);
    const double mst_share = (need_all || need_check) ? 0.1 : 0.5;
    progress(0);

    // Everything this run changes reaches the copy in one transaction at its
    // end, so a reader (or a run killed halfway) sees the copy either as it
    // was or as it is after the run. Only the stage of a full read and its
    // resume record are committed as they go. Tally is read first where the
    // transaction would otherwise wait on it across a full read.

    // ---- masters
    const std::int64_t n_led_before = count_of(con, "SELECT COUNT(*) FROM ledgers");
    const bool vch_changed = store::get_meta(con, "alt_vch_id") != std::optional(std::to_string(info.alt_vch_id));
    const bool mst_changed = store::get_meta(con, "alt_mst_id") != std::optional(std::to_string(info.alt_mst_id));
    const double last_mst = meta_number(con, "last_mst_sync_ts");
    const bool heavy = need_all || need_check || store::get_meta(con, "closing_calc").value_or("") != "ok";
    std::optional<MastersRead> mread;
    std::optional<std::vector<std::pair<std::string, std::optional<double>>>> tally_closing;
    double mst_seconds = 0;
    if (heavy || masters || vch_changed || mst_changed || n_led_before == 0 || util::now_seconds() - last_mst > 900) {
        const double t1 = util::now_seconds();
        set_message(name + ": ledgers / items (masters)");
        set_mst(std::pair<double, double>{0.0, mst_share});
        try {
            mread = read_masters(name, end, !heavy, heavy || mst_changed || n_led_before == 0);
        } catch (...) {
            set_mst(std::nullopt);
            throw;
        }
        set_mst(std::nullopt);
        mst_seconds = util::now_seconds() - t1;
        if (heavy) log("[sync] " + name + ": masters done (" + util::fixed(mst_seconds, 0) + "s)");
    }

    // ---- the opening position, when the data kept starts after the books do
    const std::string as_on = syncstart::day_before(start);
    const std::string open_on = store::get_meta(con, "open_on").value_or("");
    std::optional<OpeningRead> oread;
    std::optional<MastersRead> mread_plain;  // the masters again, without the position
    if (partial && (need_all || need_check || open_on != as_on)) {
        set_message(name + ": opening as on " + as_on);
        oread = fetch_opening(name, books, start);
    } else if (!partial && !open_on.empty()) {
        mread_plain = read_masters(name, end, !heavy, false);
    }

    // A stage that no resume record names is left from a run killed after
    // its commit: nothing will go on from it.
    if (!need_all && !store::read_resume(con)) store::remove_stage(store::stage_path(store::db_path(name)));

    // ---- a full read goes to the stage first
    progress(mst_share);
    set_span(mst_share, 0.97 - mst_share);
    std::optional<StagedRead> staged;
    std::optional<store::AttachedStage> attached;
    if (need_all) {
        std::optional<store::VtMap> vt;
        if (mread) {
            std::unordered_map<std::string, std::string> vmap;
            for (const auto& t : mread->voucher_types) vmap[t.name] = t.parent;
            vt.emplace();
            for (const auto& t : mread->voucher_types) (*vt)[t.name] = store::vtype_base(t.name, vmap);
        }
        staged = stage_all(con, name, start, end, vt ? &*vt : nullptr);
        attached.emplace(con, staged->stage.path);
    }
    // A whole read's stage is what the copy will hold: the ledgers' line sums
    // and the change watch's starting picture are read from it while it moves
    // in (the watch is never a reason for a failed sync).
    std::future<std::map<std::string, double>> stage_sums;
    if (staged && !staged->resumed)
        stage_sums = std::async(std::launch::async, [path = staged->stage.path] {
            Db st(path, util::sql::OpenOptions{.read_only = true});
            return store::calc_sums(st);
        });
    std::shared_ptr<void> watch_early;
    if (staged && !staged->resumed && !change_watch && watch_hook())
        if (auto hook = stage_hook()) {
            try {
                watch_early = hook(*this, name, staged->stage.path);
            } catch (const std::exception& e) {
                log("[cctv] " + name + ": " + e.what());
            }
        }

    // ---- the run's one transaction
    store::begin(con);
    std::optional<std::unordered_map<std::string, std::optional<double>>> openings_before;
    if (mread || oread || mread_plain) openings_before = store::ledger_openings(con);
    if (mread) {
        write_masters(con, *mread);
        if (heavy) tally_closing = store::read_closings(con);
        store::set_meta(con, "last_mst_sync_ts", util::now_seconds());
    }
    if (oread) {
        write_opening(con, *oread);
    } else if (mread_plain) {
        con.exec(
            "DELETE FROM open_ledgers; DELETE FROM open_bills; DELETE FROM open_stock;"
            "DELETE FROM meta WHERE key='open_on';");
        write_masters(con, *mread_plain);
    }
    mread.reset();
    mread_plain.reset();

    // ---- vouchers
    const std::int64_t n_led = count_of(con, "SELECT COUNT(*) FROM ledgers");
    std::int64_t n_vch = 0, removed = 0;
    if (need_all) {
        n_vch = finish_all(con, name, start, end, *staged);
        store::set_meta(con, "last_full_sync_ts", util::now_seconds());
    } else {
        store::watch_changes(con);
        if (vch_changed) {
            batch("new / changed entries", std::nullopt);
            const auto max_alter = static_cast<std::int64_t>(meta_number(con, "max_alter_id"));
            auto vs = read_vouchers(con, name, start, end, max_alter);
            batch_phase("saving");
            store::store_vouchers(con, vs);
            n_vch += static_cast<std::int64_t>(vs.size());
            // The id moved yet nothing lies above the highest stored one: a
            // voucher was deleted (or changed below it), which only the check
            // finds.
            if (vs.empty()) need_check = true;
        }
        if (need_check) {
            auto [gone, reread] = refresh(con, name, start, end);
            removed = gone;
            n_vch += reread;
            store::set_meta(con, "last_full_sync_ts", util::now_seconds());
            log("[sync] " + name + ": check - " + std::to_string(gone) + " deleted voucher(s) removed, " +
                std::to_string(reread) + " voucher(s) re-read");
        }
        store::unwatch_changes(con);
    }
    clear_batch();

    // ---- closings: recomputed only for what changed
    const bool vouchers_moved = need_all || store::vouchers_touched(con);
    // Readers that keep what they read of the vouchers know by this count
    // whether it still holds.
    if (vouchers_moved)
        store::bump_meta(con, "vouchers_written");
    if (tally_closing || store::get_meta(con, "closings_basis").value_or("") != "sums") {
        std::optional<std::map<std::string, double>> sums;
        if (stage_sums.valid()) {
            try {
                sums = stage_sums.get();
            } catch (...) {
                // Summed again from the copy.
            }
        }
        closings(con, name, end, tally_closing, nullptr, sums ? &*sums : nullptr);
    } else {
        std::vector<std::string> touched = need_all ? std::vector<std::string>{} : store::touched_ledgers(con);
        if (openings_before) {
            for (const auto& [ledger, opening] : store::ledger_openings(con)) {
                auto it = openings_before->find(ledger);
                if (it == openings_before->end() || it->second != opening) touched.push_back(ledger);
            }
        }
        if (!touched.empty())
            closings(con, name, end, std::nullopt, &touched, nullptr, openings_before ? &*openings_before : nullptr);
    }
    progress(1);

    // ---- the run's bookkeeping
    if (vouchers_moved || !store::get_meta(con, "voucher_count")) {
        std::int64_t max_alter = 0, count = 0;
        std::string data_from, data_to;
        auto st = con.prepare("SELECT MAX(alter_id), MIN(date), MAX(date), COUNT(*) FROM vouchers");
        if (st.step()) {
            max_alter = st.is_null(0) ? 0 : st.col_int(0);
            data_from = st.is_null(1) ? "" : st.col_text(1);
            data_to = st.is_null(2) ? "" : st.col_text(2);
            count = st.col_int(3);
        }
        store::set_meta(con, "max_alter_id", max_alter);
        store::set_meta(con, "data_from", data_from);
        store::set_meta(con, "data_to", data_to);
        store::set_meta(con, "voucher_count", count);
    }
    store::set_meta(con, "company", name);
    store::set_meta(con, "data_version", std::string(store::DATA_VERSION));
    store::set_meta(con, "books_from", info.books_from);
    store::set_meta(con, "sync_start", start);
    store::set_meta(con, "starting_from", info.starting_from);
    store::set_meta(con, "alt_vch_id", std::to_string(info.alt_vch_id));
    store::set_meta(con, "alt_mst_id", std::to_string(info.alt_mst_id));
    store::set_meta(con, "last_sync", util::local_time_text("%Y-%m-%d %H:%M:%S"));
    // The log of a run that moved vouchers is folded into the copy while the
    // change watch reads it, not before.
    std::future<void> checkpoint;
    if (vouchers_moved) checkpoint = store::commit_checkpoint_behind(con);
    else store::commit(con);
    if (attached) {
        attached->detach();
        attached.reset();
        store::remove_stage(staged->stage.path);
    }

    // ---- the change watch: never a reason for a failed sync
    auto watch = change_watch;
    if (!watch)
        if (auto hook = watch_hook()) watch = [this, hook](const std::string& n, Db& c) { hook(*this, n, c); };
    if (watch) {
        try {
            watch(name, con);
        } catch (const std::exception& e) {
            log("[cctv] " + name + ": " + e.what());
        } catch (...) {
            log("[cctv] " + name + ": unknown error");
        }
    }

    if (checkpoint.valid()) checkpoint.get();
    // ---- the summary
    const std::int64_t new_led = n_led - n_led_before;
    std::string msg = name + ": " + std::to_string(n_vch) + " voucher" + (n_vch == 1 ? "" : "s") + " " +
                      (need_all ? "(all data)" : need_check ? "re-read" : "new/changed");
    if (removed != 0) msg += ", " + std::to_string(removed) + " deleted";
    msg += ", " + std::to_string(n_led) + " ledgers";
    if (new_led != 0 && !need_all) msg += " (" + signed_text(new_led) + ")";
    msg += " - " + util::fixed(util::now_seconds() - t0, 1) + "s";
    log("[sync] " + msg);

    CompanySyncResult r;
    r.company = name;
    r.message = msg;
    r.vouchers = n_vch;
    r.ledgers = n_led;
    r.new_ledgers = new_led;
    return r;
}

}  // namespace zandrel::sync
