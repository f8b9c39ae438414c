// Commit: the accepted drafts posted to Tally one by one, each posted
// reference recorded, and a sync asked for when anything was posted.
//
// A voucher with a ref_id is posted at most once. Its intent is written to the
// posted register ("state" "sending") before the request goes out; Tally's
// refusal removes it, its acceptance makes it a finished record, and an answer
// that never came leaves "state" "unknown" with a result row {ok false,
// unknown true, message "not known yet - checking Tally before sending
// again (...)"}. A later commit of a reference with an open intent (also after
// a restart) looks for the voucher in Tally first and records it as posted
// when found: "✓ Already in Tally (found there; not sent again)". Not found,
// it is sent only once no earlier send of the reference can still reach
// Tally; until then the row is refused with entries::not_answered_yet. A
// spreadsheet row's made-up reference (no ref_id of its own), a bill's and a
// voucher number's are tied to the open references of the same voucher on
// other dates of the same or the adjoining financial year: its date
// corrected, it is looked for there first.
#include <algorithm>
#include <cstdlib>

#include "core/app_context.hpp"
#include "entries/attempts.hpp"
#include "entries/post_once.hpp"
#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

Host host_of(core::AppContext& app) {
    Host h;
    h.pick_company = [&app](const std::string& wanted) { return app.pick_company(wanted); };
    h.connect = [](const std::string& company) { return store::connect(company, false); };
    auto syncer = app.sync_engine();
    h.client = syncer ? syncer->client.get() : nullptr;
    h.background_sync = [&app](double delay, bool force) { app.background_sync(delay, force); };
    return h;
}

bool order_items_ok(const Host& host, const entries::EntryDraft& d) {
    const Json& data = d.data;
    if (!data.is_object() || !data.value("is_order", false)) return true;
    if (blank(data.value("items", Json()))) return true;
    if (!host.client) return true;
    try {
        std::string date = display_text(data.value("date", Json("")));
        auto vs = host.client->vouchers(d.company, date, date);
        std::string vt = display_text(data.value("voucher_type", Json(""))), party = display_text(data.value("party", Json("")));
        const tally::VoucherRecord* newest = nullptr;
        for (const auto& v : vs)
            if (v.vtype == vt && v.party == party && (!newest || v.master_id > newest->master_id)) newest = &v;
        if (!newest) return true;
        return !newest->inventory.empty();
    } catch (const std::exception& e) {
        return true;
    }
}

