// The compliance alert of the alerts report and the nine GST data checks of a
// period.
#include <algorithm>

#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::compliance {

namespace {

// A member of an outside record as text: "" when it is missing or not text.
std::string text_member(const Json& record, const char* key) {
    auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Lower rank is listed first. "ok" and unknown words share rank 3, so checks that found nothing
// fall to the end of the list in `checks`.
int severity_rank(const std::string& s) {
    if (s == "critical") return 0;
    if (s == "warn") return 1;
    if (s == "info") return 2;
    return 3;
}

// "dadra and nagar haveli" -> "Dadra And Nagar Haveli".
std::string title_case(const std::string& s) {
    // Only ASCII a-z after a blank or at the start is raised; other characters, including those
    // after a hyphen or bracket, stay as they are.
    std::string out = s;
    bool start = true;
    for (char& c : out) {
        if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        start = c == ' ';
    }
    return out;
}

// A whole number written in ASCII digits (an optional sign first); anything
// else is an error, which ends the change-watch step.
int whole(const std::string& s) {
    // stoi stops quietly at the first character that is not a digit, so "04x" would pass as 4;
    // comparing the consumed length with the size rejects it. Leading zeros are fine: "04" gives
    // 4. Text without digits, or a number too large for int, already throws inside stoi.
    std::size_t used = 0;
    const int n = std::stoi(s, &used);
    if (used != s.size()) throw std::invalid_argument("not a whole number: " + s);
    return n;
}


// ---- the GSTIN step -------------------------------------------------------------------

AlertRecord gstin_wrong(util::sql::Db& con) {
    // COALESCE and TRIM drop ledgers whose GSTIN is null or blank, so this check speaks only of
    // numbers that were entered. Only ledgers sitting directly under one of the listed debtor or
    // creditor groups are read.
    auto st = con.prepare(std::string("SELECT name, gstin, state FROM ledgers WHERE TRIM(COALESCE(gstin,''))<>'' "
                                      "AND (parent IN ") +
                          alerts::kDebtorGroups + " OR parent IN " + alerts::kCreditorGroups + ")");
    std::vector<alerts::Row> rows;
    while (st.step()) {
        // Trimmed and upper-cased before the test, so stray blanks or small letters alone are not
        // reported. The row shows this cleaned form, not the stored text.
        const std::string gstin = util::upper(util::trim(st.col_text(1)));
        const std::string state = st.is_null(2) ? "" : st.col_text(2);
        std::string problem;
        // The format is tested first because the state comparison below takes the first two
        // characters as the state code. A party gets at most one problem, and one without a state
        // in its ledger is checked for format only.
        if (!gstin_well_formed(gstin)) {
            problem = "GSTIN format is wrong (15 letters/digits)";
        } else if (!state.empty()) {
            const std::string code = gstin.substr(0, 2);
            // A code outside the table yields no state to compare with, so the row is not
            // reported.
            if (auto code_state = state_of_code(code)) {
                const std::string mine = norm_state(state);
                // Both sides are normalised names, so letter case and "&" against "and" make no
                // difference. Codes 25 and 26 also accept a ledger state containing "daman",
                // whichever name the table gives for the code.
                const bool fits = mine == *code_state ||
                                  ((code == "25" || code == "26") && mine.find("daman") != std::string::npos);
                if (!fits)
                    problem = "GSTIN starts with " + code + " (" + title_case(*code_state) +
                              ") but the ledger state is " + state;
            }
        }
        if (!problem.empty()) rows.push_back({st.col_text(0), gstin, state, problem});
    }
    return alerts::make_alert("gstin_wrong", "critical", "GSTIN looks wrong",
                              "A wrong GSTIN means the party will not get input credit - check these in the party "
                              "ledger.",
                              {"party", "GSTIN", "state", "problem"}, std::move(rows));
}

// ---- the change-watch step --------------------------------------------------------------

// Whether a GSTR-1 mark speaks for a voucher of `vmonth` ("YYYY-MM"). A
// quarterly mark, kept under the quarter's last month, covers that month
// and the two before it, and no other.
bool mark_covers(const std::string& due_id, const std::string& vmonth) {
    // "gstr1-2024-04" splits into "gstr1", "2024" and "04". An id with fewer parts, or with parts
    // that are not numbers, throws; `checks` catches that and leaves out the whole after-filing
    // check.
    const auto parts = util::split(due_id, "-");
    if (parts.size() < 3) throw std::invalid_argument("filed mark without year and month: " + due_id);
    const int year = whole(parts[1]), month = whole(parts[2]);
    // The month is rebuilt with two digits, so the comparison with `vmonth` does not depend on how
    // the id wrote it.
    if (parts[0] != "gstr1q") return vmonth == std::to_string(year) + "-" + util::two_digits(month);
    for (int back = 0; back < 3; ++back) {
        // "gstr1q-2024-06" matches 2024-06, 2024-05 and 2024-04. `ym` keeps the month within 1..12
        // while stepping back.
        const auto [y, m] = ym(year, month - back);
        if (vmonth == std::to_string(y) + "-" + util::two_digits(m)) return true;
    }
    return false;
}

// Joins the filed GSTR-1 marks with the change-watch events. Each event for a voucher dated within
// from..to is measured against the filing time if its month is marked, otherwise against the due
// date. Exceptions are not handled here; `checks` catches them.
AlertRecord after_filing(const std::string& company, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Json>> filed;
    // Held in a named value because items() only refers to the object; a temporary could be gone
    // while the loop still reads it. The dash in each prefix keeps "gstr1-" from also matching the
    // quarterly ids.
    const Json marks = done_marks(company);
    for (const auto& [id, mark] : marks.items())
        if (id.rfind("gstr1-", 0) == 0 || id.rfind("gstr1q-", 0) == 0) filed.emplace_back(id, mark);

    // A quarterly filer's return for the quarter's first two months falls due
    // only after the quarter, so its limit follows the filing frequency.
    const Json gst = settings(company).value("gst", Json());
    // Any value other than the text "qrmp" uses the monthly due date.
    const bool quarterly = gst.is_string() && gst.get<std::string>() == "qrmp";

    // No company name would read every company's events.
    const Json events = company.empty() ? Json::array() : cctv::events({.company = company, .days = 400});
    std::vector<alerts::Row> late;
    for (const auto& e : events) {
        const std::string vdate = text_member(e, "vdate").substr(0, 10);
        const std::string kind = text_member(e, "kind");
        // ISO dates order correctly as plain text, so no parsing is needed, and both ends of the
        // period are included. An event without a voucher date has "" here, which sorts before any
        // real `from` and is skipped.
        if (vdate < from || vdate > to) continue;
        if (kind != "changed" && kind != "deleted" && kind != "backdated") continue;
        const std::string vmonth = vdate.substr(0, 7);
        // Stays empty when no mark covers the month, and also when the covering mark has no text
        // under "at"; both are then treated as unfiled.
        std::string filed_at;
        for (const auto& [id, mark] : filed)
            if (mark_covers(id, vmonth)) filed_at = text_member(mark, "at");
        const std::string at = text_member(e, "at");
        if (filed_at.empty()) {
            // Unfiled: late only from the day after the return fell due, so a
            // change in the due day's last minute is still in time.
            const auto parts = util::split(vmonth, "-");
            if (parts.size() != 2) throw std::invalid_argument("voucher date without a month: " + vdate);
            // For a bill of April 2024 this is 2024-05-11 for a monthly filer and 2024-07-13 for a
            // quarterly one.
            const std::string due = util::to_iso(gstr1_due(quarterly, whole(parts[0]), whole(parts[1])));
            // Only the date part is compared. With a due date of 2024-05-11, a change on the 11th
            // is skipped and one on the 12th is listed.
            if (!(at.substr(0, 10) > due)) continue;
        } else if (!(at > filed_at)) {
            continue;
        }
        // Cut to the minute for display: "2024-05-12T10:15:30" becomes "2024-05-12 10:15".
        std::string when = at.substr(0, 16);
        std::replace(when.begin(), when.end(), 'T', ' ');
        late.push_back({when, text_member(e, "title"), text_member(e, "party"), kind});
    }
    return alerts::make_alert("after_filing", "critical", "Bills changed after the return was due / filed",
                              "These bills of this period were changed, deleted or entered after GSTR-1 was due (or "
                              "marked filed). The return may not match your books now.",
                              {"when", "bill", "party", "what"}, std::move(late));
}

}  // namespace

AlertRecord alert(const std::string& company, util::sql::Db* con, std::optional<Date> today) {
    // Looks 20 days ahead, which is enough for every "soon" row because saved remind_days is held
    // to 15. The 45 days back are wider than needed; the filter below keeps only the last 7.
    const Json cal = calendar(company, con, 45, 20, today);
    std::vector<alerts::Row> rows;
    bool urgent = false;
    for (const auto& d : cal["dues"]) {
        const std::string status = d["status"].get<std::string>();
        const int left = d["days_left"].get<int>();
        // Filed dues have the status "filed" and so drop out here. A due 7 days late is still
        // shown; at 8 days late it disappears from the alert.
        if (!(status == "today" || status == "soon" || (status == "late" && left >= -7))) continue;
        // One late or same-day row is enough to make the whole alert critical; rows that are
        // merely soon leave it at "warn".
        urgent = urgent || status == "late" || status == "today";
        const std::string when = left < 0    ? "LATE by " + util::counted(-left, "day")
                                 : left == 0 ? std::string("TODAY")
                                             : "in " + util::counted(left, "day");
        rows.push_back({d["due"], d["title"], d["period"], when});
    }
    return alerts::make_alert("compliance", urgent ? "critical" : "warn", "Compliance: return / tax due",
                              "Due dates coming up (or passed) and not marked 'Filed'. Mark them on the Compliance "
                              "page.",
                              {"due", "return", "period", "when"}, std::move(rows), "/compliance");
}

std::vector<AlertRecord> checks(util::sql::Db& con, const std::string& company, const std::string& from,
                                const std::string& to) {
    std::vector<AlertRecord> out;
    // The shared alert is reused with wording that suits a GST check. The severity set here is
    // provisional: the loop near the end turns it into "ok" when the count is zero.
    AlertRecord no_gstin = alerts::party_without_gstin(con, from, to);
    no_gstin.title = "Party GSTIN missing";
    no_gstin.severity = "warn";
    no_gstin.detail =
        "Sales / purchases in this period with no GSTIN in the ledger. B2B bills need the GSTIN in GSTR-1 and for "
        "input credit. Fine if the party is a consumer (B2C).";
    out.push_back(std::move(no_gstin));
    out.push_back(gstin_wrong(con));
    AlertRecord no_gst = alerts::sales_without_gst(con, from, to);
    if (no_gst.count != 0) no_gst.severity = "warn";
    out.push_back(std::move(no_gst));
    // One pass over the invoices feeds two checks; duplicates and gaps are each moved out once, so
    // `series` must not be read after the second.
    InvoiceSeries series = invoice_series(con, from, to);
    out.push_back(alerts::make_alert("inv_dup", "critical", "Same invoice number used twice",
                                     "Two sales bills with the same number - GSTR-1 will reject one of them.",
                                     {"voucher type", "invoice no", "first date", "second date"},
                                     std::move(series.duplicates)));
    out.push_back(alerts::make_alert("inv_gap", "warn", "Invoice numbers missing in the series",
                                     "Numbers skipped in a series. Deleted bills should be cancelled (not deleted) so "
                                     "the series stays complete for the GSTR-1 document summary.",
                                     {"voucher type", "series", "missing", "numbers"}, std::move(series.gaps)));
    out.push_back(alerts::duplicate_supplier_bill(con, from, to));
    out.push_back(alerts::cash_payment_limit(con, from, to));
    out.push_back(alerts::cash_receipt_limit(con, from, to));
    // The change watch is a separate store: when it cannot be read, or a
    // filed mark does not parse, the other eight checks still answer.
    try {
        // If this throws, nothing has been pushed, so the list simply has eight records and the
        // log line gives the reason.
        out.push_back(after_filing(company, from, to));
    } catch (const std::exception& e) {
        console_log("[compliance] " + company + ": bills changed after filing not checked: " + e.what());
    }
    // Must run before the sort, which ranks by severity: an empty "critical" check would otherwise
    // stand above a "warn" check with findings.
    for (auto& r : out)
        if (r.count == 0) r.severity = "ok";
    // Severity decides first, then the larger count: a critical check with 2 rows comes before a
    // warning with 50. Being stable, the sort keeps equal records in the order they were added
    // above.
    std::stable_sort(out.begin(), out.end(), [](const AlertRecord& a, const AlertRecord& b) {
        const int ra = severity_rank(a.severity), rb = severity_rank(b.severity);
        return ra != rb ? ra < rb : a.count > b.count;
    });
    // Clears the links that the shared alerts may carry, so no record of this list has one.
    for (auto& r : out) r.link = std::nullopt;
    return out;
}

Json to_json(const std::vector<AlertRecord>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(r.to_json());
    return out;
}

}  // namespace zandrel::compliance
