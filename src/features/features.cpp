#include "features/features.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "assistant/tools/toolbox.hpp"
#include "compliance/compliance.hpp"
#include "core/app_context.hpp"
#include "features/cashflow.hpp"
#include "features/group.hpp"
#include "gp/fifo_gp.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "util/kept_answers.hpp"
#include "util/numbers.hpp"
#include "util/paging.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::features {

namespace {

const char* const kPostingOff = "Posting entries to Tally is off ([entries] enabled = no)";
const char* const kAllCompanies = "__all__";

// ---- request values --------------------------------------------------------------

// A query value; nullopt when absent (a key sent with an empty value is absent).
std::optional<std::string> arg(const Query& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

int whole_arg(const Query& query, const char* key, int dflt) {
    auto text = arg(query, key);
    if (!text) return dflt;
    // Digits with an optional sign, blanks around allowed. The forecast holds
    // the weeks to its own bounds, so a huge count only needs to stay huge.
    const std::string t = util::trim(*text);
    const std::size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = digits < t.size();
    for (std::size_t i = digits; ok && i < t.size(); ++i) ok = t[i] >= '0' && t[i] <= '9';
    if (!ok) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(*text));
    const std::string number = t.substr(digits);
    const long long v = std::min<long long>(number.size() > 15 ? 1000000 : std::stoll(number), 1000000);
    return static_cast<int>(t[0] == '-' ? -v : v);
}

double number_arg(const Query& query, const char* key, double dflt) {
    auto text = arg(query, key);
    if (!text) return dflt;
    auto v = util::parse_double(*text);
    if (!v) throw ValidationError("could not convert string to float: " + util::py_repr(*text));
    return *v;
}

// ---- GET routes --------------------------------------------------------------------

RouteResult group_view(core::AppContext& app, const Query& query) {
    return {200, group::dashboard(app.sync_engine()->synced_companies(), arg(query, "date"))};
}

RouteResult cashflow_view(core::AppContext& app, const Query& query) {
    const std::string company = arg(query, "company").value_or("");
    const int weeks = whole_arg(query, "weeks", 13);
    const bool other = arg(query, "other").value_or("") != "0";
    const double min_balance = number_arg(query, "min", 0);
    return {200, cash_forecast(app, company, weeks, other, min_balance)};
}

RouteResult compliance_page(core::AppContext& app, const Query& query) {
    return {200, compliance_view(app, arg(query, "company").value_or(""), arg(query, "period").value_or(""))};
}

RouteResult compliance_dues(core::AppContext& app, const Query&) {
    return {200, Json{{"ok", true}, {"dues", compliance_all(app)}}};
}

// Python's int() of a few characters of the period.
int period_number(const std::string& part) {
    const std::string t = util::trim(part);
    std::size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = start < t.size();
    for (std::size_t i = start; ok && i < t.size(); ++i) ok = t[i] >= '0' && t[i] <= '9';
    if (!ok) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(part));
    return std::stoi(t);
}

// ---- gross profit ------------------------------------------------------------------

const std::vector<std::string> kGpViews = {"bills", "items", "lines"};

// One report as the routes send it: the engine's result (for the CSV) and
// each list's JSON (for the pages), made when a page of it is first asked:
// a month's lines run to megabytes, and most visits look at the bills alone.
struct GpReport {
    gp::GpResult result;
    std::string company;
    mutable std::once_flag made[3];
    mutable Json lists[3];

    const Json& list(std::size_t view) const {
        std::call_once(made[view], [&] { lists[view] = gp::list_json(result, kGpViews[view]); });
        return lists[view];
    }
};

// The last reports made, kept while the copy is as it was when each was
// begun: the report page asks for its bills, items and lines a page at a
// time, and each page would otherwise replay the whole stock history again.
// The cost links are part of the request, so saving one makes the report
// again.
util::KeptAnswers<GpReport>& kept_reports() {
    static util::KeptAnswers<GpReport> kept(2);
    return kept;
}

