// The sync of one company: masters, opening data, vouchers (all data through
// the stage, or the incremental read), ledger closings and the meta keys.
// The periodic check read compares Tally's voucher index with the copy.
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "store/syncstart.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::sync {

namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(util::now().time_since_epoch()).count();
}

double meta_number(Db& con, const char* key) {
    auto v = store::get_meta(con, key);
    if (!v || v->empty()) return 0;
    return util::parse_double(*v).value_or(0);
}

std::int64_t count_of(Db& con, const char* sql) {
    auto v = con.scalar(sql);
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

}  // namespace

CompanySyncResult Syncer::sync_company(const tally::TallyCompanyRecord& info, bool full, bool masters) {
    const std::string& name = info.name;
    Db con = store::connect(name, false);
    try {
        const SyncSettings cfg = settings();
        std::string books = !info.books_from.empty() ? info.books_from : info.starting_from;
        if (books.empty()) {
            int y = static_cast<int>(util::today_local().year()) - 1;
            books = std::to_string(y) + "-04-01";
        }
        auto [start, partial] = syncstart::effective(name, cfg.sync_from, books, books);
        std::string end = util::to_iso(util::today_local());
        if (info.last_voucher_date > end) end = info.last_voucher_date;

        double now = now_s();
        double last_full = meta_number(con, "last_full_sync_ts");
        std::string old_start = store::get_meta(con, "sync_start").value_or("");
        if (old_start.empty() && last_full) old_start = books;
        bool all = full || !last_full || store::get_meta(con, "data_version").value_or("") != store::DATA_VERSION;
        if (!all && old_start != start) {
            log("[sync] " + name + ": data now from " + start + " (was " + old_start + ") - all data again");
            all = true;
        }
        bool check = !all && now - last_full > cfg.full_sync_hours * 3600.0;
        bool heavy = all || check || store::get_meta(con, "closing_calc").value_or("") != "ok";

        std::int64_t ledgers_before = count_of(con, "SELECT COUNT(*) FROM ledgers");
        bool mst_changed = store::get_meta(con, "alt_mst_id").value_or("") != std::to_string(info.alt_mst_id);
        bool vch_changed = store::get_meta(con, "alt_vch_id").value_or("") != std::to_string(info.alt_vch_id);
        bool read_masters = heavy || masters || mst_changed || vch_changed || ledgers_before == 0 ||
                            now - meta_number(con, "last_mst_sync_ts") > 900;
        double share = (all || check) ? 0.1 : 0.5;
        progress(0);
        std::optional<std::vector<std::pair<std::string, std::optional<double>>>> tally_closing;
        if (read_masters) {
            set_message(name + ": ledgers / items (masters)");
            set_mst(std::pair<double, double>{0.0, share});
            try {
                sync_masters(con, name, end, !heavy, heavy || mst_changed || ledgers_before == 0);
            } catch (...) {
                set_mst(std::nullopt);
                throw;
            }
            set_mst(std::nullopt);
            store::set_meta(con, "last_mst_sync_ts", now_s());
            if (heavy) tally_closing = store::read_closings(con);
        }
        std::int64_t ledgers_after = count_of(con, "SELECT COUNT(*) FROM ledgers");

        std::string as_on = syncstart::day_before(start);
        auto open_on = store::get_meta(con, "open_on");
        if (partial && (all || check || open_on.value_or("") != as_on)) {
            set_message(name + ": opening as on " + as_on);
            read_opening(con, name, books, start);
        } else if (!partial && open_on && !open_on->empty()) {
            store::clear_opening(con);
            sync_masters(con, name, end, !heavy, false);
        }
        progress(share);
        set_span(share, 0.97 - share);
        if (all) set_full(true);

        if (all) {
            read_all(con, name, start, end);
            store::set_meta(con, "last_full_sync_ts", now_s());
        } else {
            if (check) {
                // Vouchers that Tally no longer lists go; months with new or
                // changed vouchers are read again.
                auto idx = index(con, name, start, end);
                std::unordered_map<std::string, std::pair<std::int64_t, std::string>> stored;
                {
                    auto st = con.prepare("SELECT guid, alter_id, date FROM vouchers WHERE date BETWEEN ? AND ?");
                    st.args(start, end);
                    while (st.step()) stored[st.col_text(0)] = {st.col_int(1), st.col_text(2)};
                }
                if (idx.empty() && !stored.empty())
                    throw TallyError(
                        "Tally listed no vouchers but Kivo AI has some - nothing removed. Please press Sync again.");
                std::unordered_set<std::string> listed;
                std::set<std::string> months;
                for (const auto& r : idx) {
                    listed.insert(r.guid);
                    auto it = stored.find(r.guid);
                    if (it == stored.end() || it->second.first != r.alter_id || it->second.second != r.date)
                        months.insert(r.date.substr(0, 7));
                }
                std::vector<std::string> gone;
                for (const auto& [g, v] : stored)
                    if (!listed.count(g)) gone.push_back(g);
                store::delete_vouchers(con, gone);
                store::commit(con);
                for (const auto& [a, b] : month_ranges(start, end)) {
                    if (!months.count(a.substr(0, 7))) continue;
                    batch(drange(a, b), std::nullopt);
                    auto vs = read_vouchers(con, name, a, b);
                    batch_phase("saving");
                    std::vector<std::string> old;
                    {
                        auto st = con.prepare("SELECT guid FROM vouchers WHERE date BETWEEN ? AND ?");
                        st.args(a, b);
                        while (st.step()) old.push_back(st.col_text(0));
                    }
                    store::delete_vouchers(con, old);
                    store::store_vouchers(con, vs);
                    store::commit(con);
                }
                store::set_meta(con, "last_full_sync_ts", now_s());
            }
            batch("new / changed entries", std::nullopt);
            auto max_alter = static_cast<std::int64_t>(meta_number(con, "max_alter_id"));
            auto vs = read_vouchers(con, name, start, end, max_alter);
            batch_phase("saving");
            store::store_vouchers(con, vs);
            store::commit(con);
        }

        clear_batch();
        closings(con, name, end, tally_closing);
        progress(1);
        std::int64_t max_alter = 0, count = 0;
        std::string data_from, data_to;
        {
            auto st = con.prepare("SELECT MAX(alter_id), MIN(date), MAX(date), COUNT(*) FROM vouchers");
            if (st.step()) {
                max_alter = st.is_null(0) ? 0 : st.col_int(0);
                data_from = st.col_text(1);
                data_to = st.col_text(2);
                count = st.col_int(3);
            }
        }
        store::set_meta(con, "max_alter_id", max_alter);
        store::set_meta(con, "data_from", data_from);
        store::set_meta(con, "data_to", data_to);
        store::set_meta(con, "voucher_count", count);
        store::set_meta(con, "company", name);
        store::set_meta(con, "data_version", std::string(store::DATA_VERSION));
        store::set_meta(con, "books_from", info.books_from);
        store::set_meta(con, "starting_from", info.starting_from);
        store::set_meta(con, "sync_start", start);
        store::set_meta(con, "alt_vch_id", info.alt_vch_id);
        store::set_meta(con, "alt_mst_id", info.alt_mst_id);
        store::set_meta(con, "last_sync", util::local_time_text("%Y-%m-%d %H:%M:%S"));
        store::commit(con);

        CompanySyncResult r;
        r.company = name;
        r.vouchers = count;
        r.ledgers = ledgers_after;
        r.new_ledgers = std::max<std::int64_t>(0, ledgers_after - ledgers_before);
        r.message = name + ": " + util::indian(static_cast<double>(count), 0) + " vouchers, " +
                    std::to_string(ledgers_after) + " ledgers" + (all ? " (all data)" : check ? " (checked)" : "");
        return r;
    } catch (...) {
        clear_batch();
        throw;
    }
}

}  // namespace zandrel::sync
