// Phone entries on the PC: the intake of what a poll delivers, the decision
// of an owner or accountant, the state push to the phones, and the posting
// passes that take approved entries into Tally through the posting pipeline.
//
// Posting passes run one at a time (`post_ready` waits for a pass under way
// and, when that pass started before it was asked for, runs one more), and a
// pass claims each entry under the store's lock before it posts it, so an
// entry reaches Tally once however many passes are asked for together.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/phone_handlers.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

const char* kUnreadable = "This entry could not be read";
const char* kPostingOff = "Posting entries to Tally is off ([entries] enabled = no)";
const char* kTallyDown = "Waiting for Tally to be opened (log in to the company)";
const char* kClaim = "Posting to Tally";

// The ten keys a decision may correct.
const char* const kCorrections[] = {"date",      "party",    "amount", "narration", "items",
                                    "cash_bank", "tax_mode", "ref_no", "order_no",  "due_date"};

// An entry without the keys that the program sets itself ("_by", "_src", ...):
// a phone cannot forge who typed it or where it came from.
Json without_private_keys(const Json& entry) {
    if (!entry.is_object()) return entry;
    Json out = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (it.key().rfind('_', 0) != 0) out[it.key()] = it.value();
    return out;
}

Json value_or_null(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return nullptr;
    return obj[key];
}

// Stores a row the intake refused (no company, approved by nobody), once.
void store_refused(Json& row, const std::string& by_name, const std::string& role, const std::string& created,
                   const Json& entry, const char* status, const char* message) {
    row["by_name"] = by_name;
    row["role"] = role;
    row["created"] = created.empty() ? now_iso() : created;
    row["company"] = "";
    row["entry"] = entry;
    row["status"] = status;
    row["message"] = message;
    row["vno"] = "";
    row["updated"] = now_iso();
    row["approved_by"] = nullptr;
    add_entry(row);
}

Json one(const char* key, const Json& v) {
    Json o = Json::object();
    o[key] = v;
    return o;
}

}  // namespace

// ---- intake ------------------------------------------------------------------------------

void Mobile::take_entry(const Json& msg) {
    if (!msg.is_object() || !msg.contains("id") || msg["id"].is_null() ||
        !(msg["id"].is_string() || msg["id"].is_number())) {
        // Nothing to store it under and nothing to acknowledge.
        app.log_line("[kivo-z] entry from ?: " + std::string(kUnreadable) + " (no id) -> skipped");
        return;
    }
    std::string id = util::json_text(msg["id"]);
    Json device = object_or_empty(msg, "device");
    Json entry = object_or_empty(msg, "entry");
    std::string created = util::member_json_text(msg, "created");
    Json device_id = value_or_null(msg, "device_id");
    if (!device_id.is_null() && !device_id.is_string()) device_id = util::json_text(device_id);

    Json row = Json::object();
    row["id"] = id;
    row["device_id"] = device_id;

    if (!device.is_object() || !entry.is_object()) {
        // Stored as failed, so the phone hears of it and the relay stops
        // delivering it; an owner can still reject it.
        std::string name = device.is_object() && device.contains("name") ? util::json_text(device["name"]) : "?";
        std::string role = device.is_object() && device.contains("role") ? util::json_text(device["role"]) : "salesman";
        store_refused(row, name, role, created, Json::object(), kFailed, kUnreadable);
        app.log_line("[kivo-z] entry from " + name + ": " + kUnreadable + " -> failed");
        return;
    }

    entry = without_private_keys(entry);
    // Rights come from the pairing this PC made, never from what the message
    // says of itself: a phone that was never paired (or was revoked) could
    // otherwise call itself "owner" and have its entry approved and posted.
    // The relay's list cannot be read: the error reaches the poll loop, the
    // entry is not acknowledged and comes again.
    Json claimed = device;
    claimed["id"] = device_id;
    Json paired = paired_device(claimed);
    std::string sent_name = device.contains("name") ? util::json_text(device["name"]) : "?";
    if (!paired.is_object()) {
        store_refused(row, sent_name, "salesman", created, entry, kRejected, kNotPaired);
        app.log_line("[kivo-z] entry from " + sent_name + ": " + util::member_json_text(entry, "title") +
                     " -> refused (phone not paired)");
        return;
    }
    bool has_role = paired.contains("role") && !paired["role"].is_null() && !util::json_text(paired["role"]).empty();
    std::string role = has_role ? util::json_text(paired["role"]) : "";
    std::string name = util::member_json_text(paired, "name");
    if (name.empty()) name = sent_name;

    Json st = settings();
    std::string status = role == "owner" && flag(st, "owner_auto") ? kApproved : kWaiting;
    std::string message;
    std::string requested = entry.contains("company") ? util::trim(util::json_text(entry["company"])) : "";
    std::string resolved = company(requested.empty() ? Json() : Json(requested));
    std::string type = util::member_json_text(entry, "type");

    // Journal and contra entries need an approver's rights, whatever the
    // restricted role is called (the dispatcher refuses the same roles).
    if (!is_approver(role) && (type == "journal" || type == "contra")) {
        status = kFailed;
        message = "Only the owner / accountant can make a Journal or Contra entry";
    }
    std::string stored_company = resolved;
    if (!requested.empty() && util::lower(resolved) != util::lower(requested)) {
        status = kFailed;
        message = "Company '" + requested + "' is not open for phones in Kivo AI (Mobile page > Settings)";
        stored_company = requested;
    }

    row["by_name"] = name;
    row["role"] = has_role ? role : "salesman";
    row["created"] = created.empty() ? now_iso() : created;
    row["company"] = stored_company;
    row["entry"] = entry;
    row["status"] = status;
    row["message"] = message;
    row["vno"] = "";
    row["updated"] = now_iso();
    row["approved_by"] = status == kApproved ? Json(name) : Json();
    add_entry(row);
    app.log_line("[kivo-z] entry from " + name + ": " + util::member_json_text(entry, "title") + " -> " + status);
}