namespace {

// `sends`: the open attempts of the reference before this one; an open
// record adds this draft's (`sent` telling how long it may reach Tally), so
// that a later draft (its date corrected, say) looks for the voucher on
// every date it was sent with.
Json register_record(const entries::EntryDraft& d, std::int64_t vch, const char* state, const Json& sends = Json::array(),
                     const entries::Arrival& sent = {}) {
    Json info = Json::object();
    info["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    info["title"] = d.title;
    info["kind"] = d.kind;
    info["source"] = d.data.is_object() ? display_text(d.data.value("source", Json(""))) : "";
    info["tally_id"] = vch;
    if (state) {
        info["state"] = state;
        Json all = sends.is_array() ? sends : Json::array();
        const Json find = entries::attempts::find_of(d);
        // A send of the same voucher before is kept as one with this one:
        // the pair may reach Tally as long as either may.
        entries::Arrival arrival = sent;
        const auto same = [&](const Json& s) { return s.is_object() && s.value("find", Json()) == find; };
        for (const Json& s : all)
            if (same(s)) arrival = entries::later_arrival(arrival, entries::arrival_of(s, 0));
        all.erase(std::remove_if(all.begin(), all.end(), same), all.end());
        Json send{{"at", util::local_time_text("%Y-%m-%dT%H:%M:%S",
                                               std::chrono::system_clock::from_time_t(static_cast<std::time_t>(arrival.sent)))},
                  {"find", find}};
        entries::keep_arrival(send, arrival);
        all.push_back(std::move(send));
        info["sends"] = std::move(all);
    }
    return info;
}

// The attempts an open record of a reference names; a record written before
// records kept them names none.
Json sends_of(const std::string& company, const std::string& ref) {
    Json rec = posted(company).value(ref, Json::object());
    Json sends = rec.is_object() ? rec.value("sends", Json::array()) : Json::array();
    return sends.is_array() ? sends : Json::array();
}

// What the user reads of a voucher a look found in Tally: when and under
// which id it went, and how it differs from what was sent.
std::string found_words(const Json& res) {
    std::string out;
    if (std::string when = entries::posted_words(res); !when.empty()) out += " - " + when;
    if (res.contains("differs") && res["differs"].is_string()) out += " - ⚠ but " + res["differs"].get<std::string>();
    return out;
}

// An earlier attempt of the reference, sent with another date, is in Tally:
// this draft is not sent.
std::string found_on_other_date(const Json& res) {
    std::string day = res.value("date", std::string());
    std::string plain = day;
    std::erase(plain, '-');
    if (auto d = util::parse_yyyymmdd(plain)) day = util::to_dmy(*d);
    std::string out = "Already in Tally dated " + day + " (sent before without an answer; not sent again)";
    if (std::string when = entries::posted_words(res); !when.empty()) out += " - " + when;
    return out + " - correct it in Tally";
}

// The made-up reference of a spreadsheet row with a voucher number and no
// ref_id is "XL/<type>/<number>/<date as typed>", a bill photo's is
// "BILL-<supplier>/<bill no.>/<financial year>", and a voucher known by its
// number alone is "NO/<type>/<financial year>/<number>": a row, bill or
// voucher whose date the user corrected (across 31 March, for a bill or a
// number) gets another one. The references that differ only in that part,
// whose outcome is open, are of the same voucher sent before when it was
// sent dated as entries::date_corrected allows a numbered voucher (the same
// financial year or the one beside it); the empty list for any other
// reference.
std::vector<std::string> open_same_rows(const std::string& company, const std::string& ref, const std::string& date) {
    std::vector<std::string> out;
    std::vector<std::string> keys;
    const Json reg = posted(company);
    if (ref.rfind("NO/", 0) == 0) {
        const auto year = financial_year_start(Json(date));
        const auto at = year ? ref.find("/" + financial_year_name(*year) + "/", 3) : std::string::npos;
        if (at == std::string::npos) return out;
        const std::string head = ref.substr(0, at + 1), tail = ref.substr(at + 1 + financial_year_name(*year).size());
        for (const int y : {*year - 1, *year + 1})
            if (reg.contains(head + financial_year_name(y) + tail)) keys.push_back(head + financial_year_name(y) + tail);
    } else {
        const auto cut = ref.rfind('/');
        const bool made_up = ref.rfind("XL/", 0) == 0 || ref.rfind("BILL-", 0) == 0;
        if (!made_up || cut == std::string::npos || cut < 3) return out;
        const std::string stem = ref.substr(0, cut + 1);
        for (const auto& [key, rec] : reg.items())
            if (key != ref && key.rfind(stem, 0) == 0 && key.find('/', stem.size()) == std::string::npos) keys.push_back(key);
    }
    for (const std::string& key : keys) {
        const Json& rec = reg[key];
        if (settled(rec)) continue;
        // Voucher and bill numbers start again each year, so a settled one of
        // another year is another voucher; an open one carries its own mark, and one
        // look tells whether Tally holds it.
        const Json sends = rec.value("sends", Json::array());
        const bool near = sends.is_array() && std::any_of(sends.begin(), sends.end(), [&](const Json& s) {
            const std::string sent = s.is_object() ? display_text(s.value("find", Json::object()).value("date", Json(""))) : "";
            return sent == date || entries::date_corrected(sent, date, true);
        });
        if (near) out.push_back(key);
    }
    return out;
}

// The one of `sends` that may reach Tally the longest while one still may;
// {0, 0} when none may. `timeout`: the Tally time-out now, for sends kept
// before they kept their own time.
entries::Arrival on_its_way(const Json& sends, double timeout) {
    entries::Arrival latest;
    for (const Json& s : sends)
        if (const entries::Arrival a = entries::arrival_of(s, timeout); entries::still_on_its_way(a))
            latest = entries::later_arrival(latest, a);
    return latest;
}

// `waiting` or a noted attempt of the voucher of `d` (any door's), whichever
// may reach Tally the longer: a register's send is stamped before the
// confirm, which may look in Tally before its request goes out, and the
// attempt's note is stamped as it goes.
entries::Arrival with_noted_attempts(entries::Arrival waiting, const entries::EntryDraft& d, double timeout) {
    for (const Json& note : entries::open_attempts(d.company, entries::voucher_identity(d)))
        if (note.value("state", std::string()) != "posted")
            if (const entries::Arrival a = entries::arrival_of(note, timeout); entries::still_on_its_way(a))
                waiting = entries::later_arrival(waiting, a);
    return waiting;
}

std::string rejection(const Json& res) {
    std::vector<std::string> errs;
    if (res.is_object() && res.contains("line_errors") && res["line_errors"].is_array())
        for (const auto& e : res["line_errors"]) errs.push_back(display_text(e));
    std::string joined = util::join(errs, "; ");
    if (joined.empty())
        joined = "errors " + std::to_string(res.is_object() && res.contains("errors") && res["errors"].is_number()
                                                ? res["errors"].get<std::int64_t>()
                                                : 0);
    return joined;
}

}  // namespace

Json commit(const Host& host, const std::vector<std::string>& draft_ids) {
    Json results = Json::array();
    bool any = false;
    int n_ok = 0, n_failed = 0;
    auto add = [&](const std::string& id, bool ok, const std::string& message, bool unknown = false) {
        Json r{{"draft_id", id}, {"ok", ok}, {"message", message}};
        if (unknown) r["unknown"] = true;
        results.push_back(std::move(r));
        (ok ? n_ok : n_failed)++;
    };
    for (const auto& id : draft_ids) {
        auto d = entries::draft_store().get(id);
        if (!d) {
            add(id, false, "Draft has expired - please Check again");
            continue;
        }
        std::string ref = d->data.is_object() ? display_text(d->data.value("ref_id", Json(""))) : "";
        bool guarded = !ref.empty() && d->kind == "voucher";
        Reservation r = Reservation::ok;
        if (guarded) {
            // Reserved under the module lock until recorded or released, so
            // two commits at once never post one reference twice.
            r = reserve_ref(d->company, ref);
            if (r == Reservation::posted || r == Reservation::busy) {
                add(id, false,
                    r == Reservation::posted ? "This ref_id is already posted" : "This ref_id is being posted right now");
                continue;
            }
        }
        struct Release {
            bool on;
            std::string company, ref;
            ~Release() {
                if (on) release_ref(company, ref);
            }
        } release{guarded, d->company, ref};
        if (!host.client) throw std::runtime_error("no Tally client");
        const Json sends = guarded ? sends_of(d->company, ref) : Json::array();
        const std::string date = d->data.is_object() ? display_text(d->data.value("date", Json(""))) : "";
        // The same spreadsheet row sent before on another date: reserved
        // too while this one is posted, so neither goes out meanwhile.
        struct Linked {
            std::string company;
            std::vector<std::string> refs;
            ~Linked() {
                for (const auto& ref : refs) release_ref(company, ref);
            }
        } linked{d->company, {}};
        bool busy = false;
        if (guarded)
            for (const std::string& other : open_same_rows(d->company, ref, date)) {
                const Reservation o = reserve_ref(d->company, other);
                if (o == Reservation::busy) busy = true;
                else if (o == Reservation::check) linked.refs.push_back(other);
                else if (o == Reservation::ok) release_ref(d->company, other);  // settled meanwhile
            }
        if (busy) {
            add(id, false, "This row is being posted right now");
            continue;
        }
        Json earlier = sends;
        for (const auto& other : linked.refs)
            for (const Json& s : sends_of(d->company, other)) earlier.push_back(s);
        const bool maybe_sent = r == Reservation::check || !linked.refs.empty();
        if (maybe_sent) {
            // An earlier attempt may be in Tally under another date (the
            // draft's date corrected since): looked for on each date first.
            Json others = Json::array(), same = Json::array();
            for (const Json& s : earlier)
                if (s.is_object())
                    (s.value("find", Json::object()).value("date", std::string()) != date ? others : same).push_back(s);
            Json there;
            entries::Arrival waiting;
            try {
                there = entries::look_for_sends(*host.client, d->company, others);
                // Not there yet proves nothing while a send may still arrive;
                // one found on this date is the confirm's to report.
                if (!there.is_object() && (waiting = on_its_way(earlier, host.client->timeout())).until != 0 &&
                    entries::look_for_sends(*host.client, d->company, same).is_object())
                    waiting = {};
            } catch (const std::exception& e) {
                add(id, false, std::string(entries::kNotKnownYet) + " (Tally could not be asked: " + e.what() + ")", true);
                continue;
            }
            if (there.is_object()) {
                const Json record = register_record(*d, there.value("tally_id", Json(0)).get<std::int64_t>(), nullptr);
                mark_posted(d->company, ref, record);
                // The row as first sent is in Tally too: imported again, it
                // reads as posted.
                for (const auto& other : linked.refs) mark_posted(d->company, other, record);
                add(id, false, found_on_other_date(there));
                continue;
            }
            if (waiting.until != 0) {
                add(id, false, entries::not_answered_yet(with_noted_attempts(waiting, *d, host.client->timeout())), true);
                continue;
            }
        }
        // The intent is on disk before the request goes out: a program that
        // ends before Tally's answer is recorded finds it at the next start
        // and looks in Tally instead of sending the voucher a second time.
        if (guarded)
            mark_posted(d->company, ref,
                        register_record(*d, 0, r == Reservation::ok ? "sending" : "unknown", sends,
                                        entries::arrival_sent_now(host.client->timeout())));
        try {
            d = entries::confirm_once(*host.client, id, maybe_sent);
        } catch (const EntryError& e) {
            // Refused before anything was sent by this attempt.
            if (guarded && r == Reservation::ok) forget_ref(d->company, ref);
            add(id, false, e.what());
            continue;
        }
        Json res = d->result();
        if (res.is_object() && res.value("ok", false)) {
            any = true;
            std::int64_t vch = res.contains("last_vch_id") && res["last_vch_id"].is_number_integer()
                                   ? res["last_vch_id"].get<std::int64_t>()
                                   : 0;
            if (!ref.empty()) mark_posted(d->company, ref, register_record(*d, vch, nullptr));
            // The row sent before on another date is this voucher: its row
            // imported again reads as posted rather than going out again.
            for (const auto& other : linked.refs) mark_posted(d->company, other, register_record(*d, vch, nullptr));
            bool found = res.value("found", false);
            std::string msg = found ? "✓ Already in Tally (found there; not sent again)" + found_words(res) : "✓ Created in Tally";
            if (vch != 0) msg += " (id " + std::to_string(vch) + ")";
            if (res.contains("warning") && res["warning"].is_string()) msg += " - ⚠ " + res["warning"].get<std::string>();
            if (!found && !order_items_ok(host, *d))
                msg += " - ⚠ but Tally did not keep the items. Please open the order in Tally and add them";
            add(id, true, msg);
        } else if (res.is_object() && res.value("unknown", false)) {
            // Kept as the request went out and ended, not as this record
            // is written.
            if (guarded)
                mark_posted(d->company, ref, register_record(*d, 0, "unknown", sends, entries::arrival_of(res, 0)));
            add(id, false, rejection(res), true);
        } else if (res.is_object() && res.value("undecided", false)) {
            // Nothing was sent: the user decides whether the voucher found
            // in Tally is this one.
            if (guarded && r == Reservation::ok) forget_ref(d->company, ref);
            add(id, false, rejection(res));
        } else {
            // Tally answered and took nothing: the reference is free again.
            if (guarded) forget_ref(d->company, ref);
            add(id, false, "Tally rejected it: " + rejection(res));
        }
    }
    if (any && host.background_sync) host.background_sync(1, true);
    Json out = Json::object();
    out["ok"] = true;
    out["results"] = std::move(results);
    out["posted"] = n_ok;
    out["failed"] = n_failed;
    return out;
}

}  // namespace zandrel::posting
