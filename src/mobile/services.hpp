#pragma once
// The services of other units that the phone routes and the notifications
// call but that are built later (group dashboard, cash-flow forecast,
// compliance calendar, quotations) or live in a unit that plugs itself in
// (bill photos). Each is one function, empty until its unit sets it: while
// empty, the phone route answers as an unknown path (404 "unknown request
// <path>") and the dues notifications give no items.
//
// Process-wide; set once at start-up (or by a test) and read by any thread:
// `phone_services()` hands out a copy under the lock.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}

namespace zandrel::mobile {

class Mobile;

struct PhoneServices {
    // The GroupDashboard of the listed companies for today (cached by the
    // service for 60 s).
    std::function<Json(const std::vector<std::string>& companies)> group_dashboard{};
    // The CashForecast of a company, or of every synced company for "__all__".
    std::function<Json(core::AppContext& app, const std::string& company, int weeks)> cash_forecast{};
    // The dues of a company's calendar from `days_back` before today to
    // `days_ahead` after it, each a ComplianceDue.
    std::function<Json(const std::string& company, util::sql::Db& con, int days_back, int days_ahead)>
        compliance_calendar{};
    // Stores or removes a due's filed mark; {"ok": true}.
    std::function<Json(const std::string& company, const std::string& due_id, bool done, const std::string& who)>
        compliance_mark_done{};
    // The dues of every synced company that are late, due today or soon.
    std::function<Json(core::AppContext& app)> compliance_all{};
    // The quotation requests ("/quote/..."): given the phone companion (its
    // relay client carries the share upload), the path, the company and its
    // read-only connection, the body and the acting person; nullopt for a
    // path that names no quotation operation.
    std::function<std::optional<std::pair<int, Json>>(Mobile& mob, const std::string& path, const std::string& company,
                                                      util::sql::Db& con, const Json& body, const std::string& who)>
        quote{};
    // Reads a bill photo for a company (BillReading).
    std::function<Json(core::AppContext& app, const std::string& company, const std::string& image,
                       const std::string& type, const std::string& who)>
        billphoto_read{};
};

PhoneServices phone_services();
void set_phone_services(PhoneServices s);

}  // namespace zandrel::mobile
