// The reminder service: the run that fills the queue, approval, delivery and
// the reminder e-mail body.

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/app_context.hpp"
#include "receivables/business.hpp"
#include "platform/thread_name.hpp"
#include "receivables/mail.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

// Turns a JSON value into one SQLite can store. The integer test must stand before the general
// number test, because integers pass both and would otherwise be bound as doubles. Booleans become
// 1 or 0, and an array or object is stored as its JSON text.
util::sql::Value value_of(const Json& v) {
    if (v.is_null()) return nullptr;
    if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return util::dump(v);
}

using Record = std::vector<std::pair<std::string, util::sql::Value>>;

// "UPDATE queue SET a=?, b=? WHERE id=?"; column names come only from this
// module's fixed lists.
void write_record(util::sql::Db& db, const Record& rec, const std::string& id) {
    // rec must hold at least one field, since an empty one would leave SET with nothing after it
    // and the statement would not parse.
    std::string sql = "UPDATE queue SET ";
    for (size_t i = 0; i < rec.size(); ++i) sql += (i ? ", " : "") + rec[i].first + "=?";
    sql += " WHERE id=?";
    auto st = db.prepare(sql);
    int i = 0;
    for (const auto& [k, v] : rec) st.bind(++i, v);
    // Parameters count from 1 and i now equals the number of fields, so with two fields the values
    // take 1 and 2 and the id takes 3.
    st.bind(i + 1, id);
    st.run();
}

// Gives nullopt when no row has this id, so callers can tell a vanished reminder from a database
// error, which is left to throw. The caller holds the store lock.
std::optional<Json> row_by_id(util::sql::Db& db, const std::string& id) {
    auto st = db.prepare("SELECT * FROM queue WHERE id=?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return reminder_row(st);
}

// The look is written into every cell because many mail clients drop style sheets.
const char* const kCell = "padding:6px 10px;border-bottom:1px solid #e4e7ec;font:14px Segoe UI,Arial";
const char* const kNum = "padding:6px 10px;border-bottom:1px solid #e4e7ec;font:14px Segoe UI,Arial;text-align:right";
const char* const kHead = "padding:6px 10px;background:#f2f4f7;font:600 12px Segoe UI,Arial;color:#475467;text-align:left";

// The text goes into the markup as it stands, so anything other than a fixed label has to be
// escaped before it is passed in.
std::string th(const std::string& t, bool right = false) {
    return std::string("<th style=\"") + kHead + (right ? ";text-align:right" : "") + "\">" + t + "</th>";
}
// Free text such as a bill name or a ledger entry must be escaped by the caller, as email_html
// does; escaping here as well would show the entities twice.
std::string td(const std::string& t, bool right = false) {
    return std::string("<td style=\"") + (right ? kNum : kCell) + "\">" + t + "</td>";
}

}  // namespace

AutoReminders::AutoReminders(core::AppContext& a) : app(a) {}

// Hands out a copy taken under the lock, so a reader can keep using it while another thread runs
// update.
AutoReminders::State AutoReminders::state() const {
    std::lock_guard g(state_mu_);
    return state_;
}

// f runs with the state lock held. Keep it short and do not call state() or update() from inside
// it, as that would take the same lock again.
void AutoReminders::update(const std::function<void(State&)>& f) {
    std::lock_guard g(state_mu_);
    f(state_);
}

void AutoReminders::log(const std::string& line) const {
    app.log_line(line);
}

// Runs fn on a detached thread. Capturing shared_from_this() keeps this object alive until the
// thread is through, which is why fn may capture a plain this. The object must therefore be owned
// by a shared_ptr. name is kept as a bare pointer and read on the new thread, so pass a string
// literal.
void AutoReminders::spawn(std::function<void()> fn, const char* name) {
    // The hold is taken here on the calling thread, not inside the new one, so a wait_idle that
    // follows directly already counts this work.
    std::thread([self = shared_from_this(), fn = std::move(fn), name, held = threads_->hold()]() mutable {
        // The count drops as soon as the work is done, ahead of the captures.
        const auto done = std::move(held);
        if (name) platform::name_this_thread(name);
        // An exception that left a detached thread's function would end the whole process, so
        // failures stop here and go to the log.
        try {
            fn();
        } catch (const std::exception& e) {
            self->log(std::string("[auto-reminders] ") + e.what());
        } catch (...) {
            self->log("[auto-reminders] unknown failure");
        }
    }).detach();
}

