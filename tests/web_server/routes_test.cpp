// The request handler over a real server and App: the safety refusals, the
// POST intake and its error mapping, the GET routes built so far, the status
// and AI check caches, and the add-on's /intent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/branding.hpp"
#include "core/config.hpp"
#include "store/db.hpp"
#include "support/app_server.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "tally/tally_client.hpp"
#include "util/files.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"
#include "web/static_files.hpp"

namespace zandrel::web {
namespace {

using testing::http_request;
using testing::RawReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

class WebRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        testing::AppStart s;
        // tally_port is set while the fixture is constructed, so it already has its value when the
        // config text is put together here.
        s.config_ini = "[tally]\nport = " + std::to_string(tally_port) + "\n[server]\nport = 8765\n";
        s.web_files = {{"index.html", "<!doctype html><title>Kivo AI</title>"},
                       {"app.css", "body{}"},
                       {"nav.js", "// nav"},
                       {"format.js", "// format"},
                       {"tallyopen_card.js", "// card"}};
        s.log = [this](const std::string& l) {
            // The log callback can run on a server thread while the test reads the lines, so both
            // sides take mu.
            std::lock_guard<std::mutex> g(mu);
            logs.push_back(l);
        };
        start_app(std::move(s));
    }
    int port() const { return server->port(); }
    // A port where no Tally answers.
    const int tally_port = testing::free_port();
    RawReply get(const std::string& target, const Headers& h = {}) { return http_request(port(), "GET", target, "", h); }
    // An empty ctype sends no Content-Type header at all, which is a different case from sending a
    // wrong one.
    RawReply post(const std::string& target, const std::string& body,
                  const std::string& ctype = "application/json", Headers h = {}) {
        if (!ctype.empty()) h.emplace_back("Content-Type", ctype);
        return http_request(port(), "POST", target, body, h);
    }
    // Throws when the body is not JSON, so it suits answers that are known to be JSON.
    static Json js(const RawReply& r) { return Json::parse(r.body); }

    // Guards logs, which the app's log callback fills.
    std::mutex mu;
    std::vector<std::string> logs;
};

