// The App's receivables services: the daily MIS record, its e-mail and the
// "daily-mis" thread, the reminder list and its template, the party
// statement, and the mail settings.

#include <ctime>
#include <mutex>

#include "core/appsettings.hpp"
#include "core/browser.hpp"
#include "core/secret.hpp"
#include "entries/entries.hpp"
#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "gp/fifo_gp.hpp"
#include "maintenance/backup.hpp"
#include "platform/thread_name.hpp"
#include "receivables/business.hpp"
#include "receivables/mail.hpp"
#include "receivables/state_file.hpp"
#include "receivables/template_fill.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

std::mutex template_mu;

std::filesystem::path template_path() { return config::data_dir() / "reminder_template.txt"; }

Json merged(Json head, const Json& rest) {
    for (const auto& [k, v] : rest.items()) head[k] = v;
    return head;
}

Json meta_or_null(util::sql::Db& con, const std::string& key) {
    auto st = con.prepare("SELECT value FROM meta WHERE key=?");
    st.args(key);
    if (!st.step() || st.is_null(0)) return nullptr;
    return st.col_text(0);
}

// A request value in the error messages below: util::python_text but for
// lists and objects, which keep their JSON form without spaces ("[1,2]").
std::string message_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return util::shortest(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

std::optional<long long> whole_number(const std::string& text) { return appsettings::detail::whole_number(text, true); }

// Yesterday's gross profit by FIFO, without the cost links set on the
// gross-profit page; none for a day without sale lines. The MIS goes out
// without it when it cannot be worked out. The cost state the warm-up kept
// for the company's copy spares replaying the months before yesterday's.
Json gp_yesterday(util::sql::Db& con, const Json& yesterday, const LogFn& log) {
    try {
        gp::ComputeArgs args;
        args.from = yesterday.value("from", std::string());
        args.to = yesterday.value("to", std::string());
        if (args.to.empty()) args.to = args.from;
        args.copy_state = gp::history_state(con);
        gp::GpResult r = gp::compute(con, args);
        if (r.totals.lines == 0) return nullptr;
        return gp::to_json(r.totals);
    } catch (const std::exception& e) {
        if (log) log(std::string("[daily] gross profit of yesterday left out: ") + e.what());
        return nullptr;
    }
}

}  // namespace

// ---- the daily MIS -------------------------------------------------------------------------

// What a daily record takes from the copy alone.
struct DailyKept {
    Json record;  // the MIS record, its "generated" time that of its making
    alerts::CopyChecks checks;
};

std::shared_ptr<const DailyKept> App::daily_copy_part_(tools::Toolbox& tb, const std::string& name,
                                                       const std::string& on, int fy_start) {
    util::sql::Db& con = tb.con();
    const std::string request = Json::array({name, on, fy_start}).dump();
    std::string sources = store::copy_state(con, name);
    if (auto held = daily_kept_.find(request, sources)) return held;
    auto part = std::make_shared<DailyKept>();
    part->record = business::daily_mis(con, name, on, 5, tb.kept_lines());
    alerts::fill_copy_checks(con, name, on, fy_start, part->checks);
    daily_kept_.keep(request, std::move(sources), part);
    return part;
}

Json App::api_daily(const std::string& company, const std::string& day) {
    // Through a toolbox of the copy: its kept connection, and the posted set
    // and bill lines the warm-up keeps.
    const std::string name = pick_company(company);
    tools::Toolbox tb(tools::ToolboxSettings{}, name);
    util::sql::Db& con = tb.con();
    // One day for every part and for the key, should midnight pass meanwhile.
    const std::string on = day.empty() ? util::today_iso() : day;
    // Read once: the kept checks are of the year this names.
    const int fy_start = cfg.fy_start_month.get();
    const auto part = daily_copy_part_(tb, name, on, fy_start);
    Json record = part->record;
    record["generated"] = util::local_time_text("%d-%m-%Y %H:%M");
    alerts::CopyChecks checks = part->checks;
    auto report = alerts::run_all(con, name, on, fy_start, tb.kept_lines(), &checks);
    Json brief = Json::array();
    for (const auto& a : report.alerts)
        brief.push_back(Json{{"severity", a.severity},
                             {"title", a.title},
                             {"count", a.count},
                             {"link", a.link ? Json(*a.link) : Json()}});
    record["alerts"] = brief;
    record["alert_counts"] = report.counts();
    record["gp_yesterday"] = gp_yesterday(con, record["yesterday"], log);
    record["text"] = business::mis_text(record);
    record["owner_whatsapp"] =
        business::wa_link(business::clean_mobile(cfg.owner_whatsapp.get()), record["text"].get<std::string>());
    record["email_configured"] = !cfg.smtp_host.get().empty() && !cfg.email_to.get().empty();
    return merged(Json{{"ok", true}}, record);
}

