// The assistant's alerts tool: every check over the question's copy, the
// alerts as one dataset with a short summary of each, the items of the first
// four as datasets the model can present, and the link to the alerts page.
#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "assistant/tools/tools_receivables.hpp"

namespace zandrel::tools {

namespace {

const char* label(const std::string& severity) {
    if (severity == "critical") return "Urgent";
    if (severity == "warn") return "Attention";
    return "Info";
}

}  // namespace

Json Toolbox::alerts() {
    auto rep = alerts::run_all(con(), company(), std::nullopt, cfg().fy_start_month);
    links.push_back(LinkRecord{"View all alerts", "/alerts?" + form_query({{"company", company()}})});

    std::vector<Row> rows;
    for (const auto& a : rep.alerts) rows.push_back(Row{label(a.severity), a.title, a.count});
    auto& ds = dataset("Alerts", {"level", "alert", "count"}, std::move(rows), "", std::vector<std::string>{});
    Json out = preview(ds);
    out["counts"] = rep.counts();
    Json details = Json::array();
    for (const auto& a : rep.alerts) {
        Json sample = Json::array();
        for (std::size_t i = 0; i < a.rows.size() && i < 5; ++i) sample.push_back(Json(a.rows[i]));
        details.push_back(Json{{"severity", a.severity},
                               {"title", a.title},
                               {"count", a.count},
                               {"detail", a.detail},
                               {"columns", a.columns},
                               {"sample", sample}});
    }
    out["details"] = details;
    for (std::size_t i = 0; i < rep.alerts.size() && i < 4; ++i) {
        const auto& a = rep.alerts[i];
        auto& d = dataset(a.title, a.columns, a.rows, a.detail, std::nullopt);
        if (!out.contains("alert_dataset_ids")) out["alert_dataset_ids"] = Json::object();
        out["alert_dataset_ids"][a.title] = d.id;
    }
    return out;
}

}  // namespace zandrel::tools
