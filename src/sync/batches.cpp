// Reading vouchers in batches sized by how fast this company's Tally answers,
// the full read through the stage, and the check of the stored vouchers.
#include <chrono>
#include <future>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "store/stage.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace zandrel::sync {

namespace {

constexpr const char* kListedNothing =
    "Tally listed no vouchers but Kivo AI has some - nothing removed. Please press Sync again.";
constexpr std::int64_t kMinTarget = 100;
constexpr std::int64_t kMaxTarget = 200000;
// Bytes of Tally's answer per batch: what a batch holds in memory (its answer
// and its records, twice while the next one is read) then stays the same for
// any size of company.
constexpr std::int64_t kBatchBytes = 12 << 20;

std::int64_t stored_target(Db& con) {
    auto v = store::get_meta(con, "batch_target");
    if (!v || v->empty()) return Syncer::kBatchStart;
    auto d = util::parse_double(*v);
    if (!d || !std::isfinite(*d) || *d < 1) return Syncer::kBatchStart;
    return std::min<std::int64_t>(static_cast<std::int64_t>(*d), kMaxTarget);
}

double stored_rate(Db& con) {
    auto v = store::get_meta(con, "batch_rate");
    if (!v || v->empty()) return 0;
    auto d = util::parse_double(*v);
    return d && std::isfinite(*d) && *d > 0 ? *d : 0;
}

std::vector<std::string> guids_between(Db& con, const std::string& a, const std::string& b) {
    std::vector<std::string> out;
    auto st = con.prepare("SELECT guid FROM vouchers WHERE date BETWEEN ? AND ?");
    st.args(a, b);
    while (st.step()) out.push_back(st.col_text(0));
    return out;
}

// The vouchers to read: those done already and those Tally listed on the
// days of the ranges.
std::int64_t listed_total(const DayCounts& counts, const std::vector<DateRange>& ranges, std::int64_t done) {
    std::int64_t total = done;
    for (const auto& [day, n] : counts)
        for (const auto& [a, b] : ranges)
            if (a <= day && day <= b) {
                total += n;
                break;
            }
    return total;
}

// What sizes the next batch: the seconds per voucher, the batch target and,
// once an answer has shown this company's bytes per voucher, the vouchers
// per batch that keep one answer within kBatchBytes.
struct BatchMeasures {
    double rate = 0;
    std::int64_t target = 0;
    std::int64_t byte_cap = kMaxTarget;
};

// Tally's answer to a batch of `listed` vouchers sizes the next batch (its
// records, when not yet read, are the ones listed).
template <class Fetched>
void measure(BatchMeasures& m, const Fetched& f, std::int64_t listed) {
    const std::int64_t got = f.reading ? listed : static_cast<std::int64_t>(f.vs.size());
    if (listed != 0) {
        m.rate = util::round_half_even(f.took / static_cast<double>(listed), 5);
        if (f.took < 10) m.target *= 2;
        else if (f.took > 60) m.target = std::max(kMinTarget, m.target / 2);
        m.target = std::min(m.target, kMaxTarget);
    }
    if (f.bytes > 0 && got > 0)
        m.byte_cap = std::max<std::int64_t>(kMinTarget, kBatchBytes / std::max<std::int64_t>(1, f.bytes / got));
}

// After a batch is written: keeps the measures taken up to it, commits it
// when each batch is its own commit, and logs it.
template <class Read>
void keep_batch(Syncer& s, Db& con, const Read& r, bool commit_each) {
    if (r.pb.n != 0) {
        store::set_meta(con, "batch_rate", r.rate);
        store::set_meta(con, "batch_target", r.target);
    }
    if (commit_each) store::commit(con);
    s.log("[sync]   " + r.pb.from + " .. " + r.pb.to + ": " + std::to_string(r.f.vs.size()) + " vouchers (" +
          util::fixed(r.f.took, 0) + "s)");
}

}  // namespace

