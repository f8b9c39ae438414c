// The daily reminder scheduler: one step a minute on the "auto-reminders"
// thread, the owner's summary and the give-up notice, and the next run.
#include <algorithm>
#include <ctime>

#include "core/app_context.hpp"
#include "receivables/business.hpp"
#include "receivables/mail.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

// Monday first, to match monday_index.
const char* const kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

using util::local_tm;

// tm_wday starts at Sunday = 0, so Monday (1) becomes 0 and Sunday becomes 6.
int monday_index(const std::tm& tm) { return (tm.tm_wday + 6) % 7; }

// Anything but an array holds no day, so settings without days never start a run.
bool has_day(const Json& days, const std::string& key) {
    if (!days.is_array()) return false;
    for (const auto& d : days)
        if (d.is_string() && d.get<std::string>() == key) return true;
    return false;
}

// strftime returns 0 when the result does not fit, which gives an empty string.
std::string fmt_tm(const char* fmt, const std::tm& tm) {
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}


}  // namespace

// Mails the owner what a run did or what waits for approval. Returns true only when the mail was
// sent without an exception; a failure is logged, and tick goes on regardless because the run
// itself is already finished.
bool AutoReminders::owner_summary(const Json& res) {
    const config::Config& cfg = app.config();
    const Json s = settings();
    if (cfg.smtp_host.get().empty() || cfg.email_to.get().empty() || !truthy(s.value("summary_email", Json(false))))
        return false;
    std::vector<const Json*> ready, missing, alerts;
    // Each row is either ready or missing an address, and may be in alerts as well, so the lists
    // overlap.
    for (const auto& e : res.at("send")) {
        if (python_text_if_truthy(e.value("missing", Json(""))).empty()) ready.push_back(&e);
        else missing.push_back(&e);
        if (truthy(e.value("alert", Json(0)))) alerts.push_back(&e);
    }
    const bool automatic = res.value("mode", Json("")) == "auto";
    const std::string day = dmy(res.at("day"));
    std::vector<std::string> lines;
    lines.push_back("Payment reminders for " + day);
    lines.push_back("");
    if (automatic)
        lines.push_back(std::to_string(ready.size()) + " reminder(s) sent / being sent automatically.");
    else
        lines.push_back(std::to_string(ready.size()) +
                        " reminder(s) are waiting for your approval - open Kivo AI > Payment Reminders > Auto "
                        "(http://localhost:" +
                        std::to_string(cfg.server_port.get()) + "/reminders/auto) or Kivo Z on your phone.");
    size_t skipped = res.at("skip").size();
    lines.push_back(std::to_string(skipped) + " " + (skipped == 1 ? "party" : "parties") +
                    " skipped today (paid, on hold, gap, below minimum...).");
    if (!missing.empty()) {
        lines.push_back("");
        lines.push_back("No mobile / email - please add:");
        for (size_t i = 0; i < missing.size() && i < 30; ++i)
            lines.push_back("  - " + python_text((*missing[i])["party"]) + " (" + python_text((*missing[i])["company"]) + ")");
    }
    if (!alerts.empty()) {
        // Largest amount first, so the limit of 30 below leaves out the smaller ones. Only
        // pointers are sorted; res keeps its order.
        std::stable_sort(alerts.begin(), alerts.end(),
                         [](const Json* a, const Json* b) { return finite_number_or_zero((*a)["amount"]) > finite_number_or_zero((*b)["amount"]); });
        lines.push_back("");
        lines.push_back("Please talk to these parties (long overdue):");
        for (size_t i = 0; i < alerts.size() && i < 30; ++i)
            lines.push_back("  - " + python_text((*alerts[i])["party"]) + " (" + python_text((*alerts[i])["company"]) +
                            "): Rs " + util::indian_signed(finite_number_or_zero((*alerts[i])["amount"]), 0) + ", " +
                            python_text((*alerts[i])["overdue_days"]) + " days");
    }
    const std::string text = util::join(lines, "\n") + "\n\nKivo AI";
    // Party names can contain & or <, so the text is escaped, and pre-wrap keeps its line breaks
    // without a tag for each line.
    const std::string html = "<div style=\"font:14px Segoe UI,Arial;color:#1b1f24;white-space:pre-wrap\">" +
                             util::html_escape(text) + "</div>";
    try {
        const std::string subject = "Payment reminders " + day + ": " + std::to_string(ready.size()) + " " +
                                    (automatic ? "sent" : "to approve");
        mail::send_mail(cfg, emails(Json(cfg.email_to.get())), subject, text, html, "Kivo AI",
                        app.mail_timeout_seconds());
        return true;
    } catch (const std::exception& e) {
        log(std::string("[auto-reminders] summary email: ") + e.what());
        return false;
    }
}