std::size_t App::daily_records_made() const { return daily_kept_.kept_count(); }

void App::warm_daily_(const std::string& company) {
    // After the checkpoint behind a sync, which rewrites the file: the part is
    // kept under the stamps the copy then keeps. Only the copy is read.
    if (syncer) syncer->settle_copy(company);
    const std::string name = pick_company(company);
    tools::Toolbox tb(tools::ToolboxSettings{}, name);
    daily_copy_part_(tb, name, util::today_iso(), cfg.fy_start_month.get());
}

Json App::email_daily(const std::string& company) {
    std::string host = cfg.smtp_host.get(), email_to = cfg.email_to.get();
    if (host.empty() || email_to.empty())
        throw AgentError("Email is not set up. In config.ini under [daily_report], fill in smtp_host, smtp_user, "
                         "smtp_password and email_to.");
    Json record = api_daily(company);
    std::string user = cfg.smtp_user.get();
    std::string from = !user.empty() ? user : mail::first_address(email_to);
    std::vector<std::string> rcpt;
    for (const auto& a : util::split(email_to, ",")) {
        std::string t = util::trim(a);
        if (!t.empty()) rcpt.push_back(t);
    }
    if (const std::string* bad = util::smtp::first_bad_address(rcpt))
        throw AgentError("Email is not set up: '" + util::squeeze_space(*bad) +
                         "' in email_to (config.ini [daily_report]) is not an email address. Nothing was sent.");
    util::smtp::Mail m;
    m.subject = record["company"].get<std::string>() + " - Daily MIS " + record["date"].get<std::string>();
    m.from = from;
    m.to = email_to;
    m.text = util::replace_all(record["text"].get<std::string>(), "*", "");
    m.html = business::mis_email_html(record);
    try {
        util::smtp::send(mail::envelope(cfg, from, rcpt, mail_timeout), util::smtp::compose(m));
    } catch (const util::smtp::Failure& f) {
        if (f.auth)
            throw AgentError("Email login failed - check smtp_user and smtp_password in config.ini. For Gmail use a "
                             "16-letter App Password, not your normal Gmail password.");
        throw AgentError("Could not send the email (" + host + ":" + std::to_string(cfg.smtp_port.get()) + "): " +
                         f.what() + ". Check smtp_host / smtp_port (587 or 465) and the internet connection.");
    }
    log("[daily] email sent: " + record["company"].get<std::string>() + " -> " + email_to);
    return Json{{"ok", true}, {"message", "Email sent: " + email_to}};
}