std::int64_t Syncer::batches(Db& con, const std::string& name, const DayCounts& counts,
                             const std::vector<DateRange>& ranges, const BatchWriter& write, std::int64_t done,
                             bool commit_each) {
    const std::int64_t total = listed_total(counts, ranges, done);
    BatchMeasures m;
    m.target = stored_target(con);
    std::deque<DateRange> todo(ranges.begin(), ranges.end());
    std::int64_t k = 0, n_read = 0;
    m.rate = stored_rate(con);
    vouchers_done(static_cast<double>(done), static_cast<double>(total));

    // Tally is asked for the next batch as soon as it has answered the last
    // one, which is then read on a thread of its own while the one before it
    // is written: still one request at a time, the batches written and
    // committed in their order on this thread, so the resume points are
    // those of a read one after another. Only a read whose fast-read choice
    // is settled goes to the other threads (settling it writes the verdict
    // to `con`).
    struct Pending {
        PlannedBatch pb;
        std::future<Fetched> fetched;
    };
    auto ask = [&](PlannedBatch pb, std::int64_t done_before) -> Pending {
        Pending p;
        p.pb = std::move(pb);
        const auto& a = p.pb.from;
        const auto& b = p.pb.to;
        std::optional<double> expect;
        if (m.rate != 0 && p.pb.n != 0) expect = util::round_half_even(static_cast<double>(p.pb.n) * m.rate, 1);
        batch(drange(a, b), p.pb.n, k, expect);
        set_message(name + ": entries " + util::indian_truncated(static_cast<double>(done_before)) + " of " +
                    util::indian_truncated(static_cast<double>(total)));
        const std::string mode = settings().fast_sync;
        const std::string state = mode == "off" ? std::string("off") : fast_state(con).first;
        if (state.empty()) {
            p.fetched = std::async(std::launch::deferred, [this, &con, &name, a, b] {
                Fetched f;
                bytes_reset();
                // The injectable clock, so tests can make a batch "slow".
                const double t0 = util::now_seconds();
                f.vs = read_vouchers(con, name, a, b);
                f.took = util::now_seconds() - t0;
                f.bytes = bytes_total();
                return f;
            });
        } else {
            const bool fast = state == "ok";
            p.fetched = std::async(std::launch::async, [this, &name, a, b, fast] {
                sync_thread_ = std::this_thread::get_id();
                return fetch(name, a, b, fast);
            });
        }
        return p;
    };
    auto start = [&](std::int64_t done_before) -> Pending {
        ++k;
        return ask(plan(counts, todo, std::min(m.target, m.byte_cap)), done_before);
    };
    // After a failed fast read: the batch read again the normal way, from
    // now on the only way.
    auto read_normally = [&](Fetched& f, const PlannedBatch& pb) {
        log("[sync] " + name + ": fast read failed - normal read from now on (" + *f.fast_error + ")");
        set_fast(con, "off", "error: " + *f.fast_error);
        const double t0 = util::now_seconds();
        bytes_reset();
        f.vs = get(name, pb.from, pb.to, std::nullopt, false);
        f.took += util::now_seconds() - t0;
        f.bytes = bytes_total();
        f.fast_error.reset();
    };
    // A batch read, waiting for its turn to be written.
    struct Read {
        PlannedBatch pb;
        Fetched f;
        // The seconds per voucher and the batch target as measured up to
        // this batch, kept with it.
        double rate = 0;
        std::int64_t target = 0;
    };
    auto put = [&](const Read& r) {
        const auto& a = r.pb.from;
        const auto& b = r.pb.to;
        const auto& vs = r.f.vs;
        write(a, b, vs);
        n_read += static_cast<std::int64_t>(vs.size());
        done += r.pb.n;
        vouchers_done(static_cast<double>(done), static_cast<double>(total));
        keep_batch(*this, con, r, commit_each);
    };

    std::int64_t asked = done;
    std::optional<Pending> next;
    std::optional<Read> held;
    if (!todo.empty()) next = start(asked);
    while (next) {
        Read cur;
        cur.pb = std::move(next->pb);
        try {
            cur.f = next->fetched.get();
        } catch (...) {
            // What was read before the failure is kept.
            next.reset();
            if (held) put(*held);
            throw;
        }
        next.reset();
        if (cur.f.fast_error) read_normally(cur.f, cur.pb);
        measure(m, cur.f, cur.pb.n);
        cur.rate = m.rate;
        cur.target = m.target;
        asked += cur.pb.n;
        if (!todo.empty()) next = start(asked);
        else batch_phase("saving");
        {
            std::future<void> reading;
            if (cur.f.reading) reading = std::async(std::launch::async, [&cur] { cur.f.read(); });
            if (held) {
                const Read before = std::move(*held);
                held.reset();
                put(before);
            }
            if (reading.valid()) reading.get();
        }
        if (cur.f.fast_error) {
            // The next batch was asked the fast way: its answer is dropped,
            // and it is asked again the normal way once this one is read.
            std::optional<PlannedBatch> again;
            if (next) {
                again = next->pb;
                try {
                    next->fetched.get();
                } catch (...) {
                    // The fast answer is dropped either way; the batch is
                    // asked again the normal way, which reports its own failure.
                }
                next.reset();
            }
            read_normally(cur.f, cur.pb);
            if (again) next = ask(std::move(*again), asked);
        }
        if (cur.pb.n != 0 && cur.f.vs.empty())
            throw TallyError("Tally sent no entries for " + cur.pb.from + " .. " + cur.pb.to + " (it listed " +
                             std::to_string(cur.pb.n) + ") - please press Sync again");
        held = std::move(cur);
    }
    if (held) put(*held);
    return n_read;
}

