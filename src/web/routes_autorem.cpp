// The automatic payment reminders' page: its data (the queue, counts,
// history, parties, the mail settings without the password) and its actions
// (settings, run now, decide, WhatsApp sent, party overrides, mail settings,
// test e-mail).
#include <string>

#include "receivables/mail.hpp"
#include "reminders/autoremind.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

namespace ar = autoremind;

// A required field that the body lacks; its message is the key itself.
struct MissingKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The actions' guard: bad input, a missing key and the mail sender's failures
// are the user's to read; anything else goes to the common failure mapping.
void guarded(PostCtx& c, const std::function<Json()>& fn) {
    Json reply;
    try {
        reply = fn();
    } catch (const ValidationError& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    } catch (const mail::MailError& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    } catch (const MissingKey& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    }
    c.ex.send(200, reply);
}

// A body value as sent: null when the key is missing.
Json sent(const Json& body, const char* key) {
    return body.is_object() && body.contains(key) ? body[key] : Json();
}

bool by_truth(const Json& body, const char* key) { return util::truthy(sent(body, key)); }

Json without_bills(Json res) {
    if (res.contains("send") && res["send"].is_array())
        for (auto& e : res["send"])
            if (e.is_object()) e.erase("bills");
    return res;
}

void post_settings(PostCtx& c) {
    guarded(c, [&] {
        Json s = ar::save_settings(c.body);
        return Json{{"ok", true}, {"settings", s}, {"next", c.app.autorem->next_run()}};
    });
}

void post_run(PostCtx& c) {
    auto& r = *c.app.autorem;
    guarded(c, [&] {
        if (r.state().running) return Json{{"ok", false}, {"error", "Already running - please wait"}};
        if (by_truth(c.body, "sync")) {
            bool up = false;
            try {
                up = c.app.syncer->tally().ping();
            } catch (const std::exception&) {
                up = false;
            }
            if (up) c.app.sync_quiet();
        }
        return without_bills(r.run("manual", by_truth(c.body, "dry"), "", "PC"));
    });
}

void post_decide(PostCtx& c) {
    guarded(c, [&] {
        Json ids = sent(c.body, "ids");
        if (!util::truthy(ids)) ids = Json::array();
        Json note = sent(c.body, "note");
        return c.app.autorem->decide(ids, util::python_text(sent(c.body, "action")), "PC", sent(c.body, "until"),
                                     note.is_null() ? std::string() : util::python_text(note), sent(c.body, "message"),
                                     sent(c.body, "subject"));
    });
}

void post_wa_sent(PostCtx& c) {
    guarded(c, [&] {
        Json id = sent(c.body, "id");
        // A missing id is a text no reminder has.
        return c.app.autorem->wa_sent(id.is_null() ? std::string("None") : util::python_text(id), "PC");
    });
}

void post_party(PostCtx& c) {
    guarded(c, [&] {
        Json company = sent(c.body, "company");
        std::string chosen = c.app.pick_company(company.is_string() ? company.get<std::string>() : "");
        if (!c.body.is_object() || !c.body.contains("party")) throw MissingKey("party");
        Json fields = Json::object();
        for (const char* k : {"paused", "snooze_until", "note", "credit_days", "email", "mobile"})
            if (c.body.contains(k)) fields[k] = c.body[k];
        return ar::set_party(chosen, util::python_text(c.body["party"]), fields);
    });
}

void post_mail(PostCtx& c) {
    guarded(c, [&] { return c.app.save_mail_settings(c.body); });
}

void post_test_email(PostCtx& c) {
    // The form's values when the page sends them: the test is of what is
    // typed, before it is saved.
    if (c.body.is_object() && c.body.contains("host")) {
        guarded(c, [&] { return c.app.test_mail_form(c.body); });
        return;
    }
    guarded(c, [&] {
        Json to = sent(c.body, "to");
        std::string text = util::truthy(to) ? util::python_text(to) : c.app.cfg.email_to.get();
        auto addrs = ar::emails(Json(text));
        mail::send_mail(c.app.cfg, addrs, "Kivo AI test email - payment reminders",
                        "This is a test email from Kivo AI. Payment reminder emails will go out from this address.", "",
                        "Kivo AI", c.app.mail_timeout);
        std::string list;
        for (size_t i = 0; i < addrs.size(); ++i) list += (i ? ", " : "") + addrs[i];
        return Json{{"ok", true}, {"message", "Test email sent to " + list}};
    });
}

void get_mail(GetCtx& c) {
    const config::Config& cfg = c.app.cfg;
    Json out = Json::object();
    out["ok"] = true;
    out["host"] = cfg.smtp_host.get();
    out["port"] = cfg.smtp_port.get();
    out["user"] = cfg.smtp_user.get();
    out["email_to"] = cfg.email_to.get();
    out["password_set"] = !cfg.smtp_password.get().empty();  // the password itself never leaves
    out["encrypted"] = cfg.smtp_password_raw.get().rfind("dpapi:", 0) == 0;
    out["warning"] = cfg.smtp_password_error.get();
    c.ex.send(200, out);
}

void get_counts(GetCtx& c) {
    Json out = Json{{"ok", true}};
    const Json counts = c.app.autorem->counts();
    for (const auto& [k, v] : counts.items()) out[k] = v;
    c.ex.send(200, out);
}

}  // namespace

void add_autorem_routes(RouteTable& t) {
    t.get("/api/autorem", [](GetCtx& c) { c.ex.send(200, c.app.autorem->view()); });
    t.get("/api/autorem/mail", get_mail);
    t.get("/api/autorem/counts", get_counts);
    t.get("/api/autorem/history", [](GetCtx& c) {
        c.ex.send(200, c.app.autorem->history(c.arg("company"), c.arg("party"), c.arg("from"), c.arg("to")));
    });
    t.get("/api/autorem/parties", [](GetCtx& c) { c.ex.send(200, c.app.autorem->parties(c.arg("company"))); });

    t.post("/api/autorem/settings", keeps_texts(post_settings));
    t.post("/api/autorem/run", post_run);
    t.post("/api/autorem/decide", post_decide);
    t.post("/api/autorem/wa_sent", post_wa_sent);
    t.post("/api/autorem/party", keeps_texts(post_party));
    t.post("/api/autorem/mail", post_mail);
    t.post("/api/autorem/test_email", post_test_email);
}

}  // namespace zandrel::web
