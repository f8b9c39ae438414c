// Every POST route against bodies no page of ours sends: the wrong JSON
// value at the top, the wrong type in every field a page does send, bytes
// that are not UTF-8, texts past the settings' bound. Each is answered with
// a sentence (400, or the route's own refusal), never a fault with a C++
// type name, and a refused request changes nothing the program keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/app_server.hpp"
#include "app_server_fixture.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "util/files.hpp"
#include "util/text_bounds.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::RawReply;

// The program's kept files, name to content: what a refused request must
// leave as it was. Logs and caches that any request may touch are left out.
std::map<std::string, std::string> kept_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The copies' -wal and -shm come and go with the syncs and reads
        // behind the requests: a name is made without looking at the file.
        if (ec || !it->is_regular_file(ec) || ec) continue;
        const std::string name = it->path().lexically_relative(dir).generic_string();
        // The company copies change only by a sync; the logs by any request.
        if (name.find(".db") != std::string::npos || name.find(".log") != std::string::npos ||
            name.find("last_") != std::string::npos)
            continue;
        out[name] = util::read_file(it->path()).value_or("");
    }
    return out;
}

// A synced company, so that each route reaches past "nothing synced yet".
class MalformedBodies : public testing::AppServer {
protected:
    MalformedBodies() : AppServer(11, 120) {}
    void SetUp() override {
        start_server("index.html", "<!doctype html><title>Kivo AI</title>", "");
        app->syncer->sync_all();
    }
    RawReply post(const std::string& path, const std::string& body) {
        return http_request(server->port(), "POST", path, body, {{"Content-Type", "application/json"}});
    }
};

// What a fault looks like to the user: a status of 500, or a reply that
// names a C++ type ("std::", "nlohmann", "Error: " after a type name).
std::string fault_in(const RawReply& r) {
    if (r.status == 500) return "status 500";
    for (const char* t : {"std::", "nlohmann", "json.exception", "type_error", "out_of_range", "basic_json"})
        if (r.body.find(t) != std::string::npos) return std::string("names ") + t;
    if (r.status >= 300 && r.status != 400 && r.status != 404 && r.status != 413 && r.status != 415)
        return "status " + std::to_string(r.status);
    return "";
}

TEST_F(MalformedBodies, EveryRouteAnswersTheWrongShapeWithASentenceAndKeepsWhatItHad) {
    // Every key some page sends, each given a value of the wrong kind.
    const std::vector<std::string> keys = {
        "company", "id", "ids", "party", "parties", "name", "note", "notes", "url", "key", "api_key", "alloc",
        "items", "lines", "token", "tokens", "code", "path", "date", "amount", "values", "changes", "settings",
        "to", "from", "action", "device", "role", "enabled", "file", "rid", "question", "sent", "voucher",
        "draft", "ledger", "group", "number", "type", "links", "item", "rows", "message", "subject"};
    std::vector<std::pair<std::string, std::string>> bodies = {
        {"a list", "[1,2,3]"}, {"a text", "\"x\""}, {"a number", "5"}, {"null", "null"}, {"true", "true"}};
    for (const char* wrong : {"{\"a\":[]}", "[{}]", "-1e308", "\"\""}) {
        std::string b = "{";
        for (const auto& k : keys) b += "\"" + k + "\":" + wrong + ",";
        b.back() = '}';
        bodies.emplace_back(std::string("every field ") + wrong, b);
    }
    const fs::path data = config::data_dir();
    for (const auto& path : route_table().post_paths()) {
        const std::string target = path.back() == '/' ? path + "x" : path;
        for (const auto& [what, body] : bodies) {
            const auto before = kept_files(data);
            RawReply r = post(target, body);
            EXPECT_EQ(fault_in(r), "") << target << " with " << what << ": " << r.status << " " << r.body;
            // A body that is no record of fields reaches no handler.
            if (body[0] != '{') {
                const auto after = kept_files(data);
                std::string changed;
                for (const auto& [name, text] : after)
                    if (!before.count(name) || before.at(name) != text) changed += " " + name;
                for (const auto& [name, text] : before)
                    if (!after.count(name)) changed += " -" + name;
                EXPECT_EQ(changed, "") << target << " with " << what << " changed kept files";
            }
        }
    }
}

