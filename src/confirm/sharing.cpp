// Taking the requests to the parties (e-mail, the WhatsApp mark) and to the
// user (the CSV list).
#include <algorithm>

#include "confirm/confirmation.hpp"
#include "confirm/internal.hpp"
#include "core/app_context.hpp"
#include "receivables/mail.hpp"
#include "util/csv.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::confirmation {

namespace {

std::vector<Json> rows_of(const std::string& company, const std::vector<std::string>& tokens) {
    std::vector<Json> rows;
    if (tokens.empty()) return rows;
    std::string sql = "SELECT * FROM conf WHERE company=? AND token IN (";
    for (std::size_t i = 0; i < tokens.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    util::sql::Db db = open_store();
    auto q = db.prepare(sql);
    q.bind(1, company);
    for (std::size_t i = 0; i < tokens.size(); ++i) q.bind(int(i) + 2, tokens[i]);
    while (q.step()) rows.push_back(q.row_json());
    return rows;
}

// The pieces of the stored e-mail text that hold an "@", stripped.
std::vector<std::string> recipients(const std::string& stored) {
    std::vector<std::string> out;
    for (const auto& piece : util::split(util::replace_all(stored, ";", ","), ","))
        if (piece.find('@') != std::string::npos) out.push_back(util::trim(piece));
    return out;
}

// The mail's HTML: the text escaped, its lines broken, and the link made an
// anchor. The link is looked for as it stands in the escaped text, so a link
// holding "&" (escaped to "&amp;") is still found and stays a link.
std::string html_body(const std::string& text, const std::string& url) {
    auto escape = [](std::string s) { return util::replace_all(util::replace_all(std::move(s), "&", "&amp;"), "<", "&lt;"); };
    std::string html = util::replace_all(escape(text), "\n", "<br>");
    const std::string link = escape(url);
    if (!link.empty()) html = util::replace_all(html, link, "<a href=\"" + link + "\">" + link + "</a>");
    return "<p>" + html + "</p>";
}

void mark_emailed(const std::string& token) {
    std::lock_guard g(store_lock());
    util::sql::Db db = open_store();
    util::sql::Transaction tx(db);
    db.prepare("UPDATE conf SET sent_email=? WHERE token=?").args(now_text(), token).run();
    tx.commit();
}

// ---- CSV ------------------------------------------------------------------------------

// A figure as stored: a number cell, or text (which may have come from the
// relay) as a guarded text cell.
util::csv::Cell figure_cell(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return std::string();
}

std::string first16(const Json& row, const char* key) { return util::cp_cut(util::string_member(row, key), 16); }

}  // namespace

Json email(core::AppContext& app, const std::string& company, const std::vector<std::string>& tokens) {
    const Firm f = firm(company);
    int sent = 0;
    Json no_email = Json::array();
    std::vector<std::string> errors;
    for (const Json& row : rows_of(company, tokens)) {
        const auto to = recipients(util::string_member(row, "email"));
        if (to.empty()) {
            no_email.push_back(row["party"]);
            continue;
        }
        const std::string text = message_for(f, row);
        try {
            mail::send_mail(app.config(), to, "Balance confirmation - " + f.name, text,
                            html_body(text, util::string_member(row, "url")), f.name, app.mail_timeout_seconds());
        } catch (const mail::MailError& e) {
            const std::string said = e.what();
            errors.push_back(util::string_member(row, "party") + ": " + said);
            // Every later mail would fail the same way.
            if (said.find("not set up") != std::string::npos || said.find("login failed") != std::string::npos) break;
            continue;
        }
        ++sent;
        mark_emailed(util::string_member(row, "token"));
    }
    Json out = Json::object();
    out["ok"] = errors.empty() || sent > 0;
    out["sent"] = sent;
    out["no_email"] = std::move(no_email);
    out["errors"] = std::vector<std::string>(errors.begin(), errors.begin() + std::min<std::size_t>(errors.size(), 5));
    out["error"] = !errors.empty() && sent == 0 ? Json(errors.front()) : Json();
    return out;
}

Json mark_wa(const std::string& token) {
    std::lock_guard g(store_lock());
    util::sql::Db db = open_store();
    util::sql::Transaction tx(db);
    db.prepare("UPDATE conf SET sent_wa=? WHERE token=? AND sent_wa IS NULL").args(now_text(), token).run();
    tx.commit();
    return Json{{"ok", true}};
}

std::string csv_report(mobile::Mobile& relay, const std::string& company) {
    const Json list = listing(relay, company);
    std::vector<Json> rows(list["rows"].begin(), list["rows"].end());
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return util::string_member(a, "party") < util::string_member(b, "party");
    });
    using util::csv::line;
    std::string csv = "\xEF\xBB\xBF";
    csv += line({"Party", "Period from", "Period to", "Balance as per our books", "Status", "Answered on",
                 "Answered by", "Balance as per party", "Party's note", "Link made on", "Email sent", "WhatsApp sent",
                 "Opened"});
    // Every text cell is guarded against formulas by the writer: the party's
    // name, note and figure came from the link, the rest from the books.
    for (const auto& r : rows) {
        csv += line({util::string_member(r, "party"), util::string_member(r, "period_from"), util::string_member(r, "period_to"),
                     figure_cell(r["closing"]), util::string_member(r, "status"), first16(r, "answered_at"),
                     util::string_member(r, "name"), figure_cell(r["their_balance"]), util::string_member(r, "note"),
                     first16(r, "created"), first16(r, "sent_email"), first16(r, "sent_wa"), first16(r, "opened")});
    }
    return csv;
}

std::string csv_file_name(const std::string& company) {
    return "Balance_confirmations_" + util::cp_cut(util::replace_all(company, " ", "_"), 40) + ".csv";
}

}  // namespace zandrel::confirmation
