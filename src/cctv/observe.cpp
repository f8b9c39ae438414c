// The observation after each sync, and the Tally user names behind entries.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <mutex>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cctv/cctv.hpp"
#include "platform/heap.hpp"
#include "store/writers.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::cctv {

namespace {

// A transaction begun at the first write and rolled back unless committed,
// so whatever a failed run wrote since its last commit is discarded.
class Writes {
public:
    explicit Writes(Db& con) : con_(con) {}
    ~Writes() {
        if (open_) {
            try {
                con_.exec("ROLLBACK");
            } catch (...) {
                // A destructor must not throw, and may run while another failure
                // is on its way; SQLite discards an open transaction on close.
            }
        }
    }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;
    void begin() {
        if (!open_) {
            con_.exec("BEGIN IMMEDIATE");
            open_ = true;
        }
    }
    void commit() {
        if (open_) {
            con_.exec("COMMIT");
            open_ = false;
        }
    }

private:
    Db& con_;
    bool open_ = false;
};

using AlterId = std::optional<std::int64_t>;

// (GUID, alter id) rows in the order they came, the GUIDs' bytes in one
// block: a large company's index is read with no allocation per row.
struct IdRows {
    std::string bytes;
    std::vector<std::uint64_t> start{0};  // row i's GUID is bytes[start[i], start[i + 1])
    std::vector<AlterId> alter_id;
    std::size_t size() const { return alter_id.size(); }
    std::string_view guid(std::size_t i) const {
        return std::string_view(bytes).substr(start[i], start[i + 1] - start[i]);
    }
};

IdRows read_ids(util::sql::Stmt& st) {
    IdRows out;
    while (st.step()) {
        out.bytes.append(st.col_view(0));
        out.start.push_back(out.bytes.size());
        out.alter_id.push_back(st.is_null(1) ? AlterId() : AlterId(st.col_int(1)));
    }
    return out;
}

// Positions of the rows, sorted by GUID.
std::vector<std::uint32_t> by_guid(const IdRows& rows) {
    const std::size_t n = rows.size();
    std::vector<std::uint32_t> pos(n);
    auto plain = [&] {
        for (std::uint32_t i = 0; i < pos.size(); ++i) pos[i] = i;
        std::sort(pos.begin(), pos.end(), [&](auto a, auto b) { return rows.guid(a) < rows.guid(b); });
    };
    if (n < 2) {
        plain();
        return pos;
    }
    // The GUIDs of one company share a long prefix: they are put in order by
    // the eight bytes after it, read as one number, and compared whole only
    // where those agree. Distinct GUIDs have one order, whichever way it is
    // found.
    const std::string_view first = rows.guid(0);
    std::size_t common = first.size();
    for (std::size_t i = 1; i < n && common > 0; ++i) {
        const std::string_view g = rows.guid(i);
        std::size_t k = 0;
        const std::size_t most = std::min(common, g.size());
        while (k < most && g[k] == first[k]) ++k;
        common = k;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string_view g = rows.guid(i);
        std::uint64_t key = 0;
        for (std::size_t b = 0; b < 8; ++b)
            key = (key << 8) | (common + b < g.size() ? static_cast<unsigned char>(g[common + b]) : 0u);
        keyed[i] = {key, i};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return rows.guid(a.second) < rows.guid(b.second);
    });
    for (std::size_t i = 0; i < n; ++i) pos[i] = keyed[i].second;
    // A GUID listed twice: its rows stand in the order the plain sort leaves them.
    for (std::size_t i = 1; i < n; ++i)
        if (rows.guid(pos[i - 1]) == rows.guid(pos[i])) {
            plain();
            break;
        }
    return pos;
}

// The new, gone and changed GUIDs of two indexes, each list in the order of
// its own index (new and changed: the copy's; gone: the pictures'). A merge of
// the two sorted indexes: no per-GUID lookups.
void compare(const IdRows& cur, const IdRows& old, std::vector<std::string>& new_g, std::vector<std::string>& gone,
             std::vector<std::string>& changed) {
    const auto c = by_guid(cur), o = by_guid(old);
    std::vector<std::uint32_t> n_pos, g_pos, ch_pos;
    size_t i = 0, j = 0;
    while (i < c.size() || j < o.size()) {
        if (j == o.size() || (i < c.size() && cur.guid(c[i]) < old.guid(o[j]))) {
            n_pos.push_back(c[i++]);
        } else if (i == c.size() || old.guid(o[j]) < cur.guid(c[i])) {
            g_pos.push_back(o[j++]);
        } else {
            if (cur.alter_id[c[i]] != old.alter_id[o[j]]) ch_pos.push_back(c[i]);
            // A GUID listed twice on one side counts once.
            const std::string_view g = cur.guid(c[i]);
            while (i < c.size() && cur.guid(c[i]) == g) ++i;
            while (j < o.size() && old.guid(o[j]) == g) ++j;
        }
    }
    auto fill = [](std::vector<std::uint32_t>& pos, const IdRows& rows, std::vector<std::string>& out) {
        std::sort(pos.begin(), pos.end());
        out.reserve(pos.size());
        for (auto p : pos) out.emplace_back(rows.guid(p));
    };
    fill(n_pos, cur, new_g);
    fill(g_pos, old, gone);
    fill(ch_pos, cur, changed);
}

// The last `keep` entries of a followed by b.
std::vector<std::string> tail_join(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   size_t keep) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    if (all.size() > keep) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
    return all;
}