// The report of one company: the period (yesterday unless given; a period
// given backwards is turned round), the method and the filters of the query,
// with the company's cost links.
std::shared_ptr<const GpReport> gp_report(core::AppContext& app, const Query& query) {
    const std::string yesterday = util::to_iso(util::add_days(util::today_local(), -1));
    std::string from = util::cp_cut(arg(query, "from").value_or(yesterday), 10);
    std::string to = util::cp_cut(arg(query, "to").value_or(arg(query, "from").value_or(yesterday)), 10);
    if (from > to) std::swap(from, to);
    gp::ComputeArgs args;
    args.from = from;
    args.to = to;
    args.method = arg(query, "method").value_or("fifo");
    args.item = arg(query, "item").value_or("");
    args.party = arg(query, "party").value_or("");
    std::shared_ptr<const GpReport> out;
    with_company(app, arg(query, "company").value_or(""), [&](const std::string& company, util::sql::Db& con) {
        args.links = gp::links(store::data_dir(), company);
        const std::string request =
            Json::array({company, args.from, args.to, args.method, args.item, args.party, args.links}).dump();
        std::string sources = store::copy_state(con, company);
        if ((out = kept_reports().find(request, sources))) return Json();
        args.copy_state = gp::history_state(con);
        auto made = std::make_shared<GpReport>();
        made->result = gp::compute(con, args);
        made->company = company;
        kept_reports().keep(request, std::move(sources), made);
        out = std::move(made);
        return Json();
    });
    return out;
}

// Rows on one page of the report. A line carries the text of where its cost
// came from and runs to about 700 bytes, so a page also ends before its rows
// pass the byte budget: the answer stays under about 2 MB.
constexpr std::size_t kGpPage = 200;
constexpr std::size_t kGpPageMax = 1000;
constexpr std::size_t kGpPageBytes = 1536 * 1024;

// The report with one of its lists (`view`: bills unless given, items or
// lines) a page at a time, beside the totals of the whole period.
RouteResult gp_view(core::AppContext& app, const Query& query) {
    const std::string view = arg(query, "view").value_or("bills");
    const auto chosen = std::find(kGpViews.begin(), kGpViews.end(), view);
    if (chosen == kGpViews.end()) throw ValidationError("'view' must be bills, items or lines");
    const util::PageRequest page = util::page_request(query, kGpPage, kGpPageMax);
    const std::shared_ptr<const GpReport> report = gp_report(app, query);
    const gp::GpResult& r = report->result;
    // The keys in the order of the whole report's JSON, the chosen list in its place.
    Json body = Json{{"ok", true}, {"method", r.method}, {"method_name", r.method_name}, {"from", r.from}, {"to", r.to}};
    body[view] = Json::array();
    body["totals"] = gp::to_json(r.totals);
    body["company"] = report->company;
    body["view"] = view;
    util::put_page(body, view, report->list(static_cast<std::size_t>(chosen - kGpViews.begin())), page, kGpPageBytes);
    return {200, std::move(body)};
}

RouteResult gp_csv(core::AppContext& app, const Query& query) {
    const std::shared_ptr<const GpReport> report = gp_report(app, query);
    const gp::GpResult& result = report->result;
    const std::string& company = report->company;
    auto [heading, rows] = gp::csv_rows(result);
    std::vector<gp::CsvRow> all;
    all.reserve(rows.size() + 2);
    all.push_back(gp::CsvRow{gp::CsvCell("Bill-wise GP - " + company + " - " + result.from + " to " + result.to +
                                         " - cost: " + result.method_name)});
    all.push_back(std::move(heading));
    for (auto& r : rows) all.push_back(std::move(r));
    FileReply f;
    f.bytes = "\xEF\xBB\xBF" + gp::csv_text(all);
    f.media_type = "text/csv; charset=utf-8";
    f.file_name = "GP_" + util::cp_cut(util::replace_all(company, " ", "_"), 30) + "_" + result.from + "_to_" +
                  result.to + ".csv";
    return {200, std::move(f)};
}

RouteResult gp_lots(core::AppContext& app, const Query& query) {
    const std::string key = arg(query, "key").value_or("");
    return {200, with_company(app, arg(query, "company").value_or(""),
                              [&](const std::string& company, util::sql::Db& con) {
                                  return gp::lots_for(con, store::data_dir(), company, key);
                              })};
}

// ---- POST routes -------------------------------------------------------------------

RouteResult compliance_settings(core::AppContext& app, const Json& body) {
    const std::string company = comp(app, util::display_text_or(util::given_in_body(body, "company"), ""));
    Json values = util::given_in_body(body, "settings");
    if (!values.is_object()) values = Json::object();
    return {200, Json{{"ok", true}, {"settings", compliance::save_settings(company, values)}}};
}