TEST_F(WebRoutes, SafetyRefusalsTable) {
    struct C {
        const char* name;
        std::string method, target, ctype;
        Headers headers;
        int status;
    };
    // Built with the real port, because an origin counts as the server's own only when scheme,
    // host and port all match.
    const std::string own = "http://127.0.0.1:" + std::to_string(port());
    // A 400 or 404 here means that the request got past the safety checks: the route then found no
    // question in "{}", or no result named x. The refusals themselves are 403 for a wrong host or
    // origin, 415 for a body not declared as JSON and 501 for an unknown method. A page on another
    // port of the same machine counts as same-site, which is why /intent refuses that value too.
    const std::vector<C> cases = {
        {"rebinding name", "GET", "/api/result/x", "", {{"Host", "evil.example:8765"}}, 403},
        {"localhost allowed", "GET", "/api/result/x", "", {{"Host", "LocalHost:8765"}}, 404},
        {"ipv6 loopback allowed", "GET", "/api/result/x", "", {{"Host", "[::1]:8765"}}, 404},
        {"other ip refused when bound to loopback", "GET", "/api/result/x", "", {{"Host", "10.0.0.5:8765"}}, 403},
        {"foreign origin", "POST", "/api/ask", "application/json", {{"Origin", "http://evil.example"}}, 403},
        {"null origin", "POST", "/api/ask", "application/json", {{"Origin", "null"}}, 403},
        {"own origin", "POST", "/api/ask", "application/json", {{"Origin", own}}, 400},
        {"form post", "POST", "/api/ask", "application/x-www-form-urlencoded", {}, 415},
        {"text/plain post", "POST", "/api/ask", "text/plain", {}, 415},
        {"text/json is not json", "POST", "/api/ask", "text/json", {}, 415},
        {"no content type", "POST", "/api/ask", "", {}, 415},
        {"vendor +json", "POST", "/api/ask", "application/vnd.kivo+json", {}, 400},
        {"json capitals with charset", "POST", "/api/ask", "Application/JSON; charset=UTF-8", {}, 400},
        {"cross-site intent", "GET", "/intent?q=x", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site intent (another port)", "GET", "/intent?q=x", "", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"unknown method", "PUT", "/api/status", "", {}, 501},
    };
    for (const auto& c : cases) {
        Headers h = c.headers;
        if (!c.ctype.empty()) h.emplace_back("Content-Type", c.ctype);
        // Only a POST gets a body, and "{}" is valid JSON, so a 400 cannot come from broken JSON.
        RawReply r = http_request(port(), c.method, c.target, c.method == "POST" ? "{}" : "", h);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
}

TEST_F(WebRoutes, PostIntakeErrorMappingTable) {
    struct C {
        const char* name;
        std::string path, body, ctype;
        int status;
        std::string error;  // prefix of `error`
    };
    // The position in the deep case can be worked out. The text {"id": takes 6 bytes and its brace
    // is level 1, so the first bracket is level 2 and the 512th is level 513, one too deep. That
    // bracket is byte 6 + 512 = 518. In the UTF-16 case the mark FF FE is followed by a single
    // byte, half of a two-byte unit. The unknown path sent as text/plain shows that the content
    // type is judged before the path.
    const std::vector<C> cases = {
        {"empty question", "/api/ask", "{\"question\": \"   \"}", "application/json", 400, "Please type a question"},
        {"missing question", "/api/ask", "", "application/json", 400, "Please type a question"},
        {"null question", "/api/ask", "{\"question\": null}", "application/json", 400, "Please type a question"},
        {"broken json", "/api/ask", "{\"question\":", "application/json", 400, "JSON is not valid: "},
        {"utf-16 with a bad tail", "/api/ask", std::string("\xFF\xFE{", 3), "application/json", 400,
         "JSON is not valid: "},
        {"no company synced", "/api/ask", "{\"question\": \"sales today\"}", "application/json", 200,
         "No data has been synced yet. Please run Sync first (Tally must be open)."},
        {"unknown path with json", "/api/nothing", "{}", "application/json", 404, "not found"},
        {"unknown path without json: 415 first", "/api/nothing", "{}", "text/plain", 415,
         "Content-Type must be application/json"},
        {"later subsystem route", "/api/mobile/approve", "{}", "application/json", 404, "not found"},
        {"delete the built-in source", "/api/sources/delete", "{\"id\": \"tally\"}", "application/json", 200,
         "Tally cannot be removed"},
        {"delete an unknown source", "/api/sources/delete", "{\"id\": \"zzz\"}", "application/json", 200,
         "Software not found"},
        {"select without id", "/api/sources/select", "{}", "application/json", 200,
         "This software is not in the list"},
        {"unknown source action", "/api/sources/frobnicate", "{}", "application/json", 404, "not found"},
        {"a body that is a list", "/api/ask", "[1]", "application/json", 400, "The request must be a JSON object"},
        // Nesting that would take any walk over the value past its stack is
        // refused as the body is read, whatever the route.
        {"60,000 deep where a text is read", "/api/saved/delete",
         "{\"id\":" + std::string(60000, '[') + std::string(60000, ']') + "}", "application/json", 400,
         "JSON is not valid: parse error at byte 518: nested deeper than 512 levels"},
        {"100,000 deep to the inbox", "/api/post/inbox",
         std::string(100000, '[') + std::string(100000, ']'), "application/json", 400, "JSON is not valid: "},
    };
    for (const auto& c : cases) {
        RawReply r = post(c.path, c.body, c.ctype);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Parsing without exceptions turns an answer that is not JSON into a failed assertion that
        // names the case, instead of an exception that ends the test without it.
        Json j = Json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
        // The default is true, so an answer with no "ok" field fails as well.
        EXPECT_EQ(j.value("ok", true), false) << c.name;
        // Only the start of the message is compared, because the JSON cases go on with details
        // from the parser.
        EXPECT_EQ(j.value("error", "").substr(0, c.error.size()), c.error) << c.name << ": " << r.body;
    }
}

TEST_F(WebRoutes, SyncAndSourceActionsAnswerTheirServices) {
    // Tally is not running: the sync reports its failure inside the result.
    RawReply s = post("/api/sync", "{\"full\": 0}");
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(js(s).contains("ok"));
    RawReply sel = post("/api/sources/select", "{\"id\": \"tally\"}");
    // The whole object is compared, so an extra field in the answer would fail here.
    EXPECT_EQ(js(sel), (Json{{"ok", true}, {"active", "tally"}}));
    RawReply t = post("/api/sources/test", "{\"id\": \"tally\"}");
    EXPECT_EQ(t.status, 200);
    // A failed connection test is still status 200; the failure is in the body, with the
    // configured port in its message.
    EXPECT_EQ(js(t)["ok"], false);
    EXPECT_EQ(js(t)["message"], "Could not connect to Tally - is Tally open and is the port in config.ini (" +
                                    std::to_string(tally_port) + ") enabled?");
    // A saved web software is listed for the pages, without its key.
    ASSERT_EQ(js(post("/api/sources/save", R"({"name": "Shop App", "url": "https://shop.example.com/api", "api_key": "k-123"})"))["ok"], true);
    Json list = js(get("/api/sources"));
    EXPECT_EQ(list["ok"], true);
    EXPECT_EQ(list["active"], "tally");
    // The built-in Tally entry comes first and the saved software second, so index 1 is the new
    // one.
    ASSERT_EQ(list["sources"].size(), 2u);
    EXPECT_EQ(list["sources"][1]["name"], "Shop App");
    EXPECT_EQ(list["sources"][1]["url"], "https://shop.example.com/api");
    // The whole answer is searched, so the key would be found under any field name.
    EXPECT_EQ(list.dump().find("k-123"), std::string::npos);
    EXPECT_TRUE(list["types"].contains("webapp"));
}

// A sync engine that records what it was asked for and touches nothing.
class RecordingSyncer : public sync::Syncer {
public:
    using sync::Syncer::Syncer;
    // Names one fixed company without asking Tally, so each sync request leads to a single
    // recorded call.
    std::vector<tally::TallyCompanyRecord> target_companies() override {
        tally::TallyCompanyRecord c;
        c.name = "Acme";
        return {c};
    }
    // Reports success without reading or writing any books; the test is interested only in the two
    // flags.
    sync::CompanySyncResult sync_company(const tally::TallyCompanyRecord& info, bool full, bool masters) override {
        asked.emplace_back(full, masters);
        return sync::CompanySyncResult{info.name, "ok"};
    }
    // One pair per synced company, full first and masters second, in the order of the requests.
    std::vector<std::pair<bool, bool>> asked;
};

TEST_F(WebRoutes, SyncButtonAsksForMastersAndTheReadAsked) {
    auto syncer = std::make_shared<RecordingSyncer>(*cfg, [](const std::string&) {});
    // A second App on the fixture's config, given the recording engine in place of a real one.
    // Routes and server are built for it too, so the fixture's own server plays no part.
    App own(*cfg, [](const std::string&) {}, syncer);
    Routes r(own, RouteOptions{dir / "web", config::data_dir()});
    HttpServer srv(ServerOptions{"127.0.0.1", 0}, r.handler());
    // Port 0 lets the system choose a port, so the real number is known only once the server
    // object exists. The routes get it before start(), because the host and origin checks work
    // with the bound address.
    r.set_bound("127.0.0.1", srv.port());
    srv.start();
    for (const char* body : {"{\"full\": true}", "{\"full\": 0}", "{}"})
        EXPECT_EQ(http_request(srv.port(), "POST", "/api/sync", body, {{"Content-Type", "application/json"}}).status, 200)
            << body;
    // The page's Sync always refreshes the masters; "full" is passed on.
    EXPECT_EQ(syncer->asked, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, true}}));
}

TEST_F(WebRoutes, StaticFilesAndNotFoundTable) {
    struct C {
        std::string target;
        int status;
        std::string ctype;
        std::string body;  // prefix
    };
    // Paths are matched as sent: another letter case, a trailing slash or an encoded slash (%2F)
    // finds nothing. "/api/result/" is different, since that prefix has a route of its own, which
    // answers that the result has expired. A missing tally_logo.png has its own message, unlike
    // the other missing files further down.
    const std::vector<C> cases = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/app.css?x=1", 200, "text/css; charset=utf-8", "body{}"},
        {"/nav.js", 200, "application/javascript; charset=utf-8", "// nav"},
        {"/format.js", 200, "application/javascript; charset=utf-8", "// format"},
        {"/tallyopen_card.js", 200, "application/javascript; charset=utf-8", "// card"},
        {"/tally_logo.png", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"no tally_logo.png\"}"},
        {"/Index.html", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/../config.ini", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/web/nav.js", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/api/status/", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/api%2Fstatus", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/reminders", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"not found\"}"},
        {"/api/result/", 404, "application/json; charset=utf-8", "{\"ok\": false, \"error\": \"Result has expired\"}"},
        {"/api/result/x/AB12", 404, "application/json; charset=utf-8",
         "{\"ok\": false, \"error\": \"Result has expired\"}"},
    };
    for (const auto& c : cases) {
        RawReply r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.ctype) << c.target;
        EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.target;
        // Checked for found and missing paths alike, so a browser does not keep a 404 either.
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.target;
    }
    // Files of the table missing from the folder: 404, and no path of the
    // server in the answer.
    for (const char* missing : {"/favicon.png", "/template.xlsx", "/kivo_logo.png", "/qrcode.min.js", "/favicon.ico"}) {
        RawReply r = get(missing);
        EXPECT_EQ(r.status, 404) << missing;
        EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"not found\"}") << missing;
        // The temporary folder's path is known to the test, so it can look for it in the answer
        // directly.
        EXPECT_EQ(r.body.find(dir.path().string()), std::string::npos) << missing;
    }
    // The Settings and Software pages are served from the web folder.
    for (const char* page : {"settings", "sources"}) {
        // The page is written while the server is already running, so it can be served only if the
        // folder is looked at when the request comes.
        dir.write(std::string("web/") + page + ".html", std::string("<!doctype html><title>") + page + "</title>");
        RawReply r = get(std::string("/") + page, {{"Accept", "text/html"}});
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << page;
        EXPECT_NE(r.body.find(page), std::string::npos) << page;
    }
    // A file that is there but cannot be read: 500, naming the file only.
    std::filesystem::create_directories(dir.path() / "web" / "kivo_mark.png");
    ::testing::internal::CaptureStderr();
    RawReply r = get("/kivo_mark.png");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("kivo_mark.png"), std::string::npos);
    EXPECT_EQ(r.body.find(dir.path().string()), std::string::npos) << r.body;
}

