// The Settings screen over the running program (see app_settings.hpp).
#include "web/app_settings.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "cctv/cctv.hpp"
#include "core/appsettings.hpp"
#include "core/secret.hpp"
#include "maintenance/backup.hpp"
#include "mobile/phone_entries.hpp"
#include "store/db.hpp"
#include "store/syncstart.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace zandrel::appsettings {

namespace fs = std::filesystem;

namespace {

// Serves the pages of the Settings screen over the running App. save() picks one handler by
// section name. The sync, daily and backup handlers check each value first, then write config.ini,
// then set the same values in the live configuration, so a refused value throws before either has
// changed. The years and phone pages keep their values elsewhere, and companies are removed or
// added back through an Env built from the App. get_all() describes the screen without asking
// Tally; live() asks it and hands the company list to the App, where years() finds it.
constexpr const char* kSaved = "Saved \xE2\x9C\x93 ";
constexpr const char* kDash = " \xE2\x80\x93 ";

std::string value_text(const Json& values, const char* key) {
    return values.is_object() && values.contains(key) ? detail::text_form(values[key]) : std::string();
}
// Keeps the JSON type and gives null for a missing key, so the rule that receives the value
// decides what absence means; value_text gives an empty text there.
Json value_of(const Json& values, const char* key) {
    return values.is_object() && values.contains(key) ? values[key] : Json(nullptr);
}

Json fast_list(web::App& app) {
    Json out = Json::array();
    for (const auto& f : app.syncer->fast_info()) out.push_back(f.to_json());
    return out;
}

// The time is in seconds since the clock's epoch, and 0 stands for no successful sync yet: it
// gives an empty text instead of a date in 1970.
std::string last_sync_text(double last_ok) {
    if (last_ok == 0) return {};
    // A duration counted in doubles does not convert to the clock's own ticks by itself, hence the
    // cast.
    auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(last_ok)));
    return util::local_time_text("%d-%m-%Y %H:%M", t);
}

// ---- the sections of save ------------------------------------------------------

Json save_years(const Json& values, web::App& app) {
    std::string company = util::trim(value_text(values, "company"));
    if (company.empty()) throw ValidationError("Choose the company");
    std::string date = util::trim(value_text(values, "from"));
    std::string kept;
    try {
        kept = syncstart::save(company, date);
    } catch (const ValidationError& e) {
        // The choice hangs on the wording of the error: one that contains "after today" reaches
        // the user as it is, any other becomes the general message. Rewording it in
        // syncstart::save would change what the user reads here.
        if (std::string(e.what()).find("after today") != std::string::npos) throw;
        throw ValidationError("Choose a proper date");
    }
    // Comes after the save, so a refused date has already thrown and starts no reading.
    app.background_sync(1, true);
    // Turns the kept date round for the message: "2024-04-01" becomes ": data from 01-04-2024".
    // The length test also guards substr, which throws when its start lies past the end; a shorter
    // or empty text reads as all years.
    std::string part = kept.size() >= 10
                           ? ": data from " + kept.substr(8, 2) + "-" + kept.substr(5, 2) + "-" + kept.substr(0, 4)
                           : std::string(": all years");
    return Json{{"ok", true},
                {"message", kSaved + company + part + kDash + "Tally data is being read again now (keep Tally open)"}};
}

// The value of one field of a page as the rule of its key in `section` of
// config.ini takes it.
std::string checked(const char* section, const char* key, const Json& value) {
    // Callers go on with the text this returns, not with what was typed. The mail form of the App
    // passes the same setting tests.
    return checked_setting(section, key, value, backup::setting_tests());
}

