// The tables of the entries, the draft store, the import envelope and the
// money forms of previews and Tally XML.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "entries/attempts.hpp"
#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/xml_chars.hpp"

namespace zandrel::entries {

// ---- tables ------------------------------------------------------------------------------

const std::vector<std::string> kSupportedBases = [] {
    std::vector<std::string> s{"Sales",   "Purchase", "Receipt",     "Payment",
                               "Journal", "Contra",   "Credit Note", "Debit Note"};
    std::sort(s.begin(), s.end());
    return s;
}();

bool is_supported_base(std::string_view base) {
    const auto& s = kSupportedBases;
    return std::find(s.begin(), s.end(), base) != s.end();
}

const std::vector<std::string> kInvoiceBases{"Sales", "Purchase", "Credit Note", "Debit Note"};

bool is_invoice_base(std::string_view base) {
    const auto& s = kInvoiceBases;
    return std::find(s.begin(), s.end(), base) != s.end();
}

bool gstin_valid(std::string_view g) {
    if (g.size() != 15) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto cap = [](char c) { return c >= 'A' && c <= 'Z'; };
    for (int i : {0, 1, 7, 8, 9, 10})
        if (!digit(g[i])) return false;
    for (int i : {2, 3, 4, 5, 6, 11})
        if (!cap(g[i])) return false;
    if (!((g[12] >= '1' && g[12] <= '9') || cap(g[12]))) return false;
    if (g[13] != 'Z') return false;
    return digit(g[14]) || cap(g[14]);
}

const std::map<std::string, std::string> kStateByCode{
    {"01", "Jammu & Kashmir"},
    {"02", "Himachal Pradesh"},
    {"03", "Punjab"},
    {"04", "Chandigarh"},
    {"05", "Uttarakhand"},
    {"06", "Haryana"},
    {"07", "Delhi"},
    {"08", "Rajasthan"},
    {"09", "Uttar Pradesh"},
    {"10", "Bihar"},
    {"11", "Sikkim"},
    {"12", "Arunachal Pradesh"},
    {"13", "Nagaland"},
    {"14", "Manipur"},
    {"15", "Mizoram"},
    {"16", "Tripura"},
    {"17", "Meghalaya"},
    {"18", "Assam"},
    {"19", "West Bengal"},
    {"20", "Jharkhand"},
    {"21", "Odisha"},
    {"22", "Chhattisgarh"},
    {"23", "Madhya Pradesh"},
    {"24", "Gujarat"},
    {"26", "Dadra & Nagar Haveli and Daman & Diu"},
    {"27", "Maharashtra"},
    {"29", "Karnataka"},
    {"30", "Goa"},
    {"31", "Lakshadweep"},
    {"32", "Kerala"},
    {"33", "Tamil Nadu"},
    {"34", "Puducherry"},
    {"35", "Andaman & Nicobar Islands"},
    {"36", "Telangana"},
    {"37", "Andhra Pradesh"},
    {"38", "Ladakh"},
};

std::string state_of_code(std::string_view code) {
    auto it = kStateByCode.find(std::string(code));
    return it == kStateByCode.end() ? std::string() : it->second;
}

// ---- drafts --------------------------------------------------------------------------------

std::string EntryDraft::status() const {
    std::lock_guard lk(mu_);
    return status_;
}

Json EntryDraft::result() const {
    std::lock_guard lk(mu_);
    return result_;
}

// "unknown" may be posted again too: confirm looks in Tally first.
std::string EntryDraft::begin_posting() {
    std::lock_guard lk(mu_);
    if (status_ != "draft" && status_ != "unknown") return status_;
    status_ = "posting";
    return {};
}

void EntryDraft::finish_posting(Json result) {
    std::lock_guard lk(mu_);
    bool ok = result.is_object() && result.value("ok", false) == true;
    bool unknown = result.is_object() && result.value("unknown", false) == true;
    status_ = ok ? "done" : unknown ? "unknown" : "draft";
    result_ = std::move(result);
}

DraftPtr DraftStore::add(DraftPtr d) {
    std::lock_guard lk(lock_);
    auto it = items_.find(d->id);
    if (it != items_.end()) {
        *it->second = d;  // the new draft takes the old one's place in the order
    } else {
        order_.push_back(d);
        items_.emplace(d->id, std::prev(order_.end()));
    }
    while (order_.size() > kMaxDrafts) {
        items_.erase(order_.front()->id);
        order_.pop_front();
    }
    return d;
}

DraftPtr DraftStore::get(const std::string& id) const {
    std::lock_guard lk(lock_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : *it->second;
}

std::size_t DraftStore::size() const {
    std::lock_guard lk(lock_);
    return order_.size();
}

void DraftStore::clear() {
    std::lock_guard lk(lock_);
    items_.clear();
    order_.clear();
}

DraftStore& draft_store() {
    static DraftStore s;
    return s;
}

namespace {

// Drafts whose confirm the entry page is showing as posted in this
// process; their notes say so on disk once the answer went out.
std::mutex& answered_lock() {
    static std::mutex mu;
    return mu;
}
std::set<std::string>& answered() {
    static std::set<std::string> ids;
    return ids;
}

bool answered_on_page(const std::string& draft_id) {
    std::lock_guard lk(answered_lock());
    return answered().count(draft_id) > 0;
}

}  // namespace

void note_answered(const EntryDraft& d) {
    const Json r = d.result();
    if (d.status() != "done" || !r.is_object() || r.value("ok", false) != true) return;
    std::lock_guard lk(answered_lock());
    auto& ids = answered();
    // Drafts the store has let go are never drafted against again.
    for (auto it = ids.begin(); it != ids.end();) it = draft_store().get(*it) ? std::next(it) : ids.erase(it);
    ids.insert(d.id);
}

void keep_answered(const EntryDraft& d) {
    const Json r = d.result();
    if (d.status() != "done" || !r.is_object() || r.value("ok", false) != true) return;
    try {
        attempts::note_answered(d.id);
    } catch (const std::exception& e) {
        // Memory still holds it until a restart; after one, the same entry
        // drafted again is looked for in Tally first, which sends nothing.
        console_log(std::string("[entry] could not note that a post was shown: ") + e.what());
    }
}

void tell_answered(EntryDraft& d) {
    bool still_posted = false, told_now = false;
    for (const Json& note : open_attempts(d.company, voucher_identity(d))) {
        if (note.value("state", std::string()) != "posted" || note.value("reported", false)) continue;
        const std::string draft = note.value("draft", std::string());
        if (!note.value("answered", false) && !answered_on_page(draft)) {
            still_posted = true;
            continue;
        }
        // The user read "Created in Tally" for it and reads now that it is
        // there: this draft is a second voucher on purpose.
        Json& earlier = d.earlier;
        earlier.erase(std::remove_if(earlier.begin(), earlier.end(),
                                     [&](const Json& e) { return e.is_object() && e.value("draft", std::string()) == draft; }),
                      earlier.end());
        d.told.push_back(draft);
        d.warnings.push_back(second_voucher_warning(note));
        told_now = true;
    }
    if (told_now && !still_posted)
        d.warnings.erase(std::remove(d.warnings.begin(), d.warnings.end(), Json(kPostedBefore)), d.warnings.end());
}

DraftPtr draft_voucher_to_show(Db& con, const std::string& company, const VoucherRequest& r) {
    DraftPtr d = draft_voucher(con, company, r, mark_for(r));
    tell_answered(*d);
    return d;
}

DraftPtr new_draft(std::string kind, std::string company, std::string title, Json preview, std::string xml,
                   Json warnings, Json data) {
    // The drafting paths name the field they refuse; this catches any they
    // missed, so no draft is ever shown that Tally cannot read.
    check_tally_text("A name or text of this entry", xml, util::TextLines::many);
    auto d = std::make_shared<EntryDraft>();
    d->id = util::uuid4_hex().substr(0, 10);
    d->kind = std::move(kind);
    d->company = std::move(company);
    d->title = std::move(title);
    d->preview = std::move(preview);
    d->xml = std::move(xml);
    d->warnings = std::move(warnings);
    d->data = std::move(data);
    d->created = util::local_time_text("%Y-%m-%d %H:%M:%S");
    // The user reads before posting that the same voucher is looked for first,
    // and the draft keeps what finds those attempts, whatever becomes of
    // their notes before it is posted.
    bool open = false, posted = false;
    for (const Json& note : open_attempts(d->company, voucher_identity(*d))) {
        const std::string draft = note.value("draft", std::string());
        if (note.value("state", std::string()) != "posted") {
            open = true;
        } else if (note.value("reported", false)) {
            // The user was told it is in Tally: this draft says so, and is
            // then a second voucher on purpose.
            d->told.push_back(draft);
            d->warnings.push_back(second_voucher_warning(note));
            continue;
        } else {
            posted = true;
        }
        d->earlier.push_back(Json{{"draft", draft}, {"find", note.value("find", Json::object())}});
    }
    if (open) d->warnings.push_back(kSentBeforeWithoutAnswer);
    if (posted) d->warnings.push_back(kPostedBefore);
    return draft_store().add(std::move(d));
}

std::string envelope(std::string_view company, std::string_view report, std::string_view body) {
    std::string s;
    s.reserve(body.size() + company.size() + report.size() + 320);
    s += "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
         "<REPORTNAME>";
    s += report;
    s += "</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>";
    s += tally::escape(company);
    s += "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\">";
    s += body;
    s += "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
    return s;
}

namespace {
Json view(const EntryDraft& d, bool with_xml) {
    Json v = Json::object();
    v["id"] = d.id;
    v["kind"] = d.kind;
    v["company"] = d.company;
    v["title"] = d.title;
    v["preview"] = d.preview;
    if (with_xml) v["xml"] = d.xml;
    v["warnings"] = d.warnings;
    v["data"] = d.data;
    v["status"] = d.status();
    v["created"] = d.created;
    v["result"] = d.result();
    return v;
}
}  // namespace

Json public_view(const EntryDraft& d) { return view(d, false); }
Json full_view(const EntryDraft& d) { return view(d, true); }

// ---- money and values ----------------------------------------------------------------------

std::string money(double x) { return "\xe2\x82\xb9" + util::grouped(x, 2); }

std::string xml_amount(double x) { return util::fixed(x, 2); }

void check_tally_text(std::string_view field, std::string_view value, util::TextLines lines) {
    auto bad = util::first_unfit_tally_char(value, lines);
    if (!bad) return;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*bad));
    throw EntryError(std::string(field) + " has a character that Tally cannot read (" + code + ") - please remove it");
}

std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return util::shortest(v.get<double>());
    return {};
}

}  // namespace zandrel::entries
