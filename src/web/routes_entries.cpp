// The entry routes: the entry page's data (a draft by id, the master names,
// the last postings), drafting a voucher or a ledger, and posting a draft.
// The routes read the request, choose the company, open and close its copy
// and shape the reply; the entries do the work.
#include <cmath>
#include <limits>

#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/snapshot.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

const char* const kEntriesOff = "Creating entries is off ([entries] enabled = no)";

// A field "or" a fallback: the fallback when the key is missing or its value
// is false by truth.
Json field_or(const Json& body, const char* key, Json fallback) {
    auto it = body.find(key);
    return it == body.end() || !util::truthy(*it) ? fallback : *it;
}
// A field with a default: the default only when the key is missing.
Json field_default(const Json& body, const char* key, Json dflt) {
    auto it = body.find(key);
    return it == body.end() ? dflt : *it;
}

// Nothing for null, else the value's text form.
std::optional<std::string> text_unless_null(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return entries::text_form(v);
}

// A number of the ledger form: a JSON number as it is, text read as a number
// with blanks around it; not-a-number and infinity are no numbers either.
double to_number(const Json& v, const char* what) {
    double d = 0;
    if (v.is_boolean()) d = v.get<bool>() ? 1 : 0;
    else if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) {
        auto p = util::parse_double(v.get<std::string>());
        if (!p) throw ValidationError(std::string(what) + " '" + v.get<std::string>() + "' is not a number");
        d = *p;
    } else {
        throw ValidationError(std::string(what) + " is not a number");
    }
    if (!std::isfinite(d)) throw ValidationError(std::string(what) + " '" + entries::text_form(v) + "' is not a number");
    return d;
}

// A whole number: a number is cut toward zero, text must hold a whole number.
std::int64_t to_whole(const Json& v, const char* what) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 1e15) throw ValidationError(std::string(what) + " is not a whole number");
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        bool ok = i < t.size() && t.size() - i <= 15;
        for (size_t j = i; ok && j < t.size(); ++j) ok = t[j] >= '0' && t[j] <= '9';
        if (!ok) throw ValidationError(std::string(what) + " '" + v.get<std::string>() + "' is not a whole number");
        return std::stoll(t);
    }
    throw ValidationError(std::string(what) + " is not a whole number");
}

// ---- GET -----------------------------------------------------------------------------------

Json entry_draft_view(const std::string& id) {
    auto d = entries::draft_store().get(id);
    if (!d) return util::refusal("Draft not found - if the server restarted, ask the AI to create it again");
    return Json{{"ok", true}, {"draft", entries::public_view(*d)}};
}

Json entry_masters(App& app, const std::string& company) {
    auto [name, con] = app.con(company);
    auto names = [&](const std::string& sql) {
        Json out = Json::array();
        auto st = con.prepare(sql);
        while (st.step()) out.push_back(st.is_null(0) ? std::string() : st.col_text(0));
        return out;
    };
    const std::string parties =
        "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE "
        "ancestor='Sundry Debtors' OR ancestor='Sundry Creditors') ORDER BY name";
    const std::string cash =
        "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE "
        "ancestor='Cash-in-Hand' OR ancestor='Bank Accounts' OR ancestor='Bank OD A/c') ORDER BY name";
    Json r = Json::object();
    r["ok"] = true;
    r["company"] = name;
    r["ledgers"] = names("SELECT name FROM ledgers ORDER BY name");
    r["groups"] = names("SELECT name FROM groups ORDER BY name");
    r["debtors"] = names(parties);
    r["stock_items"] = names("SELECT name FROM stock_items ORDER BY name");
    r["all_voucher_types"] = names("SELECT name FROM voucher_types ORDER BY name");
    r["voucher_types"] = names(
        "SELECT name FROM voucher_types WHERE base_type IN ('Receipt','Payment','Contra','Journal','Sales','Purchase',"
        "'Credit Note','Debit Note') ORDER BY name");
    r["cash_bank"] = names(cash);
    return r;
}

Json entry_log_view() { return Json{{"ok", true}, {"items", entries::entry_log(30)}}; }

// ---- POST ------------------------------------------------------------------------------------

Json entry_draft(App& app, Json body, bool voucher) {
    if (!app.cfg.entries_enabled.get()) return util::refusal(kEntriesOff);
    std::string wanted;
    if (auto it = body.find("company"); it != body.end()) {
        wanted = entries::text_form(*it);
        body.erase(it);
    }
    auto [company, con] = app.con(wanted);
    try {
        entries::DraftPtr d;
        if (voucher) {
            entries::VoucherRequest r;
            r.voucher_type = text_unless_null(field_default(body, "voucher_type", nullptr));
            r.lines = field_or(body, "lines", Json::array());
            r.date = text_unless_null(field_or(body, "date", nullptr));
            r.narration = field_default(body, "narration", "");
            r.bill_mode = text_unless_null(field_or(body, "bill_mode", nullptr));
            r.bill_name = field_or(body, "bill_name", nullptr);
            r.voucher_number = field_or(body, "voucher_number", nullptr);
            r.reference = field_or(body, "reference", nullptr);
            d = entries::draft_voucher_to_show(con, company, r);
        } else {
            entries::LedgerRequest r;
            r.name = text_unless_null(field_default(body, "name", nullptr));
            r.group = text_unless_null(field_default(body, "group", nullptr));
            r.opening_balance = to_number(field_or(body, "opening_balance", 0), "Opening balance");
            const Json days = field_or(body, "credit_days", 0);
            const Json limit = field_or(body, "credit_limit", 0);
            r.credit_days = to_whole(days, "Credit days");
            r.credit_limit = to_number(limit, "Credit limit");
            r.credit_days_typed = entries::typed_text(days);
            r.credit_limit_typed = entries::typed_text(limit);
            r.opening_side = entries::text_form(field_default(body, "opening_side", "dr"));
            r.mobile = entries::text_form(field_default(body, "mobile", ""));
            r.gstin = entries::text_form(field_default(body, "gstin", ""));
            r.state = entries::text_form(field_default(body, "state", ""));
            r.address = entries::text_form(field_default(body, "address", ""));
            r.email = entries::text_form(field_default(body, "email", ""));
            d = entries::draft_ledger(con, company, r);
        }
        return Json{{"ok", true}, {"draft", entries::public_view(*d)}};
    } catch (const EntryError& e) {
        return util::refusal(e.what());
    } catch (const ValidationError& e) {
        return util::refusal(e.what());
    }
}

