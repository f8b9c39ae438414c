// The backup and update API of the Settings page: the archives and the last
// run, a backup now, a restore, the update check, its start and progress.
#include <optional>
#include <string>
#include <system_error>

#include "maintenance/backup.hpp"
#include "maintenance/updater.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"
#include "util/zip.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

void get_backup(GetCtx& c) {
    Json out = Json::object();
    out["ok"] = true;
    Json listing = backup::listing(c.app.cfg).to_json();
    for (auto& [k, v] : listing.items()) out[k] = v;
    c.ex.send(200, out);
}

void post_backup_now(PostCtx& c) { c.ex.send(200, backup::backup_by_hand(c.app.cfg).to_json()); }

void post_restore(PostCtx& c) {
    std::string path;
    if (c.body.is_object() && c.body.contains("path") && c.body["path"].is_string()) path = c.body["path"].get<std::string>();
    // What the user can act on (a missing archive, a damaged one, a full
    // disk) is answered in words; anything else is a fault.
    auto refuse = [&](const std::string& message) { c.ex.send(200, Json{{"ok", false}, {"error", message}}); };
    // Answered as soon as every file is in: the restore then still removes
    // what the replaced files held, which can take a while.
    bool answered = false;
    auto answer = [&](const backup::RestoreResult& done) {
        const std::string files = std::to_string(done.files);
        if (c.app.log) c.app.log("[backup] restored " + files + " files from " + path);
        std::string message = "Restored " + files + " files. Please close and start Kivo AI again.";
        for (const auto& note : done.notes) message += " " + note + ".";
        c.ex.send(200, Json{{"ok", true},
                            {"files", done.files},
                            {"message", message},
                            {"notes", done.notes},
                            {"shown_id", done.shown_id}});
        answered = true;
    };
    // Once answered, nothing is left to undo (the files are in): what fails
    // after is logged.
    auto failed = [&](const std::exception& e) {
        if (!answered) return refuse(e.what());
        if (c.app.log) c.app.log(std::string("[backup] after the restore: ") + e.what());
    };
    try {
        backup::restore(c.app.cfg, path, answer);
    } catch (const ValidationError& e) {
        return failed(e);
    } catch (const util::zip::ZipError& e) {
        return failed(e);
    } catch (const util::sql::SqlError& e) {
        return failed(e);
    } catch (const std::system_error& e) {
        return failed(e);
    }
}

void get_update_check(GetCtx& c) {
    bool force = c.ex.request().query().find("force") != std::string::npos;
    c.ex.send(200, updater::check(c.app.cfg, force));
}

}  // namespace

void add_backup_routes(RouteTable& t) {
    t.get("/api/backup", get_backup);
    t.post("/api/backup/now", post_backup_now);
    t.post("/api/backup/restore", post_restore);
    t.post("/api/backup/recovery_seen", [](PostCtx& c) {
        backup::recovery_seen();
        c.ex.send(200, Json{{"ok", true}});
    });
    t.post("/api/backup/restore_shown", [](PostCtx& c) {
        std::optional<std::string> id;
        if (c.body.is_object() && c.body.contains("shown_id") && c.body["shown_id"].is_string())
            id = c.body["shown_id"].get<std::string>();
        backup::answer_shown(id);
        c.ex.send(200, Json{{"ok", true}});
    });
    t.get("/api/update/check", get_update_check);
    t.get("/api/update/status", [](GetCtx& c) { c.ex.send(200, updater::status_json()); });
    t.post("/api/update/start", [](PostCtx& c) { c.ex.send(200, updater::start(c.app.cfg)); });
}

}  // namespace zandrel::web