// A link in the web folder that leads out of it (to config.ini, the books)
// is refused as if the file were not there; one that stays inside is served.
TEST_F(WebRoutes, StaticFilesOnlyFromInsideTheWebFolder) {
    namespace fs = std::filesystem;
    // Stands in for a company's books, so that one of the links has a database to lead to.
    dir.write("data/Demo.db", "SQLite format 3");
    // The third target starts with the web folder and leaves it through "..", so comparing the
    // start of the unresolved path would let it pass. The fourth stays inside and has to work,
    // which shows that links as such are not refused.
    const std::vector<std::pair<std::string, fs::path>> links = {
        {"app.css", dir / "config.ini"},
        {"nav.js", dir / "data" / "Demo.db"},
        {"tallyopen_card.js", dir / "web" / ".." / "config.ini"},
        {"format.js", dir / "web" / "index.html"},
    };
    for (const auto& [name, target] : links) {
        // SetUp() has already written these names, and create_symlink fails when the name exists.
        fs::remove(dir / "web" / name);
        fs::create_symlink(target, dir / "web" / name);
    }
    for (const char* name : {"/app.css", "/nav.js", "/tallyopen_card.js"}) {
        RawReply r = get(name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"not found\"}") << name;
    }
    RawReply inside = get("/format.js");
    EXPECT_EQ(inside.status, 200);
    // The content is the page behind the link, although the request was for format.js.
    EXPECT_EQ(inside.body, "<!doctype html><title>Kivo AI</title>");
}