void AutoReminders::start() {
    spawn([this] { loop(); }, "auto-reminders");
}

// Both a finished automatic run and a recorded give-up close the day. The answer comes from the
// store, so it survives a restart of the program; other kinds of run do not count.
bool AutoReminders::done_today() const {
    auto db = open_store();
    auto st = db.prepare("SELECT 1 FROM runs WHERE day=? AND kind IN ('auto','gave_up')");
    st.bind(1, today_text());
    return st.step();
}

void AutoReminders::loop() {
    auto stop = app.stop_signal();
    // wait returns true once the program is stopping, which ends the loop; otherwise a minute has
    // passed. Failures are caught inside the loop so that one bad step does not end the thread.
    while (!stop->wait(60)) {
        try {
            tick();
        } catch (const std::exception& e) {
            std::string msg = e.what();
            update([&](State& st) { st.error = util::cp_cut(msg, 300); });
            log("[auto-reminders] " + msg);
        } catch (...) {
            update([](State& st) { st.error = "unknown failure"; });
            log("[auto-reminders] unknown failure");
        }
    }
}

// One step of the scheduler. It returns a short word for how far it got, and most steps end at one
// of the early returns. Only a step that passes every gate syncs and runs the plan.
std::string AutoReminders::tick(std::optional<TimePoint> now_in) {
    const TimePoint now = now_in ? *now_in : util::now();
    const Json s = settings();
    try {
        // Comes before the enabled check, so deliver is still called while automatic reminders are
        // switched off. Its failure does not stop the rest of the step.
        deliver();
    } catch (const std::exception& e) {
        log(std::string("[auto-reminders] deliver: ") + e.what());
    }
    if (!truthy(s.value("enabled", Json(false)))) return "off";
    const std::tm tm = local_tm(now);
    const std::string today = fmt_tm("%Y-%m-%d", tm);
    // The first step of a new day clears yesterday's tries and waiting time.
    update([&](State& st) {
        if (st.day != today) {
            st.day = today;
            st.tries = 0;
            st.next_try = 0.0;
        }
    });
    if (!has_day(s.value("days", Json()), kWeekdays[monday_index(tm)])) return "not a reminder day";
    const std::string minute = fmt_tm("%H:%M", tm);
    // Zero-padded HH:MM compares correctly as text: "09:30" comes before "10:00".
    if (minute < python_text(s.value("time", Json("")))) return "before time";
    if (done_today()) return "done";
    const std::string end_time = python_text(s.value("end_time", Json("")));
    if (minute >= end_time) {
        // No try today means the window passed without an attempt, for instance because the
        // program was started late. That is not a failure, so nothing is recorded or mailed.
        if (state().tries == 0) return "after time";
        gave_up(today, "Tally was not open (and the data was old) until " + end_time);
        return "gave up";
    }
    if (util::now_seconds() < state().next_try) return "waiting";

    bool online = false;
    try {
        // ping, and sync_all and warm_up below, replace the App's own calls when they are set.
        online = ping ? ping() : app.sync_engine()->tally().ping();
    } catch (...) {
        online = false;
    }
    if (online) {
        std::optional<sync::SyncResult> synced;
        try {
            synced = sync_all ? sync_all() : app.sync_engine()->sync_all();
        } catch (const std::exception& e) {
            log(std::string("[auto-reminders] sync: ") + e.what());
            // A failed sync is treated like a closed Tally and goes through the same retries.
            online = false;
        }
        // The synced copies warmed for the questions that follow, as after
        // any sync of the App: on a thread of its own, never failing the run.
        if (synced) {
            try {
                if (warm_up) warm_up(*synced);
                else app.warm_up(*synced);
            } catch (const std::exception& e) {
                log(std::string("[auto-reminders] warm-up: ") + e.what());
            } catch (...) {
                log("[auto-reminders] warm-up: unknown failure");
            }
        }
    }
    // Only before the day's first failed try is counted, so Tally is not opened again at each
    // retry.
    if (!online && state().tries == 0 && tally_open) {
        try {
            online = tally_open("payment reminders");
        } catch (const std::exception& e) {
            log(std::string("[auto-reminders] tally auto-open: ") + e.what());
        }
    }
    if (!online) {
        int tries = 0;
        update([&](State& st) { tries = ++st.tries; });
        // The first two failures always wait 30 minutes. From the third on, the run goes ahead if
        // each company was synced within the last 12 hours: with failures at 09:00 and 09:30, that
        // is 10:00 at the earliest. With older data the retries go on until end_time.
        if (tries < 3 || !data_fresh(12)) {
            double next = util::now_seconds() + 1800;
            update([&](State& st) {
                st.next_try = next;
                st.error = "Tally is closed - will try again in 30 minutes";
            });
            return "tally closed";
        }
    }
    update([](State& st) { st.running = true; });
    Json res;
    try {
        res = run("auto");
    } catch (...) {
        // The flag is cleared on this path too, or the state would show a run for ever; loop then
        // records the error.
        update([](State& st) { st.running = false; });
        throw;
    }
    update([&](State& st) {
        st.running = false;
        st.error = online ? "" : "Tally was closed - used the data synced earlier today";
    });
    owner_summary(res);
    log("[auto-reminders] " + std::to_string(res["send"].size()) + " reminder(s), " +
        std::to_string(res["skip"].size()) + " skipped");
    return "ran";
}