void AutoReminders::wait_idle() { threads_->wait_idle(); }

// Lists the synced companies that are switched on. A company with no entry, or an entry without
// "enabled", counts as on: with A and B synced and a map that holds just A as disabled, the result
// is B. Names in the map that are not synced have no effect. Empty settings passed in mean the
// saved ones are read.
std::vector<std::string> AutoReminders::companies(const Json& s_in) const {
    const Json s = truthy(s_in) ? s_in : settings();
    const Json& map = member(s, "companies");
    std::vector<std::string> out;
    for (const auto& name : app.sync_engine()->synced_companies()) {
        const Json& entry = map.is_object() && map.contains(name) ? map[name] : Json();
        bool on = true;
        if (entry.is_object() && entry.contains("enabled")) on = truthy(entry["enabled"]);
        if (on) out.push_back(name);
    }
    return out;
}

// ---- the run ----------------------------------------------------------------------

Json AutoReminders::run(const std::string& kind, bool dry, const std::string& as_of_in, const std::string& who) {
    // Read once, so that one run uses the same settings for every company even if someone saves
    // new ones meanwhile.
    const Json s = settings();
    const std::string day = as_of_in.empty() ? today_text() : as_of_in;
    const std::string mode = python_text_if_truthy(member(s, "mode"));
    Json res = Json::object();
    res["ok"] = true;
    res["day"] = day;
    res["dry"] = dry;
    res["mode"] = member(s, "mode");
    res["companies"] = Json::array();
    res["send"] = Json::array();
    res["skip"] = Json::array();
    std::int64_t expired = 0, created = 0, updated = 0;

    {
        std::lock_guard guard(store_lock());
        auto q = open_store();
        std::optional<util::sql::Transaction> tx;
        // One transaction spans all companies and the history row, and is committed once at the
        // end. A failure in a later company therefore keeps the earlier ones from being committed
        // on their own.
        if (!dry) tx.emplace(q);
        for (const auto& company : companies(s)) {
            Json plan;
            {
                // The inner block closes the company's connection before the queue is changed for
                // it.
                auto con = store::connect(company, true);
                plan = plan_company(con, q, company, s, day);
                auto last = store::get_meta(con, "last_sync");
                res["companies"].push_back(Json{{"company", company}, {"last_sync", last ? Json(*last) : Json()}});
            }
            for (const auto& e : plan["send"]) res["send"].push_back(e);
            for (const auto& e : plan["skip"]) res["skip"].push_back(e);
            if (dry) continue;

            std::set<std::string> planned;
            // Parties that are due today; an open row of a party outside this set is expired
            // below.
            for (const auto& e : plan["send"]) planned.insert(python_text_if_truthy(e["party"]));
            std::vector<std::pair<std::string, std::string>> open_rows;  // id, party
            {
                // Waiting and missing are the two states in which nobody has decided yet. The ids
                // are collected first and changed afterwards, because updating a table while a
                // SELECT is still stepping through it can make SQLite revisit or miss rows.
                auto st = q.prepare("SELECT * FROM queue WHERE company=? AND status IN ('waiting','missing')");
                st.bind(1, company);
                while (st.step()) {
                    Json r = st.row_json();
                    open_rows.emplace_back(python_text(r["id"]), python_text(r["party"]));
                }
            }
            for (const auto& [id, party] : open_rows) {
                if (planned.count(party)) continue;
                // The party's first reason in the skip list replaces this text; it stays for a
                // party that the plan does not mention at all.
                std::string note = "No longer due";
                for (const auto& sk : plan["skip"])
                    if (python_text(sk["party"]) == party) {
                        note = python_text(sk["reason"]);
                        break;
                    }
                q.prepare("UPDATE queue SET status='expired', note=?, updated=? WHERE id=?")
                    .args(util::cp_cut(note, 300), now_text(), id)
                    .run();
                ++expired;
            }
            for (const auto& e : plan["send"]) {
                const std::string missing = python_text_if_truthy(member(e, "missing"));
                // A missing contact wins over the mode: with mode "auto", a party that has no
                // contact still gets "missing", while one with a contact becomes "approved" and
                // goes out at the end of this run. In any other mode it is "waiting".
                const std::string status = !missing.empty() ? "missing" : mode == "auto" ? "approved" : "waiting";
                const std::string note =
                    missing.empty() ? "" : "No " + missing + " for this party - add it on the Parties tab or in the Tally ledger";
                // An undecided row of the same party is refreshed in place, so repeated runs do
                // not pile up reminders. Rows that are approved, done, skipped or expired are not
                // matched, and then a new row is inserted.
                std::optional<std::string> found;
                {
                    auto st = q.prepare(
                        "SELECT id FROM queue WHERE company=? AND party=? AND status IN ('waiting','missing')");
                    st.args(company, python_text_if_truthy(e["party"]));
                    if (st.step()) found = st.col_text(0);
                }
                const std::string now = now_text();
                Record rec;
                // The column order of a run's rows.
                for (const char* k : {"stage", "stage_label", "anchor", "overdue_days", "amount", "total", "subject",
                                      "message", "email", "mobile", "want_email", "want_wa", "statement", "alert"})
                    rec.emplace_back(k, value_of(member(e, k)));
                rec.emplace_back("bills", util::dump(member(e, "bills")));
                rec.emplace_back("run_day", day);
                rec.emplace_back("status", status);
                rec.emplace_back("note", note);
                rec.emplace_back("updated", now);
                // A channel that is not wanted gets a blank state, not "pending", because finish
                // closes a row once neither channel is pending.
                rec.emplace_back("email_status", truthy(member(e, "want_email")) ? "pending" : "");
                rec.emplace_back("wa_status", truthy(member(e, "want_wa")) ? "pending" : "");
                // An automatic approval fills the same two columns that decide fills with a
                // person's name, so the queue shows who or what released the reminder.
                if (status == "approved") {
                    rec.emplace_back("decided_by", "auto");
                    rec.emplace_back("decided_at", now);
                }
                if (found) {
                    write_record(q, rec, *found);
                    ++updated;
                } else {
                    // These four are added for a new row only; on a refresh the row keeps its id,
                    // company, party and creation time.
                    rec.emplace_back("id", util::uuid4_hex().substr(0, 12));
                    rec.emplace_back("company", company);
                    rec.emplace_back("party", python_text_if_truthy(e["party"]));
                    rec.emplace_back("created", now);
                    // Column names and question marks are built in one loop from the same list, so
                    // they stay in step with the binding below. Two fields give "stage,
                    // stage_label" and "?,?".
                    std::string cols, marks;
                    for (size_t i = 0; i < rec.size(); ++i) {
                        cols += (i ? ", " : "") + rec[i].first;
                        marks += i ? ",?" : "?";
                    }
                    auto st = q.prepare("INSERT INTO queue (" + cols + ") VALUES (" + marks + ")");
                    int i = 0;
                    for (const auto& [k, v] : rec) st.bind(++i, v);
                    st.run();
                    ++created;
                }
            }
        }
        if (!dry) {
            Json summary = Json::object();
            std::int64_t missing = 0;
            Json alerts = Json::array();
            // Counts come from the combined list over all companies, which is why this waits until
            // the company loop has ended.
            for (const auto& e : res["send"]) {
                if (!python_text_if_truthy(member(e, "missing")).empty()) ++missing;
                if (truthy(member(e, "alert")))
                    alerts.push_back(Json{{"company", member(e, "company")},
                                          {"party", member(e, "party")},
                                          {"amount", member(e, "amount")},
                                          {"overdue_days", member(e, "overdue_days")}});
            }
            Json skips = Json::array();
            // The history keeps at most 400 skipped parties in detail, while "skip" below holds
            // the full number: of 1000 skipped, 400 are listed and the count says 1000.
            for (size_t i = 0; i < res["skip"].size() && i < 400; ++i) skips.push_back(res["skip"][i]);
            summary["send"] = res["send"].size();
            summary["skip"] = res["skip"].size();
            summary["mode"] = member(s, "mode");
            summary["missing"] = missing;
            summary["alerts"] = alerts;
            summary["skips"] = skips;
            summary["companies"] = res["companies"];
            summary["by"] = who;
            q.prepare("INSERT INTO runs (at, day, kind, summary) VALUES (?,?,?,?)")
                .args(now_text(), day, kind, util::dump(summary))
                .run();
            tx->commit();
        }
    }
    res["expired"] = expired;
    res["created"] = created;
    res["updated"] = updated;
    if (!dry) {
        // Runs after the block above has committed and let go of the store lock. deliver reads the
        // queue through its own connection, so it would not see rows that were still uncommitted.
        deliver();
        std::string t = now_text();
        update([&](State& st) { st.last = t; });
    }
    return res;
}

