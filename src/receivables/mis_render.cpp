// The daily MIS as WhatsApp text and as the HTML body of the e-mail.
#include "receivables/business.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::business {
namespace {

const std::string kRs = "\xE2\x82\xB9";

// Missing or wrong-typed fields fail like a lookup of the record would.
const Json& required_member(const Json& r, const char* key) {
    if (!r.is_object() || !r.contains(key)) throw ValueError(std::string("daily MIS record has no '") + key + "'");
    return r.at(key);
}
double amt(const Json& r, const char* key) {
    const Json& v = required_member(r, key);
    // Integers pass as well as fractions, which matters because a zero amount is stored as the
    // integer 0; null throws.
    if (!v.is_number()) throw ValueError(std::string("daily MIS field '") + key + "' is not a number");
    return v.get<double>();
}
// Shown without decimals; the record itself keeps two.
std::string rs(const Json& r, const char* key) { return kRs + util::indian_signed(amt(r, key), 0); }
std::string count(const Json& v) {
    // Whole numbers are printed through long long, so a count never gains a decimal point.
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return util::shortest(v.get<double>());
    throw ValueError("daily MIS count is not a number");
}
std::string required_text(const Json& r, const char* key) {
    const Json& v = required_member(r, key);
    if (!v.is_string()) throw ValueError(std::string("daily MIS field '") + key + "' is not text");
    return v.get<std::string>();
}
bool present(const Json& r, const char* key) {
    if (!r.contains(key)) return false;
    const Json& v = r.at(key);
    // Null, {} and [] count as absent, but 0, false and an empty string count as present.
    return !(v.is_null() || ((v.is_object() || v.is_array()) && v.empty()));
}
// The stock check's alert repeats the negative-stock line, which the record
// always carries. The short form of the alerts that the daily record holds
// has no id, so the alert is known by its id or by its title.
bool negative_stock_alert(const Json& a) {
    // A missing key or a value that is not text is simply no match and does not throw; the
    // comparison is exact, letter case included.
    auto is = [&](const char* key, const char* want) {
        auto it = a.find(key);
        return it != a.end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    return is("id", "negative_stock") || is("title", "Negative stock");
}
std::string pct(const Json& gp) {
    // A percentage that is missing or null prints as 0.0 instead of failing the whole message.
    double p = gp.contains("gp_pct") && gp["gp_pct"].is_number() ? gp["gp_pct"].get<double>() : 0.0;
    return util::fixed(p, 1);
}

}  // namespace

// Builds the message line by line in L and joins it at the end. Asterisks and underscores are
// WhatsApp's marks for bold and italic. A required field that is missing throws ValueError, so no
// partly filled text is returned; the gross profit and the alerts are optional and only leave out
// their line.
std::string mis_text(const Json& r) {
    std::string date = util::to_dmy(iso_date(required_text(r, "date")));
    const Json& y = required_member(r, "yesterday");
    const Json& m = required_member(r, "month");
    std::vector<std::string> L;
    L.push_back('*' + required_text(r, "company") + " - MIS " + date + "*");
    L.push_back("");
    L.push_back("*Yesterday:* Sales " + rs(y, "sales") + " (" + count(required_member(y, "sales_count")) + ") | Purchase " +
                rs(y, "purchase") + " | Receipt " + rs(y, "receipts") + " | Payment " + rs(y, "payments"));
    L.push_back("*This month:* Sales " + rs(m, "sales") + " | Purchase " + rs(m, "purchase") + " | Receipt " +
                rs(m, "receipts"));
    // Once the block is there, its "gp" and "sales" are required like any other field.
    if (present(r, "gp_yesterday")) {
        const Json& gp = r["gp_yesterday"];
        L.push_back("*Yesterday's GP:* " + rs(gp, "gp") + " (" + pct(gp) + "%) on sales " + rs(gp, "sales") +
                    " - cost from purchases (FIFO)");
    }
    L.push_back("*Cash:* " + rs(r, "cash_total") + " | *Bank:* " + rs(r, "bank_total"));
    L.push_back("*Receivable:* " + rs(r, "receivable_total") + " | *Payable:* " + rs(r, "payable_total"));
    L.push_back("*Overdue:* " + rs(r, "overdue_total") + " (" + count(required_member(r, "overdue_parties")) + " parties)");
    const Json& top = required_member(r, "overdue_top");
    if (!top.empty()) {
        std::vector<std::string> parts;
        // Three parties at most, each name cut to 28 code points rather than bytes, so a letter of
        // several bytes is not split.
        for (size_t i = 0; i < top.size() && i < 3; ++i)
            parts.push_back(util::cp_cut(required_text(top[i], "party"), 28) + " " + rs(top[i], "amount"));
        L.push_back("Top overdue: " + util::join(parts, "; "));
    }
    const Json& due = required_member(r, "due_this_week");
    if (!due.empty())
        L.push_back("Due this week: " + rs(r, "due_this_week_total") + " (" + std::to_string(due.size()) + " bills)");
    const Json& neg = required_member(r, "negative_stock_count");
    // Only a true zero hides the line. A value that is not a number goes on to count(), which
    // throws instead of dropping the warning silently.
    if (!(neg.is_number() && neg.get<double>() == 0))
        L.push_back("\xE2\x9A\xA0 " + count(neg) + " items with negative stock");
    if (r.contains("alerts") && r["alerts"].is_array()) {
        std::vector<std::string> parts;
        for (const auto& a : r["alerts"]) {
            std::string sev = a.value("severity", "");
            // Alerts of any other severity, or with none, stay out of the short text; the e-mail
            // lists them too.
            if (sev != "critical" && sev != "warn") continue;
            // Dropped here whatever the count above says, whereas the e-mail drops it only when
            // its own negative-stock line is shown.
            if (negative_stock_alert(a)) continue;
            // Only the first four that pass are named, in the record's order; later ones are
            // skipped without a note.
            if (parts.size() < 4) parts.push_back(required_text(a, "title") + " (" + count(required_member(a, "count")) + ")");
        }
        if (!parts.empty()) L.push_back("*Alerts:* " + util::join(parts, "; "));
    }
    L.push_back("_Kivo AI - Your AI assistant for Tally_");
    return util::join(L, "\n");
}

// Builds the rows and the optional paragraphs as separate strings first and then puts the page
// together in L. Text taken from the record goes through html_escape before it is joined to the
// markup; amounts and counts are formatted from numbers. Styles sit on each element because many
// mail programs ignore a style sheet.
std::string mis_email_html(const Json& r) {
    // These style strings must stay free of quote marks, as they are placed in attributes with
    // single quotes in the rows and double quotes in the headings.
    const std::string cell = "padding:6px 10px;border-bottom:1px solid #e4e7ec;font:14px Segoe UI,Arial";
    const std::string numc = cell + ";text-align:right";
    const std::string th = "padding:6px 10px;background:#f2f4f7;font:600 12px Segoe UI,Arial;color:#475467;text-align:left";
    const std::string thr = th + ";text-align:right";
    const std::string h3 = "<h3 style=\"font:600 15px Segoe UI,Arial;margin:18px 0 6px\">";
    const std::string body_table = "<table style=\"border-collapse:collapse;width:100%\">";
    // The label and colour go into the markup as they are, so they must be fixed words like those
    // passed below, not text from the record.
    auto kpi = [&](const std::string& label, double val, const std::string& color = "#1b1f24") {
        return "<td style='padding:10px 14px;border:1px solid #e4e7ec;background:#fff'><div style='font:12px Segoe "
               "UI,Arial;color:#667085'>" +
               label + "</div><div style='font:600 19px Segoe UI,Arial;color:" + color + "'>" + kRs +
               util::indian_signed(val, 0) + "</div></td>";
    };
    auto period_row = [&](const std::string& label, const Json& p) {
        std::string s = "<tr><td style='" + cell + "'><b>" + label + "</b></td>";
        // The order of these keys must match the heading cells Sales, Purchase, Receipt, Payment
        // further down, since nothing else ties a figure to its column.
        for (const char* k : {"sales", "purchase", "receipts", "payments"}) s += "<td style='" + numc + "'>" + rs(p, k) + "</td>";
        return s + "</tr>";
    };
    std::string date = util::to_dmy(iso_date(required_text(r, "date")));
    std::string company = util::html_escape(required_text(r, "company"));
    std::string last_sync = util::html_escape(required_text(r, "last_sync"));
    std::string generated = util::html_escape(required_text(r, "generated"));

    std::string overdue_rows;
    // Shows each party in the record; the limit was already set by daily_mis through top_n.
    for (const auto& o : required_member(r, "overdue_top"))
        overdue_rows += "<tr><td style='" + cell + "'>" + util::html_escape(required_text(o, "party")) + "</td><td style='" + numc + "'>" +
                        rs(o, "amount") + "</td><td style='" + numc + "'>" + count(required_member(o, "oldest_days")) +
                        " days</td></tr>";
    std::string due_rows;
    const Json& due = required_member(r, "due_this_week");
    // At most ten rows, though the heading's total is the record's own figure and covers bills
    // that are not shown.
    for (size_t i = 0; i < due.size() && i < 10; ++i) {
        const Json& b = due[i];
        util::Date dd = iso_date(required_text(b, "due_date"));
        // The first five characters keep the day and month and leave out the year.
        std::string dm = util::to_dmy(dd).substr(0, 5);
        due_rows += "<tr><td style='" + cell + "'>" + util::html_escape(required_text(b, "party")) + "</td><td style='" + cell + "'>" +
                    util::html_escape(required_text(b, "bill")) + "</td><td style='" + cell + "'>" + dm + "</td><td style='" + numc + "'>" +
                    rs(b, "amount") + "</td></tr>";
    }
    std::string gp_line;
    if (present(r, "gp_yesterday")) {
        const Json& gp = r["gp_yesterday"];
        gp_line = "<p style=\"font:14px Segoe UI,Arial;margin:14px 0 0\"><b>Yesterday&#39;s gross profit:</b> " +
                  rs(gp, "gp") + " (" + pct(gp) + "%) on sales " + rs(gp, "sales") +
                  " \xE2\x80\x93 cost from the purchases (FIFO)";
        // The note appears only for a number other than 0; a missing or null field adds nothing.
        if (gp.contains("pending_lines") && gp["pending_lines"].is_number() && gp["pending_lines"].get<double>() != 0)
            gp_line += " \xC2\xB7 " + count(gp["pending_lines"]) + " line(s) estimated, purchase not in Tally yet";
        gp_line += "</p>";
    }
    std::string neg_line;
    const Json& neg = required_member(r, "negative_stock_count");
    // As in mis_text, only a numeric zero leaves the line out, and a wrong type throws in count().
    if (!(neg.is_number() && neg.get<double>() == 0))
        neg_line = "<p style=\"font:14px Segoe UI,Arial;color:#c4320a;margin-top:16px\">\xE2\x9A\xA0 " + count(neg) +
                   " stock items have negative stock</p>";
    std::string alert_items;
    if (r.contains("alerts") && r["alerts"].is_array()) {
        for (const auto& a : r["alerts"]) {
            // Skipped only when the line above already says it. neg_line must therefore be built
            // before this loop; with a count of 0 the alert is kept in the list.
            if (!neg_line.empty() && negative_stock_alert(a)) continue;
            std::string sev = a.value("severity", "");
            // Critical is red and warn amber; any other severity, or none, is listed in grey.
            std::string color = sev == "critical" ? "#c4320a" : sev == "warn" ? "#b54708" : "#475467";
            alert_items += "<li style=\"color:" + color + "\">" + util::html_escape(required_text(a, "title")) + " (" + count(required_member(a, "count")) + ")</li>";
        }
    }
    std::string alerts_line;
    if (!alert_items.empty())
        alerts_line = h3 + "Alerts</h3><ul style=\"font:14px Segoe UI,Arial;padding-left:18px;margin:0\">" +
                      alert_items + "</ul>";

    std::vector<std::string> L;
    L.push_back("<div style=\"background:#f6f7f9;padding:18px;font-family:Segoe UI,Arial\">");
    L.push_back("<div style=\"max-width:680px;margin:auto;background:#fff;border:1px solid #e4e7ec\">");
    // The header block opened here is closed on the next entry, after the date line, so the two
    // have to stay together.
    L.push_back("<div style=\"background:#1256b4;color:#fff;padding:14px 18px\"><div style=\"font:600 18px Segoe UI,Arial\">" +
                company + "</div>");
    L.push_back("<div style=\"font:13px Segoe UI,Arial;opacity:.9\">Daily MIS \xC2\xB7 " + date + " \xC2\xB7 data up to " +
                last_sync + "</div></div>");
    L.push_back("<table style=\"border-collapse:collapse;width:100%;margin:0\"><tr>");
    // Cash and bank share one box here, while the WhatsApp text gives them apart; a negative bank
    // total lowers the sum.
    L.push_back(kpi("Cash + Bank", amt(r, "cash_total") + amt(r, "bank_total")) + kpi("Receivable", amt(r, "receivable_total")));
    L.push_back(kpi("Overdue", amt(r, "overdue_total"), "#c4320a") + kpi("Payable", amt(r, "payable_total")) + "</tr></table>");
    // Opens the padded block that holds the period table and the sections after it; the footer
    // entry closes it.
    L.push_back("<div style=\"padding:14px 18px\">" + body_table);
    L.push_back("<tr><th style=\"" + th + "\"></th><th style=\"" + thr + "\">Sales</th><th style=\"" + thr + "\">Purchase</th>");
    L.push_back("<th style=\"" + thr + "\">Receipt</th><th style=\"" + thr + "\">Payment</th></tr>");
    L.push_back(period_row("Yesterday", required_member(r, "yesterday")) + period_row("This month", required_member(r, "month")) +
                period_row("This year (FY)", required_member(r, "fy")) + "</table>");
    L.push_back(gp_line);
    // With no rows the heading goes too, and the empty entry leaves just a blank line in the HTML
    // source. The same holds for the other optional parts.
    L.push_back(overdue_rows.empty() ? "" : h3 + "Top overdue parties</h3>" + body_table + overdue_rows + "</table>");
    L.push_back(due_rows.empty() ? ""
                                 : h3 + "Bills due this week (" + rs(r, "due_this_week_total") + ")</h3>" + body_table +
                                       due_rows + "</table>");
    L.push_back(neg_line);
    L.push_back(alerts_line);
    L.push_back("</div><div style=\"padding:10px 18px;font:12px Segoe UI,Arial;color:#667085;border-top:1px solid "
                "#e4e7ec\">Kivo AI \xC2\xB7 " + generated + "</div>");
    // Closes the white card and the grey background, the two outer blocks opened first.
    L.push_back("</div></div>");
    return util::join(L, "\n");
}

}  // namespace zandrel::business