Syncer::Fetched Syncer::fetch(const std::string& name, const std::string& a, const std::string& b, bool fast) {
    Fetched f;
    bytes_reset();
    const double t0 = util::now_seconds();
    if (fast) {
        try {
            f.reading = get_fast_later(name, a, b);
        } catch (const TallyError& e) {
            if (connection_failure(e) || timed_out(e)) throw;
            f.fast_error = e.what();
        }
    } else {
        f.vs = get(name, a, b, std::nullopt, false);
    }
    f.took = util::now_seconds() - t0;
    f.bytes = bytes_total();
    return f;
}

void Syncer::Fetched::read() {
    if (!reading) return;
    auto step = std::move(reading);
    reading = nullptr;
    const double t0 = util::now_seconds();
    try {
        vs = step();
        // A fast report verified once may go wrong later; a voucher it gives
        // short of a balance is never stored on its word.
        if (auto note = tally::unbalanced_voucher(vs); !note.empty()) throw TallyError("fast read: " + note);
    } catch (const TallyError& e) {
        fast_error = e.what();
        vs.clear();
    }
    took += util::now_seconds() - t0;
}

Syncer::StagedRead Syncer::stage_all(Db& con, const std::string& name, const std::string& start,
                                     const std::string& end, const store::VtMap* vt) {
    StagedRead out;
    // The whole period's index on every call: the progress and the closing
    // check of a read that goes on need all of it.
    out.index = index(con, name, start, end, &out.fast_index);
    DayCounts counts;
    for (const auto& r : out.index) ++counts[r.date];

    out.stage = store::begin_stage(con, con.path(), start, name, log);
    if (vt) out.stage.vt = *vt;
    const std::optional<std::string> done_until = out.stage.resumed_after;
    out.resumed = done_until.has_value();
    // Only the check of a read that goes on needs the index itself; a fresh
    // read lets it go before the batches, which then hold the memory.
    if (!out.resumed) std::vector<tally::VoucherIndexRow>().swap(out.index);
    if (done_until)
        log("[sync] " + name + ": going on from " + *done_until + " (the last sync stopped there)");
    const std::string first = done_until ? next_day(*done_until) : start;
    std::int64_t done = 0;
    for (const auto& [day, n] : counts)
        if (day < first) done += n;
    std::vector<DateRange> ranges;
    if (first <= end) ranges.emplace_back(first, end);

    try {
        out.read = batches(
            con, name, counts, ranges,
            [&](const std::string& a, const std::string& b, const std::vector<tally::VoucherRecord>& vs) {
                out.stage.write(con, a, b, vs);
            },
            done);
    } catch (...) {
        out.stage.close();
        throw;
    }
    out.stage.close();
    store::commit(con);
    // What only the reading needed goes before the copy is made.
    out.stage.seen = store::GuidSet();
    return out;
}

std::int64_t Syncer::finish_all(Db& con, const std::string& name, const std::string& start, const std::string& end,
                                StagedRead& staged) {
    batch("saving the new data", std::nullopt);
    batch_phase("saving");
    set_message(name + ": saving the new data");
    store::move_stage_in(con);
    con.exec("DELETE FROM meta WHERE key='full_resume'");
    std::int64_t count = staged.read;
    // Vouchers staged before the interruption may have changed since.
    if (staged.resumed) count += refresh(con, name, start, end, &staged.index, {}, staged.fast_index).second;
    return count;
}