Json save_sync(const Json& values, config::Config& cfg) {
    // std::stoi relies on the rule having returned the text of a whole number.
    int interval = std::stoi(checked("sync", "interval_minutes", value_of(values, "interval_minutes")));
    int hours = std::stoi(checked("sync", "full_sync_hours", value_of(values, "full_sync_hours")));
    // A page that leaves this field out keeps the running choice, and "auto" is used when that is
    // empty too. The rule runs last, so a value taken from the configuration is checked as well.
    std::string fast = value_text(values, "fast_sync");
    if (fast.empty()) fast = cfg.fast_sync.get();
    if (fast.empty()) fast = "auto";
    fast = checked("sync", "fast_sync", fast);
    config::update_ini(cfg.path, "sync",
                       {{"interval_minutes", std::to_string(interval)},
                        {"full_sync_hours", std::to_string(hours)},
                        {"fast_sync", fast}});
    // Set only after the file is written: if update_ini throws, the running program keeps its
    // former values.
    cfg.sync_interval = interval;
    cfg.full_sync_hours = hours;
    cfg.fast_sync = fast;
    return Json{{"ok", true},
                {"message", std::string(kSaved) + (interval > 0 ? "Tally sync every " + std::to_string(interval) + " minutes"
                                                                : std::string("Auto sync is OFF"))}};
}

// The scheduler reads these values from the configuration at each daily_cycle, so a change counts
// from its next wake without a restart. That cycle splits the time at ":" and throws unless it
// finds two whole numbers.
Json save_daily(const Json& values, config::Config& cfg) {
    std::string time = checked("daily_report", "time", value_of(values, "time"));
    std::string whatsapp = checked("daily_report", "owner_whatsapp", value_text(values, "owner_whatsapp"));
    std::string enabled = detail::yes(value_of(values, "enabled"));
    std::string browser = detail::yes(value_of(values, "open_browser"));
    config::update_ini(cfg.path, "daily_report",
                       {{"enabled", enabled}, {"time", time}, {"open_browser", browser}, {"owner_whatsapp", whatsapp}});
    cfg.daily_enabled = enabled == "yes";
    cfg.daily_time = time;
    cfg.daily_open_browser = browser == "yes";
    cfg.owner_whatsapp = whatsapp;
    return Json{{"ok", true},
                {"message", std::string(kSaved) + (enabled == "yes" ? "Daily MIS every day at " + time
                                                                      : std::string("Daily MIS is OFF"))}};
}

Json save_kivoz(const Json& values) {
    int snap = detail::int_value(value_of(values, "snap_minutes"), "Phone offline copy (minutes)", 5, 240);
    int post = detail::int_value(value_of(values, "post_seconds"), "Approved entries to Tally (seconds)", 20, 600);
    // Both numbers are read before this call, so a refused second one leaves the first unsaved
    // too.
    mobile::save_settings(Json{{"snap_minutes", snap}, {"post_seconds", post}});
    // Only the message is cut to whole minutes: 45 reads "45 seconds" and 150 reads "2 min", while
    // 150 is what is saved.
    std::string ending = post < 60 ? std::to_string(post) + " seconds" : std::to_string(post / 60) + " min";
    return Json{{"ok", true},
                {"message", std::string(kSaved) + "Phone copy every " + std::to_string(snap) +
                                " min, entries checked every " + ending}};
}

Json save_backup(const Json& values, config::Config& cfg) {
    int keep = std::stoi(checked("backup", "keep_days", value_of(values, "keep_days")));
    BackupFolders chosen = checked_backup_folders(value_text(values, "folder"), backup::setting_tests().writable);
    const std::string& folder = chosen.joined;
    const std::vector<std::string>& good = chosen.good;
    const std::vector<std::string>& bad = chosen.bad;
    config::update_ini(cfg.path, "backup", {{"folder", folder}, {"keep_days", std::to_string(keep)}});
    cfg.backup_folder = folder;
    cfg.backup_keep_days = keep;
    std::string message = std::string(kSaved) + "Backups go to " + util::join(good, ", ");
    // A folder that cannot be written to does not undo the save at this point; the user is told of
    // it beside the good ones.
    if (!bad.empty()) message += " (cannot write to " + util::join(bad, ", ") + ")";
    return Json{{"ok", true}, {"message", message}, {"folders", good}};
}

}  // namespace