TEST_F(WebRoutes, StatusRecordAndTallyCompanyCache) {
    RawReply r = get("/api/status?x=1");
    ASSERT_EQ(r.status, 200);
    Json s = js(r);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the comparison, as Json keeps the order in which they were
    // added.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "tally_url", "tally_online", "companies", "tally_companies",
                                               "sync", "api_key_set", "ai_hint", "model", "usage", "branding", "source"}));
    // The one wording of the banner and "ask", or nothing when AI is set up.
    EXPECT_EQ(s["ai_hint"], cfg->api_key.get().empty() ? config::ai_setup_hint() : "");
    EXPECT_EQ(s["version"], "1.3");
    EXPECT_EQ(s["tally_online"], false);
    // With Tally offline the list is an empty array and not null, so a page can loop over it.
    EXPECT_EQ(s["tally_companies"], Json::array());
    EXPECT_EQ(s["api_key_set"], !cfg->api_key.get().empty());
    EXPECT_EQ(s["source"]["id"], "tally");
}

TEST_F(WebRoutes, LastSyncAfterARestartComesFromTheCopy) {
    // Asked before any copy exists: the time is then 0, not null or missing.
    EXPECT_EQ(js(get("/api/status"))["sync"]["last_ok"].get<double>(), 0.0);
    {
        // The block closes the database before the status is asked for again, so the server reads
        // a finished, committed copy.
        store::Db db = store::connect("Acme");
        store::set_meta(db, "company", "Acme");
        store::set_meta(db, "last_sync", "2025-04-15 10:00:00");
        store::commit(db);
    }
    // tm counts years from 1900 and months from 0, so 125 and 3 mean April 2025. The stored
    // "2025-04-15 10:00:00" is thus expected to be read as local time.
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 3;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    // Minus one leaves it to mktime to find out whether summer time applies on that day.
    tm.tm_isdst = -1;
    EXPECT_EQ(js(get("/api/status"))["sync"]["last_ok"].get<double>(), static_cast<double>(std::mktime(&tm)));
}