std::int64_t Syncer::read_all(Db& con, const std::string& name, const std::string& start, const std::string& end) {
    StagedRead staged = stage_all(con, name, start, end);
    std::int64_t count = 0;
    {
        store::AttachedStage at(con, staged.stage.path);
        count = finish_all(con, name, start, end, staged);
        store::commit(con);
        at.detach();
    }
    store::remove_stage(staged.stage.path);
    return count;
}

std::pair<std::int64_t, std::int64_t> Syncer::refresh(Db& con, const std::string& name, const std::string& start,
                                                      const std::string& end,
                                                      const std::vector<tally::VoucherIndexRow>* idx,
                                                      const std::set<std::string>& also, bool idx_fast) {
    std::vector<tally::VoucherIndexRow> own;
    if (!idx) {
        own = index(con, name, start, end, &idx_fast);
        idx = &own;
    }
    return refresh_with(con, name, start, end, *idx, true, idx_fast, std::nullopt, also);
}

std::pair<std::int64_t, std::int64_t> Syncer::refresh_with(Db& con, const std::string& name, const std::string& start,
                                                           const std::string& end,
                                                           const std::vector<tally::VoucherIndexRow>& idx, bool whole,
                                                           bool idx_fast, std::optional<std::int64_t> tally_count,
                                                           const std::set<std::string>& also) {
    IndexedVouchers theirs;
    theirs.reserve(idx.size() * 2);
    for (const auto& r : idx) theirs[r.guid] = {r.alter_id, r.date};

    std::vector<std::string> order;
    IndexedVouchers ours;
    {
        auto q = con.prepare("SELECT guid, alter_id, date FROM vouchers WHERE date BETWEEN ? AND ?");
        q.args(start, end);
        while (q.step()) {
            std::string g = q.col_text(0);
            if (ours.emplace(g, std::pair{q.is_null(1) ? std::int64_t{0} : q.col_int(1), q.col_text(2)}).second)
                order.push_back(std::move(g));
        }
    }
    // An index that lists nothing while the copy holds vouchers is taken
    // only when Tally counts none either: a company emptied in Tally gives
    // an empty copy, an index answer that lost its rows removes nothing.
    if (theirs.empty() && !ours.empty()) {
        if (!tally_count) tally_count = api_->voucher_count(name, start, end);
        if (*tally_count != 0) throw TallyError(kListedNothing);
        log("[sync] " + name + ": Tally lists and counts no vouchers of " + start + " .. " + end + " - the copy's " +
            std::to_string(ours.size()) + " removed");
    }

    std::vector<std::string> gone;
    for (const auto& g : order)
        if (!theirs.count(g)) gone.push_back(g);
    if (idx_fast && !gone.empty()) confirm_gone(con, name, start, end, gone, ours, theirs);
    store::delete_vouchers(con, gone);

    std::set<std::string> months = also;
    for (const auto& [g, pair] : theirs) {
        auto it = ours.find(g);
        if (it == ours.end() || it->second != pair) months.insert(pair.second.substr(0, 7));
    }
    if (whole) {
        // Line rows of a voucher the copy does not hold (its row deleted
        // outside the program) are no voucher of Tally's either: the
        // vouchers Tally lists are read again below with their own lines.
        if (const auto lines_gone = store::delete_lines_without_voucher(con); lines_gone > 0)
            log("[sync] " + name + ": lines of " + std::to_string(lines_gone) +
                " voucher(s) the copy does not hold removed");
        for (const auto& m : stale_months(con)) months.insert(m);
        for (const auto& m : store::months_of_unbalanced_vouchers(con)) months.insert(m);
    }

    std::vector<DateRange> merged;
    for (const auto& [a, b] : month_ranges(start, end)) {
        if (!months.count(a.substr(0, 7))) continue;
        if (!merged.empty() && a == next_day(merged.back().second)) merged.back().second = b;
        else merged.emplace_back(a, b);
    }
    DayCounts counts;
    for (const auto& [g, pair] : theirs) ++counts[pair.second];

    std::int64_t reread = 0;
    if (!merged.empty()) {
        reread = batches(con, name, counts, merged,
                         [&](const std::string& a, const std::string& b, const std::vector<tally::VoucherRecord>& vs) {
                             const store::VtMap vt = store::read_vt(con);
                             store::check_types_known(vt, vs);
                             store::delete_vouchers(con, guids_between(con, a, b));
                             store::store_vouchers(con, vs, &vt);
                         },
                         0, false);
    } else {
        vouchers_done(1, 1);
    }
    return {static_cast<std::int64_t>(gone.size()), reread};
}