// The rows of a starting picture, written on a thread of their own while the
// copy is read: a large company's picture takes the longer of the two, not
// their sum. Rows go in in the order they were added, in the caller's open
// transaction; the reader keeps at most a few batches in hand.
class PictureWriter {
public:
    PictureWriter(util::sql::Stmt& ins, const std::string& company, const std::string& now)
        : ins_(ins), company_(company), now_(now), thread_([this] { run(); }) {}
    ~PictureWriter() {
        stop();
    }
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Passes on the writer's error, if it met one.
    void add(const std::string& guid, const VoucherPicture& p) {
        batch_.push_back(Row{guid, p.alter_id, p.to_json_text()});
        if (batch_.size() >= kRows) hand_over();
    }
    // Waits for every row to be written; passes on the writer's error.
    void finish() {
        if (!batch_.empty()) hand_over();
        stop();
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Row {
        std::string guid;
        AlterId alter_id;
        std::string text;
    };
    static constexpr size_t kRows = 1000, kBatches = 4;

    void hand_over() {
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return queue_.size() < kBatches || failed_; });
        if (failed_) {
            lk.unlock();
            stop();
            std::rethrow_exception(error_);
        }
        queue_.push_back(std::move(batch_));
        batch_.clear();
        ready_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        for (;;) {
            std::vector<Row> rows;
            {
                std::unique_lock lk(mu_);
                ready_.wait(lk, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                rows = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            try {
                for (const auto& r : rows) {
                    ins_.reset();
                    ins_.args(company_, r.guid);
                    ins_.bind(3, r.alter_id ? util::sql::Value(*r.alter_id) : util::sql::Value(nullptr));
                    ins_.bind(4, r.text);
                    ins_.bind(5, now_);
                    ins_.run();
                }
            } catch (...) {
                std::lock_guard lk(mu_);
                error_ = std::current_exception();
                failed_ = true;
                queue_.clear();
                room_.notify_one();
                return;
            }
        }
    }

    util::sql::Stmt& ins_;
    const std::string& company_;
    const std::string& now_;
    std::vector<Row> batch_;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<Row>> queue_;
    bool done_ = false, failed_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest is made
};

// Thrown through the stage's reading when the picture is dropped.
struct Dropped {};

// The early work started for each company, for its observation to take up.
std::mutex early_mu;
template <class Early>
std::unordered_map<std::string, std::weak_ptr<Early>>& early_list() {
    static std::unordered_map<std::string, std::weak_ptr<Early>> list;
    return list;
}
template <class Early>
void list_early(const std::string& company, const std::shared_ptr<Early>& p) {
    std::lock_guard lk(early_mu);
    early_list<Early>()[company] = p;
}
template <class Early>
std::shared_ptr<Early> take_early(const std::string& company) {
    std::lock_guard lk(early_mu);
    auto& list = early_list<Early>();
    auto it = list.find(company);
    if (it == list.end()) return nullptr;
    auto p = it->second.lock();
    list.erase(it);
    return p;
}

// A starting picture is most of what the store ever writes at once: through
// the write-ahead log it is written twice (the log, then the checkpoint that
// folds it in). With a rollback journal it is written once, the journal
// keeping only the few pages it changes of what the file held, and a run
// killed halfway is rolled back all the same. The switch needs the file to
// itself; when another connection holds it, the picture goes through the log
// as before. Returns true when the journal was switched.
bool journal_for_bulk(Db& con) {
    bool switched = false;
    try {
        con.exec("PRAGMA busy_timeout=0");
        auto mode = con.scalar("PRAGMA journal_mode=DELETE");
        switched = mode && util::sql::to_text(*mode) == "delete";
    } catch (const util::sql::SqlError&) {
        // Another connection has the file open: the log is used.
    }
    con.exec("PRAGMA busy_timeout=30000");
    return switched;
}

// Back to the write-ahead log once the picture is in, so that readers never
// wait on the watch's later writes.
void journal_back(Db& con) {
    try {
        con.exec("PRAGMA journal_mode=WAL");
    } catch (const util::sql::SqlError&) {
        // Every connection the store opens switches it back to the log.
    }
}

// One meta value of the copy as text, empty when it has none.
std::string copy_mark(Db& dcon, const char* key) {
    auto v = dcon.scalar(std::string("SELECT value FROM meta WHERE key='") + key + "'");
    return v ? util::sql::to_text(*v) : std::string();
}

// The copy's marks of what it holds: a new full read sets the time, every
// change to its vouchers moves the count (`written`, when given, stands for
// the count). Empty when the copy has not both.
std::string copy_key_of(Db& dcon, const std::string* written_as = nullptr) {
    const std::string written = written_as ? *written_as : copy_mark(dcon, "vouchers_written"),
                      full = copy_mark(dcon, "last_full_sync_ts");
    if (written.empty() || full.empty()) return {};
    return written + "|" + full + "|" + copy_mark(dcon, "sync_start");
}

// The copy's data window start, empty when it has none.
std::string data_start_of(Db& dcon) {
    if (auto v = dcon.scalar("SELECT value FROM meta WHERE key='sync_start'"))
        if (std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return {};
}

}  // namespace

namespace detail {

EarlyPicture::EarlyPicture(std::string company, fs::path stage)
    : company_(std::move(company)), stage_(std::move(stage)), thread_([this] { run(); }) {}

EarlyPicture::~EarlyPicture() {
    {
        std::lock_guard lk(mu_);
        if (decision_ == Decision::none) decision_ = Decision::drop;
    }
    dropped_ = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::size_t> EarlyPicture::keep(const std::string& copy_key, const std::string& data_start) {
    std::unique_lock lk(mu_);
    if (decision_ == Decision::none) {
        decision_ = Decision::keep;
        copy_key_ = copy_key;
        data_start_ = data_start;
        cv_.notify_all();
    }
    cv_.wait(lk, [&] { return done_; });
    return result_;
}

void EarlyPicture::run() {
    std::optional<std::size_t> result;
    try {
        // Held to the end: no other use of the store comes between the
        // picture and its marks, as in an observation.
        std::lock_guard guard(module_lock());
        if (util::truthy(settings()["enabled"])) {
            Db con = db();
            const bool bulk = meta(con, company_, "baseline").value_or("").empty() && journal_for_bulk(con);
            Writes w(con);
            w.begin();
            if (meta(con, company_, "baseline").value_or("").empty()) {
                const std::string now = now_text();
                con.prepare("DELETE FROM snap WHERE company=?").args(company_).run();
                auto ins = con.prepare("INSERT INTO snap VALUES (?,?,?,?,?)");
                std::size_t pictured = 0;
                {
                    Db stage(stage_, util::sql::OpenOptions{.read_only = true, .busy_timeout_ms = 30000});
                    PictureWriter out(ins, company_, now);
                    each_snapshot(stage, [&](const std::string& g, const VoucherPicture& p) {
                        if (dropped_) throw Dropped{};
                        out.add(g, p);
                        ++pictured;
                    });
                    out.finish();
                }
                // The rows go in now, while the copy is still being written,
                // so their commit does not wait for the copy's and compete
                // with its checkpoint. Without a baseline no run takes them
                // for a picture: an observation pictures afresh, as after a
                // cut-off run.
                w.commit();
                if (bulk) journal_back(con);
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return decision_ != Decision::none; });
                const bool kept = decision_ == Decision::keep;
                const std::string copy_key = copy_key_, ds = data_start_;
                lk.unlock();
                w.begin();
                if (kept) {
                    if (ds != meta(con, company_, "data_start").value_or("")) meta(con, company_, "data_start", ds);
                    meta(con, company_, "baseline", now);
                    meta(con, company_, "copy_seen", copy_key);
                } else {
                    con.prepare("DELETE FROM snap WHERE company=?").args(company_).run();
                }
                w.commit();
                if (kept) result = pictured;
            }
        }
    } catch (...) {
        // Nothing was kept: the watch takes its picture from the copy.
        result.reset();
    }
    std::lock_guard lk(mu_);
    result_ = result;
    done_ = true;
    cv_.notify_all();
}

std::shared_ptr<EarlyPicture> start_early_picture(const std::string& company, const fs::path& stage) {
    auto p = std::make_shared<EarlyPicture>(company, stage);
    list_early(company, p);
    return p;
}

std::shared_ptr<EarlyPicture> take_early_picture(const std::string& company) {
    return take_early<EarlyPicture>(company);
}

bool EarlyReading::Read::current() { return util::sql::data_version(con) == data_version; }

EarlyReading::EarlyReading(std::string company, std::vector<std::string> guids, bool ready_heap)
    : company_(std::move(company)), guids_(std::move(guids)), ready_heap_(ready_heap), thread_([this] { run(); }) {}

EarlyReading::~EarlyReading() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void EarlyReading::wait() {
    if (thread_.joinable()) thread_.join();
}

std::optional<EarlyReading::Read> EarlyReading::take() {
    wait();
    return std::exchange(read_, std::nullopt);
}

void EarlyReading::run() {
    // About what a thousand vouchers' reading fills.
    constexpr std::size_t kHeap = 8u << 20;
    if (ready_heap_) platform::ready_heap(kHeap);
    try {
        // Held while reading: an observation of another company writing
        // meanwhile would leave the rows out of date before they are used.
        std::lock_guard guard(module_lock());
        if (!util::truthy(settings()["enabled"])) return;
        Read r{db(), 0, {}};
        r.con.exec("BEGIN");
        auto st = r.con.prepare("SELECT alter_id, data FROM snap WHERE company=? AND guid=?");
        for (const auto& g : guids_) {
            if (stop_) return;
            st.reset();
            st.args(company_, g);
            Stored got;
            if (st.step()) {
                got.row = true;
                if (!st.is_null(0)) got.alter_id = st.col_int(0);
                const std::string_view text = st.is_null(1) ? std::string_view() : st.col_view(1);
                if (!text.empty()) {
                    got.picture = VoucherPicture::parse(text);
                    got.unreadable = !got.picture;
                }
            }
            r.rows.insert_or_assign(g, std::move(got));
        }
        st.reset();
        // The rows above are what the file held as of this number.
        r.data_version = util::sql::data_version(r.con);
        r.con.exec("COMMIT");
        read_ = std::move(r);
    } catch (...) {
        // The observation looks each voucher up itself.
        read_.reset();
    }
}

std::shared_ptr<EarlyReading> start_early_reading(const std::string& company, std::vector<std::string> guids,
                                                  bool ready_heap) {
    if (guids.empty() || guids.size() > kEarlyReadMost) return nullptr;
    auto p = std::make_shared<EarlyReading>(company, std::move(guids), ready_heap);
    list_early(company, p);
    return p;
}

std::shared_ptr<EarlyReading> take_early_reading(const std::string& company) {
    return take_early<EarlyReading>(company);
}

}  // namespace detail