// ---- approval ---------------------------------------------------------------------------

Json AutoReminders::decide(const Json& ids, const std::string& action, const std::string& who, const Json& until,
                           const std::string& note, const Json& message, const Json& subject) {
    if (action != "approve" && action != "skip" && action != "snooze")
        throw ValidationError("action must be approve, skip or snooze");
    std::string until_day;
    if (action == "snooze") {
        if (!truthy(until)) throw ValidationError("Give the promise / snooze date");
        // Ten characters keep the year-month-day part and drop a time that follows it. The next
        // check compares text, which orders dates correctly in that form; today itself is refused.
        until_day = util::cp_cut(python_text(until), 10);
        if (until_day <= today_text()) throw ValidationError("The snooze date must be after today");
        // Checked here, before any row is touched: a text that is no date would
        // otherwise expire the reminder and then fail to store the snooze.
        snooze_date(until);
    }
    std::vector<std::string> list;
    if (ids.is_array())
        for (const auto& i : ids) list.push_back(python_text(i));
    std::int64_t done = 0;
    {
        std::lock_guard guard(store_lock());
        auto db = open_store();
        for (const auto& id : list) {
            auto row = row_by_id(db, id);
            if (!row) continue;
            const std::string status = python_text((*row)["status"]);
            const std::string party = python_text((*row)["party"]);
            // Only undecided rows may change. This also stops a second click from approving, and
            // so sending, a reminder that is already on its way.
            if (status != "waiting" && status != "missing")
                throw ValidationError(party + ": this reminder is already " + status);
            const std::string now = now_text();
            Record rec;
            if (action == "approve") {
                if (status == "missing")
                    throw ValidationError(party + ": no email / mobile - add it first, then Run again");
                rec = {{"status", "approved"}, {"decided_by", who}, {"decided_at", now}, {"updated", now}};
                // An edited text belongs to one party, so it is taken only when a single id was
                // given. For several ids each row keeps its own message.
                if (!message.is_null() && list.size() == 1) {
                    std::string m = util::cp_cut(util::trim(python_text(message)), 4000);
                    // An edit that is blank after trimming puts the stored message back, so a
                    // reminder cannot lose its text this way.
                    rec.emplace_back("message", m.empty() ? value_of((*row)["message"]) : util::sql::Value(m));
                }
                if (!subject.is_null() && list.size() == 1) {
                    std::string m = util::cp_cut(util::trim(python_text(subject)), 200);
                    rec.emplace_back("subject", m.empty() ? value_of((*row)["subject"]) : util::sql::Value(m));
                }
            } else if (action == "skip") {
                rec = {{"status", "skipped"},
                       {"decided_by", who},
                       {"decided_at", now},
                       {"updated", now},
                       {"note", util::cp_cut(note.empty() ? std::string("Skipped") : note, 300)}};
            } else {
                std::string n = "Snoozed till " + dmy(Json(until_day));
                if (!note.empty()) n += " - " + note;
                // A snooze closes this row as expired; the date is kept with the party by
                // set_party below, not in the queue.
                rec = {{"status", "expired"}, {"updated", now}, {"note", n}};
            }
            {
                // The transaction ends with this block, before set_party runs.
                util::sql::Transaction tx(db);
                write_record(db, rec, id);
                tx.commit();
            }
            if (action == "snooze")
                set_party(python_text((*row)["company"]), party,
                          Json{{"snooze_until", until_day}, {"note", note}});
            ++done;
        }
    }
    // Sending happens on its own thread, so the person who approved does not wait for the mail
    // server, and it starts after the store lock has been released.
    if (action == "approve") spawn([this] { deliver(); }, nullptr);
    return Json{{"ok", true}, {"done", done}};
}