void Syncer::confirm_gone(Db& con, const std::string& name, const std::string& start, const std::string& end,
                          std::vector<std::string>& gone, const IndexedVouchers& ours, IndexedVouchers& theirs) {
    std::set<std::string> months;
    for (const auto& g : gone) months.insert(ours.at(g).second.substr(0, 7));
    // Stretches of adjacent months, each asked of the normal index once.
    std::vector<DateRange> stretches;
    for (const auto& [a, b] : month_ranges(start, end)) {
        if (!months.count(a.substr(0, 7))) continue;
        if (!stretches.empty() && a == next_day(stretches.back().second)) stretches.back().second = b;
        else stretches.emplace_back(a, b);
    }
    for (const auto& [a, b] : stretches)
        for (auto& r : get_index(name, a, b, false)) theirs[r.guid] = {r.alter_id, std::move(r.date)};
    const auto listed = std::erase_if(gone, [&theirs](const std::string& g) { return theirs.count(g) != 0; });
    if (listed == 0) return;
    const std::string note = "the fast index left out " + std::to_string(listed) + " voucher(s) Tally still lists";
    log("[sync] " + name + ": " + note + " - normal read from now on");
    set_fast(con, "off", note);
}

namespace {

// The copy's vouchers of a..b, per day. Grouped by the date itself, the date
// index gives them in order: grouping by an expression of the date (its
// month) would first sort every voucher of the period, several times the
// cost at a hundred thousand vouchers.
std::map<std::string, std::int64_t> daily_counts(Db& con, const std::string& a, const std::string& b) {
    std::map<std::string, std::int64_t> out;
    auto q = con.prepare("SELECT date, COUNT(*) FROM vouchers WHERE date BETWEEN ? AND ? GROUP BY date");
    q.args(a, b);
    while (q.step()) out.emplace(q.col_text(0), q.col_int(1));
    return out;
}

// The same per month ("YYYY-MM").
std::map<std::string, std::int64_t> monthly_counts(Db& con, const std::string& a, const std::string& b) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [day, n] : daily_counts(con, a, b)) out[day.substr(0, 7)] += n;
    return out;
}

using Counts = std::map<std::string, std::int64_t>;

// Stretches of differing days asked apart before those of a month are joined.
constexpr std::size_t kFewStretches = 8;

// The days whose counts differ between Tally's and the copy's, in order.
std::vector<std::string> differing_days(const Counts& theirs, const Counts& ours) {
    std::vector<std::string> out;
    auto t = theirs.begin();
    auto o = ours.begin();
    while (t != theirs.end() || o != ours.end()) {
        if (o == ours.end() || (t != theirs.end() && t->first < o->first)) {
            out.push_back((t++)->first);
        } else if (t == theirs.end() || o->first < t->first) {
            out.push_back((o++)->first);
        } else {
            if (t->second != o->second) out.push_back(t->first);
            ++t;
            ++o;
        }
    }
    return out;
}

// True when Tally counts a voucher on some day after `a` and before `b`.
bool counted_between(const Counts& theirs, const std::string& a, const std::string& b) {
    const auto it = theirs.upper_bound(a);
    return it != theirs.end() && it->first < b;
}

// A stretch Tally counts no voucher in, reaching out to the nearest day of
// the same month that Tally counts vouchers on (the one of fewer vouchers
// when there are two): the index answer then lists that day's vouchers, and
// an answer that lists them whole but not the stretch's agrees with the
// day counts without a count of its own. A stretch with no such day keeps
// its bounds; its empty answer is confirmed by its own count.
void reach_a_counted_day(const Counts& theirs, std::string& from, std::string& to) {
    const auto after = theirs.upper_bound(to);
    const bool later = after != theirs.end() && after->first.compare(0, 7, to, 0, 7) == 0;
    auto before = theirs.lower_bound(from);
    const bool earlier = before != theirs.begin() && (--before)->first.compare(0, 7, from, 0, 7) == 0;
    if (later && (!earlier || after->second <= before->second)) to = after->first;
    else if (earlier) from = before->first;
}

}  // namespace

