// Phone entries: intake, decision, state push and posting passes.
#include "mobile/mobile.hpp"
#include "mobile/phone_handlers.hpp"
#include "util/errors.hpp"
#include "web/app.hpp"

namespace zandrel::mobile {

PhoneAnswer phone_entries(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_decide(PhoneCtx& ctx) { return unknown(ctx); }
PhoneAnswer phone_preview(PhoneCtx& ctx) { return unknown(ctx); }

void Mobile::take_entry(const Json&) {}
Json Mobile::decide(const std::string&, bool, const std::string&, const std::string&, const Json&) {
    throw EntryError("Entry not found");
}
void Mobile::push_status() {}
int Mobile::post_ready() { return 0; }
int Mobile::post_one(const Json&, const std::string&) { return 0; }
void Mobile::post_soon() {
    spawn([this] { post_ready(); });
}
Json Mobile::summary() {
    Json s = Json::object();
    Json st = state();
    s["connected"] = st["connected"];
    s["error"] = st["error"];
    s["tally"] = st["tally"];
    for (const char* k : {"waiting_approval", "approved", "failed", "posted", "rejected"}) s[k] = 0;
    s["enabled"] = true;
    return s;
}

}  // namespace zandrel::mobile