// `shown`: the draft the answer shows, for the caller to keep once the
// answer went out.
Json entry_confirm(App& app, const Json& body, entries::DraftPtr& shown) {
    if (!app.cfg.entries_enabled.get()) return util::refusal(kEntriesOff);
    std::string id = entries::text_form(field_default(body, "id", ""));
    entries::DraftPtr d;
    try {
        d = entries::confirm(*app.syncer->client, id);
    } catch (const EntryError& e) {
        return util::refusal(e.what());
    }
    // What the page shows now tells the user the voucher is in Tally.
    entries::note_answered(*d);
    shown = d;
    Json view = entries::public_view(*d);
    bool ok = view["result"].is_object() && view["result"].value("ok", false);
    if (ok) app.background_sync(1, true);
    return Json{{"ok", ok}, {"draft", std::move(view)}};
}

// The quick-entry form: an entry with the phone's fields becomes a draft.
Json entry_quick(App& app, const Json& body) {
    if (!app.cfg.entries_enabled.get()) return util::refusal(kEntriesOff);
    std::string company = app.pick_company(entries::text_form(field_default(body, "company", nullptr)));
    Json entry = field_or(body, "entry", Json::object());
    try {
        return Json{{"ok", true}, {"draft", mobile::quick_draft(app, company, entry)}};
    } catch (const EntryError& e) {
        return util::refusal(e.what());
    } catch (const mobile::MalformedEntry& e) {
        return util::refusal(e.what());
    }
}

// The quick-entry form's lists: the company record the phones get (parties,
// ledgers, cash and bank, items, voucher types, default ledgers), without
// today's figures, with the chosen company.
Json entry_form(App& app, const GetCtx& c) {
    std::string company = app.pick_company(c.arg("company"));
    Json s = mobile::settings_for(company, mobile::main_company(app));
    Json snap;
    {
        auto con = store::connect(company, true);
        mobile::EntryDefaults d = mobile::guess(con, s);
        mobile::SnapshotInputs in;
        in.state = s["state"].is_string() ? s["state"].get<std::string>() : std::string();
        in.vtypes = d.vtypes;
        in.defaults = d.ledgers;
        snap = mobile::build_snapshot(con, company, in);
    }
    Json out = Json::object();
    out["ok"] = true;
    bool placed = false;
    if (snap.is_object())
        for (auto it = snap.begin(); it != snap.end(); ++it) {
            if (it.key() == "summary") continue;
            if (it.key() == "company") {
                out["company"] = company;
                placed = true;
            } else {
                out[it.key()] = it.value();
            }
        }
    if (!placed) out["company"] = company;
    return out;
}

Json entry_rate(App& app, const GetCtx& c) {
    std::string company = app.pick_company(c.arg("company"));
    return mobile::last_rate(company, c.arg("item"), c.arg("party"), c.arg("kind"));
}

}  // namespace

void add_entries_routes(RouteTable& t) {
    t.get("/api/entry", [](GetCtx& c) { c.ex.send(200, entry_draft_view(c.arg("id"))); });
    t.get("/api/masters", [](GetCtx& c) { c.ex.send(200, entry_masters(c.app, c.arg("company"))); });
    t.get("/api/entry/log", [](GetCtx& c) { c.ex.send(200, entry_log_view()); });
    t.get("/api/entry/rate", [](GetCtx& c) { c.ex.send(200, entry_rate(c.app, c)); });
    t.get("/api/entry/form", [](GetCtx& c) { c.ex.send(200, entry_form(c.app, c)); });

    t.post("/api/entry/draft_voucher", [](PostCtx& c) { c.ex.send(200, entry_draft(c.app, c.body, true)); });
    t.post("/api/entry/draft_ledger", [](PostCtx& c) { c.ex.send(200, entry_draft(c.app, c.body, false)); });
    t.post("/api/entry/quick", [](PostCtx& c) { c.ex.send(200, entry_quick(c.app, c.body)); });
    t.post("/api/entry/confirm", [](PostCtx& c) {
        entries::DraftPtr shown;
        c.ex.send(200, entry_confirm(c.app, c.body, shown));
        // The user has the answer now (a send that failed throws past this).
        if (shown) entries::keep_answered(*shown);
    });
}

}  // namespace zandrel::web