// The status record keeps what it reads from files while they are
// unchanged, and the next answer after a change shows it: a new copy, a sync
// into a copy, a change of config.ini. Every file is dated an hour back
// before each look, as files settle, so each answer before a change comes
// from what was kept.
TEST_F(WebRoutes, StatusFollowsTheFilesItReports) {
    namespace fs = std::filesystem;
    auto settle = [this] {
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& e : fs::directory_iterator(store::data_dir())) fs::last_write_time(e.path(), past);
        // The folder needs an older date as well, since adding a file to it changes the folder's
        // own time.
        fs::last_write_time(store::data_dir(), past);
        fs::last_write_time(cfg->path, past);
    };
    // The first call for a name creates the copy, and a second call only changes its last_sync.
    // That is how the same helper stands for both a new copy and a sync into an old one.
    auto write_copy = [](const std::string& name, const std::string& last_sync) {
        store::Db db = store::connect(name);
        store::set_meta(db, "company", name);
        store::set_meta(db, "last_sync", last_sync);
        store::commit(db);
    };
    // Gives the seconds since 1970 as a double, the form in which the status reports last_ok.
    auto local = [](int year, int month, int day, int hour, int minute) {
        return static_cast<double>(
            std::chrono::system_clock::to_time_t(testing::local_time(year, month, day, hour, minute)));
    };
    auto status = [this] { return js(get("/api/status")); };
    // Files another program writes are looked at again a tenth of a second
    // after the last look.
    auto after_a_look = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };

    write_copy("Acme", "2025-04-15 10:00:00");
    settle();
    EXPECT_EQ(status()["companies"], Json::array({"Acme"}));
    EXPECT_EQ(status()["companies"], Json::array({"Acme"}));  // from what was kept

    write_copy("Beta", "2025-04-14 10:00:00");  // a new copy
    // No pause comes before this look, although the last one was a moment ago: the copy was
    // written through the program's own store.
    EXPECT_EQ(status()["companies"], Json::array({"Acme", "Beta"}));
    settle();
    // With two copies the newest sync counts: Acme's 15 April is later than Beta's 14 April.
    // Beta's 1 May then takes over in the next step.
    EXPECT_EQ(status()["sync"]["last_ok"].get<double>(), local(2025, 4, 15, 10, 0));

    write_copy("Beta", "2025-05-01 09:30:00");  // a sync into a copy
    EXPECT_EQ(status()["sync"]["last_ok"].get<double>(), local(2025, 5, 1, 9, 30));
    settle();
    // The default vendor is read first, so the changes below are seen to replace an answer that
    // was already kept.
    EXPECT_EQ(status()["branding"]["vendor"], branding::BrandingInfo{}.vendor);

    // Kept so that each later write starts from the same text. Appending to the changed file would
    // leave two [branding] sections in it.
    auto ini = util::read_file(cfg->path);
    ASSERT_TRUE(ini);
    util::write_atomic(cfg->path, *ini + "\n[branding]\nvendor_name = Shah Computers\n");  // a config change
    EXPECT_EQ(status()["branding"]["vendor"], "Shah Computers");

    // Another program's write (config.ini edited by hand) shows once the
    // tenth of a second of the last look is over.
    std::ofstream(cfg->path, std::ios::trunc) << *ini + "\n[branding]\nvendor_name = Mehta Infotech\n";
    // Needed here and not after write_atomic: the stream above bypasses the program's own file
    // functions, so only a new look at the file can show the change.
    after_a_look();
    EXPECT_EQ(status()["branding"]["vendor"], "Mehta Infotech");

    // What the program itself changes shows at once, however recent the look.
    app->syncer->set_last_error("Tally offline");
    // There is no pause before this either, because the error is held in memory and not in a file.
    EXPECT_EQ(status()["sync"]["last_error"], "Tally offline");
    cfg->model = "claude-test-model";
    EXPECT_EQ(status()["model"], "claude-test-model");
    // The answer over HTTP and the one from calling status() directly must be equal, so the route
    // adds nothing of its own.
    EXPECT_EQ(status(), routes->status());
}

TEST_F(WebRoutes, TallyCompanyListIsAskedOnceInThirtySecondsWhileTallyIsOnline) {
    std::atomic<int> lists{0};
    // Only requests for the company list are counted. Everything else gets an empty RESPONSE,
    // which is enough for Tally to count as online.
    testing::LoopbackHttp tally([&](const testing::LoopbackHttp::Request& r) {
        if (r.body.find("<TYPE>Company</TYPE>") != std::string::npos) {
            ++lists;
            return testing::LoopbackHttp::Reply::xml(
                "<ENVELOPE><BODY><DATA><COLLECTION><COMPANY NAME=\"Acme\"><BOOKSFROM>20240401</BOOKSFROM></COMPANY>"
                "</COLLECTION></DATA></BODY></ENVELOPE>");
        }
        return testing::LoopbackHttp::Reply::xml("<RESPONSE></RESPONSE>");
    });
    dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(tally.port()) + "\n");
    config::Config own_cfg(dir / "config.ini", [](const std::string&) {});
    App own(own_cfg, [](const std::string&) {});
    // No server is started for these routes, as status() can be called directly.
    Routes r(own, RouteOptions{dir / "web", config::data_dir()});
    Json first = r.status();
    EXPECT_EQ(first["tally_online"], true);
    EXPECT_EQ(first["tally_companies"], Json::array({"Acme"}));
    EXPECT_EQ(r.status()["tally_companies"], Json::array({"Acme"}));
    // Two status calls, one request for the list: the second call was answered from what the first
    // one kept.
    EXPECT_EQ(lists.load(), 1);
    r.forget_tally_companies();
    EXPECT_EQ(r.status()["tally_companies"], Json::array({"Acme"}));
    // After forgetting, the very next status asks again, although thirty seconds have not passed.
    EXPECT_EQ(lists.load(), 2);
}