namespace {

// More vouchers gone than this, and over half the pictures: the company was
// loaded again in Tally, and a new starting picture is taken.
constexpr size_t kReloadGone = 200;

// The GUIDs that differ between the copy and the pictures.
struct Changes {
    // Pictures held before this run (the listed comparison counts them only
    // when more than `kReloadGone` are gone, the one case that weighs them).
    size_t old_count = 0;
    std::vector<std::string> new_g, gone, changed;
};

// The checks the settings switch on.
struct Rules {
    int backdate_days = 0;
    std::string lock_date;
    bool narration = false;
    bool below_cost = false;
};

// The store's rows read before the observation began, by GUID.
using EarlyRows = std::unordered_map<std::string, detail::EarlyReading::Stored>;

// What the steps of one observation share: the company, its copy, the
// pictures' store with its open writes, and the run's time.
struct Observation {
    const std::string& company;
    Db& dcon;
    Db& con;
    Writes& w;
    std::string now;
    util::sql::Stmt stored;
    util::sql::Stmt add_event;  // one statement for the run's many events
    int events = 0;
    int unreadable = 0;
    EarlyRows* early;  // null when none were read early

    Observation(const std::string& company_, Db& dcon_, Db& con_, Writes& w_, EarlyRows* early_)
        : company(company_), dcon(dcon_), con(con_), w(w_),
          stored(con_.prepare("SELECT data FROM snap WHERE company=? AND guid=?")),
          add_event(detail::event_insert(con_)), early(early_) {}

