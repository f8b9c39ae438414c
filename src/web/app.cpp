#include "web/app.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <future>
#include <istream>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "features/features.hpp"
#include "features/group.hpp"
#include "gp/fifo_gp.hpp"
#include "mobile/identity.hpp"
#include "mobile/mobile.hpp"
#include "mobile/services.hpp"
#include "platform/local_address.hpp"
#include "platform/net.hpp"
#include "platform/thread_name.hpp"
#include "posting/billphoto.hpp"
#include "quotes/quotation.hpp"
#include "reminders/autoremind.hpp"
#include "setup/tallyopen.hpp"
#include "store/db.hpp"
#include "store/sources.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::web {

// The warm-ups of the company copies: one thread per call, a company warmed
// by one thread at a time (a call meanwhile makes that thread warm it once
// more, as the copy may have changed since it began).
class Warmer : public std::enable_shared_from_this<Warmer> {
public:
    explicit Warmer(LogFn log) : log_(std::move(log)) {}
    std::shared_ptr<util::ThreadCount> threads = std::make_shared<util::ThreadCount>();
    // Done after the kept state and the cost history; set before the first start.
    std::function<void(const std::string& company)> then;

    void start(std::shared_ptr<sync::Syncer> syncer, std::shared_ptr<StopEvent> stop,
               std::vector<std::string> companies) {
        std::thread([w = shared_from_this(), held = threads->hold(), syncer = std::move(syncer),
                     stop = std::move(stop), companies = std::move(companies)]() mutable {
            platform::name_this_thread("warm-up");
            try {
                if (companies.empty()) companies = syncer->synced_companies();
            } catch (...) {
                return;  // nothing to warm; the question will say why
            }
            for (const auto& c : companies) w->run(c, *stop);
        }).detach();
    }

private:
    void run(const std::string& company, const StopEvent& stop) {
        {
            std::lock_guard lk(mu_);
            if (!running_.insert(company).second) {
                again_.insert(company);
                return;
            }
        }
        for (;;) {
            if (!stop.is_set()) {
                try {
                    tools::Toolbox::warm_up(store::db_path(company));
                    warm_gross_profit(company);
                    if (then) then(company);
                } catch (const std::exception& e) {
                    fail(company, e.what());
                } catch (...) {
                    fail(company, "unknown error");
                }
            }
            std::lock_guard lk(mu_);
            if (!stop.is_set() && again_.erase(company)) continue;
            again_.erase(company);
            running_.erase(company);
            return;
        }
    }
    // The cost history replayed once, so that a gross-profit report or the
    // daily MIS replays only its own months.
    static void warm_gross_profit(const std::string& company) {
        util::sql::Db con = store::connect(company, true);
        gp::warm_up(con, gp::history_state(con));
    }
    void fail(const std::string& company, const std::string& why) {
        {
            std::lock_guard lk(mu_);
            if (!logged_.insert(company).second) return;
        }
        try {
            if (log_) log_("[warm-up] " + company + ": " + why);
        } catch (...) {
            // The log itself failed: the warm-up is only a head start for the
            // questions, which open the copy themselves when it is not warm.
        }
    }

    LogFn log_;
    std::mutex mu_;
    std::set<std::string> running_, again_, logged_;
};

namespace {

// The companies a sync run went over, to be warmed again.
std::vector<std::string> synced_in(const sync::SyncResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.results)
        if (!c.company.empty()) out.push_back(c.company);
    return out;
}

// Ping, then sync; any error becomes one "[sync] " line. Holds the Syncer by
// shared ownership so it outlives an App that is gone meanwhile.
// A run that went over companies has them warmed again afterwards.
void warm_after(const std::shared_ptr<Warmer>& w, const std::shared_ptr<sync::Syncer>& syncer,
                const std::shared_ptr<StopEvent>& stop, const sync::SyncResult& r) noexcept {
    try {
        auto companies = synced_in(r);
        if (w && !companies.empty()) w->start(syncer, stop, std::move(companies));
    } catch (...) {
        // No thread to be had: the next question builds what it needs.
    }
}