// Records that the WhatsApp message of a reminder has been sent by hand. Doing so also counts as
// approval of a row that was still waiting or missing, with who as the person who decided.
Json AutoReminders::wa_sent(const std::string& rid, const std::string& who) {
    std::lock_guard guard(store_lock());
    auto db = open_store();
    auto row = row_by_id(db, rid);
    if (!row) throw ValidationError("Reminder not found");
    const std::string status = python_text((*row)["status"]);
    const std::string now = now_text();
    {
        util::sql::Transaction tx(db);
        if (status == "waiting" || status == "missing")
            db.prepare("UPDATE queue SET status='approved', decided_by=?, decided_at=? WHERE id=?").args(who, now, rid).run();
        // COALESCE keeps an earlier sending time, for instance that of the e-mail, and fills in
        // the present time when there is none.
        db.prepare("UPDATE queue SET wa_status='sent', sent_at=COALESCE(sent_at, ?), updated=? WHERE id=?")
            .args(now, now, rid)
            .run();
        tx.commit();
    }
    // If the e-mail is still pending, the row stays approved and a later delivery pass picks it
    // up.
    finish(db, rid);
    return Json{{"ok", true}};
}

// Closes an approved row once no channel is pending. Sent, failed and blank all count as settled,
// so a row whose e-mail failed also becomes done when WhatsApp is settled. Callers hold the store
// lock and have committed their change first, because the row is read afresh here.
void AutoReminders::finish(util::sql::Db& db, const std::string& rid) {
    auto row = row_by_id(db, rid);
    if (!row) return;
    if (python_text((*row)["status"]) == "approved" && python_text((*row)["email_status"]) != "pending" &&
        python_text((*row)["wa_status"]) != "pending")
        db.prepare("UPDATE queue SET status='done', updated=? WHERE id=?").args(now_text(), rid).run();
}

