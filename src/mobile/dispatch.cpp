// One phone request: the dispatcher with the rights of each device role, the
// answer posted back to the relay, and the two helpers the routes share.
#include <stdexcept>

#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/phone_handlers.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

// The entry routes (entry_routes.cpp).
PhoneAnswer phone_entries(PhoneCtx& ctx);
PhoneAnswer phone_decide(PhoneCtx& ctx);
PhoneAnswer phone_preview(PhoneCtx& ctx);

namespace {

// The failure form shared by the refusals below: a body with ok false and the error text. A
// refusal that needs a further key, such as company_gone, builds its own body.
PhoneAnswer refuse(int code, const std::string& error) {
    Json err = Json::object();
    err["ok"] = false;
    err["error"] = error;
    return {code, err};
}

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is never scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The gates run in a fixed order: pairing, then company, then the role for each route. Exceptions
// from a route are not caught here; Mobile::answer turns them into a 400 or 500.
PhoneAnswer handle(Mobile& mob, const std::string& path, const Json& body, const Json& sent_device) {
    // The rights of a request are those this PC gave the device at pairing:
    // the relay passes on whatever the message says of itself, and a phone
    // that was never paired (or was revoked) could otherwise call itself
    // "owner" and approve entries or read the change watch.
    const Json dev = mob.paired_device(sent_device);
    // Comes before the path is looked at, so an unpaired phone gets 403 even for a path that does
    // not exist.
    if (!dev.is_object()) return refuse(403, kNotPaired);
    std::string role = dev.contains("role") ? util::json_text(dev["role"]) : "salesman";
    // A role that is null or empty is restricted, like any role outside the approvers.
    core::AppContext& app = mob.app;
    std::string want = body.is_object() && body.contains("company") ? util::trim(util::json_text(body["company"])) : "";

    // company() may give back a name other than the one asked for, so the two are compared,
    // ignoring case. Without this a route could answer with another company's data. A blank or
    // missing company skips the test.
    if (!want.empty()) {
        std::string chosen = mob.company(want);
        if (util::lower(chosen) != util::lower(want)) {
            Json err = Json::object();
            err["ok"] = false;
            // Sets this 403 apart from a refusal over rights, so the caller can offer the choice
            // of company again.
            err["company_gone"] = true;
            err["error"] = "Company '" + want + "' is not open for phones any more - please choose another company";
            return {403, err};
        }
    }

    // The context carries the paired record and its role, not sent_device, so routes that read
    // ctx.dev or ctx.role keep to the rights given at pairing.
    PhoneCtx ctx{mob, app, path, body, dev, role, want};
    bool approver = is_approver(role);

    if (path == "/home") return phone_home(ctx);
    if (path == "/ledger") return phone_ledger(ctx);
    if (path == "/outstanding" || path == "/stock") return phone_outstanding_stock(ctx);
    if (path == "/ask") return phone_ask(ctx);
    if (path == "/reminder") return phone_reminder(ctx);
    if (path == "/rate") return phone_rate(ctx);
    if (path == "/entries") return phone_entries(ctx);
    // Both paths share one handler, which approves only when the path is "/approve"; a new path
    // added here would count as a rejection.
    if (path == "/approve" || path == "/reject") {
        if (!approver) return refuse(403, "Only the owner / accountant can approve entries");
        return phone_decide(ctx);
    }
    if (path == "/cctv" || path == "/cctv/seen") {
        if (!approver) return refuse(403, "Only the owner / accountant can see Tally CCTV");
        return phone_cctv(ctx);
    }
    // The handler gives an empty result for a path it does not know, which then falls through to
    // the 404 at the end.
    if (starts_with(path, "/autorem")) {
        if (!approver) return refuse(403, "Only the owner / accountant can approve payment reminders");
        if (auto r = phone_autorem(ctx)) return *r;
    }
    if (path == "/group" || path == "/cashflow" || path == "/compliance" || path == "/compliance/done") {
        if (!approver) return refuse(403, "Only the owner / accountant can see this");
        return phone_dashboards(ctx);
    }
    if (starts_with(path, "/quote/")) {
        if (auto r = phone_quote(ctx)) return *r;
    }
    if (path == "/billphoto/read") return phone_billphoto_read(ctx);
    if (path == "/preview") return phone_preview(ctx);
    return refuse(404, "unknown request " + path);
}

// Returns the resolved name together with its open database, so a route cannot mix two companies.
// A body without a company passes null to company(), and an empty result becomes an EntryError,
// which the phone receives as a 400.
std::pair<std::string, util::sql::Db> comp_con(Mobile& mob, const Json& body) {
    Json wanted = body.is_object() && body.contains("company") ? body["company"] : Json();
    std::string comp = mob.company(wanted);
    if (comp.empty()) throw EntryError("No company is synced in Kivo AI yet");
    return {comp, store::connect(comp, true)};
}

// Approvers pass before the party is looked at, even when it is missing. For other roles the party
// must be a ledger whose parent group lies under Sundry Debtors or Sundry Creditors; one matching
// row is enough.
bool party_ok(util::sql::Db& con, const Json& party, const std::string& role) {
    if (is_approver(role)) return true;
    if (!party.is_string()) return false;
    auto st = con.prepare(
        "SELECT 1 FROM ledgers WHERE name=? AND parent IN (SELECT group_name FROM group_tree WHERE ancestor IN "
        "('Sundry Debtors','Sundry Creditors'))");
    st.bind(1, party.get<std::string>());
    return st.step();
}

// The inner try turns a failed request into an answer that can still be sent; the outer one covers
// the sending itself, where a log line is all that is left to do.
void Mobile::answer(const Json& req) {
    try {
        int code;
        Json ans;
        try {
            if (!req.is_object() || !req.contains("path")) throw std::runtime_error("the request has no path");
            std::string path = util::json_text(req["path"]);
            Json body = object_or_empty(req, "body");
            Json dev = object_or_empty(req, "device");
            std::tie(code, ans) = handle(*this, path, body, dev);
        } catch (const EntryError& e) {
            // A refusal meant for the user: its text goes out as it is, while the failures below
            // are marked as "Kivo AI error".
            code = 400;
            ans = Json{{"ok", false}, {"error", e.what()}};
        } catch (const std::exception& e) {
            code = 500;
            ans = Json{{"ok", false}, {"error", std::string("Kivo AI error: ") + e.what()}};
        } catch (...) {
            code = 500;
            ans = Json{{"ok", false}, {"error", "Kivo AI error: unknown failure"}};
        }
        // The reply is addressed by the request's id, so without one nothing can be posted and the
        // outer catch logs the reason.
        if (!req.is_object() || !req.contains("id")) throw std::runtime_error("the request has no id");
        Json out = Json::object();
        out["id"] = req["id"];
        out["code"] = code;
        out["body"] = std::move(ans);
        call("/relay/pc/reply", out);
    } catch (const std::exception& e) {
        app.log_line(std::string("[kivo-z] reply failed: ") + e.what());
    } catch (...) {
        app.log_line("[kivo-z] reply failed: unknown failure");
    }
}

}  // namespace zandrel::mobile