RouteResult compliance_done(core::AppContext& app, const Json& body) {
    const std::string company = comp(app, util::display_text_or(util::given_in_body(body, "company"), ""));
    const std::string id = util::display_text_or(util::given_in_body(body, "id"), "");
    // A missing "done" marks the due filed; any value present counts by its truth.
    const bool done = !body.contains("done") || util::truthy(body["done"]);
    // A note sent as null is no note: it is kept as "", never as "None".
    const std::string note = util::display_text_or(body.value("note", Json()), "");
    return {200, compliance::mark_done(company, id, done, "PC", note)};
}

RouteResult gp_link(core::AppContext& app, const Json& body) {
    const std::string company = util::display_text_or(util::given_in_body(body, "company"), "");
    const std::string key = util::display_text_or(util::given_in_body(body, "key"), "");
    Json alloc = util::given_in_body(body, "alloc");
    if (alloc.is_null()) alloc = Json::array();
    // Saving replaces the link whole: a value that is no list of lots must
    // be refused before the old link is touched, or it would only delete it.
    if (!alloc.is_array()) throw ValidationError("'alloc' must be a list of lots");
    return {200, with_company(app, company, [&](const std::string& name, util::sql::Db& con) {
                return gp::save_link(con, store::data_dir(), name, key, alloc, "PC");
            })};
}

RouteResult billphoto_read(core::AppContext& app, const Json& body) {
    // The company goes on as sent (the reader resolves it), and a body
    // without a media type is taken for a JPEG photo.
    std::string company = util::display_text_or(util::given_in_body(body, "company"), "");
    std::string image = util::display_text_or(util::given_in_body(body, "image"), "");
    std::string type = util::display_text_or(util::given_in_body(body, "type"), "image/jpeg");
    return {200, billphoto::read(app, company, image, type, "PC")};
}

RouteResult billphoto_post(core::AppContext& app, const Json& body) {
    // Posting a bill reaches Tally: it obeys the same switch as every other
    // posting route.
    if (!app.config().entries_enabled.get()) return {200, Json{{"ok", false}, {"error", kPostingOff}}};
    std::string company = util::display_text_or(util::given_in_body(body, "company"), "");
    Json entry = util::given_in_body(body, "entry");
    if (entry.is_null()) entry = Json::object();
    if (!entry.is_object()) throw ValidationError("'entry' must be an object");
    Json lines = util::given_in_body(body, "lines");
    if (!lines.is_array()) lines = Json::array();
    return {200, billphoto::post(app, company, entry, lines, "PC")};
}

}  // namespace

const std::vector<Page> kPages = {
    {"/group", "group.html", true},     {"/cashflow", "cashflow.html", true},
    {"/compliance", "compliance.html", true}, {"/quote", "quote.html", true},
    {"/billphoto", "billphoto.html", true}, {"/confirm", "confirm.html", true},
    {"/gp", "gp.html", true},
};

const std::vector<std::string> kGetPaths = {"/api/group", "/api/cashflow", "/api/compliance",
                                            "/api/compliance/all", "/api/gp", "/api/gp/csv", "/api/gp/lots"};

const std::vector<std::string> kPostPaths = {"/api/billphoto/read", "/api/billphoto/post",
                                             "/api/compliance/settings", "/api/compliance/done", "/api/gp/link"};

std::optional<RouteResult> handle_get(core::AppContext& app, const std::string& path, const Query& query) {
    if (path == "/api/group") return group_view(app, query);
    if (path == "/api/cashflow") return cashflow_view(app, query);
    if (path == "/api/compliance") return compliance_page(app, query);
    if (path == "/api/compliance/all") return compliance_dues(app, query);
    if (path == "/api/gp") return gp_view(app, query);
    if (path == "/api/gp/csv") return gp_csv(app, query);
    if (path == "/api/gp/lots") return gp_lots(app, query);
    return std::nullopt;
}

std::optional<RouteResult> handle_post(core::AppContext& app, const std::string& path, const Json& body) {
    if (path == "/api/billphoto/read") return billphoto_read(app, body);
    if (path == "/api/billphoto/post") return billphoto_post(app, body);
    if (path == "/api/compliance/settings") return compliance_settings(app, body);
    if (path == "/api/compliance/done") return compliance_done(app, body);
    if (path == "/api/gp/link") return gp_link(app, body);
    return std::nullopt;
}

std::size_t gp_reports_made() { return kept_reports().kept_count(); }

// ---- company access -------------------------------------------------------------------

std::string comp(core::AppContext& app, const std::string& wanted) { return app.pick_company(wanted); }

