// Placeholders of the phone routes until their unit fills them: each answers
// as an unknown path; the snapshot push uploads nothing.
#include "mobile/phone_handlers.hpp"

#include "mobile/mobile.hpp"

namespace zandrel::mobile {

PhoneAnswer unknown(const PhoneCtx& ctx) {
    Json err = Json::object();
    err["ok"] = false;
    err["error"] = "unknown request " + ctx.path;
    return {404, err};
}

PhoneAnswer phone_home(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_ledger(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_outstanding_stock(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_ask(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_reminder(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_rate(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_cctv(PhoneCtx& ctx) { return unknown(ctx); }
std::optional<PhoneAnswer> phone_autorem(PhoneCtx&) { return std::nullopt; }
PhoneAnswer phone_dashboards(PhoneCtx& ctx) { return unknown(ctx); }
std::optional<PhoneAnswer> phone_quote(PhoneCtx&) { return std::nullopt; }
PhoneAnswer phone_billphoto_read(PhoneCtx& ctx) { return unknown(ctx); }

void start_notifier(Mobile&) {}

std::pair<std::string, Json> Mobile::snapshot(const std::string&) { return {"", Json::object()}; }
bool Mobile::missing_snaps(const Json&) { return false; }
bool Mobile::push_snapshot(bool) { return false; }

}  // namespace zandrel::mobile
