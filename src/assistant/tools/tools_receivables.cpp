/*
 * Builds the payment reminder list and the daily summary from the business functions and leaves a
 * link to the matching web page in the Toolbox for each. payment_reminders turns the rows it gets
 * into a dataset, pushes the link and returns the dataset's preview with extra fields.
 * daily_report makes no dataset: it returns the summary text with its dates. Both build their link
 * through form_query, so a company name with blanks or signs stays one value.
 */
#include "assistant/tools/tools_receivables.hpp"

#include "receivables/business.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto enc = [](const std::string& s) {
        static const char* hex = "0123456789ABCDEF";
        std::string o;
        // Unsigned, because a byte above 127 could otherwise be negative and index outside hex.
        // 'A&B Co' comes out as A%26B+Co.
        for (unsigned char c : s) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~')
                o += static_cast<char>(c);
            else if (c == ' ')
                o += '+';
            else
                o += '%', o += hex[c >> 4], o += hex[c & 15];
        }
        return o;
    };
    std::string q;
    for (const auto& [k, v] : pairs) {
        if (!q.empty()) q += '&';
        q += enc(k);
        q += '=';
        q += enc(v);
    }
    return q;
}

Json payment_reminders(Toolbox& tb, std::int64_t min_overdue_days, double min_amount,
                       const std::optional<std::string>& party) {
    std::optional<std::string> p;
    if (party && !party->empty()) p = tb.resolve("ledger", party);
    // A minimum of 0 is raised to 1 for the query and, through m, for the link as well.
    double m = min_amount == 0 ? 1 : min_amount;
    Json rows = business::reminders(tb.con(), tb.company(), static_cast<int>(min_overdue_days), m, std::nullopt,
                                    std::nullopt, p);
    std::vector<Row> table;
    int without_mobile = 0;
    for (const auto& r : rows) {
        std::string mobile = r["mobile"];
        if (mobile.empty()) ++without_mobile;
        // The cells follow the order of the column names given to dataset() below.
        table.push_back(Row{r["party"], mobile.empty() ? "" : "+" + mobile, r["overdue_amount"], r["overdue_bills"],
                            r["oldest_days"], r["last_sent"]});
    }
    auto& ds = tb.dataset("Payment reminder list (" + std::to_string(min_overdue_days) + "+ days overdue)",
                          {"party", "mobile", "overdue_amount", "overdue_bills", "oldest_days", "last_reminder"},
                          std::move(table), "WhatsApp message and statement are on the 'Payment Reminders' screen",
                          std::vector<std::string>{"overdue_amount", "overdue_bills"});
    tb.links.push_back(LinkRecord{
        "Open Payment Reminders (" + std::to_string(rows.size()) + " parties) - WhatsApp message ready",
        "/reminders?" + form_query({{"company", tb.company()},
                                    {"days", std::to_string(min_overdue_days)},
                                    {"min", std::to_string(static_cast<long long>(m))}})});
    Json out = tb.preview(ds);
    out["parties_without_mobile"] = without_mobile;
    // On an empty array rows[0] would add a null element, so there is no sample without a row.
    if (!rows.empty()) out["sample_message"] = rows[0]["message"];
    return out;
}

Json daily_report(Toolbox& tb, const std::optional<std::string>& date) {
    Json mis = business::daily_mis(tb.con(), tb.company(), date);
    std::vector<std::pair<std::string, std::string>> q = {{"company", tb.company()}};
    // An empty date reaches daily_mis as it is but is left out of the link.
    if (date && !date->empty()) q.push_back({"date", *date});
    tb.links.push_back(LinkRecord{"Open Daily MIS report", "/daily?" + form_query(q)});
    return Json{{"summary_text", business::mis_text(mis)},
                {"date", mis["date"]},
                {"last_sync", mis["last_sync"]},
                {"last_voucher_date", mis["data_to"]}};
}

}  // namespace zandrel::tools