void sync_quiet_on(const std::shared_ptr<sync::Syncer>& syncer, const LogFn& log, bool masters,
                   const std::shared_ptr<Warmer>& warm = nullptr, const std::shared_ptr<StopEvent>& stop = nullptr) {
    try {
        if (!syncer->tally().ping()) return;
        sync::SyncResult r = syncer->sync_all(false, masters);
        if (stop) warm_after(warm, syncer, stop, r);
    } catch (const std::exception& e) {
        if (log) log(std::string("[sync] ") + e.what());
    } catch (...) {
        if (log) log("[sync] unknown failure");
    }
}

// 10 lower-case hexadecimal characters: 40 random bits.
std::string new_rid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t v = rng() & 0xffffffffffULL;
    char buf[11];
    std::snprintf(buf, sizeof buf, "%010llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// ---- construction -------------------------------------------------------------------

namespace {

// The services' seams that the checks and the phone reach through. Every App
// installs them, so the server, the console's "ask" and the tests' Apps see
// the same program: the change watch's alert among the bookkeeping alerts,
// and a bill photo from the phone read as the PC's page reads it.
void install_service_hooks() {
    alerts::set_cctv_hook([](const std::string& company) -> std::optional<alerts::AlertRecord> {
        cctv::Alert a = cctv::alert(company);
        alerts::AlertRecord r;
        r.id = a.id;
        r.severity = a.severity;
        r.title = a.title;
        r.detail = a.detail;
        r.count = a.count;
        r.columns = a.columns;
        for (const auto& row : a.rows) r.rows.push_back(row.get<tools::Row>());
        r.link = a.link;
        return r;
    });
    alerts::set_compliance_hook([](util::sql::Db& con, const std::string& company) -> std::optional<alerts::AlertRecord> {
        return compliance::alert(company, &con);
    });
    // The phone's requests answer from the same services as the PC's pages:
    // bill photos by the bill-photo reader, the group figures by the
    // dashboard and the cash flow by the forecast. A service set by a test stays.
    auto svc = mobile::phone_services();
    if (!svc.billphoto_read)
        svc.billphoto_read = [](core::AppContext& app, const std::string& company, const std::string& image,
                                const std::string& type, const std::string& who) {
            return billphoto::read(app, company, image, type, who);
        };
    if (!svc.group_dashboard)
        svc.group_dashboard = [](const std::vector<std::string>& companies) { return group::dashboard(companies); };
    if (!svc.cash_forecast)
        svc.cash_forecast = [](core::AppContext& app, const std::string& company, int weeks) {
            return features::cash_forecast(app, company, weeks);
        };
    if (!svc.compliance_calendar)
        svc.compliance_calendar = [](const std::string& company, util::sql::Db& con, int days_back, int days_ahead) {
            return compliance::calendar(company, &con, days_back, days_ahead)["dues"];
        };
    if (!svc.compliance_mark_done)
        svc.compliance_mark_done = [](const std::string& company, const std::string& due_id, bool done,
                                      const std::string& who) { return compliance::mark_done(company, due_id, done, who); };
    if (!svc.compliance_all) svc.compliance_all = [](core::AppContext& app) { return features::compliance_all(app); };
    if (!svc.quote)
        svc.quote = [](mobile::Mobile& mob, const std::string& path, const std::string& company, util::sql::Db& con,
                       const Json& body, const std::string& who) {
            return quotes::phone_request(path, company, con, body, who,
                                         [&mob](const std::string& p, const Json& b, double timeout) {
                                             return mob.call(p, b, timeout);
                                         });
        };
    mobile::set_phone_services(std::move(svc));
}

}  // namespace

App::App(config::Config& c, LogFn l) : cfg(c), log(l ? std::move(l) : LogFn(console_log)) {
    syncer = std::make_shared<sync::Syncer>(cfg, log);
    init_();
}

App::App(config::Config& c, LogFn l, std::shared_ptr<sync::Syncer> s)
    : cfg(c), log(l ? std::move(l) : LogFn(console_log)), syncer(std::move(s)) {
    init_();
}

void App::init_() {
    install_service_hooks();
    agent = std::make_unique<agent::Agent>(cfg, log);
    stop_event = std::make_shared<StopEvent>();
    warmer_ = std::make_shared<Warmer>(log);
    // The App outlives every warm-up thread: its destructor waits for them.
    warmer_->then = [this](const std::string& company) { warm_daily_(company); };
    mobile = std::make_unique<mobile::Mobile>(*this);
    // Both relay paths send the same installation identity.
    agent->set_relay_identity([] { return mobile::installation_identity(); });
    autorem = std::make_shared<autoremind::AutoReminders>(*this);
    mobile->reminders = autorem;
    tallyopen = std::make_shared<tallyopen::TallyOpener>(*this);
    autorem->tally_open = [opener = std::weak_ptr<tallyopen::TallyOpener>(tallyopen)](const std::string& reason) {
        auto o = opener.lock();
        return o && o->ensure(reason);
    };
}

App::~App() {
    stop_event->set();
    // The phone companion's threads use the other services: they end first.
    mobile.reset();
    if (autorem) autorem->wait_idle();
    tallyopen.reset();
    if (daily_thread_.joinable()) daily_thread_.join();
    sync_threads_->wait_idle();
    warmer_->threads->wait_idle();
}

// ---- the company ------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Raises the sentence that tells why the copy of `company` cannot be used,
// when one of the unreadable copies is its file (names compared in any
// letter case, as the question may write them).
void check_copy(const sync::Syncer& syncer, const std::string& company) {
    std::string want = util::ascii_lower(store::db_path(company).stem().string());
    for (const auto& p : syncer.unreadable_copies())
        if (util::ascii_lower(p.file.stem().string()) == want) throw AgentError(p.message(company));
}

// Why nothing can be synced into the data folder, or "" when it can.
std::string data_folder_problem() {
    fs::path dir = store::data_dir();
    fs::path probe = dir / ".kivo-write-check";
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) return {};  // not made yet: the first sync makes it
    try {
        util::write_atomic(probe, "");
        fs::remove(probe, ec);
        return {};
    } catch (const std::exception& e) {
        return "No company copy can be made: the data folder " + util::path_text(dir) + " cannot be written (" + e.what() +
               "). Check that the folder is not read-only, that this user may write there and that the disk has "
               "room, then press Sync.";
    }
}

}  // namespace