// ---- decision ------------------------------------------------------------------------------

Json Mobile::decide(const std::string& eid, bool approve, const std::string& who, const std::string& reason,
                    const Json& changes) {
    if (approve && !changes.is_null() && !changes.is_object())
        throw EntryError("The corrections of an entry must be a list of fields");
    const std::vector<std::string> open = {kWaiting, kFailed};
    // The test and the write are one step under the store's lock
    // (set_entry_if), so of two decisions at the same moment one wins and
    // the other is told what the first one did.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Json row = get_entry(eid);
        if (row.is_null()) throw EntryError("Entry not found");
        std::string status = util::member_json_text(row, "status");
        if (status != kWaiting && status != kFailed)
            throw EntryError("This entry is already " + util::replace_all(status, "_", " "));
        Json cols = Json::object();
        if (approve) {
            Json entry = row["entry"].is_object() ? row["entry"] : Json::object();
            if (changes.is_object())
                for (const char* k : kCorrections)
                    if (changes.contains(k)) entry[k] = changes[k];
            cols["entry"] = entry;
            cols["status"] = kApproved;
            cols["approved_by"] = who;
            cols["message"] = "";
        } else {
            cols["status"] = kRejected;
            cols["approved_by"] = who;
            cols["message"] = reason.empty() ? std::string("Rejected") : util::cp_cut(reason, 300);
        }
        if (set_entry_if(eid, open, cols)) {
            push_status();
            return Json{{"ok", true}};
        }
    }
    Json row = get_entry(eid);
    if (row.is_null()) throw EntryError("Entry not found");
    throw EntryError("This entry is already " + util::replace_all(util::member_json_text(row, "status"), "_", " "));
}

// ---- state push ------------------------------------------------------------------------------

void Mobile::push_status() {
    Json rows = unpushed_entries(300);
    if (!rows.is_array() || rows.empty()) return;
    Json items = Json::array();
    std::vector<std::pair<std::string, std::int64_t>> sent;
    for (const auto& r : rows) {
        const Json& e = r["entry"];
        Json summary = Json::object();
        for (const char* k : {"type", "date", "party", "amount", "title", "order_no"}) summary[k] = value_or_null(e, k);
        summary["company"] = r["company"];
        Json item = Json::object();
        item["id"] = r["id"];
        item["device_id"] = r["device_id"];
        item["status"] = r["status"];
        item["message"] = r["message"].is_null() ? Json("") : r["message"];
        item["vno"] = r["vno"].is_null() ? Json("") : r["vno"];
        item["summary"] = summary;
        items.push_back(item);
        sent.emplace_back(util::json_text(r["id"]), r.value("rev", std::int64_t{0}));
    }
    try {
        Json reply = call("/relay/pc/status", one("items", items));
        if (!reply.is_object()) throw std::runtime_error("the relay's answer is not a JSON object");
        if (reply.contains("ok") && reply["ok"] == true) mark_pushed(sent);
    } catch (const std::exception& e) {
        app.log_line(std::string("[kivo-z] status push: ") + e.what());
    }
}

// ---- posting ---------------------------------------------------------------------------------

void Mobile::post_soon() {
    spawn([this] {
        try {
            post_ready();
        } catch (const std::exception& e) {
            app.log_line(std::string("[kivo-z] post: ") + e.what());
        }
    });
}