companies::Env companies_env(web::App& app) {
    // The lambdas below hold this bare pointer, so the Env must not outlive the App. The syncer
    // must exist already, as its lock is taken here.
    web::App* a = &app;
    return companies::Env{
        .cfg = app.cfg,
        .sync_lock = app.syncer->lock,
        .data_dir = store::data_dir(),
        .copy_files =
            [](const std::string& name) {
                fs::path db = store::db_path(name);
                // SQLite keeps its write-ahead log and shared memory beside the database under the
                // same name with these endings. += appends to the file name, where /= would start
                // a new path part.
                fs::path wal = db, shm = db;
                wal += "-wal";
                shm += "-shm";
                return std::vector<fs::path>{db, wal, shm};
            },
        .settle_copy = [a](const std::string& name) { a->syncer->settle_copy(name); },
        .forget_watch = [](const std::string& name) { cctv::forget_company(name); },
        .sync_soon = [a] { a->background_sync(1, true); },
    };
}

// Values that are not an object count as an empty one, so the handlers see missing fields and
// answer with their own messages.
Json save(web::App& app, const std::string& section, const Json& values_in) {
    const Json values = values_in.is_object() ? values_in : Json::object();
    if (section == "remove_company" || section == "add_company") {
        std::string company = util::trim(value_text(values, "company"));
        companies::Env env = companies_env(app);
        return section == "remove_company" ? companies::remove(env, company) : companies::add_back(env, company);
    }
    if (section == "years") return save_years(values, app);
    if (section == "sync") return save_sync(values, app.cfg);
    if (section == "daily") return save_daily(values, app.cfg);
    if (section == "kivoz") return save_kivoz(values);
    if (section == "backup") return save_backup(values, app.cfg);
    throw ValidationError("Unknown settings section '" + section + "'");
}

// Lists companies from three sources in a fixed order: synced copies, the configuration, then
// Tally's last known list. A name found twice keeps its first place.
Json years(web::App& app) {
    auto live = app.live_companies();
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto add = [&](const std::string& n) {
        if (seen.insert(n).second) names.push_back(n);
    };
    for (const auto& n : app.syncer->synced_companies()) add(n);
    for (const auto& n : app.cfg.companies.get()) add(n);
    for (const auto& [n, record] : live) add(n);
    const auto removed = companies::removed(store::data_dir());

    Json out = Json::array();
    for (const auto& name : names) {
        if (companies::is_removed(name, removed)) continue;
        std::map<std::string, std::string> rec;
        if (auto it = live.find(name); it != live.end()) {
            rec["books_from"] = it->second.books_from;
            rec["starting_from"] = it->second.starting_from;
        }
        std::error_code ec;
        fs::path file = store::db_path(name);
        if (fs::exists(file, ec)) {
            try {
                auto con = store::connect_path(file, true);
                // Filled apart from rec and assigned only once every key is read, so a copy that
                // fails midway leaves Tally's values whole. A key the copy lacks falls back to
                // Tally's value, or to empty text.
                std::map<std::string, std::string> read;
                for (const char* key : {"books_from", "sync_start", "data_from", "starting_from", "open_on", "voucher_count"}) {
                    std::string v = store::get_meta(con, key).value_or("");
                    read[key] = v.empty() ? rec[key] : v;
                }
                rec = read;
            } catch (const std::exception&) {
                // A copy that cannot be read leaves the company with what
                // Tally said of it; the screen still lists it.
            }
        }
        int month = 0;
        // The month the year starts in: "2024-04-01" gives 4. Text that is no number gives 0 from
        // atoi, and anything outside 1 to 12 falls to the configured month, then to April if that
        // is 0.
        if (rec["starting_from"].size() >= 7) month = std::atoi(rec["starting_from"].substr(5, 2).c_str());
        if (month < 1 || month > 12) month = app.cfg.fy_start_month.get();
        if (month == 0) month = 4;
        Json options = Json::array();
        for (const auto& [from, label] : syncstart::fy_options(rec["books_from"], month))
            options.push_back(Json{{"from", from}, {"label", label}});
        // The start recorded for the sync goes before the date the data begins.
        std::string data_from = !rec["sync_start"].empty() ? rec["sync_start"] : rec["data_from"];
        out.push_back(Json{{"company", name},
                           {"books_from", rec["books_from"]},
                           {"data_from", data_from},
                           {"open_on", rec["open_on"]},
                           {"vouchers", rec["voucher_count"]},
                           {"chosen", syncstart::chosen(name)},
                           {"years", options}});
    }
    return out;
}