    // A new or changed voucher the copy no longer held when its picture was
    // read: the pictures do not match the copy until a later run meets it.
    bool missed = false;

    // The stored picture's text; none when there is no row. The statement is
    // reset before it returns: left stepped, it would keep the read it began
    // before the run's commit, and with it the checkpoint behind that commit
    // from folding the log in.
    std::optional<std::string> stored_text(const std::string& g) {
        stored.reset();
        stored.args(company, g);
        std::optional<std::string> text;
        if (stored.step() && !stored.is_null(0)) text = stored.col_text(0);
        stored.reset();
        return text;
    }

    // The stored picture; none when there is no row or its text is empty,
    // and none but counted as unreadable when the text is not a picture. A
    // row read early is taken from there, once.
    std::optional<VoucherPicture> stored_picture(const std::string& g) {
        if (early)
            if (auto it = early->find(g); it != early->end()) {
                auto row = early->extract(it);
                if (row.mapped().unreadable) ++unreadable;
                return std::move(row.mapped().picture);
            }
        auto t = stored_text(g);
        if (!t || t->empty()) return std::nullopt;
        auto p = VoucherPicture::parse(*t);
        if (!p) ++unreadable;
        return p;
    }
};

// ---- indexes
Changes read_changes(const std::string& company, Db& dcon, Db& con) {
    Changes out;
    auto cst = dcon.prepare("SELECT guid, alter_id FROM vouchers");
    auto ost = con.prepare("SELECT guid, alter_id FROM snap WHERE company=?");
    ost.args(company);
    const auto cur = read_ids(cst);
    const auto old = read_ids(ost);
    out.old_count = old.size();
    compare(cur, old, out.new_g, out.gone, out.changed);
    return out;
}

// The lists `read_changes` gives, from the listed GUIDs alone, for pictures
// that match the copy in every other voucher: each GUID is looked up on both
// sides instead of both indexes being read whole. The lists come in the
// orders the whole indexes give them: new and changed in the copy's row
// order, gone in the GUID order of the pictures' index.
// With `held` (the run's own reading of which listed vouchers the copy holds,
// while nothing else has written the copy since) the copy is not read at all.
Changes read_listed_changes(const std::string& company, Db& dcon, Db& con, std::vector<std::string> guids,
                            const store::RunRows* rows, const store::HeldVouchers* held_now, const EarlyRows* early) {
    Changes out;
    std::sort(guids.begin(), guids.end());
    guids.erase(std::unique(guids.begin(), guids.end()), guids.end());
    using Held = store::HeldVoucher;
    auto held_of = [](util::sql::Stmt& st, int row_col) {
        return Held{st.col_int(row_col), st.is_null(row_col + 1) ? std::nullopt
                                                                 : std::optional(st.col_int(row_col + 1))};
    };
    // The headers the run wrote, read in row order from the first: most of
    // the listed vouchers without a key lookup each.
    std::unordered_map<std::string, Held> fresh;
    if (!held_now && rows && rows->vouchers > 0) {
        auto st = dcon.prepare("SELECT guid, rowid, alter_id FROM vouchers WHERE rowid >= ?");
        st.bind(1, rows->vouchers);
        while (st.step())
            if (!st.is_null(0)) fresh.emplace(st.col_text(0), held_of(st, 1));
    }
    auto cst = dcon.prepare("SELECT rowid, alter_id FROM vouchers WHERE guid=?");
    auto ost = con.prepare("SELECT alter_id FROM snap WHERE company=? AND guid=?");
    std::vector<std::pair<std::int64_t, std::size_t>> new_pos, ch_pos;
    for (std::size_t k = 0; k < guids.size(); ++k) {
        const std::string& g = guids[k];
        std::optional<Held> held;
        if (held_now) {
            if (auto f = held_now->find(g); f != held_now->end()) held = f->second;
        } else if (auto f = fresh.find(g); f != fresh.end()) {
            held = f->second;
        } else {
            cst.reset();
            cst.bind(1, g);
            if (cst.step()) held = held_of(cst, 0);
        }
        const bool in_copy = held.has_value();
        const std::int64_t row = in_copy ? held->row : 0;
        const bool now_null = !in_copy || !held->alter_id;
        const std::int64_t now = now_null ? 0 : *held->alter_id;
        const detail::EarlyReading::Stored* read_before = nullptr;
        if (early)
            if (auto e = early->find(g); e != early->end()) read_before = &e->second;
        bool pictured = false;
        std::optional<std::int64_t> was_id;
        if (read_before) {
            pictured = read_before->row;
            was_id = read_before->alter_id;
        } else {
            ost.reset();
            ost.args(company, g);
            pictured = ost.step();
            if (pictured && !ost.is_null(0)) was_id = ost.col_int(0);
        }
        const bool was_null = !was_id;
        const std::int64_t was = was_id.value_or(0);
        if (in_copy && !pictured) new_pos.emplace_back(row, k);
        else if (!in_copy && pictured) out.gone.push_back(g);
        else if (in_copy && (now_null != was_null || now != was)) ch_pos.emplace_back(row, k);
    }
    auto fill = [&](std::vector<std::pair<std::int64_t, std::size_t>>& pos, std::vector<std::string>& list) {
        std::sort(pos.begin(), pos.end());
        list.reserve(pos.size());
        for (const auto& p : pos) list.push_back(guids[p.second]);
    };
    fill(new_pos, out.new_g);
    fill(ch_pos, out.changed);
    if (out.gone.size() > kReloadGone) {
        auto n = con.prepare("SELECT COUNT(*) FROM snap WHERE company=?");
        n.args(company);
        if (n.step()) out.old_count = static_cast<std::size_t>(n.col_int(0));
    }
    return out;
}

// ---- the data window
// Drops the pictures of vouchers that fell out of the copy's data window
// (from `gone`, as they were not deleted in Tally) and records the window's
// start. Returns the new vouchers that are only older ones loaded because
// the window moved back.
std::unordered_set<std::string> follow_data_window(Observation& ob, Changes& ch) {
    const std::string& company = ob.company;
    const std::string ds = data_start_of(ob.dcon);
    std::string prev = detail::meta(ob.con, company, "data_start").value_or("");
    std::unordered_set<std::string> quiet;

    if (!ch.gone.empty() && !ds.empty()) {
        // Vouchers that fell out of the data window were not deleted in Tally.
        auto del = ob.con.prepare("DELETE FROM snap WHERE company=? AND guid=?");
        std::vector<std::string> keep;
        for (const auto& g : ch.gone) {
            std::string date;
            if (auto t = ob.stored_text(g)) {
                Json j = util::parse_or_discarded(*t);
                if (j.is_object() && j.contains("date") && j["date"].is_string()) date = j["date"].get<std::string>();
            }
            if (!date.empty() && date < ds) {
                ob.w.begin();
                del.reset();
                del.args(company, g).run();
            } else {
                keep.push_back(g);
            }
        }
        ch.gone = std::move(keep);
    }
    if (!prev.empty() && !ds.empty() && ds < prev && !ch.new_g.empty()) {
        // The window start moved back: the older vouchers now loaded are old
        // news, not back-dated entries.
        auto st = ob.dcon.prepare("SELECT guid, date FROM vouchers WHERE date < ?");
        st.args(prev);
        while (st.step()) quiet.insert(st.col_text(0));
    }
    if (ds != prev) {
        ob.w.begin();
        detail::meta(ob.con, company, "data_start", ds);
        ob.w.commit();
    }
    return quiet;
}

// ---- a starting picture: the first run, or a company re-loaded in Tally
// Replaces the company's pictures with the copy's; returns how many.
size_t take_starting_picture(Observation& ob, bool first, const Changes& ch, const std::string& copy_key) {
    const std::string& company = ob.company;
    Db& con = ob.con;
    ob.w.begin();
    con.prepare("DELETE FROM snap WHERE company=?").args(company).run();
    auto ins = con.prepare("INSERT INTO snap VALUES (?,?,?,?,?)");
    size_t pictured = 0;
    {
        PictureWriter out(ins, company, ob.now);
        detail::each_snapshot(ob.dcon, [&](const std::string& g, const VoucherPicture& p) {
            out.add(g, p);
            ++pictured;
        });
        out.finish();
    }
    detail::meta(con, company, "baseline", ob.now);
    if (!first) {
        detail::event(con, company, "reload", "low", std::nullopt, nullptr, "Company data re-loaded from Tally",
                      {std::to_string(ch.gone.size()) + " old voucher IDs replaced - starting a new picture"}, ob.now);
    }
    detail::meta(con, company, "copy_seen", copy_key);
    ob.w.commit();
    return pictured;
}

// ---- deleted vouchers
void record_deleted(Observation& ob, const std::vector<std::string>& gone) {
    const std::string& company = ob.company;
    for (const auto& g : gone) {
        auto p = ob.stored_picture(g);
        if (!p) continue;
        auto lines = detail::picture_lines(*p);
        if (p->entered_by && !p->entered_by->empty())
            lines.push_back("Entered by: " + *p->entered_by + " (who deleted it: Tally > Edit Log)");
        detail::event(ob.add_event, company, "deleted", "high", g, &*p, p->vtype + " " + p->vno + " DELETED", lines, ob.now);
        ++ob.events;
    }
    auto del = ob.con.prepare("DELETE FROM snap WHERE company=? AND guid=?");
    for (const auto& g : gone) {
        del.reset();
        del.args(company, g).run();
    }
}

// ---- fresh pictures of the changed and the new vouchers
PictureMap fresh_pictures(Db& dcon, const Changes& ch, const store::RunRows* rows) {
    std::vector<std::string> wanted = ch.changed;
    wanted.insert(wanted.end(), ch.new_g.begin(), ch.new_g.end());
    if (!rows) return detail::snapshots(dcon, &wanted);
    std::vector<std::string> rest;
    PictureMap pics = detail::run_snapshots(dcon, *rows, wanted, rest);
    PictureMap more = detail::snapshots(dcon, &rest);
    for (auto& [g, p] : more.list) pics.put(g) = std::move(p);
    return pics;
}

// Compares each changed voucher with its stored picture, records what
// changed and stores the fresh picture.
void record_changed(Observation& ob, const std::vector<std::string>& changed, PictureMap& pics, const Rules& rules,
                    util::Date today_d) {
    const std::string& company = ob.company;
    const std::string past_bound = util::to_iso(util::add_days(today_d, -std::max(rules.backdate_days, 1)));
    auto upd = ob.con.prepare("UPDATE snap SET alter_id=?, data=? WHERE company=? AND guid=?");
    for (const auto& g : changed) {
        VoucherPicture* b = pics.find(g);
        if (!b) {
            ob.missed = true;  // gone meanwhile: met again at the next run
            continue;
        }
        std::optional<VoucherPicture> a = ob.stored_picture(g);
        if (a) {
            if (a->entered_by && !a->entered_by->empty()) b->entered_by = a->entered_by;
            DiffResult d = detail::diff(*a, *b, rules.narration);
            if (!d.lines.empty()) {
                const std::string earliest = std::min(a->date, b->date);
                const bool past = earliest < past_bound;
                const bool locked = !rules.lock_date.empty() && earliest <= rules.lock_date;
                const bool newly_cancelled = b->cancelled && !a->cancelled;
                const char* risk = (d.material && (past || locked)) || newly_cancelled ? "high"
                                   : d.material                                         ? "medium"
                                                                                        : "low";
                std::string title = b->vtype + " " + b->vno + " " + (newly_cancelled ? "CANCELLED" : "changed") +
                                    (locked ? " (locked period)" : past ? " (old entry)" : "");
                detail::event(ob.add_event, company, newly_cancelled ? "cancelled" : "changed", risk, g, b, title, d.lines,
                              ob.now);
                ++ob.events;
            }
        }
        upd.reset();
        upd.bind(1, b->alter_id ? util::sql::Value(*b->alter_id) : util::sql::Value(nullptr));
        upd.bind(2, b->to_json_text());
        upd.bind(3, company);
        upd.bind(4, g);
        upd.run();
    }
}

// Each item's last purchase rate and its date.
using LastBuy = std::unordered_map<std::string, std::pair<double, std::string>>;

// ---- last purchase rates, only when a new sale with stock lines needs them
// Only the items of those sales are looked up, each through the item index:
// its rows are met in the same order as by the scan of every item, so each
// rate is the one that scan would give, without reading every stock line.
LastBuy last_purchase_rates(Db& dcon, const std::vector<std::string>& new_g, const PictureMap& pics) {
    LastBuy last_buy;
    std::set<std::string> items;
    for (const auto& g : new_g)
        if (const VoucherPicture* p = pics.find(g); p && p->base_type == "Sales")
            for (const auto& it : p->items) items.insert(it.first);
    if (items.empty()) return last_buy;
    // The rate MAX(date) carries is that of the first row, in the index's
    // order, holding the latest date: found by walking the item's rows back
    // from its newest to the latest purchase, then taking that date's first
    // purchase row. Only an item whose purchases all lack a date is grouped
    // whole, as the aggregate's rate then comes from its last such row.
    auto latest = dcon.prepare(
        "SELECT date FROM inventory_entries WHERE item=? AND base_type='Purchase' AND rate>0 AND date IS NOT NULL "
        "ORDER BY date DESC LIMIT 1");
    auto first_on = dcon.prepare(
        "SELECT rate FROM inventory_entries WHERE item=? AND date=? AND base_type='Purchase' AND rate>0 "
        "ORDER BY rowid LIMIT 1");
    auto whole = dcon.prepare(
        "SELECT item, rate, MAX(date) FROM inventory_entries WHERE item=? AND base_type='Purchase' AND rate>0 "
        "GROUP BY item");
    for (const auto& item : items) {
        latest.reset();
        latest.args(item);
        if (latest.step()) {
            const std::string date = latest.col_text(0);
            first_on.reset();
            first_on.args(item, date);
            if (first_on.step()) last_buy[item] = {first_on.col_double(0), date};
            continue;
        }
        whole.reset();
        whole.args(item);
        while (whole.step())
            last_buy[whole.col_text(0)] = {whole.col_double(1), whole.is_null(2) ? std::string() : whole.col_text(2)};
    }
    return last_buy;
}

// ---- new vouchers
// Stores each new voucher's picture and records the back-dated ones and the
// sales below the last purchase rate.
void record_new(Observation& ob, const std::vector<std::string>& new_g, const PictureMap& pics,
                const std::unordered_set<std::string>& quiet, const LastBuy& last_buy, const Rules& rules,
                util::Date today_d) {
    const std::string& company = ob.company;
    const std::string today = util::to_iso(today_d);
    auto ins = ob.con.prepare("INSERT OR REPLACE INTO snap VALUES (?,?,?,?,?)");
    for (const auto& g : new_g) {
        const VoucherPicture* p = pics.find(g);
        if (!p) {
            ob.missed = true;
            continue;
        }
        ins.reset();
        ins.args(company, g);
        ins.bind(3, p->alter_id ? util::sql::Value(*p->alter_id) : util::sql::Value(nullptr));
        ins.bind(4, p->to_json_text());
        ins.bind(5, ob.now);
        ins.run();
        if (p->optional || quiet.count(g)) continue;

        const bool locked = !rules.lock_date.empty() && p->date <= rules.lock_date;
        if (auto d = util::parse_iso(p->date)) {
            const int age = util::days_between(*d, today_d);
            if (locked || age > rules.backdate_days) {
                std::vector<std::string> lines = {"Voucher date " + detail::dmy(p->date) + ", first seen " +
                                                  detail::dmy(today)};
                auto pl = detail::picture_lines(*p);
                lines.insert(lines.end(), pl.begin() + 1, pl.end());
                detail::event(ob.add_event, company, "backdated", locked || age > 30 ? "high" : "medium", g, p,
                              p->vtype + " " + p->vno + " entered " + std::to_string(age) + " days back" +
                                  (locked ? " (locked period)" : ""),
                              lines, ob.now);
                ++ob.events;
            }
        }
        if (rules.below_cost && p->base_type == "Sales") {
            std::vector<std::string> lines;
            for (const auto& [item, v] : p->items) {
                auto it = last_buy.find(item);
                if (it == last_buy.end() || v[1] == 0) continue;
                const auto& [rate, date] = it->second;
                if (v[1] < rate - 0.009)
                    lines.push_back(item + ": sold @ " + util::rupees(v[1]) + ", last bought @ " + util::rupees(rate) +
                                    " on " + detail::dmy(date));
            }
            if (!lines.empty()) {
                detail::event(ob.add_event, company, "below_cost", "medium", g, p, p->vtype + " " + p->vno +
                              ": sold below purchase rate", lines, ob.now);
                ++ob.events;
            }
        }
    }
}

// ---- the Tally users behind the new and changed vouchers
// How long the written events wait for Tally's names to share their commit.
constexpr std::chrono::milliseconds kNamesWait{200};

// Tally is asked on a thread of its own as soon as the fresh pictures say
// what to ask, and answers while the events are written; its answer is
// written after them, in their commit when it is in by then.
class UsersRead {
public:
    UsersRead(tally::TallyClient& client, const std::string& company, const Json& s, const Changes& ch,
              const PictureMap& pics) {
        try {
            ask_ = detail::users_ask(s, tail_join(ch.changed, ch.new_g, 400), pics);
            if (ask_)
                got_ = std::async(std::launch::async, [&client, company, a = *ask_] {
                    return client.voucher_users(company, a.guids, a.from, a.to, a.fields);
                });
        } catch (...) {
            failed_ = std::current_exception();
        }
    }
    // Whether Tally has answered (or failed) within `wait`.
    bool ready(std::chrono::milliseconds wait) const {
        return failed_ || !ask_ || got_.wait_for(wait) == std::future_status::ready;
    }
    void wait() const {
        if (ask_ && !failed_) got_.wait();
    }
    void finish(Observation& ob, PictureMap& pics, const LogFn& log) {
        try {
            if (failed_) std::rethrow_exception(failed_);
            if (!ask_) return;
            detail::write_users(ob.con, ob.company, *ask_, got_.get(), pics, ob.now);
        } catch (const std::exception& e) {
            log("[cctv] " + ob.company + ": user names not read (" + e.what() + ")");
        }
    }

private:
    std::exception_ptr failed_;
    std::optional<detail::UsersAsk> ask_;
    std::future<tally::VoucherUsersMap> got_;
};

}  // namespace