// Callers that come within a second of a check of Tally, or while it is out,
// take its answer; a later caller, or one after Tally moved, asks again.
TEST_F(WebRoutes, TallyCheckIsSharedByTheCallersOfOneSecond) {
    std::atomic<int> pings{0};
    testing::LoopbackHttp tally([&](const testing::LoopbackHttp::Request& r) {
        // The exact body of the online check, so the request for the company list is not counted
        // with it.
        if (r.body == "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>") {
            ++pings;
            // Holds the first check open for a tenth of a second, so that the other callers have
            // time to arrive while it is still out.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return testing::LoopbackHttp::Reply::xml("<RESPONSE></RESPONSE>");
    });
    dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(tally.port()) + "\n");
    config::Config own_cfg(dir / "config.ini", [](const std::string&) {});
    App own(own_cfg, [](const std::string&) {});
    Routes r(own, RouteOptions{dir / "web", config::data_dir()});
    std::atomic<int> online{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            // GoogleTest checks stay out of the threads; they only count, and the total is
            // compared after all of them have been joined.
            if (r.status()["tally_online"] == true) ++online;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(online.load(), 8);
    // Eight callers were told that Tally is online, yet it was asked once.
    EXPECT_EQ(pings.load(), 1);
    r.status();
    EXPECT_EQ(pings.load(), 1);
    // Just over the second for which an answer is shared, so the next status has to ask again and
    // the count becomes 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(r.status()["tally_online"], true);
    EXPECT_EQ(pings.load(), 2);
    // Forgetting the companies drops the shared check too, so Tally is asked a third time although
    // the second has not passed.
    r.forget_tally_companies();
    r.status();
    EXPECT_EQ(pings.load(), 3);
}

TEST_F(WebRoutes, AiCheckCachesForFiveMinutesUnlessForced) {
    // The relay stand-in answers 404 at its root: reachable is all that counts.
    int hits = 0;
    std::string ua;
    // The handler fills hits and ua by reference, so both are declared before the relay and
    // outlive it.
    HttpServer relay(ServerOptions{"127.0.0.1", 0}, [&](Exchange& ex) {
        ++hits;
        ua = ex.request().header_or("User-Agent", "");
        // The configured address has a path and a query, but the check asks for the root: only its
        // host and port are used.
        EXPECT_EQ(ex.request().target, "/");
        ex.send(404, Json{{"detail", "Not Found"}});
    });
    relay.start();
    cfg->ai_proxy_url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/v1/messages?x=1";
    double t = 1000;
    // Replaces the clock of the routes with t, in seconds, so five minutes can pass without
    // waiting.
    routes->now = [&] { return t; };
    Json a = js(get("/api/ai/check"));
    EXPECT_EQ(a["mode"], "proxy");
    EXPECT_EQ(a["label"], "Kivo AI server");
    EXPECT_EQ(a["server"], "127.0.0.1:" + std::to_string(relay.port()));
    EXPECT_EQ(a["online"], true);
    EXPECT_EQ(a["error"], "");
    // The time stamp of the kept answer is internal and must not reach the page.
    EXPECT_FALSE(a.contains("_t"));
    EXPECT_EQ(ua, "Kivo-AI-check");
    // The clock goes from 1000 to 1299, one second short of the 300 for which an answer is kept.
    t += 299;
    EXPECT_EQ(js(get("/api/ai/check")), a);  // the same values, ms included
    EXPECT_EQ(hits, 1);
    get("/api/ai/check?force=1");
    EXPECT_EQ(hits, 2);
    // The forced check at 1299 renewed the kept answer, so the five minutes run from there. At
    // 1600 it is 301 seconds old and the relay is asked again.
    t += 301;
    get("/api/ai/check");
    EXPECT_EQ(hits, 3);

    // Own key with none set: the missing-key message, whatever the network said.
    cfg->ai_proxy_url = "";
    cfg->api_key = "";
    // Forced because the clock has not moved since the last check, so an unforced request could
    // still get the relay's kept answer.
    Json own = js(get("/api/ai/check?force=1"));
    EXPECT_EQ(own["mode"], "own_key");
    EXPECT_EQ(own["label"], "Anthropic (own API key)");
    EXPECT_NE(own["error"].get<std::string>().find("config.ini"), std::string::npos);
    EXPECT_NE(own["error"].get<std::string>().find("api_key"), std::string::npos);

    // A refused connection: offline with the reason.
    cfg->ai_proxy_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1/messages";
    Json off = js(get("/api/ai/check?force=1"));
    EXPECT_EQ(off["online"], false);
    EXPECT_NE(off["error"], "");
    // The reason is cut to 160 characters. The size here counts bytes, and a UTF-8 character takes
    // up to 4 of them.
    EXPECT_LE(off["error"].get<std::string>().size(), 160u * 4);
    relay.stop();
}

TEST_F(WebRoutes, IntentGetAndPost) {
    // GET: the question is asked in Tally mode; nothing synced gives ERROR.
    RawReply g = get("/intent?q=cash+balance&company=Acme");
    // Failures of /intent come with status 200 and are told apart by the MODE inside the XML.
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_NE(g.body.find("<MODE>ERROR</MODE>"), std::string::npos) << g.body;
    EXPECT_NE(g.body.find("No data has been synced yet"), std::string::npos) << g.body;

    // POST without a question and no question file: the fixed envelope and
    // the diagnostic copy; no JSON rule for /intent.
    RawReply e = post("/intent?x=1", "<ENVELOPE></ENVELOPE>", "text/xml");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body,
              "<ENVELOPE><INTENT><MODE>ERROR</MODE><MESSAGE>Question is empty (the server did not receive a question). "
              "See data\\last_tally_request.txt.</MESSAGE></INTENT></ENVELOPE>");
    auto diag = util::read_file(config::data_dir() / "last_tally_request.txt");
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->substr(0, 9), "HEADERS:\n");
    // The copy shows the body as an escaped byte string, so what the add-on really sent can be
    // read there.
    EXPECT_NE(diag->find("RAW BYTES (first 600): b'<ENVELOPE></ENVELOPE>'"), std::string::npos);
    {
        std::lock_guard<std::mutex> g2(mu);
        // The number is the length of the body: 10 characters for the opening tag and 11 for the
        // closing one.
        EXPECT_NE(std::find(logs.begin(), logs.end(), "[tdl] request 21 bytes"), logs.end());
    }

    // The question from the file (UTF-16 request body without a question),
    // the company from the file because the body's is empty.
    util::write_atomic(cfg->tdl_query_file.get(), "stock value\nFile Co\n");
    // Puts a zero byte after each ASCII character, which gives little-endian UTF-16 without a
    // leading mark, so the encoding has to be recognised from the bytes.
    std::string body16;
    for (char c : std::string("<R><COMPANY></COMPANY></R>")) {
        body16 += c;
        body16 += '\0';
    }
    RawReply f = post("/intent", body16, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.body.find("<MODE>ERROR</MODE>"), std::string::npos);
    // The question file is emptied once it has been used. Otherwise a later request without a
    // question would ask the old one again.
    EXPECT_EQ(fs::file_size(cfg->tdl_query_file.get()), 0u);

    // A capital I is not the add-on's path: the JSON rule applies.
    EXPECT_EQ(post("/Intent", "<x/>", "text/xml").status, 415);
}

}  // namespace
}  // namespace zandrel::web

