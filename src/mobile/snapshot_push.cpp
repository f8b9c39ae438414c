// The company records of the phones: built from each company's copy and
// uploaded to the relay when they changed since the last accepted upload.
#include <set>

#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/snapshot.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

// Builds the record of one company, a blank name meaning the one company() gives. When that is
// blank too, the result is an empty name with an empty object and no database is opened.
std::pair<std::string, Json> Mobile::snapshot(const std::string& comp) {
    std::string company = comp.empty() ? this->company() : comp;
    if (company.empty()) return {"", Json::object()};
    auto con = store::connect(company, true);
    std::string main = this->company();
    Json s = settings_for(company, main);
    EntryDefaults g = guess(con, s);
    SnapshotInputs in;
    // A state that is missing or not a string becomes empty text, so get is never asked for a type
    // the value does not have.
    Json st = s.is_object() && s.contains("state") ? s["state"] : Json();
    in.state = st.is_string() ? st.get<std::string>() : std::string();
    in.vtypes = g.vtypes;
    in.defaults = g.ledgers;
    // Only the record of the company that company() names carries the list of all companies.
    if (company == this->company()) {
        Json list = Json::array();
        for (const auto& c : companies()) list.push_back(c);
        in.companies = std::move(list);
    }
    return {company, build_snapshot(con, company, in)};
}

// Compares names in lower case, so a difference in case alone is not a missing record. A null
// gives false, while any other value that is not an array counts as holding nothing. A true answer
// stamps resend_at: stamped at 1000, a call at 1299 gets false and one at 1300 compares again.
bool Mobile::missing_snaps(const Json& held) {
    if (held.is_null()) return false;
    {
        std::lock_guard lk(snap_mu);
        if (util::now_seconds() - resend_at < 300) return false;
    }
    std::set<std::string> have;
    if (held.is_array())
        for (const auto& h : held) have.insert(util::lower(util::json_text(h)));
    bool all = true;
    for (const auto& c : companies())
        if (!have.count(util::lower(c))) all = false;
    if (all) return false;
    std::lock_guard lk(snap_mu);
    resend_at = util::now_seconds();
    return true;
}

// One company's failure makes the result false but does not stop the others; unchanged records
// count as success.
bool Mobile::push_snapshot(bool force) {
    auto list = companies();
    if (list.empty()) return false;
    bool ok = true;
    std::map<std::string, std::string> sent;
    {
        // The comparison works on a copy, so snap_mu is not held while records are built and
        // uploaded.
        std::lock_guard lk(snap_mu);
        if (snap_key) sent = *snap_key;
    }
    Json names = Json::array();
    for (const auto& c : list) names.push_back(c);
    // The first company goes last: A, B, C is sent as B, C, A. The early return above guarantees
    // that begin() + 1 is valid.
    std::vector<std::string> order(list.begin() + 1, list.end());
    order.push_back(list.front());
    for (const auto& c : order) {
        std::pair<std::string, Json> rec;
        try {
            rec = snapshot(c);
        } catch (const std::exception& e) {
            app.log_line("[kivo-z] snapshot " + c + ": " + e.what());
            ok = false;
            continue;
        }
        std::string text = canonical_text(rec.second);
        auto it = sent.find(c);
        if (!force && it != sent.end() && it->second == text) continue;
        Json up = Json::object();
        // The name must be read before the next line moves the record away.
        up["company"] = rec.second.value("company", c);
        up["data"] = std::move(rec.second);
        up["main"] = c == list.front();
        up["companies"] = names;
        Json reply = call("/relay/pc/snapshot", up, 60);
        if (reply.is_object() && reply.value("ok", Json(false)) == Json(true)) {
            sent[c] = std::move(text);
            // Each accepted text is kept at once, so a later relay failure in
            // this push does not upload the record again next time.
            std::lock_guard lk(snap_mu);
            if (!snap_key) snap_key.emplace();
            (*snap_key)[c] = sent[c];
        } else {
            ok = false;
        }
    }
    {
        std::lock_guard lk(snap_mu);
        if (!snap_key) snap_key.emplace();
        for (auto& [k, v] : sent) (*snap_key)[k] = v;
    }
    if (ok) set_last_snapshot(util::now_seconds());
    return ok;
}

}  // namespace zandrel::mobile