Json with_company(core::AppContext& app, const std::string& wanted,
                  const std::function<Json(const std::string& company, util::sql::Db& con)>& work) {
    const std::string company = comp(app, wanted);
    util::sql::Db con = store::connect(company, true);
    return work(company, con);
}

// ---- views ------------------------------------------------------------------------------

namespace {

// One company's forecast through a toolbox of its copy: the kept read
// connection, and the posted set and bill lines the warm-up keeps, so the
// bills are not read from the copy again at each call.
Json company_forecast(const std::string& name, int weeks, bool include_other, double min_balance) {
    tools::Toolbox tb(tools::ToolboxSettings{}, name);
    return cashflow::forecast(tb.con(), name, weeks, std::nullopt, include_other, min_balance, tb.kept_lines());
}

}  // namespace

Json cash_forecast(core::AppContext& app, const std::string& company, int weeks, bool include_other,
                   double min_balance) {
    if (company != kAllCompanies) return company_forecast(comp(app, company), weeks, include_other, min_balance);
    // Each company's forecast reads its own copy, so a few run side by side.
    // A company that cannot be read is left out of the sum; the others still
    // answer, and none at all is said by combine.
    const std::vector<std::string> names = app.sync_engine()->synced_companies();
    auto one = [&](const std::string& name) -> std::optional<Json> {
        try {
            return company_forecast(name, weeks, include_other, min_balance);
        } catch (const std::exception& e) {
            app.log_line("[cashflow] " + name + " left out of the combined forecast: " + e.what());
            return std::nullopt;
        }
    };
    constexpr std::size_t kSideBySide = 4;
    std::vector<Json> forecasts;
    for (std::size_t from = 0; from < names.size(); from += kSideBySide) {
        std::vector<std::future<std::optional<Json>>> running;
        for (std::size_t i = from; i < names.size() && i < from + kSideBySide; ++i)
            running.push_back(std::async(std::launch::async, one, std::cref(names[i])));
        for (auto& r : running)
            if (auto f = r.get()) forecasts.push_back(std::move(*f));
    }
    return cashflow::combine(forecasts);
}

Json compliance_view(core::AppContext& app, const std::string& company, const std::string& period) {
    return with_company(app, company, [&](const std::string& name, util::sql::Db& con) {
        Json cal = compliance::calendar(name, &con);
        int year = 0, month = 0;
        if (period.empty()) {
            const util::Date today = util::today_local();
            const util::Date last = util::add_days(util::Date{today.year(), today.month(), std::chrono::day{1}}, -1);
            year = int(last.year());
            month = int(unsigned(last.month()));
        } else {
            year = period_number(period.substr(0, 4));
            month = period_number(period.size() > 5 ? period.substr(5, 2) : "");
            if (month < 1 || month > 12) throw ValidationError("month must be in 1..12");
            if (year < 1 || year > 9999) throw ValidationError("year " + std::to_string(year) + " is out of range");
        }
        const util::Date first{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{1}};
        const util::Date last{std::chrono::year_month_day_last{first.year(), std::chrono::month_day_last{first.month()}}};
        const std::string from = util::to_iso(first), to = util::to_iso(last);
        Json v = Json::object();
        v["ok"] = true;
        for (auto& [k, val] : cal.items()) v[k] = std::move(val);
        v["period"] = from.substr(0, 7);
        v["from"] = from;
        v["to"] = to;
        v["checks"] = compliance::to_json(compliance::checks(con, name, from, to));
        v["gst"] = compliance::gst_summary(con, from, to);
        v["last_sync"] = store::get_meta(con, "last_sync", "");
        return v;
    });
}

Json compliance_all(core::AppContext& app) {
    Json kept = Json::array();
    for (const auto& name : app.sync_engine()->synced_companies()) {
        // One company's damaged copy must not hide the others' dues; what was
        // kept of it before the failure stays.
        try {
            util::sql::Db con = store::connect(name, true);
            const Json cal = compliance::calendar(name, &con, 31, 30);
            for (const auto& d : cal["dues"]) {
                const std::string status = d["status"].get<std::string>();
                if (status != "late" && status != "today" && status != "soon") continue;
                Json r = d;
                r["company"] = name;
                kept.push_back(std::move(r));
            }
        } catch (const std::exception& e) {
            app.log_line("[compliance] " + name + " left out of the dues of all companies: " + e.what());
        }
    }
    auto& list = kept.get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return a["due"].get_ref<const std::string&>() < b["due"].get_ref<const std::string&>();
    });
    return kept;
}

}  // namespace zandrel::features