void Syncer::confirm_unlisted(Db& con, const std::string& name, const std::string& a, const std::string& b,
                              const std::vector<tally::VoucherIndexRow>& rows) {
    const auto held = monthly_counts(con, a, b);
    if (held.empty()) return;
    if (rows.empty()) {
        if (api_->voucher_count(name, a, b) != 0) throw TallyError(kListedNothing);
        return;
    }
    std::set<std::string> listed;
    for (const auto& r : rows) listed.insert(r.date.substr(0, 7));
    std::vector<DateRange> unlisted;
    bool adjacent = false;  // the month before was held and unlisted too
    for (const auto& [from, to] : month_ranges(a, b)) {
        const std::string month = from.substr(0, 7);
        if (!held.count(month) || listed.count(month)) {
            adjacent = false;
            continue;
        }
        if (adjacent) unlisted.back().second = to;
        else unlisted.emplace_back(from, to);
        adjacent = true;
    }
    for (const auto& [from, to] : unlisted) {
        std::int64_t counted = 0;
        try {
            counted = api_->voucher_count(name, from, to);
        } catch (const TallyError& e) {
            if (connection_failure(e) || timed_out(e)) throw;
            throw TallyError("Tally listed no vouchers of " + from + " .. " + to +
                             " and gave no count to confirm it (" + e.what() +
                             ") - nothing removed. Please press Sync again.");
        }
        if (counted != 0)
            throw TallyError("Tally listed no vouchers of " + from + " .. " + to + " but counts " +
                             std::to_string(counted) + " there - nothing removed. Please press Sync again.");
    }
}

