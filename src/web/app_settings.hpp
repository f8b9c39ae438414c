#pragma once
// The back end of the Settings screen over the running program: the model of
// every section with the state it governs (`get_all`), Tally's live state
// (`live`), each company's "Data from" choices (`years`) and the save of one
// section (`save`). The field checks and the removed-companies list are
// core units (core/appsettings.hpp, core/companies.hpp); what needs the App,
// the sync engine and the stores lives here.
//
// Who may call: the settings routes, on web connection threads, several at
// once. No lock of its own: the live company records are replaced whole on
// the App, the Config fields are guarded settings, and config.ini's writers
// are ordered by the writer's own lock.
// Errors: ValidationError with the user's message (the route answers
// {"ok": false, "error": ...}); other failures pass through.
#include <string>

#include "core/companies.hpp"
#include "util/json.hpp"

namespace zandrel::web {
class App;
}

namespace zandrel::appsettings {

// The whole screen model; never asks Tally (its `online` is null). No
// password, clear or protected, is in it.
Json get_all(web::App& app);
// Asks Tally, with a client of its own (App::live_timeout, 6 s), for the
// open companies: {ok, online, busy, companies (or null), years}. Tally
// answering replaces the App's live company records; a time-out while the
// answer is awaited is "busy"; any other failure is "busy" while a sync runs,
// else offline.
Json live(web::App& app);
// Every known company (copies, configured, seen live; removed ones left out)
// with its data range and the financial years it may start from.
Json years(web::App& app);
// Saves one section ("remove_company", "add_company", "years", "sync",
// "daily", "kivoz", "backup") and answers {ok, message[, folders]}.
Json save(web::App& app, const std::string& section, const Json& values);

// What removing a company and adding it back need of this App.
companies::Env companies_env(web::App& app);

}  // namespace zandrel::appsettings