bool App::daily_cycle() {
    std::tm lt = util::local_tm(util::now());
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
    std::string today = buf;
    auto parts = util::split(cfg.daily_time.get(), ":");
    std::optional<long long> hh, mm;
    if (parts.size() == 2) hh = whole_number(parts[0]), mm = whole_number(parts[1]);
    if (!hh || !mm) throw ValidationError("the daily report time '" + cfg.daily_time.get() + "' is not HH:MM");
    auto marker_path = config::data_dir() / "daily_report_done.json";
    // A marker that does not parse is kept aside (and the day counts as not
    // done) rather than overwritten unseen.
    Json marker = business::read_state_for_update(marker_path);
    bool time_reached = lt.tm_hour > *hh || (lt.tm_hour == *hh && lt.tm_min >= *mm);
    bool done = marker.contains("date") && marker["date"] == today;
    if (!cfg.daily_enabled.get() || !time_reached || done) return false;

    sync_quiet(false);
    std::vector<std::string> wanted;
    for (const auto& c : cfg.companies.get()) wanted.push_back(util::lower(c));
    for (const auto& name : syncer->synced_companies()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), util::lower(name)) == wanted.end()) continue;
        if (!cfg.smtp_host.get().empty() && !cfg.email_to.get().empty()) {
            try {
                email_daily(name);
            } catch (const std::exception& e) {
                log(std::string("[daily] email error: ") + e.what());
            }
        }
        if (cfg.daily_open_browser.get()) {
            // A browser that does not open is logged like an e-mail error: the
            // day is still marked done, so the owner is not mailed every 30 s.
            std::string url = "http://localhost:" + std::to_string(cfg.server_port.get()) +
                              "/daily?company=" + business::url_quote(name);
            try {
                bool opened = open_browser ? open_browser(url) : browser::open_url(url);
                if (!opened) log("[daily] could not open the browser for " + name);
            } catch (const std::exception& e) {
                log("[daily] could not open the browser for " + name + ": " + e.what());
            }
        }
    }
    util::write_atomic(marker_path, util::dump(Json{{"date", today}}));
    log("[daily] today's MIS report is ready");
    return true;
}

void App::start_daily_scheduler() {
    if (daily_thread_.joinable()) return;
    daily_thread_ = std::thread([this, stop = stop_event] {
        platform::name_this_thread("daily-mis");
        while (!stop->is_set()) {
            try {
                daily_cycle();
            } catch (const std::exception& e) {
                log(std::string("[daily] ") + e.what());
            } catch (...) {
                log("[daily] unknown failure");
            }
            stop->wait(daily_wake);
        }
    });
}

// ---- reminders and statements -------------------------------------------------------------

std::string App::reminder_template() {
    auto bytes = util::read_file(template_path());
    if (!bytes) return business::kDefaultTemplate;
    if (!util::valid_utf8(*bytes)) throw ValidationError("reminder_template.txt is not UTF-8 text");
    std::string t = util::trim(util::replace_all(*bytes, "\r\n", "\n"));
    return t.empty() ? business::kDefaultTemplate : t;
}

void App::save_reminder_template(const std::string& text) {
    std::string t = util::trim(text);
    business::fill_template(t, {{"party", std::string("x")},
                                {"company", std::string("x")},
                                {"amount", std::string("1")},
                                {"total", std::string("1")},
                                {"bill_count", std::int64_t{1}},
                                {"oldest_days", std::int64_t{1}},
                                {"bill_lines", std::string("x")}});
    std::lock_guard<std::mutex> g(template_mu);
    // A template file that is not text (damaged, or written by something
    // else) is kept aside, not lost under the new one.
    if (auto old = util::read_file(template_path()); old && !util::valid_utf8(*old)) {
        auto bad = util::keep_aside(template_path());
        log("[reminders] kept reminder_template.txt (not UTF-8 text) aside as " + bad.filename().string());
    }
    util::write_atomic(template_path(), t);
}

namespace {

// The overdue days and the smallest overdue amount of a reminder request:
// the configured days and 1 rupee unless given.
std::pair<long long, double> reminder_limits(const Json& days, const Json& min_amount, long long configured) {
    long long d = configured;
    if (!(days.is_null() || (days.is_string() && days.get<std::string>().empty()))) {
        if (days.is_number()) d = static_cast<long long>(days.get<double>());
        else {
            auto v = whole_number(message_text(days));
            if (!v) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(message_text(days)));
            d = *v;
        }
    }
    double m = 1;
    bool missing = min_amount.is_null() || (min_amount.is_string() && min_amount.get<std::string>().empty()) ||
                   (min_amount.is_number() && min_amount.get<double>() == 0);
    if (!missing) {
        if (min_amount.is_number()) m = min_amount.get<double>();
        else {
            auto v = util::parse_double(message_text(min_amount));
            if (!v) throw ValidationError("could not convert string to float: " + util::py_repr(message_text(min_amount)));
            m = *v;
        }
    }
    return {d, m};
}