std::string App::pick_company(const std::string& wanted) {
    std::vector<std::string> synced = syncer->synced_companies();
    std::string w = util::lower(util::trim(wanted));
    if (!w.empty()) {
        for (const auto& s : synced)
            if (util::lower(s) == w) return s;
        // A company named in the question whose copy cannot be read is said
        // so; its question is never answered from another company's books.
        check_copy(*syncer, util::trim(wanted));
    }
    std::vector<std::string> configured = cfg.companies.get();
    if (!configured.empty()) {
        std::string first = util::lower(configured.front());
        for (const auto& s : synced)
            if (util::lower(s) == first) return s;
        if (w.empty()) check_copy(*syncer, configured.front());
    }
    if (synced.empty()) {
        auto unreadable = syncer->unreadable_copies();
        if (!unreadable.empty()) throw AgentError(unreadable.front().message());
        if (std::string why = data_folder_problem(); !why.empty()) throw AgentError(why);
        throw AgentError("No data has been synced yet. Please run Sync first (Tally must be open).");
    }
    return synced.front();
}

std::pair<std::string, util::sql::Db> App::con(const std::string& company) {
    std::string comp = pick_company(company);
    return {comp, store::connect(comp, true)};
}

// ---- sync policy ----------------------------------------------------------------------------

void App::sync_quiet(bool masters) { sync_quiet_on(syncer, log, masters, warmer_, stop_event); }

