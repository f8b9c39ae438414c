/*
 * Checks a synced voucher database against the simulated company books it was read from, and runs
 * the code that fills it, either as an in-process syncer or as a spawned program. For vouchers,
 * both sides are reduced to the same form, keyed by guid with sorted lines and integer paise, and
 * differences come out as readable text. Ledger balances get a comparison of their own. SyncEnv
 * joins simulator, client and syncer and points the process-wide data folder at its own directory
 * until it is destroyed. RunnerChild prepares a folder, after which start() and wait() run one
 * child at a time, and out() and err() read the files of the latest run.
 */
#include "sync_e2e/e2e_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "util/sqlite.hpp"
#include "util/text.hpp"

extern char** environ;

namespace zandrel::e2e {

namespace fs = std::filesystem;

namespace {

using Line = std::pair<std::string, std::int64_t>;  // ledger, amount in paise

// One voucher as the copy should hold it.
struct Row {
    std::int64_t master_id = 0;
    std::int64_t alter_id = 0;
    std::string date, vtype, vno, party, narration, reference;
    bool cancelled = false;
    bool optional = false;
    std::vector<Line> lines;  // sorted
    // The names the voucher's other lines carry, sorted: stock items, and
    // "ledger / bill" and "ledger / cost centre".
    std::vector<std::string> inventory;
    std::vector<std::string> bills;
    std::vector<std::string> costs;
};

std::string show(const std::vector<std::string>& names) { return "[" + util::join(names, "; ") + "]"; }

// What Tally's answer carries as the voucher's ledger lines: its own entries,
// and the accounting allocations of its stock lines only when the entries
// alone do not balance.
Row expected_row(const fakes::Voucher& v) {
    Row r;
    r.master_id = v.master_id;
    r.alter_id = v.alter_id;
    r.date = v.date;
    r.vtype = v.vtype;
    r.vno = v.vno;
    r.party = v.party;
    r.narration = v.narration;
    r.reference = v.reference;
    r.cancelled = v.cancelled;
    r.optional = v.optional;
    // Pointers into v, which outlives this call; gathering them first lets one loop below treat
    // own entries and stock allocations alike.
    std::vector<const fakes::LedgerEntry*> entries;
    fakes::Paise sum = 0;
    for (const auto& e : v.ledger_entries) {
        // A nameless entry is left out of the sum as well as the lines, so it cannot make the
        // voucher look balanced.
        if (e.ledger.empty()) continue;
        entries.push_back(&e);
        sum += e.amount;
    }
    // One paisa of rounding still counts as balanced. With entries of -118000 and 18000 the sum is
    // -100000, so the stock allocations are added; with a further entry of 100000 the sum is 0 and
    // they stay out.
    if (std::llabs(sum) > 1)
        for (const auto& i : v.inventory)
            for (const auto& a : i.accounting)
                if (!a.ledger.empty()) entries.push_back(&a);
    for (const auto* e : entries) {
        r.lines.emplace_back(e->ledger, e->amount);
        for (const auto& b : e->bills)
            if (!b.name.empty()) r.bills.push_back(e->ledger + " / " + b.name);
        for (const auto& c : e->costs)
            if (!c.cost_centre.empty()) r.costs.push_back(e->ledger + " / " + c.cost_centre);
    }
    for (const auto& i : v.inventory)
        if (!i.item.empty()) r.inventory.push_back(i.item);
    // The queries on the copy name no order, so both sides are sorted before comparing. Repeated
    // lines are kept, so a line stored twice differs from a line stored once.
    std::sort(r.lines.begin(), r.lines.end());
    for (auto* names : {&r.inventory, &r.bills, &r.costs}) std::sort(names->begin(), names->end());
    return r;
}

// Rounds to the nearest paisa rather than truncating: 0.29 * 100 is slightly below 29 in floating
// point, and a plain cast would give 28.
std::int64_t paise(double rupees) { return std::llround(rupees * 100.0); }

std::string show(const std::vector<Line>& lines) {
    std::string s;
    for (const auto& [l, a] : lines) {
        if (!s.empty()) s += "; ";
        s += l + " " + fakes::paise_text(a);
    }
    return "[" + s + "]";
}

// Each voucher's names in one of its line tables (`names`: the SQL of the
// name, over fixed column names only).
std::map<std::string, std::vector<std::string>> names_by_guid(store::Db& db, const std::string& table,
                                                              const std::string& names) {
    // Table and column names cannot be bound as SQL parameters, so they are spliced into the text.
    // Names arrive in whatever order the database returns them; the caller sorts.
    std::map<std::string, std::vector<std::string>> out;
    auto st = db.prepare("SELECT guid, " + names + " FROM " + table);
    while (st.step()) out[st.col_text(0)].push_back(st.col_text(1));
    return out;
}

}  // namespace

std::vector<std::string> copy_differences(store::Db& db, const fakes::Company& c, std::size_t limit) {
    std::vector<std::string> out;
    // Past the limit further messages are dropped while the comparison itself runs on, so a result
    // of exactly limit entries may stand for more differences.
    auto note = [&](const std::string& s) {
        if (out.size() < limit) out.push_back(s);
    };

    std::map<std::string, Row> want;
    for (const auto& v : c.vouchers) {
        // A repeated guid is reported, and the later voucher then replaces the earlier one as the
        // expected row.
        if (want.count(v.guid)) note("the books hold " + v.guid + " twice");
        want[v.guid] = expected_row(v);
    }

    std::map<std::string, Row> got;
    {
        // The column numbers below follow this SELECT list, so a column added in the middle shifts
        // those after it. Vouchers are loaded before any line table because the lines attach to
        // rows already in got.
        auto st = db.prepare(
            "SELECT guid, master_id, alter_id, date, vtype, vno, party, narration, reference, cancelled, optional "
            "FROM vouchers");
        while (st.step()) {
            Row r;
            r.master_id = st.col_int(1);
            r.alter_id = st.col_int(2);
            r.date = st.col_text(3);
            r.vtype = st.col_text(4);
            r.vno = st.col_text(5);
            r.party = st.col_text(6);
            r.narration = st.col_text(7);
            r.reference = st.col_text(8);
            r.cancelled = st.col_int(9) != 0;
            r.optional = st.col_int(10) != 0;
            // Rows sharing a guid collapse into the last one read; doubled_vouchers() is the check
            // that counts such repeats.
            got[st.col_text(0)] = std::move(r);
        }
    }
    {
        auto st = db.prepare("SELECT guid, ledger, amount FROM ledger_entries");
        while (st.step()) {
            auto it = got.find(st.col_text(0));
            if (it == got.end()) {
                // Reported once per stray line, whereas the name tables below report once per
                // guid.
                note("a ledger line of " + st.col_text(0) + " without its voucher");
                continue;
            }
            it->second.lines.emplace_back(st.col_text(1), paise(st.col_double(2)));
        }
        for (auto& [g, r] : got) std::sort(r.lines.begin(), r.lines.end());
    }
    // The pointer to member tells the shared loop which list of Row a table fills. The SQL
    // expressions must build the same "ledger / name" text as expected_row, or every such line
    // would differ.
    struct Named {
        const char* table;
        const char* names;
        std::vector<std::string> Row::*field;
    };
    for (const Named& k : {Named{"inventory_entries", "item", &Row::inventory},
                           Named{"bill_entries", "ledger || ' / ' || bill_name", &Row::bills},
                           Named{"cost_entries", "ledger || ' / ' || cost_centre", &Row::costs}}) {
        for (auto& [g, names] : names_by_guid(db, k.table, k.names)) {
            auto it = got.find(g);
            if (it == got.end()) {
                note(std::string("rows of ") + k.table + " for " + g + " without its voucher");
                continue;
            }
            std::sort(names.begin(), names.end());
            // Vouchers without rows in the table keep their empty list, which matches an expected
            // voucher that has none.
            it->second.*(k.field) = std::move(names);
        }
    }

    for (const auto& [g, w] : want) {
        auto it = got.find(g);
        if (it == got.end()) {
            note("missing " + g + " of " + w.date + " (" + w.vtype + " " + w.vno + ")");
            continue;
        }
        const Row& h = it->second;
        // The first value is from the books and the second from the copy; the message puts them
        // the other way round, as in "number is '12', Tally has '13'".
        auto field = [&](const char* what, const std::string& a, const std::string& b) {
            if (a != b) note(g + ": " + what + " is '" + b + "', Tally has '" + a + "'");
        };
        field("date", w.date, h.date);
        field("alter id", std::to_string(w.alter_id), std::to_string(h.alter_id));
        field("master id", std::to_string(w.master_id), std::to_string(h.master_id));
        field("type", w.vtype, h.vtype);
        field("number", w.vno, h.vno);
        field("party", w.party, h.party);
        field("narration", w.narration, h.narration);
        field("reference", w.reference, h.reference);
        field("cancelled", std::to_string(w.cancelled), std::to_string(h.cancelled));
        field("optional", std::to_string(w.optional), std::to_string(h.optional));
        // Compared as pairs of name and whole paise, so there is no tolerance here: a single paisa
        // is a difference.
        if (w.lines != h.lines) note(g + ": ledger lines " + show(h.lines) + ", Tally has " + show(w.lines));
        field("inventory lines", show(w.inventory), show(h.inventory));
        field("bill lines", show(w.bills), show(h.bills));
        field("cost lines", show(w.costs), show(h.costs));
    }
    // The loop above walks only the expected vouchers, so this second pass is what finds those
    // present in the copy alone.
    for (const auto& [g, h] : got)
        if (!want.count(g)) note("extra " + g + " of " + h.date + " (" + h.vtype + " " + h.vno + ")");
    return out;
}

std::vector<std::string> copy_differences(const std::string& company, const fakes::Company& c) {
    store::Db db = store::connect(company, true);
    return copy_differences(db, c);
}

std::vector<std::string> balance_differences(store::Db& db, const fakes::Company& c, const std::string& open_as_on) {
    const auto closings = fakes::ledger_closings(c);
    std::map<std::string, fakes::Paise> openings;
    // Without a date the expected opening is the ledger's own; with one it is the balance that
    // ledger_closings gives for that date.
    if (open_as_on.empty())
        for (const auto& l : c.ledgers) openings[l.name] = l.opening;
    else
        openings = fakes::ledger_closings(c, open_as_on);
    auto of = [](const std::map<std::string, fakes::Paise>& m, const std::string& name) {
        auto it = m.find(name);
        // A name the map lacks counts as a zero balance, so a ledger held only in the copy is
        // reported here only when its amount is not zero.
        return it == m.end() ? fakes::Paise{0} : it->second;
    };
    std::vector<std::string> out;
    std::set<std::string> held;
    // A NULL amount is read as zero, so a missing balance and a zero balance compare equal.
    auto st = db.prepare("SELECT name, IFNULL(opening, 0), IFNULL(closing, 0) FROM ledgers");
    while (st.step()) {
        const std::string name = st.col_text(0);
        held.insert(name);
        const std::int64_t opening = paise(st.col_double(1)), closing = paise(st.col_double(2));
        if (opening != of(openings, name))
            out.push_back(name + ": opening " + fakes::paise_text(opening) + ", Tally has " +
                          fakes::paise_text(of(openings, name)));
        if (closing != of(closings, name))
            out.push_back(name + ": closing " + fakes::paise_text(closing) + ", Tally has " +
                          fakes::paise_text(of(closings, name)));
    }
    for (const auto& l : c.ledgers)
        if (!held.count(l.name)) out.push_back("missing ledger " + l.name);
    return out;
}

std::int64_t doubled_vouchers(store::Db& db) {
    // Counts guids, not surplus rows: one guid stored three times adds 1.
    auto v = db.scalar("SELECT COUNT(*) FROM (SELECT guid FROM vouchers GROUP BY guid HAVING COUNT(*) > 1)");
    return v ? std::get<std::int64_t>(*v) : 0;
}

// ---- requests ------------------------------------------------------------------

namespace {
bool has(const std::string& body, const char* part) { return body.find(part) != std::string::npos; }
}  // namespace

bool is_collection_voucher_read(const std::string& body) {
    // All three marks must be present, so a voucher collection that does not ask for ledger
    // entries is not counted as a voucher read.
    return has(body, "<TYPE>Collection</TYPE>") && has(body, "<TYPE>Voucher</TYPE>") &&
           has(body, "AllLedgerEntries");
}

bool is_fast_voucher_read(const std::string& body) {
    return has(body, "KivoFastColl") && has(body, "AllLedgerEntries");
}

bool is_index_read(const std::string& body) { return has(body, "ZandrelIndex") || has(body, "KivoVchIndex"); }

bool is_voucher_read(const std::string& body) { return is_collection_voucher_read(body) || is_fast_voucher_read(body); }

// Takes a plain function pointer, so the predicates above can be passed by name, but a lambda with
// captures cannot.
std::size_t count_requests(const std::vector<std::string>& bodies, bool (*kind)(const std::string&)) {
    return static_cast<std::size_t>(std::count_if(bodies.begin(), bodies.end(), kind));
}

std::optional<std::string> file_meta(const fs::path& db_file, const std::string& key) {
    std::error_code ec;
    // The error_code form does not throw, and a check that fails counts as an absent file. No
    // file, no meta table and no such key all give nullopt.
    if (!fs::exists(db_file, ec)) return std::nullopt;
    util::sql::OpenOptions o;
    o.read_only = true;
    util::sql::Db db(db_file, o);
    if (!db.table_exists("meta")) return std::nullopt;
    auto st = db.prepare("SELECT value FROM meta WHERE key=?");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    // A key stored with NULL gives an empty string, which keeps it apart from a key that is
    // absent.
    return st.is_null(0) ? std::string() : st.col_text(0);
}

// ---- the syncer over a simulator ---------------------------------------------------

SyncEnv::SyncEnv(const fakes::DemoOptions& demo, double client_timeout, fakes::Behaviour behaviour)
    : sim(fakes::make_demo_books(demo), 0, std::move(behaviour)) {
    // The first company is the one under test; at() throws if the books hold none.
    name = sim.books().companies.at(0).name;
    client = std::make_shared<tally::TallyClient>(sim.url(), client_timeout);
    settings.tally_url = sim.url();
    settings.tally_timeout = client_timeout;
    // The settings callback returns a copy of the current settings at each call, so a change made
    // by a test is seen the next time the syncer asks.
    syncer = std::make_unique<sync::Syncer>(
        [this] { return settings; },
        [this](const std::string& line) {
            // lines_ is touched only under mu_, here and in the accessors, so a test can read the
            // log while another thread adds to it.
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back(line);
        },
        sync::client_api(client), client);
    store::set_data_dir(dir.path());
}

SyncEnv::~SyncEnv() {
    // The syncer goes first because its callbacks use this object's settings, mutex and lines, and
    // so that its teardown still sees the test's data folder.
    syncer.reset();
    store::set_data_dir({});
}

fakes::Company SyncEnv::company() const {
    // The pointer found below leads into this local, so the company is returned by value.
    fakes::Books b = sim.books();
    const fakes::Company* c = b.find(name);
    if (!c) throw std::runtime_error("no company " + name);
    return *c;
}

std::vector<std::string> SyncEnv::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

void SyncEnv::clear_lines() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

bool SyncEnv::logged(const std::string& part) const {
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

std::optional<std::string> SyncEnv::meta(const std::string& key) {
    store::Db db = store::connect(name, true);
    return store::get_meta(db, key);
}

// ---- the program as a child ------------------------------------------------------------

fs::path runner_binary() {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    // An unset variable, an empty one and a missing program all give an empty path, which the
    // RunnerChild constructor turns into an exception.
    if (!bin || !*bin) return {};
    fs::path p = fs::path(bin) / "runner";
    std::error_code ec;
    return fs::exists(p, ec) ? p : fs::path{};
}

RunnerChild::RunnerChild(const fs::path& folder, std::uint16_t tally_port, std::string label)
    : folder_(folder), label_(std::move(label)) {
    fs::create_directories(folder_ / "web");
    fs::create_directories(folder_ / "home");
    fs::path real = runner_binary();
    if (real.empty()) throw std::runtime_error("no runner program (KIVO_BIN_DIR)");
    // symlink_status does not follow the link, so even a dangling one counts as present and is not
    // created again, which would throw. The target is made absolute because a relative one would
    // be resolved from folder_.
    if (!fs::exists(fs::symlink_status(folder_ / "runner"))) fs::create_symlink(fs::absolute(real), folder_ / "runner");
    // The temporary stream is closed at the end of this statement, so the settings are on file
    // before start() can be called.
    std::ofstream(folder_ / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << tally_port << "\n";
}

RunnerChild::~RunnerChild() {
    // The guard matters: kill() with -1 would signal every process the user may signal. Waiting
    // after the kill reaps the child, so no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

pid_t RunnerChild::start(const std::vector<std::string>& args) {
    // Raised first so that each run gets its own output files; a failed spawn uses up a number
    // too.
    ++runs_;
    const std::string prog = (folder_ / "runner").string();
    // The strings are complete before their addresses are taken, since growing the vector
    // afterwards could leave argv with dangling pointers. The same holds for env_s and envp.
    std::vector<std::string> argv_s{prog};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The parent's environment with HOME and the XDG folders moved into the
    // test's folder, so the child touches nothing of the user's.
    const std::string home = (folder_ / "home").string();
    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        // The "=" is part of each prefix, so a variable that merely begins with HOME is kept. The
        // old values are dropped because a name listed twice would leave it open which one the
        // child sees.
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0)
            continue;
        env_s.push_back(std::move(kv));
    }
    env_s.push_back("HOME=" + home);
    env_s.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env_s.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // With the label "a", the second run writes to "aout2.txt" and "aerr2.txt"; out() and err()
    // rebuild the same names.
    const std::string out = (folder_ / (label_ + "out" + std::to_string(runs_) + ".txt")).string();
    const std::string err = (folder_ / (label_ + "err" + std::to_string(runs_) + ".txt")).string();
    const std::string cwd = folder_.string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads end of file at once on standard input instead of waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so the output files are opened before the
    // working directory changes.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    // Only one pid is held, so wait() has to come before the next start(), or the earlier child is
    // no longer tracked.
    pid_ = pid;
    return pid;
}

// Returns the raw wait status, not the exit code; it needs WIFEXITED and WEXITSTATUS, or
// WIFSIGNALED for a killed child. A wait interrupted by a signal is simply repeated.
int RunnerChild::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    // Once reaped, the pid may be given to another process, so it is cleared to keep the
    // destructor from killing a stranger.
    pid_ = -1;
    return status;
}

namespace {
std::string slurp(const fs::path& p) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

// Reads the file of the latest run afresh at each call, so while the child is still running it
// returns only what has been written so far.
std::string RunnerChild::out() const { return slurp(folder_ / (label_ + "out" + std::to_string(runs_) + ".txt")); }
std::string RunnerChild::err() const { return slurp(folder_ / (label_ + "err" + std::to_string(runs_) + ".txt")); }

}  // namespace zandrel::e2e
