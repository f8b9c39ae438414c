// Posting a reviewed bill: the confirmed entry becomes a purchase voucher the
// way a phone entry does, is previewed and committed through the posting
// pipeline under its own reference, and the items chosen are learned.
#include <utf8proc.h>

#include "core/app_context.hpp"
#include "entries/entries.hpp"
#include "entries/phone_voucher.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace zandrel::billphoto {

namespace {

const char* const kAlreadyIn = "This bill is already in Tally (same supplier and bill no.)";

// Why the preview did not accept the voucher, in the user's words.
std::string refusal_reason(const Json& row) {
    Json missing = row.value("missing", Json());
    if (missing.is_array() && !missing.empty()) {
        std::vector<std::string> names;
        for (const auto& m : missing) {
            std::string kind = m.is_object() ? util::python_text_if_truthy(m.value("kind", Json())) : "";
            std::string name = m.is_object() ? util::python_text_if_truthy(m.value("name", Json())) : "";
            names.push_back(kind + " '" + name + "'");
        }
        return "Not found in Tally: " + util::join(names, ", ") + " - pick the right name, or create it in Tally first";
    }
    std::string msg = util::python_text_if_truthy(row.value("message", Json()));
    return msg.empty() ? "Could not make the entry" : msg;
}

// A combining mark (an Indic vowel sign, a virama): part of the letter it
// follows, so a name keeps it.
bool is_mark(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

// Letters, digits and vowel signs of `text`, lower-cased, at most `most`
// of them; each run of anything else between them becomes one "-" when
// `dashes` (so "12/3" stays apart from "123").
std::string key_of(const std::string& text, std::size_t most, bool dashes) {
    std::string kept;
    std::size_t n = 0;
    bool gap = false;
    util::for_each_codepoint(util::lower(text), [&](char32_t c) {
        const bool keep = c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                                   : c != 0xFFFD && (util::is_alnum_cp(c) || is_mark(c));
        if (!keep) {
            gap = !kept.empty();
            return true;
        }
        if (gap && dashes) kept += '-';
        gap = false;
        util::append_utf8(kept, c);
        return ++n < most;
    });
    return kept;
}

// Whether the voucher a reference of the earlier form was recorded for is
// this bill: the copy's voucher of that id has the same supplier, bill no.
// and financial year. One the copy does not show yet (or an attempt whose
// outcome is open) counts as this bill: sending it again could make two.
bool same_bill(util::sql::Db& con, const Json& record, const Json& entry, const std::string& ledger) {
    const std::int64_t id = record.is_object() && record.value("tally_id", Json(0)).is_number_integer()
                                ? record["tally_id"].get<std::int64_t>()
                                : 0;
    if (id == 0 || record.contains("state")) return true;
    auto st = con.prepare("SELECT date, reference, party FROM vouchers WHERE master_id=? LIMIT 1");
    st.args(id);
    if (!st.step()) return true;
    auto text = [&](int i) { return st.is_null(i) ? std::string() : st.col_text(i); };
    const std::string date = text(0), reference = text(1), party = text(2);
    return posting::financial_year_of(Json(date)) == posting::financial_year_of(entry.value("date", Json())) &&
           key_of(reference, 40, true) == key_of(util::python_text_if_truthy(entry.value("ref_no", Json())), 40, true) &&
           util::lower(party) == util::lower(ledger);
}

// The bill's reference with the supplier named as the company's ledger is
// (Tally matches names without regard to case or blanks at the ends), so the
// same bill typed "joshi paints" is the bill of "Joshi Paints". A reference
// of the earlier form that the register holds for this same bill is kept:
// the bill was posted, or sent, under it.
std::string bill_ref_in(util::sql::Db& con, const std::string& company, const Json& entry) {
    const std::string party = util::trim(util::python_text_if_truthy(entry.value("party", Json())));
    std::string ledger = party;
    try {
        const entries::Resolved found = entries::resolve(con, "ledgers", party, "Party");
        if (!found.note) ledger = found.name;  // a close match is the user's to confirm, not the same name
    } catch (const EntryError&) {
        // The preview names what is missing.
    }
    Json keyed = entry;
    keyed["party"] = ledger;
    const Json held = posting::posted(company);
    for (const std::string& earlier : {earlier_bill_ref(entry), earlier_bill_ref(keyed)})
        if (held.contains(earlier) && same_bill(con, held[earlier], entry, ledger)) return earlier;
    return bill_ref(keyed);
}

}  // namespace

std::string bill_ref(const Json& entry) {
    std::string ref = "BILL-" + key_of(util::python_text_if_truthy(entry.value("party", Json())), 60, false) + "/" +
                      key_of(util::python_text_if_truthy(entry.value("ref_no", Json())), 40, true);
    if (std::string year = posting::financial_year_of(entry.value("date", Json())); !year.empty()) ref += "/" + year;
    return ref;
}

std::string earlier_bill_ref(const Json& entry) {
    std::string raw = util::cp_cut(util::python_text_if_truthy(entry.value("party", Json())), 20) +
                      util::python_text_if_truthy(entry.value("ref_no", Json()));
    // ASCII keeps its letters and digits only, so the references of bills
    // already posted read as before; any other script keeps its letters,
    // digits and vowel signs, so two suppliers named in Gujarati with the same
    // bill number never share a reference.
    std::string kept;
    std::size_t n = 0;
    util::for_each_codepoint(raw, [&](char32_t c) {
        const bool keep = c < 0x80 ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                                   : c != 0xFFFD && (util::is_alnum_cp(c) || is_mark(c));
        if (!keep) return true;
        util::append_utf8(kept, c);
        return ++n < 60;
    });
    return "BILL-" + kept;
}

Json post(core::AppContext& app, const std::string& company, const Json& entry, const Json& lines_map,
          const std::string& who) {
    const std::string chosen = app.pick_company(company);
    Json e = entry.is_object() ? entry : Json::object();
    e["type"] = "purchase";
    e["_by"] = who;

    Json voucher;
    std::string ref;
    {
        util::sql::Db con = store::connect(chosen, true);
        ref = bill_ref_in(con, chosen, e);
        // When no main company can be picked, settings_for keeps every
        // setting for this company.
        std::string main;
        try {
            main = mobile::pick_main_company(app, mobile::settings(), mobile::CompanyText::kIfTruthy);
        } catch (const AgentError&) {
        }
        voucher = mobile::to_voucher(con, e, mobile::settings_for(chosen, main));
    }
    voucher["ref_id"] = ref;

    Json payload = Json::object();
    payload["source"] = "Bill photo";
    payload["company"] = chosen;
    payload["vouchers"] = Json::array({voucher});
    const posting::Host host = posting::host_of(app);
    Json pv = posting::preview(host, payload, chosen);
    Json rows = pv.value("rows", Json::array());
    Json row = rows.is_array() && !rows.empty() ? rows.back() : Json::object();
    const std::string status = util::python_text_if_truthy(row.value("status", Json()));
    if (status == "duplicate") return Json{{"ok", false}, {"error", kAlreadyIn}};
    if (status != "ok") return Json{{"ok", false}, {"error", refusal_reason(row)}};

    Json res = posting::commit(host, {row.value("draft_id", std::string())});
    Json rec = res.value("results", Json::array()).empty() ? Json::object() : res["results"][0];
    const bool ok = rec.value("ok", false);
    const std::string message = rec.value("message", std::string());

    if (ok && lines_map.is_array() && !lines_map.empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& l : lines_map)
            if (l.is_object()) pairs.emplace_back(util::python_text_if_truthy(l.value("bill_name", Json())), util::python_text_if_truthy(l.value("item", Json())));
        // The voucher is in Tally whatever happens here: a map that cannot be
        // written costs the next bill its proposals, not this posting its result.
        try {
            remember(chosen, util::python_text_if_truthy(e.value("party", Json())), pairs);
        } catch (const std::exception& ex) {
            app.log_line(std::string("[billphoto] the item names of the posted bill were not remembered: ") +
                         ex.what());
        }
    }

    Json out = Json::object();
    out["ok"] = ok;
    out["message"] = message;
    out["title"] = row.value("title", Json());
    out["error"] = ok ? Json() : Json(message);
    return out;
}

}  // namespace zandrel::billphoto