int observe(const std::string& company, Db& dcon, std::optional<std::string> today_opt, LogFn log,
            tally::TallyClient* client, const store::RunVouchers* changed, std::future<void>* checkpoint,
            const std::function<void()>& read_done, bool leave_log) {
    if (!log) log = console_log;
    const auto early = detail::take_early_picture(company);
    const auto early_reading = detail::take_early_reading(company);
    const Json s = settings();
    if (!util::truthy(s["enabled"])) return 0;
    // The copy's marks: when they (and the data window) are what the last
    // finished observation saw, the pictures already match the copy and the
    // comparison of every voucher is skipped.
    const std::string copy_key = copy_key_of(dcon);
    if (early)
        if (auto pictured = early->keep(copy_key, data_start_of(dcon))) {
            log("[cctv] " + company + ": starting picture of " + std::to_string(*pictured) + " vouchers");
            return 0;
        }
    Rules rules;
    rules.backdate_days = detail::backdate_days(s);
    rules.lock_date = detail::lock_date(s);
    rules.narration = util::truthy(s["narration"]);
    rules.below_cost = util::truthy(s["below_cost"]);

    util::Date today_d = util::today_local();
    if (today_opt)
        if (auto d = util::parse_iso(*today_opt)) today_d = *d;

    std::optional<detail::EarlyReading::Read> read_early;
    if (early_reading) read_early = early_reading->take();
    std::lock_guard guard(module_lock());
    // What was read early stands while no other connection has written the
    // store since its reading, as that connection tells.
    EarlyRows early_rows;
    Db con = [&] {
        if (!read_early || !read_early->current()) return detail::db();
        early_rows = std::move(read_early->rows);
        return std::move(read_early->con);
    }();
    read_early.reset();
    EarlyRows* const early_read = early_rows.empty() ? nullptr : &early_rows;
    // A power failure can take only the last commits of the log with it, and
    // the mark of the copy last seen is written last: the next observation
    // then compares those vouchers again. So its commits need not wait for
    // the disk.
    con.exec("PRAGMA synchronous=NORMAL");
    if (leave_log) util::sql::leave_log(con, kLeftLogPages);
    Writes w(con);

    if (!copy_key.empty() && detail::meta(con, company, "baseline").value_or("") != "" &&
        detail::meta(con, company, "copy_seen").value_or("") == copy_key)
        return 0;
    // The copy's marks as this observation saw them, in the open transaction.
    auto mark_seen = [&] {
        if (!copy_key.empty()) detail::meta(con, company, "copy_seen", copy_key);
    };
    auto seen = [&] {
        if (copy_key.empty()) return;
        w.begin();
        mark_seen();
        w.commit();
    };

    auto baseline = detail::meta(con, company, "baseline");
    const bool first = !baseline || baseline->empty();
    // The copy's marks as they stood before the run that changed `changed`'s
    // vouchers: when the last observation saw the copy so, every other
    // voucher's picture still matches it.
    const std::string key_before = changed && !first ? copy_key_of(dcon, &changed->written_before) : "";
    const bool listed = !key_before.empty() && detail::meta(con, company, "copy_seen").value_or("") == key_before;
    // The run's new rows stand for its vouchers while nothing else has written
    // the copy since.
    const store::RunRows* rows =
        listed && !changed->written_after.empty() && copy_mark(dcon, "vouchers_written") == changed->written_after
            ? &changed->rows
            : nullptr;
    Changes ch =
        listed ? read_listed_changes(company, dcon, con, changed->guids, rows,
                                     rows && changed->held ? &*changed->held : nullptr, early_read)
               : read_changes(company, dcon, con);

    Observation ob(company, dcon, con, w, early_read);
    ob.now = detail::now_text();
    const std::unordered_set<std::string> quiet = follow_data_window(ob, ch);

    if (first ||
        (ch.gone.size() > kReloadGone && static_cast<double>(ch.gone.size()) > 0.5 * static_cast<double>(ch.old_count))) {
        const size_t pictured = take_starting_picture(ob, first, ch, copy_key);
        log("[cctv] " + company + ": starting picture of " + std::to_string(pictured) + " vouchers");
        return 0;
    }

    if (ch.new_g.empty() && ch.gone.empty() && ch.changed.empty()) {
        seen();
        return 0;
    }

    // The events, the user names and the mark of the copy seen go in as one
    // commit when Tally answers by a moment after the events are written: the
    // pictures the names rewrite reach the log once, not twice. A slower
    // answer is waited for after the events are committed, so the store is
    // not held for writing meanwhile.
    // The pictures' log is folded into the file behind the last commit.
    std::optional<util::sql::CheckpointBehind> behind;
    if (checkpoint && !leave_log) behind.emplace(con);
    w.begin();
    record_deleted(ob, ch.gone);
    PictureMap pics = fresh_pictures(dcon, ch, rows);
    std::optional<UsersRead> users;
    if (client && (!ch.changed.empty() || !ch.new_g.empty())) users.emplace(*client, company, s, ch, pics);
    record_changed(ob, ch.changed, pics, rules, today_d);
    const LastBuy last_buy = rules.below_cost ? last_purchase_rates(dcon, ch.new_g, pics) : LastBuy();
    if (read_done) read_done();
    record_new(ob, ch.new_g, pics, quiet, last_buy, rules, today_d);
    if (users && !users->ready(kNamesWait)) {
        w.commit();
        users->wait();
        w.begin();
    }
    if (users) users->finish(ob, pics, log);
    if (!ob.missed) mark_seen();
    w.commit();
    if (ob.unreadable > 0)
        log("[cctv] " + company + ": " + std::to_string(ob.unreadable) +
            " stored picture(s) could not be read and were taken as missing");
    if (behind) *checkpoint = behind->start();
    const int n = ob.events;
    if (n > 0) log("[cctv] " + company + ": " + std::to_string(n) + " new event(s)");
    return n;
}