// The figures of a whole reminder list.
Json overdue_figures(const Json& parties) {
    util::ExactSum amount;
    std::size_t without_mobile = 0;
    for (const Json& p : parties) {
        if (p.contains("overdue_amount") && p["overdue_amount"].is_number()) amount.add(p["overdue_amount"].get<double>());
        if (!p.contains("mobile") || !p["mobile"].is_string() || p["mobile"].get<std::string>().empty()) ++without_mobile;
    }
    return Json{{"parties", parties.size()},
                {"amount", util::round_half_even(amount.value(), 2)},
                {"without_mobile", without_mobile}};
}

// What a reminder list was made from beside the request: the copy, and the
// saved mobiles and sent marks with this process's count of their writes
// (which sees a write within the tick of the file clock).
std::string reminder_sources(util::sql::Db& con, const std::string& company) {
    return std::to_string(business::party_files_writes()) + ';' + store::copy_state(con, company) +
           util::stamps_text({business::mobiles_file(), business::sent_log_file()});
}

}  // namespace

std::shared_ptr<const Json> App::reminder_list(const std::string& company, const Json& days, const Json& min_amount,
                                               const std::string& party) {
    // Through a toolbox of the copy, for the bill lines the warm-up keeps.
    const std::string name = pick_company(company);
    const auto [d, m] = reminder_limits(days, min_amount, cfg.reminder_days.get());
    const std::string tpl = reminder_template();
    const std::string request = Json::array({name, d, m, party, tpl, util::today_iso()}).dump();
    // The checkpoint that follows a sync rewrites the copy's file without
    // changing what it holds: a list keyed before it ends would be made
    // again at the next page, so the list waits for it and keys on the
    // file as it then stays.
    if (syncer) syncer->settle_copy(name);
    tools::Toolbox tb(tools::ToolboxSettings{}, name);
    util::sql::Db& con = tb.con();
    std::string sources = reminder_sources(con, name);
    if (auto kept = reminders_kept_.find(request, sources)) return kept;
    std::optional<std::string> p;
    if (!party.empty()) p = party;
    Json parties = business::reminders(con, name, static_cast<int>(d), m, tpl, std::nullopt, p, tb.kept_lines());
    Json overdue = overdue_figures(parties);
    auto answer = std::make_shared<const Json>(Json{{"ok", true},
                                                    {"company", name},
                                                    {"days", d},
                                                    {"parties", std::move(parties)},
                                                    {"last_sync", meta_or_null(con, "last_sync")},
                                                    {"template", tpl},
                                                    {"overdue", std::move(overdue)}});
    reminders_kept_.keep(request, std::move(sources), answer);
    return answer;
}

std::size_t App::reminder_lists_made() const { return reminders_kept_.kept_count(); }

Json App::api_reminders(const std::string& company, const Json& days, const Json& min_amount,
                        const std::string& party) {
    Json out = *reminder_list(company, days, min_amount, party);
    out.erase("overdue");
    return out;
}

Json App::api_statement(const std::string& company, const std::string& party, const std::string& from_date,
                        const std::string& to_date) {
    auto [name, con] = this->con(company);
    // A name with no ledger of its own: the refusal offers the close names
    // the entry page offers, for the user to pick.
    if (!party.empty() && !con.scalar("SELECT 1 FROM ledgers WHERE name=?", {party})) {
        entries::MasterNames names(con, "ledgers");
        return Json{{"ok", false}, {"error", "Ledger '" + party + "' not found"},
                    {"suggest", entries::similar_names(names, party)}};
    }
    std::optional<std::string> f, t;
    if (!from_date.empty()) f = from_date;
    if (!to_date.empty()) t = to_date;
    return merged(Json{{"ok", true}}, business::statement(con, name, party, f, t));
}

// ---- mail settings --------------------------------------------------------------------------