void App::warm_up(std::vector<std::string> companies) {
    try {
        warmer_->start(syncer, stop_event, std::move(companies));
    } catch (...) {
        // No thread to be had: the first question builds what it needs.
    }
}

void App::warm_up(const sync::SyncResult& run) { warm_after(warmer_, syncer, stop_event, run); }

void App::wait_warm_up() { warmer_->threads->wait_idle(); }

void App::quick_sync(double max_age, double wait) {
    sync::SyncStatus st = syncer->status();
    if (st.running) return;
    if (util::now_seconds() - st.last_ok < max_age) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fut = done->get_future();
    std::thread([s = syncer, l = log, done, w = warmer_, stop = stop_event, held = sync_threads_->hold()] {
        sync_quiet_on(s, l, false, w, stop);
        done->set_value();
    }).detach();
    fut.wait_for(std::chrono::duration<double>(wait));
}

void App::background_sync(double delay, bool force) {
    std::thread([s = syncer, l = log, stop = stop_event, w = warmer_, delay, force, held = sync_threads_->hold()] {
        if (stop->wait(delay)) return;  // the application is going away
        if (force || util::now_seconds() - s->status().last_ok > 60) sync_quiet_on(s, l, force, w, stop);
    }).detach();
}

void App::start_auto_sync() {
    double wake = auto_sync_wake;
    std::thread([s = syncer, l = log, stop = stop_event, w = warmer_, &c = cfg, wake, held = sync_threads_->hold()] {
        platform::name_this_thread("auto-sync");
        double last = 0;
        while (!stop->is_set()) {
            int iv = c.sync_interval.get();
            double now = util::now_seconds();
            if (iv > 0 && now - last >= iv * 60.0) {
                last = now;
                try {
                    if (s->tally().ping()) warm_after(w, s, stop, s->sync_all());
                    else s->set_last_error("Tally offline");
                } catch (const std::exception& e) {
                    l(std::string("[auto-sync] ") + e.what());
                } catch (...) {
                    l("[auto-sync] unknown failure");
                }
            }
            stop->wait(wake);
        }
    }).detach();
}

// ---- questions --------------------------------------------------------------------------------

Json App::ask(const std::string& question, const std::string& company, const std::string& session_id,
              const std::string& mode) {
    Json src = sources::active();
    std::string type = src.is_object() ? src.value("type", "") : "";
    if (mode != "tally" && type != "tally") {
        std::string name = src.is_object() ? src.value("name", "") : "";
        throw AgentError("Kivo AI for " + name + " is coming soon. For now, select TallyPrime under 'Software' at the top.");
    }
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    if (mode == "tally") background_sync();
    else quick_sync();
    double t_sync = since();

    std::string comp = pick_company(company);
    log("[ask] (" + comp + ") " + question);
    Json res = agent->ask(question, comp, session_id, mode);
    double total = since();

    Json timing = Json::object();
    timing["sync"] = util::round_half_even(t_sync, 1);
    timing["ai"] = util::round_half_even(total - t_sync, 1);
    timing["total"] = util::round_half_even(total, 1);
    res["timing"] = std::move(timing);

    long count = 0;
    if (res.contains("steps") && res["steps"].is_array()) {
        for (const auto& st : res["steps"]) {
            std::string tool = st.is_object() && st.contains("tool") && st["tool"].is_string() ? st["tool"].get<std::string>() : "";
            if (tool.rfind("--", 0) != 0) ++count;
        }
    }
    log("[ask] done in " + util::fixed(total, 1) + "s  (Tally sync " + util::fixed(t_sync, 1) + "s, AI " +
        util::fixed(total - t_sync, 1) + "s, " + std::to_string(count) + " steps)");

    std::string rid = new_rid();
    res["rid"] = rid;
    res["question"] = question;
    keep_result(rid, res);
    return res;
}