int Mobile::post_ready() {
    std::unique_lock lk(pass_mu_);
    std::uint64_t ticket = ++pass_requested_;
    for (;;) {
        // A pass that started after this one was asked for has covered it.
        if (pass_finished_ >= ticket) return pass_last_count_;
        if (!pass_running_) break;
        pass_cv_.wait(lk);
    }
    pass_running_ = true;
    std::uint64_t covers = pass_requested_;
    lk.unlock();
    int n = 0;
    std::exception_ptr failure;
    try {
        n = run_pass_();
    } catch (...) {
        failure = std::current_exception();
    }
    lk.lock();
    pass_running_ = false;
    pass_finished_ = covers;
    pass_last_count_ = n;
    pass_cv_.notify_all();
    lk.unlock();
    if (failure) std::rethrow_exception(failure);
    return n;
}

int Mobile::run_pass_() {
    // Every approved entry, oldest first: a page of newer entries that wait
    // for a company that is not open never keeps older ones of an open
    // company from their turn.
    Json rows = list_entries({kApproved}, "", -1);
    if (!rows.is_array() || rows.empty()) return 0;
    std::vector<Json> order(rows.rbegin(), rows.rend());
    std::stable_sort(order.begin(), order.end(), [](const Json& a, const Json& b) {
        return std::make_pair(util::member_json_text(a, "created"), util::json_text(a["id"])) < std::make_pair(util::member_json_text(b, "created"), util::json_text(b["id"]));
    });

    if (!app.config().entries_enabled.get()) {
        for (const auto& r : order)
            if (util::member_json_text(r, "message") != kPostingOff)
                set_entry_if(util::json_text(r["id"]), {kApproved}, one("message", kPostingOff));
        return 0;
    }

    std::set<std::string> open;
    try {
        auto syncer = app.sync_engine();
        if (!syncer || !syncer->client) throw std::runtime_error("no Tally client");
        for (const auto& c : syncer->client->companies()) open.insert(util::lower(c.name));
        set_tally("open");
    } catch (const std::exception&) {
        open.clear();
        set_tally("closed");
    }

    int count = 0;
    for (const auto& r : order) {
        std::string id = util::json_text(r["id"]);
        std::string comp = util::member_json_text(r, "company");
        if (comp.empty()) comp = company();
        if (!comp.empty() && open.count(util::lower(comp))) {
            try {
                count += post_one(r, comp);
            } catch (const std::exception& e) {
                // The entry stays approved with the reason; the others go on.
                set_entry_if(id, {kApproved}, one("message", util::cp_cut(e.what(), 300)));
            }
            continue;
        }
        std::string waiting = !open.empty() || tally() == "open"
                                  ? "Waiting for Tally - open company '" + comp + "'"
                                  : std::string(kTallyDown);
        if (util::member_json_text(r, "message") != waiting) set_entry_if(id, {kApproved}, one("message", waiting));
    }
    if (count) push_status();
    return count;
}

int Mobile::post_one(const Json& row, const std::string& comp) {
    std::string id = util::json_text(row["id"]);
    // The claim: still approved, tested and marked in one step under the
    // store's lock. An entry that another pass took, or that changed
    // meanwhile, is left alone.
    if (!set_entry_if(id, {kApproved}, one("message", kClaim))) return 0;
    auto finish = [&](const char* status, const std::string& message) {
        Json cols = Json::object();
        cols["status"] = status;
        cols["message"] = message;
        set_entry_if(id, {kApproved}, cols);
    };

    Json entry = without_private_keys(row["entry"].is_object() ? row["entry"] : Json::object());
    entry["_by"] = util::member_json_text(row, "by_name");
    Json voucher;
    try {
        auto con = store::connect(comp, true);
        voucher = to_voucher(con, entry, settings_for(comp, company()));
    } catch (const EntryError& e) {
        finish(kFailed, e.what());
        return 0;
    } catch (const MalformedEntry& e) {
        finish(kFailed, e.what());
        return 0;
    }
    voucher["ref_id"] = "Z-" + id;

    Json payload = Json::object();
    payload["source"] = "Kivo Z";
    payload["company"] = comp;
    payload["vouchers"] = Json::array({voucher});
    posting::Host host = posting::host_of(app);
    Json pv = posting::preview(host, payload, comp, false);
    Json prow = pv.contains("rows") && pv["rows"].is_array() && !pv["rows"].empty() ? pv["rows"].back() : Json::object();
    std::string pstatus = util::member_json_text(prow, "status");
    if (pstatus == "duplicate") {
        finish(kPosted, "Already in Tally");
        return 1;
    }
    if (pstatus != "ok") {
        std::vector<std::string> names;
        if (prow.contains("missing") && prow["missing"].is_array())
            for (const auto& m : prow["missing"]) names.push_back(util::member_json_text(m, "kind") + " '" + util::member_json_text(m, "name") + "'");
        std::string msg;
        if (!names.empty()) {
            msg = "Not found in Tally: " + util::join(names, ", ") + " - check the name, or create it in Tally";
        } else {
            msg = util::member_json_text(prow, "message");
            if (msg.empty()) msg = "Could not prepare the entry";
        }
        finish(kFailed, msg);
        return 0;
    }
    Json cr = posting::commit(host, {util::member_json_text(prow, "draft_id")});
    Json res = cr.contains("results") && cr["results"].is_array() && !cr["results"].empty() ? cr["results"][0]
                                                                                            : Json::object();
    if (res.value("unknown", false) == true) {
        // Tally may hold it: the entry stays approved, and the next pass
        // looks for it in Tally before anything is sent again.
        set_entry_if(id, {kApproved}, one("message", util::member_json_text(res, "message")));
        return 0;
    }
    if (res.contains("ok") && res["ok"] == true) {
        finish(kPosted, util::member_json_text(res, "message"));
        app.log_line("[kivo-z] posted " + id + " " + util::member_json_text(prow, "title"));
        return 1;
    }
    finish(kFailed, util::member_json_text(res, "message"));
    return 0;
}