TEST_F(MalformedBodies, AJsonBodyThatIsNotUtf8IsRefusedOnEveryRoute) {
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"code page bytes", "{\"company\":\"\xff\xfe\"}"},
        {"a cut sequence", "{\"company\":\"\xe0\xa4\"}"},
        {"an encoded surrogate", "{\"company\":\"\xed\xa0\x80\"}"},
        {"an overlong slash", "{\"company\":\"\xc0\xaf\"}"},
    };
    for (const auto& path : route_table().post_paths()) {
        const std::string target = path.back() == '/' ? path + "x" : path;
        for (const auto& [what, body] : bodies) {
            RawReply r = post(target, body);
            EXPECT_EQ(r.status, 400) << target << " with " << what << ": " << r.body;
            EXPECT_NE(r.body.find("UTF-8"), std::string::npos) << target << " with " << what << ": " << r.body;
        }
    }
    // The mark of UTF-8 and text in any script stay welcome.
    RawReply r = post("/api/ask", "\xEF\xBB\xBF{\"question\":\"\xE0\xAA\x86\xE0\xAA\x9C\"}");
    EXPECT_NE(r.status, 400) << r.body;
}

TEST_F(MalformedBodies, TheCasesSeenAnswerWithTheirOwnSentence) {
    struct C {
        const char* path;
        std::string body;
        int status;
        const char* says;
    } cases[] = {
        {"/api/reminders/sent", "{}", 400, "Please give the 'party'"},
        {"/api/reminders/mobile", "{}", 400, "Please give the 'party'"},
        {"/api/reminders/sent", "{\"party\":\"  \"}", 400, "Please give the 'party'"},
        {"/api/daily/email", "{\"company\":5}", 400, "The 'company' must be text"},
        {"/api/tallyopen/settings", "[1,2,3]", 400, "must be a JSON object"},
        {"/api/mobile/settings", "[1,2,3]", 400, "must be a JSON object"},
        {"/api/gp/link", "{\"key\":\"k\",\"alloc\":\"x\"}", 200, "'alloc' must be a list"},
        {"/api/gp/link", "{\"key\":\"k\",\"alloc\":{\"lot\":1}}", 200, "'alloc' must be a list"},
        {"/api/post/inbox", "[1,2,3]", 400, "Record 1 of 'vouchers' is not a record"},
        {"/api/post/inbox", "{\"vouchers\":[{\"lines\":[]},\"x\"]}", 400, "Record 2 of 'vouchers'"},
        {"/api/post/inbox", "{\"ledgers\":[7]}", 400, "Record 1 of 'ledgers'"},
    };
    for (const auto& c : cases) {
        RawReply r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.path << " " << c.body << ": " << r.body;
    }
    EXPECT_FALSE(fs::exists(config::data_dir() / "json_inbox")) << "a refused delivery was kept";
}

TEST_F(MalformedBodies, EverySettingsSaveRefusesATextPastItsBoundAndKeepsWhatItHad) {
    struct C {
        const char* path;
        const char* field;  // a text the save keeps
        std::string rest;   // the other fields, before it
    } cases[] = {
        {"/api/sources/save", "name", "\"type\":\"webapp\",\"url\":\"http://127.0.0.1:9/\","},
        {"/api/sources/save", "notes", "\"type\":\"webapp\",\"name\":\"Shop\",\"url\":\"http://127.0.0.1:9/\","},
        {"/api/mobile/settings", "shop_name", ""},
        {"/api/quote/settings", "terms", ""},
        {"/api/compliance/settings", "gstin", ""},
        {"/api/report/cd/settle", "party", ""},
        {"/api/autorem/settings", "template", ""},
        {"/api/cctv/settings", "note", ""},
        {"/api/reminders/template", "template", ""},
        {"/api/reminders/mobile", "party", ""},
        {"/api/saved/save", "name", ""},
        {"/api/settings/email", "smtp_host", ""},
        {"/api/tallyopen/settings", "tally_path", ""},
    };
    const fs::path data = config::data_dir();
    std::string over(util::kMaxSettingChars + 1, 'x');
    // Devanagari letters are three bytes each: the bound counts characters.
    std::string at;
    for (std::size_t i = 0; i < util::kMaxSettingChars; ++i) at += "\xE0\xA4\x85";
    for (const auto& c : cases) {
        const auto before = kept_files(data);
        RawReply r = post(c.path, "{" + c.rest + "\"" + c.field + "\":\"" + over + "\"}");
        EXPECT_NE(r.body.find(std::string("The field '") + c.field + "' is too long: at most 4,000 characters"),
                  std::string::npos)
            << c.path << ": " << r.body.substr(0, 300);
        EXPECT_TRUE(kept_files(data) == before) << c.path << " kept part of a refused save";
        r = post(c.path, "{" + c.rest + "\"" + c.field + "\":\"" + at + "\"}");
        EXPECT_EQ(r.body.find("too long"), std::string::npos) << c.path << ": " << r.body.substr(0, 300);
    }
}

}  // namespace
}  // namespace zandrel::web