Json get_all(web::App& app) {
    config::Config& cfg = app.cfg;
    Json phone = mobile::settings();
    auto status = app.syncer->status();
    auto synced = app.syncer->synced_companies();
    std::string fast = cfg.fast_sync.get();
    // Corrects only what the screen shows; the configuration keeps its own text.
    if (fast != "auto" && fast != "off") fast = "auto";
    Json model = Json::object();
    model["ok"] = true;
    // "online" stays null because Tally is not asked here; live() answers that.
    model["tally"] = Json{{"host", cfg.tally_host.get()}, {"port", cfg.tally_port.get()}, {"online", nullptr}, {"companies", synced}};
    model["sync"] = Json{{"interval_minutes", cfg.sync_interval.get()},
                         {"full_sync_hours", cfg.full_sync_hours.get()},
                         {"last_sync", last_sync_text(status.last_ok)},
                         {"last_error", status.last_error},
                         {"fast_sync", fast},
                         {"fast", fast_list(app)}};
    model["daily"] = Json{{"enabled", cfg.daily_enabled.get()},
                          {"time", cfg.daily_time.get()},
                          {"open_browser", cfg.daily_open_browser.get()},
                          {"owner_whatsapp", cfg.owner_whatsapp.get()}};
    // Whether a password is set and how it is stored; never the password.
    model["email"] = Json{{"host", cfg.smtp_host.get()},
                          {"port", cfg.smtp_port.get()},
                          {"user", cfg.smtp_user.get()},
                          {"email_to", cfg.email_to.get()},
                          {"password_set", !cfg.smtp_password.get().empty()},
                          {"encrypted", secret::is_protected(cfg.smtp_password_raw.get())},
                          {"warning", cfg.smtp_password_error.get()}};
    model["years"] = years(app);
    model["companies"] = Json{{"removed", companies::removed(store::data_dir())}, {"synced", synced.size()}};
    model["kivoz"] = Json{{"snap_minutes", phone.value("snap_minutes", 15)},
                          {"post_seconds", phone.value("post_seconds", 20)},
                          {"enabled", phone.contains("enabled") ? phone["enabled"] : Json(true)}};
    backup::BackupListing backups = backup::listing(cfg);
    model["backup"] = Json{{"folder", cfg.backup_folder.get()},
                           {"keep_days", cfg.backup_keep_days.get()},
                           {"folders", backups.folders},
                           {"warning", backups.warning},
                           {"last", backups.last.value_or("")},
                           {"last_error", backups.last_error.value_or("")},
                           {"zips", backups.items.size()}};
    return model;
}

// Tells three cases apart: Tally answered, Tally is there but busy, Tally is not reached. The
// years come last, so they already use a fresh list.
Json live(web::App& app) {
    std::optional<std::vector<std::string>> names;
    bool online = false;
    try {
        tally::TallyClient client(app.cfg.tally_url(), app.live_timeout);
        auto records = client.companies();
        std::map<std::string, tally::TallyCompanyRecord> by_name;
        // Made only after Tally has answered: an empty list means no companies were returned,
        // while no list at all means no answer, shown as busy or offline.
        names.emplace();
        for (const auto& r : records) {
            by_name[r.name] = r;
            names->push_back(r.name);
        }
        // Reached only with a full answer, so after a timeout or error the App keeps its earlier
        // list and years() still works from it.
        app.set_live_companies(std::move(by_name));
        online = true;
    } catch (const tally::TallyTimeout&) {
        online = true;  // it took the request and is working on something else
    } catch (const std::exception&) {
        // When the call fails while a sync is running, Tally is taken to be occupied by it and
        // shows as busy; otherwise it shows as offline.
        online = app.syncer->status().running;
    }
    return Json{{"ok", true},
                {"online", online},
                {"busy", online && !names},
                {"companies", names ? Json(*names) : Json(nullptr)},
                {"years", years(app)}};
}

}  // namespace zandrel::appsettings