namespace detail {

std::optional<UsersAsk> users_ask(const Json& s, const std::vector<std::string>& guids, const PictureMap& pics) {
    UsersAsk a;
    std::tie(a.entered, a.altered) = user_fields(s);
    if (!a.entered.empty()) a.fields.push_back(a.entered);
    if (!a.altered.empty()) a.fields.push_back(a.altered);
    for (const auto& g : guids)
        if (pics.find(g)) a.guids.push_back(g);
    if (a.fields.empty() || a.guids.empty()) return std::nullopt;

    a.from = a.to = pics.find(a.guids[0])->date;
    for (const auto& g : a.guids) {
        const std::string& d = pics.find(g)->date;
        a.from = std::min(a.from, d);
        a.to = std::max(a.to, d);
    }
    return a;
}

namespace {

// The names Tally gave into the pictures and this run's events.
void users_into(Db& con, const std::string& company, const UsersAsk& ask, const tally::VoucherUsersMap& got,
                PictureMap& pics, const std::string& now) {
    auto upd_snap = con.prepare("UPDATE snap SET data=? WHERE company=? AND guid=?");
    auto upd_event = con.prepare("UPDATE events SET by_user=? WHERE id=?");
    // This run's events, read once: a lookup per voucher would walk all of
    // them through the (company, time) index each time.
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>> run_events;
    {
        auto st = con.prepare("SELECT id, kind, guid FROM events WHERE company=? AND at=? AND guid IS NOT NULL");
        st.args(company, now);
        while (st.step()) run_events[st.col_text(2)].emplace_back(st.col_int(0), st.col_text(1));
    }
    for (const auto& [g, vals] : got) {
        auto value = [&](const std::string& field) -> std::string {
            if (field.empty()) return {};
            for (const auto& [f, v] : vals)
                if (f == field) return v;
            return {};
        };
        const std::string entered = value(ask.entered), altered = value(ask.altered);
        VoucherPicture* p = pics.find(g);
        // A changed voucher's picture already carries the name its last
        // picture had: rewritten only when Tally gives another.
        if (!entered.empty() && p && p->entered_by != entered) {
            p->entered_by = entered;
            upd_snap.reset();
            upd_snap.args(p->to_json_text(), company, g).run();
        }
        auto evs = run_events.find(g);
        if (evs == run_events.end()) continue;
        for (const auto& [id, kind] : evs->second) {
            const std::string& who =
                (kind == "changed" || kind == "cancelled") && !altered.empty() ? altered : entered;
            if (who.empty()) continue;
            upd_event.reset();
            upd_event.args(who, id).run();
        }
    }
}

}  // namespace

void write_users(Db& con, const std::string& company, const UsersAsk& ask, const tally::VoucherUsersMap& got,
                 PictureMap& pics, const std::string& now) {
    // Inside the run's transaction: names half written are taken back, the
    // events stay.
    con.exec("SAVEPOINT users");
    try {
        users_into(con, company, ask, got, pics, now);
    } catch (...) {
        con.exec("ROLLBACK TO users; RELEASE users");
        throw;
    }
    con.exec("RELEASE users");
}

}  // namespace detail