// ---- the entry routes of the phone ---------------------------------------------------------------

PhoneAnswer phone_entries(PhoneCtx& ctx) {
    std::string own = ctx.dev.is_object() && ctx.dev.contains("id") ? util::json_text(ctx.dev["id"]) : "";
    Json items = Json::array();
    // A restricted phone sees only its own entries; one that does not say
    // which phone it is sees none (an empty filter would show every phone's).
    if (is_approver(ctx.role) || !own.empty()) {
        Json rows = list_entries({}, is_approver(ctx.role) ? std::string() : own, 150);
        for (const auto& r : rows) {
            Json it = Json::object();
            it["id"] = r["id"];
            it["by"] = r["by_name"];
            it["status"] = r["status"];
            it["message"] = r["message"];
            it["vno"] = r["vno"];
            it["created"] = r["created"];
            it["entry"] = r["entry"];
            it["mine"] = !own.empty() && r["device_id"].is_string() && r["device_id"].get<std::string>() == own;
            items.push_back(it);
        }
    }
    return {200, Json{{"ok", true}, {"entries", items}}};
}

PhoneAnswer phone_decide(PhoneCtx& ctx) {
    std::string eid = ctx.body.is_object() && ctx.body.contains("id") ? util::json_text(ctx.body["id"]) : "";
    std::string who = ctx.dev.is_object() && ctx.dev.contains("name") ? util::json_text(ctx.dev["name"]) : "?";
    std::string reason = ctx.body.is_object() && ctx.body.contains("reason") ? util::json_text(ctx.body["reason"]) : "";
    Json res = ctx.mob.decide(eid, ctx.path == "/approve", who, reason);
    ctx.mob.post_soon();
    return {200, res};
}

PhoneAnswer phone_preview(PhoneCtx& ctx) {
    auto [comp, con] = comp_con(ctx.mob, ctx.body);
    Json entry = without_private_keys(object_or_empty(ctx.body, "entry"));
    if (!entry.is_object()) throw EntryError("The entry could not be read");
    entry["_by"] = ctx.dev.is_object() && ctx.dev.contains("name") ? util::json_text(ctx.dev["name"]) : "";
    Json voucher;
    try {
        voucher = to_voucher(con, entry, settings_for(comp, ctx.mob.company()));
    } catch (const MalformedEntry& e) {
        // A value of the wrong form is the phone's to correct, like a refusal.
        throw EntryError(e.what());
    }
    return {200, Json{{"ok", true}, {"voucher", voucher}}};
}

// ---- the web page's status -----------------------------------------------------------------------

Json Mobile::summary() {
    Json counts = count_by_status();
    Json st = state();
    Json s = Json::object();
    s["connected"] = st["connected"];
    s["error"] = st["error"];
    s["tally"] = st["tally"];
    for (const char* k : {kWaiting, kApproved, kFailed, kPosted, kRejected})
        s[k] = counts.is_object() && counts.contains(k) ? counts[k] : Json(0);
    s["enabled"] = flag(settings(), "enabled");
    return s;
}

}  // namespace zandrel::mobile
