#pragma once
// The phone routes that read the books and the other services: the home
// screen and reports, questions and reminders, the change watch and the
// payment-reminder queue, dashboards and compliance, quotations and bill
// photos; and the company snapshots and the notifier's start.
//
// The dispatcher (mobile.hpp `handle`) has already made the company check and
// applied the role refusals of the rights table ("/cctv", "/cctv/seen", every
// "/autorem" path, "/group", "/cashflow", "/compliance", "/compliance/done"
// reach these functions only for approver roles); what is left to a route is
// its own rule (the party rule of "/ledger", the approvers' extra figures of
// "/home"). A route returns (status code, JSON object) and never posts to the
// relay; it throws EntryError for a 400 and anything else for a 500.
//
// The entry routes "/entries", "/approve", "/reject" and "/preview" are not
// here: they belong with the entry intake and decision (dispatch.cpp).
//
// A service whose subsystem is not built yet answers as an unknown path:
// `unknown(ctx)` gives 404 "unknown request <path>".
#include <optional>
#include <string>

#include "mobile/mobile.hpp"

namespace zandrel::mobile {

// What the dispatcher hands every route.
struct PhoneCtx {
    Mobile& mob;
    core::AppContext& app;
    const std::string& path;
    const Json& body;
    const Json& dev;          // the device as this PC paired it (never what the message says)
    const std::string& role;  // the device's role, "salesman" when it has none
    const std::string& want;  // the body's company as text, trimmed ("" for none)
};

// 404 {"ok": false, "error": "unknown request " + path}.
PhoneAnswer unknown(const PhoneCtx& ctx);

PhoneAnswer phone_home(PhoneCtx& ctx);                // "/home"
PhoneAnswer phone_ledger(PhoneCtx& ctx);              // "/ledger"
PhoneAnswer phone_outstanding_stock(PhoneCtx& ctx);  // "/outstanding", "/stock"
PhoneAnswer phone_ask(PhoneCtx& ctx);                 // "/ask"
PhoneAnswer phone_reminder(PhoneCtx& ctx);            // "/reminder"
PhoneAnswer phone_rate(PhoneCtx& ctx);                // "/rate"
PhoneAnswer phone_cctv(PhoneCtx& ctx);                // "/cctv", "/cctv/seen"
// Every path beginning with "/autorem": nullopt for one that names no
// reminder operation (the dispatcher goes on with its next tests).
std::optional<PhoneAnswer> phone_autorem(PhoneCtx& ctx);
PhoneAnswer phone_dashboards(PhoneCtx& ctx);  // "/group", "/cashflow", "/compliance", "/compliance/done"
// Every path beginning with "/quote/": gets the company and connection
// first (comp_con), then nullopt for a path that names no quotation
// operation (the dispatcher goes on).
std::optional<PhoneAnswer> phone_quote(PhoneCtx& ctx);
PhoneAnswer phone_billphoto_read(PhoneCtx& ctx);  // "/billphoto/read"

// Makes the notifier, keeps it in `mob.notifier` and starts its thread.
void start_notifier(Mobile& mob);

}  // namespace zandrel::mobile