Json check_users(tally::TallyClient& client, const std::string& company, Db& dcon) {
    std::string to;
    if (auto v = dcon.scalar("SELECT MAX(date) FROM vouchers"))
        if (std::holds_alternative<std::string>(*v)) to = std::get<std::string>(*v);
    util::Date to_d = util::today_local();
    if (!to.empty()) {
        auto d = util::parse_iso(to.substr(0, 10));
        if (!d) throw ValidationError("The copy of " + company + " holds a voucher date that is no date: " + to);
        to_d = *d;
    }
    to = util::to_iso(to_d);
    const std::string frm = util::to_iso(util::add_days(to_d, -90));

    auto found = client.probe_user_fields(company, frm, to, kUserCandidates);
    auto has = [&](const std::string& f) {
        return std::any_of(found.begin(), found.end(), [&](const auto& e) { return e.first == f; });
    };
    std::string entered = has("EnteredBy") ? "EnteredBy" : has("CreatedBy") ? "CreatedBy" : "";
    std::string altered;
    for (const char* f : {"AlteredBy", "LastAlteredBy", "ModifiedBy", "UpdatedBy"})
        if (has(f)) {
            altered = f;
            break;
        }
    if (!found.empty())
        save_settings(Json{{"user_fields", {{"entered", entered.empty() ? "EnteredBy" : entered}, {"altered", altered}}}});

    std::string message;
    Json found_j = Json::object();
    for (const auto& [f, names] : found) found_j[f] = names;
    if (found.empty()) {
        message =
            "Tally gave no user names. Turn on user login in Tally (company > Security Control: Yes, and give each "
            "person their own user), then entries made after that will show who made them.";
    } else {
        std::vector<std::string> parts;
        for (const auto& [f, names] : found) parts.push_back(f + ": " + util::join(names, ", "));
        message = "User names found ✓ " + util::join(parts, "; ");
        if (altered.empty()) message += ". Tally gives who ENTERED an entry; who changed it is in Tally's own Edit Log.";
    }
    Json out = Json::object();
    out["ok"] = true;
    out["found"] = std::move(found_j);
    out["message"] = message;
    out["from"] = frm;
    out["to"] = to;
    return out;
}

}  // namespace zandrel::cctv