// ---- delivery -------------------------------------------------------------------------------

int AutoReminders::deliver() {
    {
        std::lock_guard g(deliver_mu_);
        if (delivering_) {
            again_ = true;
            return 0;
        }
        delivering_ = true;
        again_ = false;
    }
    // Clears the flag on every way out, including an exception from a pass; if it stayed set, each
    // later call would return without sending.
    struct Release {
        AutoReminders* self;
        ~Release() {
            std::lock_guard g(self->deliver_mu_);
            self->delivering_ = false;
        }
    } release{this};
    int total = 0;
    for (;;) {
        total += deliver_pass();
        std::lock_guard g(deliver_mu_);
        if (!again_) break;
        again_ = false;
    }
    return total;
}

// Works on a snapshot of the approved rows. The store lock is held just for the query, so slow
// mail traffic does not block approvals or a run, and each result is written back through
// mail_state under a new lock.
int AutoReminders::deliver_pass() {
    std::vector<Json> rows;
    {
        std::lock_guard guard(store_lock());
        auto db = open_store();
        auto st = db.prepare("SELECT * FROM queue WHERE status='approved' AND email_status='pending'");
        while (st.step()) rows.push_back(reminder_row(st));
    }
    if (rows.empty()) return 0;
    const config::Config& cfg = app.config();
    int count = 0;
    for (const auto& r : rows) {
        // Checked before each row, so a shutdown waits for one message at most; the rest stay
        // pending for the next delivery.
        if (app.stop_signal() && app.stop_signal()->is_set()) break;
        const std::string id = python_text(r["id"]);
        if (unrecorded_.count(id)) {
            // Sent before; only the record of it is owed.
            mail_state(id, "sent", "");
            // Comes after the write, so if that throws, the id is still remembered and the mail is
            // not sent again.
            unrecorded_.erase(id);
            continue;
        }
        if (cfg.smtp_host.get().empty()) {
            // The row stays pending and no attempt is counted, so it goes out by a later pass once
            // a mail server is set.
            mail_state(id, "pending", mail::kNotSetUp);
            continue;
        }
        bool sent = false;
        try {
            // Built inside the try, so a bill with a missing field counts as a failed attempt for
            // this row and does not stop the others.
            std::string html = email_html(r);
            mail::send_mail(cfg, emails(r["email"]), python_text(r["subject"]), python_text(r["message"]), html,
                            python_text(r["company"]), app.mail_timeout_seconds());
            sent = true;
            ++count;
        } catch (const std::exception& e) {
            std::int64_t tries = static_cast<std::int64_t>(finite_number_or_zero(member(r, "tries"))) + 1;
            // Two attempts are allowed. The first failure stores tries 1 and leaves the row
            // pending for a later pass; the second stores 2 and marks it failed, which the query
            // above no longer selects.
            mail_state(id, tries >= 2 ? "failed" : "pending", util::cp_cut(std::string("Email: ") + e.what(), 300),
                       tries);
        }
        if (sent) {
            // The e-mail is out: a failure to write that is bookkeeping to redo,
            // never a failed attempt that would send it again.
            bool recorded = false;
            for (int attempt = 0; attempt < 3 && !recorded; ++attempt) {
                try {
                    // Runs inside the try, so an exception from this hook is treated like a failed
                    // write and uses up one of the three attempts.
                    if (before_sent_record) before_sent_record(id);
                    mail_state(id, "sent", "");
                    recorded = true;
                } catch (const std::exception& e) {
                    log(std::string("[auto-reminders] could not record a sent email: ") + e.what());
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
            // Remembering the id makes the next pass write the record instead of mailing the party
            // a second time.
            if (!recorded) unrecorded_.insert(id);
        }
        // Spaces out the messages, in seconds with fractions allowed. Rows that ended in continue
        // above made no contact with the mail server and skip the pause.
        if (mail_pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(mail_pause));
    }
    if (count > 0) log("[auto-reminders] " + std::to_string(count) + " email(s) sent");
    return count;
}

// Writes the outcome of one e-mail. Without tries the stored attempt count is left as it is.
void AutoReminders::mail_state(const std::string& rid, const std::string& st, const std::string& note,
                               std::optional<std::int64_t> tries) {
    std::lock_guard guard(store_lock());
    auto db = open_store();
    const std::string now = now_text();
    Record rec = {{"email_status", st}, {"updated", now}};
    // An empty note normally leaves the old one in place, but "sent" writes it anyway, which
    // clears the error text of an earlier attempt.
    if (!note.empty() || st == "sent") rec.emplace_back("note", note);
    if (st == "sent") rec.emplace_back("sent_at", now);
    if (tries) rec.emplace_back("tries", *tries);
    {
        util::sql::Transaction tx(db);
        write_record(db, rec, rid);
        tx.commit();
    }
    // A pending e-mail cannot close the row, so finish is asked only after a final outcome, and
    // after the commit above.
    if (st == "sent" || st == "failed") finish(db, rid);
}

// ---- the e-mail body -------------------------------------------------------------------------------

std::string AutoReminders::email_html(const Json& r) const {
    std::string paras;
    for (const auto& line : util::split(python_text(member(r, "message")), "\n")) {
        // Bulleted lines are dropped because the table below lists the bills.
        if (line.rfind("\u2022 ", 0) == 0) continue;
        paras += "<p style=\"margin:0 0 6px;font:15px Segoe UI,Arial;color:#1b1f24\">" +
                 (line.empty() ? std::string("&nbsp;") : util::html_escape(line)) + "</p>";
    }
    const Json& bills = member(r, "bills");
    std::string rows;
    double sum = 0;
    if (bills.is_array())
        for (const auto& b : bills) {
            double amount = b.at("amount").get<double>();
            sum += amount;
            // Bills that are not yet due have negative days; a bill due in 3 days shows 0, not -3.
            std::int64_t late = std::max<std::int64_t>(0, static_cast<std::int64_t>(finite_number_or_zero(b.at("overdue_days"))));
            rows += "<tr>" + td(util::html_escape(python_text(b.at("bill")))) + td(dmy(b.at("bill_date"))) +
                    td(dmy(b.at("due_date"))) + td(std::to_string(late), true) +
                    td("\u20b9" + util::indian_signed(amount, 2), true) + "</tr>";
        }
    const double amount = finite_number_or_zero(member(r, "amount"));
    // The amount to pay can be lower than the bills add up to. Bills of 10000 against an amount of
    // 8500 give a line of 1500, so that the table adds up for the reader. Differences up to 0.5
    // count as rounding and get no line.
    double adj = util::round_half_even(sum - amount, 2);
    if (adj > 0.5)
        rows += std::string("<tr><td colspan=\"4\" style=\"") + kCell + "\">Less advance / on-account payment</td>" +
                td("-\u20b9" + util::indian_signed(adj, 2), true) + "</tr>";

    std::string statement;
    if (truthy(member(r, "statement"))) {
        try {
            const std::string company = python_text(member(r, "company"));
            Json st;
            {
                auto con = store::connect(company, true);
                st = business::statement(con, company, python_text(member(r, "party")));
            }
            const Json& srows = st.at("rows");
            // Keeps the last 60 entries: with 75 rows it starts at index 15. The balance column is
            // taken from each row, so it stays right although earlier rows are cut.
            size_t from = srows.size() > 60 ? srows.size() - 60 : 0;
            std::string body;
            for (size_t i = from; i < srows.size(); ++i) {
                const Json& x = srows[i];
                auto money_cell = [&](const char* k) {
                    double v = finite_number_or_zero(x.at(k));
                    // A zero leaves the cell blank, so each entry shows a figure just on its debit
                    // or credit side.
                    return td(v == 0 ? std::string() : util::indian_signed(v, 2), true);
                };
                double bal = finite_number_or_zero(x.at("balance"));
                body += "<tr>" + td(dmy(x.at("date"))) + td(util::html_escape(python_text(x.value("particulars", Json(""))))) +
                        td(util::html_escape(python_text_if_truthy(x.value("vtype", Json("")))) + " " + util::html_escape(python_text_if_truthy(x.value("vno", Json(""))))) +
                        money_cell("debit") + money_cell("credit") +
                        td(util::indian_signed(std::fabs(bal), 2) + " " + (bal >= 0 ? "Dr" : "Cr"), true) + "</tr>";
            }
            statement = "<h3 style=\"font:600 15px Segoe UI,Arial;margin:20px 0 6px\">Account statement (" +
                        dmy(st.at("from_date")) + " to " + dmy(st.at("to_date")) + ")</h3>" +
                        "<table style=\"border-collapse:collapse;width:100%\"><tr>" + th("Date") + th("Particulars") +
                        th("Vch") + th("Debit", true) + th("Credit", true) + th("Balance", true) + "</tr>" + body +
                        "</table>";
        } catch (const std::exception&) {
            statement.clear();  // the e-mail goes without its statement
        }
    }

    std::string h;
    h += "<div style=\"background:#f6f7f9;padding:18px;font-family:Segoe UI,Arial\">\n";
    h += "<div style=\"max-width:680px;margin:auto;background:#fff;border:1px solid #e4e7ec\">\n";
    h += "<div style=\"background:#1256b4;color:#fff;padding:14px 18px;font:600 18px Segoe UI,Arial\">" +
         util::html_escape(python_text(member(r, "company"))) + "</div>\n";
    h += "<div style=\"padding:16px 18px\">" + paras + "\n";
    h += "<table style=\"border-collapse:collapse;width:100%;margin-top:12px\"><tr>" + th("Bill") + th("Bill date") +
         "\n" + th("Due date") + th("Days late", true) + th("Amount", true) + "</tr>\n";
    h += rows;
    h += std::string("<tr><td colspan=\"4\" style=\"") + kCell + ";font-weight:700\">Amount to pay</td>\n" +
         "<td style=\"" + kNum + ";font-weight:700\">\u20b9" + util::indian_signed(amount, 2) + "</td></tr></table>";
    h += statement;
    h += "</div>\n";
    // The three closing tags end this footer, the white card and the grey background; the content
    // block was closed by the line before.
    h += "<div style=\"padding:10px 18px;font:12px Segoe UI,Arial;color:#667085;border-top:1px solid #e4e7ec\">\n"
         "If you have already paid, please ignore this email or reply with the payment details.</div></div></div>";
    return h;
}

}  // namespace zandrel::autoremind