namespace zandrel::web {
namespace {

TEST(HostCheck, NamesAndAddressesTable) {
    struct C {
        const char* host;
        const char* bound;
        bool ok;
    };
    const std::vector<C> cases = {
        {"localhost:8765", "127.0.0.1", true},
        {"LOCALHOST", "127.0.0.1", true},
        {"127.0.0.1:8765", "127.0.0.1", true},
        {"[::1]:8765", "127.0.0.1", true},
        {"attacker.example:8765", "127.0.0.1", false},
        {"localhost.attacker.example", "127.0.0.1", false},
        {"192.168.1.5:8765", "127.0.0.1", false},
        {"192.168.1.5:8765", "192.168.1.5", true},
        {"mypc:8765", "mypc", true},
        {"192.168.1.5:8765", "0.0.0.0", true},  // every interface: any address literal
        {"[fe80::1]:8765", "::", true},
        {"attacker.example", "0.0.0.0", false},  // but never a name
        {"", "127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, c.bound), c.ok) << c.host << " / " << c.bound;
    // The five lines change one thing at a time: a matching origin, another port, another scheme,
    // the word null and an empty host. Only the full match is allowed.
    EXPECT_TRUE(origin_allowed("http://localhost:8765", "localhost:8765"));
    EXPECT_FALSE(origin_allowed("http://localhost:8766", "localhost:8765"));
    EXPECT_FALSE(origin_allowed("https://localhost:8765", "localhost:8765"));
    EXPECT_FALSE(origin_allowed("null", "localhost:8765"));
    EXPECT_FALSE(origin_allowed("http://localhost:8765", ""));
}


// These three do nothing; the lookup test only compares their addresses to see which one was
// found.
void route_short(PostCtx&) {}
void route_long(PostCtx&) {}
void route_exact(PostCtx&) {}

TEST(RouteFailureMapping, TallyThatGoesQuietIsTheUsersErrorNotAFault) {
    // The handler holds this by reference, so setting it before a request decides what that
    // request's route throws. It is declared first because the server must not outlive it.
    std::function<void()> fail;
    HttpServer srv(ServerOptions{"127.0.0.1", 0}, [&](Exchange& ex) { run_route(ex, "GET /x", false, fail); });
    srv.start();
    struct C {
        std::function<void()> fail;
        const char* says;
    } cases[] = {
        {[] { throw tally::TallyTimeout(); }, "did not answer in time"},
        {[] { throw tally::TallyConnectionLost("Connection reset by peer"); }, "broke off before its answer was complete"},
    };
    for (const auto& c : cases) {
        fail = c.fail;
        RawReply r = http_request(srv.port(), "GET", "/x", "", {});
        // The two exceptions become an ordinary answer with ok false and a text for the user, not
        // a 500.
        EXPECT_EQ(r.status, 200) << c.says;
        Json j = Json::parse(r.body);
        EXPECT_EQ(j["ok"], false);
        EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << r.body;
    }
}

TEST(RouteTableLookup, ExactBeforePrefixAndLongestPrefixFirst) {
    using Plain = void (*)(PostCtx&);
    RouteTable t;
    // The shorter prefix is registered first, so the longer one can win only by its length and not
    // by its place in the table.
    t.post_prefix("/api/a/", route_short);
    t.post_prefix("/api/a/b/", route_long);
    t.post("/api/a/b/exact", route_exact);
    struct C {
        const char* path;
        Plain want;  // null when nothing answers
    } cases[] = {
        {"/api/a/x", route_short},        {"/api/a/b/x", route_long}, {"/api/a/b/exact", route_exact},
        {"/api/a/b/exactly", route_long}, {"/api/a", nullptr},        {"/api/b/", nullptr},
    };
    for (const auto& c : cases) {
        const PostFn* fn = t.find_post(c.path);
        // "/api/a" ends here because it lacks the slash of the registered prefix.
        // "/api/a/b/exactly" does not: it differs from the exact path and falls back to the longer
        // prefix.
        if (!c.want) {
            EXPECT_EQ(fn, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(fn, nullptr) << c.path;
        // target() returns null unless the std::function holds exactly this pointer type, so Plain
        // has to match the way the routes were registered.
        const Plain* target = fn->target<Plain>();
        ASSERT_NE(target, nullptr) << c.path;
        EXPECT_EQ(*target, c.want) << c.path;
    }
    // The prefix was registered for POST only, so a GET lookup of the same path finds nothing.
    EXPECT_EQ(t.find_get("/api/a/x"), nullptr);
}

}  // namespace
}  // namespace zandrel::web

namespace zandrel::web {
namespace {

// The loop's thread answers only the web folder's files: a route that may
// wait (a report, SQL, Tally, the AI) and anything but a GET go to the pool.
TEST(QuickRequests, OnlyGetsOfTheWebFolderFiles) {
    struct Case {
        const char* line;
        bool quick;
    };
    // The query is ignored, while letter case and anything after the file name count. The method
    // matters even for "/", since HEAD is not quick.
    const Case cases[] = {
        {"GET / HTTP/1.1", true},
        {"GET /index.html HTTP/1.1", true},
        {"GET /app.css?v=1 HTTP/1.1", true},
        {"GET /nav.js HTTP/1.1", true},
        {"GET /favicon.ico HTTP/1.1", true},
        {"GET /template.xlsx HTTP/1.1", true},
        {"POST / HTTP/1.1", false},
        {"HEAD / HTTP/1.1", false},
        {"GET /api/status HTTP/1.1", false},
        {"GET /api/result/abcdef0123 HTTP/1.1", false},
        {"GET /app.css/more HTTP/1.1", false},
        {"GET /App.css HTTP/1.1", false},
        {"GET /nowhere HTTP/1.1", false},
    };
    for (const Case& c : cases) {
        RequestHead head;
        // Status 0 means that the head was parsed without an error. It is asserted because quick()
        // would otherwise judge an unfinished head.
        ASSERT_EQ(parse_request_head(std::string(c.line) + "\r\nHost: 127.0.0.1\r\n\r\n", head).status, 0) << c.line;
        EXPECT_EQ(Routes::quick(head), c.quick) << c.line;
    }
    // Goes through the page table itself, so a page added there is covered without a new line in
    // the cases above.
    for (const auto& page : pages()) {
        RequestHead head;
        ASSERT_EQ(parse_request_head("GET " + std::string(page.path) + " HTTP/1.1\r\n\r\n", head).status, 0);
        EXPECT_TRUE(Routes::quick(head)) << page.path;
    }
}

}  // namespace
}  // namespace zandrel::web