void App::keep_result(const std::string& rid, const Json& res) {
    size_t size = util::dump(res, util::kCompact).size();
    std::lock_guard lk(results_mu_);
    auto drop = [this](const std::string& id) {
        results_bytes_ -= result_sizes_[id];
        result_sizes_.erase(id);
        results_.erase(id);
    };
    if (results_.count(rid)) {
        results_order_.erase(std::find(results_order_.begin(), results_order_.end(), rid));
        drop(rid);
    }
    results_[rid] = res;
    result_sizes_[rid] = size;
    results_bytes_ += size;
    results_order_.push_back(rid);
    while (results_order_.size() > kMaxResults ||
           (results_order_.size() > 1 && results_bytes_ > kMaxResultBytes)) {
        drop(results_order_.front());
        results_order_.pop_front();
    }
}

size_t App::result_bytes() const {
    std::lock_guard lk(results_mu_);
    return results_bytes_;
}

std::optional<Json> App::result(const std::string& rid) const {
    std::lock_guard lk(results_mu_);
    auto it = results_.find(rid);
    if (it == results_.end()) return std::nullopt;
    return it->second;
}

size_t App::result_count() const {
    std::lock_guard lk(results_mu_);
    return results_.size();
}

// ---- addresses ----------------------------------------------------------------------------------

std::string App::portal_url() const {
    std::string u = util::trim(cfg.ai_proxy_url.get());
    size_t colon = u.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = u.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (char ch : scheme)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return {};
    std::string rest = u.substr(colon + 1);
    if (rest.rfind("//", 0) != 0) return {};
    std::string netloc = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                            ? std::string::npos
                                            : rest.find_first_of("/?#", 2) - 2);
    if (netloc.empty()) return {};
    return util::ascii_lower(scheme) + "://" + netloc;
}

bool App::is_local(const std::string& host) { return platform::is_local_host(host); }

// ---- the "ask" command -----------------------------------------------------------------------------

void print_answer(const Json& res, std::ostream& out) {
    out << "\n" << (res.contains("answer") && res["answer"].is_string() ? res["answer"].get<std::string>() : "") << "\n\n";
    if (res.contains("datasets") && res["datasets"].is_array()) {
        for (const auto& ds : res["datasets"]) {
            const Json rows = ds.contains("rows") && ds["rows"].is_array() ? ds["rows"] : Json::array();
            out << "== " << ds.value("title", "") << " (" << rows.size() << " rows)\n";
            std::vector<std::string> cols;
            if (ds.contains("columns") && ds["columns"].is_array())
                for (const auto& c : ds["columns"]) cols.push_back(c.is_string() ? c.get<std::string>() : util::dump(c));
            out << util::join(cols, " | ") << "\n";
            size_t n = 0;
            for (const auto& row : rows) {
                if (n++ >= 15) break;
                std::vector<std::string> cells;
                if (row.is_array())
                    for (const auto& cell : row) cells.push_back(tools::cell_text(cell));
                out << util::join(cells, " | ") << "\n";
            }
        }
    }
    if (res.contains("tally_action")) {
        const Json& ta = res["tally_action"];
        bool present = !(ta.is_null() || ((ta.is_object() || ta.is_array() || ta.is_string()) && ta.empty()));
        if (present) out << "\nTally report: " << util::dump(ta, util::kCompact) << "\n";
    }
    out.flush();
}

int ask_word(commands::Context& ctx) {
    std::vector<std::string> words(ctx.args.size() > 1 ? ctx.args.begin() + 1 : ctx.args.end(), ctx.args.end());
    std::string question = util::join(words, " ");
    if (question.empty()) {
        ctx.out << "Question: " << std::flush;
        if (!std::getline(ctx.in, question)) throw std::runtime_error("no question: the input ended");
        if (!question.empty() && question.back() == '\r') question.pop_back();
    }
    return ask_command(ctx.cfg, question, ctx.out);
}

int ask_command(config::Config& cfg, const std::string& question, std::ostream& out) {
    App app(cfg);
    Json res = app.ask(question);
    print_answer(res, out);
    return 0;
}

}  // namespace zandrel::web