namespace {

// The mail form as typed, checked, and the configuration it makes.
struct MailForm {
    explicit MailForm(const config::Config& saved) : candidate(saved) {}
    std::string host, user, joined, password;
    int port = 587;
    std::vector<std::string> addresses;
    config::Config candidate;  // the saved configuration with the form's values
};

MailForm read_mail_form(const Json& body, const config::Config& cfg) {
    auto given_or = [&](const char* k, const std::string& def) { return field_truth(body, k) ? field_raw(body, k) : def; };
    MailForm f(cfg);
    f.host = util::trim(given_or("host", ""));
    std::string port_text = util::trim(given_or("port", "587"));
    f.user = util::trim(given_or("user", ""));
    std::string to_text = util::trim(given_or("email_to", ""));
    f.password = given_or("password", "");
    const appsettings::SettingTests tests = backup::setting_tests();
    auto checked = [&](const char* key, const std::string& value) {
        return appsettings::checked_setting("daily_report", key, value, tests);
    };

    f.port = static_cast<int>(std::stoll(checked("smtp_port", port_text)));
    checked("smtp_host", f.host);
    checked("smtp_user", f.user);
    f.joined = checked("email_to", to_text);
    f.addresses = mail::split_addresses(f.joined);
    // The kept password goes only to the account, server and port it was
    // typed for; anywhere else it is typed again.
    if (f.password.empty() && !appsettings::mail_password_may_stay(cfg, {f.user, f.host, f.port}))
        throw ValidationError("Please type the email password (Gmail: the 16-letter App Password)");

    f.candidate.smtp_host = f.host;
    f.candidate.smtp_port = f.port;
    f.candidate.smtp_user = f.user;
    f.candidate.email_to = f.joined;
    if (!f.password.empty()) f.candidate.smtp_password = f.password;
    return f;
}

std::string test_mail_text(const std::string& user) {
    return "This is a test email from Kivo AI.\nPayment reminders and reports will go out from " + user + ".\n\nKivo AI";
}

}  // namespace

Json App::test_mail_form(const Json& body) {
    MailForm f = read_mail_form(body, cfg);
    try {
        mail::send_mail(f.candidate, f.addresses, "Kivo AI email is ready", test_mail_text(f.user), "", "Kivo AI",
                        mail_timeout);
    } catch (const mail::MailError& e) {
        return Json{{"ok", false}, {"error", std::string("The test email failed: ") + e.what()}};
    }
    return Json{{"ok", true},
                {"message", "Test email sent to " + f.joined + " - please check the inbox (and Spam). Not saved yet."}};
}

Json App::save_mail_settings(const Json& body) {
    MailForm f = read_mail_form(body, cfg);
    const std::string& host = f.host;
    const std::string& user = f.user;
    const std::string& joined = f.joined;
    const std::string& password = f.password;
    const int port = f.port;

    // Refused before the test e-mail when the password could only be kept in
    // clear: nothing is sent and nothing is stored.
    const std::string protected_pw = secret::protect_for_storage(password);

    try {
        mail::send_mail(f.candidate, f.addresses, "Kivo AI email is ready", test_mail_text(user), "", "Kivo AI",
                        mail_timeout);
    } catch (const mail::MailError& e) {
        return Json{{"ok", false}, {"error", std::string("Not saved - the test email failed: ") + e.what()}};
    }
    config::IniValues values = {{"smtp_host", host},
                                {"smtp_port", std::to_string(port)},
                                {"smtp_user", user},
                                {"email_to", joined}};
    if (!password.empty()) values.push_back({"smtp_password", protected_pw});
    config::update_ini(cfg.path, "daily_report", values);
    if (!password.empty()) {
        cfg.smtp_password_raw = protected_pw;
        cfg.smtp_password_error = std::string();
    }
    cfg.smtp_host = host;
    cfg.smtp_port = port;
    cfg.smtp_user = user;
    cfg.email_to = joined;
    if (!password.empty()) cfg.smtp_password = password;
    log("[email] settings saved: " + user + " via " + host + ":" + std::to_string(port));
    return Json{{"ok", true},
                {"message", "Saved \xE2\x9C\x93 Test email sent to " + joined + " - please check the inbox (and Spam)."}};
}

}  // namespace zandrel::web