// True only when every company has a readable last sync within the given hours. One company
// without it is enough for false; with no companies it is true.
bool AutoReminders::data_fresh(double hours) const {
    for (const auto& company : companies()) {
        std::optional<std::string> last;
        {
            auto con = store::connect(company, true);
            last = store::get_meta(con, "last_sync");
        }
        if (!last) return false;
        std::optional<std::time_t> t = util::parse_local_datetime(*last);
        if (!t) return false;
        if (util::now_seconds() - static_cast<double>(*t) > hours * 3600) return false;
    }
    return true;
}

void AutoReminders::gave_up(const std::string& day, const std::string& why) {
    {
        // The lock and the connection are held only for this block, so a slow mail server below
        // does not block the store.
        std::lock_guard guard(store_lock());
        auto db = open_store();
        util::sql::Transaction tx(db);
        db.prepare("INSERT INTO runs (at, day, kind, summary) VALUES (?,?,?,?)")
            .args(now_text(), day, "gave_up", util::dump(Json{{"error", why}}))
            .run();
        // Committed before the mail is tried: this row makes done_today true, so the notice goes
        // out once even if the mail fails.
        tx.commit();
    }
    log("[auto-reminders] no reminders today: " + why);
    const config::Config& cfg = app.config();
    if (cfg.smtp_host.get().empty() || cfg.email_to.get().empty() || !truthy(settings().value("summary_email", Json(false))))
        return;
    try {
        mail::send_mail(cfg, emails(Json(cfg.email_to.get())), "Payment reminders not sent today",
                        "Kivo AI could not send today's payment reminders: " + why +
                            ".\nPlease keep Tally open in the morning (the company must be open).\n\nKivo AI",
                        "", "Kivo AI", app.mail_timeout_seconds());
    } catch (...) {
        // The notice is a courtesy; the day's record above is what counts.
    }
}

// Text for the next planned run, such as "Mon 01-06 09:30", or empty when reminders are off or no
// day is chosen. Empty s_in means the saved settings.
std::string AutoReminders::next_run(const Json& s_in) const {
    const Json s = truthy(s_in) ? s_in : settings();
    const Json days = s.value("days", Json::array());
    if (!truthy(s.value("enabled", Json(false))) || !truthy(days)) return "";
    const std::string time = python_text(s.value("time", Json("")));
    const std::string end_time = python_text(s.value("end_time", Json("")));
    const TimePoint now = util::now();
    const std::string minute = fmt_tm("%H:%M", local_tm(now));
    // Eight days, not seven: if Monday is the only day and today's run is done, the next one is
    // found at i = 7.
    for (int i = 0; i <= 7; ++i) {
        std::tm d = local_tm(now);
        d.tm_mday += i;
        d.tm_hour = 12;  // away from any change of the clocks
        d.tm_isdst = -1;
        // mktime turns a day such as 32 June into 2 July and fills in the weekday that
        // monday_index reads.
        std::mktime(&d);
        if (!has_day(days, kWeekdays[monday_index(d)])) continue;
        if (i == 0 && (minute >= end_time || done_today())) continue;
        // Today with the start time already reached, but neither closed nor past the end, is shown
        // as "now".
        std::string when = (i == 0 && !(minute < time)) ? std::string("now") : time;
        return std::string(kDayNames[monday_index(d)]) + " " + fmt_tm("%d-%m", d) + " " + when;
    }
    return "";
}

}  // namespace zandrel::autoremind