std::optional<std::vector<Syncer::CountedRange>> Syncer::differing_stretches(Db& con, const std::string& name,
                                                                             const std::string& start,
                                                                             const std::string& end,
                                                                             std::int64_t tally_count) {
    // Tally's counts of every day come in one answer: a count per halving of
    // the period would cost a round trip and a pass over the period's
    // vouchers in Tally each, one after the other.
    Counts days;
    try {
        days = api_->voucher_day_counts(name, start, end);
    } catch (const TallyError& e) {
        if (connection_failure(e) || timed_out(e)) throw;
        log("[sync] " + name + ": no day counts from Tally (" + e.what() + ") - checking all vouchers");
        return std::nullopt;
    }
    std::int64_t listed = 0;
    for (const auto& [day, n] : days) {
        // A day outside the period asked is no answer to the question.
        if (day < start || day > end) return std::nullopt;
        listed += n;
    }
    // Days that do not add up to Tally's count of the whole period (an
    // answer short of a day, or a voucher entered between the two) leave
    // the decision to the whole check.
    if (listed != tally_count) {
        log("[sync] " + name + ": Tally's counts of the days make " + std::to_string(listed) + ", of the period " +
            std::to_string(tally_count) + " - checking all vouchers");
        return std::nullopt;
    }
    // Differing days with no day of Tally's vouchers between them share a
    // stretch: the days between hold nothing on either side, so one request
    // lists the same rows as two. Each request costs Tally a pass of its
    // own: past a few stretches (vouchers missed all over the period), those
    // of one month are asked together.
    const auto differing = differing_days(days, daily_counts(con, start, end));
    std::vector<CountedRange> out;
    for (const bool by_month : {false, true}) {
        out.clear();
        for (const auto& day : differing) {
            const bool join = !out.empty() && (!counted_between(days, out.back().to, day) ||
                                               (by_month && out.back().to.compare(0, 7, day, 0, 7) == 0));
            if (join) out.back().to = day;
            else out.push_back({day, day, {}});
        }
        if (out.size() <= kFewStretches) break;
    }
    for (auto& range : out)
        if (days.lower_bound(range.from) == days.upper_bound(range.to)) reach_a_counted_day(days, range.from, range.to);
    // Stretches that now touch are asked as one.
    std::vector<CountedRange> joined;
    for (auto& range : out) {
        if (!joined.empty() && next_day(joined.back().to) >= range.from)
            joined.back().to = std::max(joined.back().to, range.to);
        else joined.push_back(std::move(range));
    }
    for (auto& range : joined)
        range.theirs.insert(days.lower_bound(range.from), days.upper_bound(range.to));
    return joined;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Syncer::refresh_differing(Db& con, const std::string& name,
                                                                               const std::string& start,
                                                                               const std::string& end,
                                                                               std::int64_t tally_count) {
    const auto ranges = differing_stretches(con, name, start, end, tally_count);
    if (!ranges) return std::nullopt;
    // Every stretch's index is asked, and must list on each day as many
    // vouchers as Tally counts there, before anything is removed: an index
    // that does not agree with the counts (a voucher entered between them,
    // or an answer that lost rows) leaves the decision to the whole check.
    // An empty answer is confirmed by a count of its own as it is read.
    std::vector<std::pair<std::vector<tally::VoucherIndexRow>, bool>> indexes;
    for (const auto& range : *ranges) {
        bool fast = false;
        auto idx = index(con, name, range.from, range.to, &fast);
        Counts listed;
        for (const auto& r : idx) ++listed[r.date];
        if (listed != range.theirs) {
            log("[sync] " + name + ": Tally's index of " + range.from + " .. " + range.to +
                " does not agree with its counts of the days - checking all vouchers");
            return std::nullopt;
        }
        indexes.emplace_back(std::move(idx), fast);
    }
    std::int64_t removed = 0, reread = 0;
    for (std::size_t k = 0; k < ranges->size(); ++k) {
        const auto& range = (*ranges)[k];
        std::int64_t counted = 0;
        for (const auto& [day, n] : range.theirs) counted += n;
        const auto [gone, read] =
            refresh_with(con, name, range.from, range.to, indexes[k].first, false, indexes[k].second, counted);
        removed += gone;
        reread += read;
    }
    return std::pair{removed, reread};
}

std::pair<std::int64_t, std::int64_t> Syncer::refresh_stale(Db& con, const std::string& name,
                                                            const std::string& start, const std::string& end,
                                                            const std::set<std::string>& also) {
    std::set<std::string> stale;
    for (const auto& months : {stale_months(con), also})
        for (const auto& m : months)
            if (m >= start.substr(0, 7) && m <= end.substr(0, 7)) stale.insert(m);
    if (stale.empty()) return {0, 0};
    // Stretches of adjacent stale months, each compared with its own index.
    std::vector<DateRange> stretches;
    for (const auto& [a, b] : month_ranges(start, end)) {
        if (!stale.count(a.substr(0, 7))) continue;
        if (!stretches.empty() && a == next_day(stretches.back().second)) stretches.back().second = b;
        else stretches.emplace_back(a, b);
    }
    std::int64_t removed = 0, reread = 0;
    for (const auto& [a, b] : stretches) {
        bool fast = false;
        const auto idx = index(con, name, a, b, &fast);
        const auto [gone, read] = refresh_with(con, name, a, b, idx, false, fast, std::nullopt, stale);
        removed += gone;
        reread += read;
    }
    log("[sync] " + name + ": masters renamed - " + std::to_string(reread) + " voucher(s) of " +
        std::to_string(stale.size()) + " month(s) re-read");
    return {removed, reread};
}

std::set<std::string> Syncer::stale_months(Db& con) {
    std::set<std::string> out;
    if (!con.scalar("SELECT 1 FROM ledgers LIMIT 1")) return out;
    struct Triple {
        const char* table;
        const char* column;
        const char* masters;
    };
    // Fixed names only: nothing from outside reaches this SQL.
    static constexpr Triple kTriples[] = {
        {"ledger_entries", "ledger", "ledgers"},
        {"vouchers", "vtype", "voucher_types"},
        {"inventory_entries", "item", "stock_items"},
        {"inventory_entries", "godown", "godowns"},
        {"inventory_entries", "unit", "units"},
    };
    for (const auto& t : kTriples) {
        // Masters a copy may hold none of (a company without stock, a copy
        // made before godowns and units were kept) leave their lines alone.
        if (std::string_view(t.masters) != "ledgers" && std::string_view(t.masters) != "voucher_types" &&
            !con.scalar(std::string("SELECT 1 FROM ") + t.masters + " LIMIT 1"))
            continue;
        std::string c = t.column;
        auto q = con.prepare(std::string("SELECT DISTINCT substr(date,1,7) FROM ") + t.table + "\nWHERE " + c +
                             " <> '' AND " + c + " COLLATE NOCASE NOT IN (SELECT name FROM " + t.masters + ")");
        while (q.step())
            if (!q.is_null(0)) out.insert(q.col_text(0));
    }
    return out;
}

}  // namespace zandrel::sync
