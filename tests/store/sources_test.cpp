/*
 * Checks the list of software sources from end to end: how it is read, repaired, edited and saved,
 * and how a connection test reports what it finds. Each test first builds a Folder, so the list
 * starts without a file in a temporary data directory. Records go in through save, and results are
 * read back through listing, get, active or the raw file text. The connection tests run against
 * loopback servers whose recorded requests show where the API key went. Refused edits surface as
 * ValidationError, while a failed connection comes back as a result with a message.
 */
#include "store/sources.hpp"

#include <gtest/gtest.h>

#include "core/secret.hpp"
#include "platform/data_protection.hpp"
#include "store/db.hpp"
#include "support/loopback_http.hpp"
#include "support/tempdir.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

using namespace zandrel;
using zandrel::testing::LoopbackHttp;
using Reply = zandrel::testing::LoopbackHttp::Reply;
using zandrel::testing::TempDir;

namespace {

// Points the store at a temporary directory for the life of one test. The destructor body runs
// before the TempDir member is destroyed, so the store has let go of the path by the time the
// member goes.
struct Folder {
    TempDir t;
    Folder() { store::set_data_dir(t.path()); }
    ~Folder() { store::set_data_dir({}); }
};

// Gives the message of a ValidationError, or an empty string when f returns normally. Other
// exception types pass through and fail the test, so comparing with a message also proves that the
// error had the right type.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

// An empty key leaves api_key out altogether, which save treats as "no key given", whereas an
// empty url is still sent as a member.
Json body(const std::string& name, const std::string& url = "", const std::string& key = "") {
    Json b = Json::object();
    b["name"] = name;
    b["url"] = url;
    if (!key.empty()) b["api_key"] = key;
    return b;
}

// `b` with the members of `more` set over it.
Json with(Json b, const Json& more) {
    for (auto it = more.begin(); it != more.end(); ++it) b[it.key()] = it.value();
    return b;
}

}  // namespace

TEST(Sources, DefaultListingWithoutAFile) {
    Folder f;
    Json l = sources::listing();
    EXPECT_EQ(l["active"], "tally");
    ASSERT_EQ(l["sources"].size(), 1u);
    // The comparison is on dumped text, so it fixes the order of the members as well as their
    // values.
    EXPECT_EQ(util::dump(l["sources"][0]),
              R"({"id": "tally", "type": "tally", "name": "TallyPrime", "builtin": true, "api_key_set": false, )"
              R"("type_label": "TallyPrime", "ready": true, "features": ["ai", "reminders", "daily", "alerts", "entries", "tdl"]})");
    EXPECT_EQ(l["types"].size(), 2u);
    EXPECT_EQ(l["presets"].size(), 2u);
    // Listing alone must not create the file.
    EXPECT_FALSE(std::filesystem::exists(sources::file()));
}

TEST(Sources, DamagedOrOddFilesReadAsTheDefaultAndAreRepaired) {
    Folder f;
    // The four texts are no JSON at all, an array, a bare string, and an object whose sources
    // member is not a list. Each must read as the single built-in entry.
    for (const char* text : {"not json", "[1, 2]", "\"tally\"", "{\"sources\": 5}"}) {
        util::write_atomic(sources::file(), text);
        EXPECT_EQ(sources::active()["id"], "tally") << text;
        EXPECT_EQ(sources::listing()["sources"].size(), 1u) << text;
    }
    util::write_atomic(sources::file(),
                       R"({"active": "gone", "extra": 1, "sources": [{"id": "web", "type": "odd", "name": "W"}]})");
    // Here the file parses but its content is odd. The active id "gone" matches no record, so the
    // built-in entry becomes active; that entry is also missing from the list and is put in front
    // of "web". An unknown type serves as its own label and is not ready.
    Json l = sources::listing();
    EXPECT_EQ(l["active"], "tally");
    EXPECT_EQ(l["sources"][0]["id"], "tally");
    EXPECT_EQ(l["sources"][1]["type_label"], "odd");
    EXPECT_EQ(l["sources"][1]["ready"], false);
    // Selecting writes the file back, which shows the saved form: CRLF line ends, two spaces of
    // indent, no line end after the last brace, and the unknown member "extra" carried over.
    sources::select("tally");
    std::string text = *util::read_file(sources::file());
    EXPECT_NE(text.find("\r\n  \"extra\": 1,\r\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST(Sources, DamagedFileIsKeptAsideAndTheListSaysItWasReset) {
    Folder f;
    // The text ends before the closing bracket and brace, so it does not parse, though it still
    // holds a stored key that a plain reset would lose.
    std::string damaged = R"({"active": "web", "sources": [{"id": "web", "api_key": "dpapi:abc"})";  // cut short
    util::write_atomic(sources::file(), damaged);
    Json l = sources::listing();
    EXPECT_EQ(l["sources"].size(), 1u);
    ASSERT_TRUE(l.contains("notice"));
    std::string notice = l["notice"].get<std::string>();
    // rfind with position 0 matches at the very start or not at all, so this is a test for a
    // prefix.
    EXPECT_EQ(notice.rfind("The software list (sources.json) could not be read and was reset", 0), 0u) << notice;
    std::vector<std::filesystem::path> bad;
    for (const auto& e : std::filesystem::directory_iterator(f.t.path()))
        if (e.path().filename().string().rfind("sources.json.bad-", 0) == 0) bad.push_back(e.path());
    // Must be an ASSERT, because the lines below use bad[0].
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(notice.find(bad[0].filename().string()), std::string::npos);
    EXPECT_EQ(*util::read_file(bad[0]), damaged);
    // The next save writes a fresh list beside the kept copy, and the notice ends.
    sources::save(body("New"));
    EXPECT_EQ(*util::read_file(bad[0]), damaged);
    EXPECT_FALSE(sources::listing().contains("notice"));
}

TEST(Sources, SaveSlugSelectAndDelete) {
    Folder f;
    EXPECT_EQ(error_of([] { sources::save(body("  ")); }), "Please enter the software name");
    // Two different refusals guard the built-in entry: one for a request that carries its type,
    // one for a request that carries just its id.
    Json t = body("X");
    t["type"] = "tally";
    t["id"] = "tally";
    EXPECT_EQ(error_of([&] { sources::save(t); }), "This software type cannot be added");
    Json edit_tally = body("X");
    edit_tally["id"] = "tally";
    EXPECT_EQ(error_of([&] { sources::save(edit_tally); }), "Tally cannot be edited");

    // Ids come from the name in lower case with a dash for the space. A taken id gets the next
    // free number, so three saves of "My Books" give my-books, my-books-2 and my-books-3, and
    // "Tally" becomes tally-2 beside the built-in entry. A name without Latin letters falls back
    // to "software", numbered the same way.
    EXPECT_EQ(sources::save(body("My Books", "books.example.com/"))["id"], "my-books");
    EXPECT_EQ(sources::save(body("My Books"))["id"], "my-books-2");
    EXPECT_EQ(sources::save(body("My Books"))["id"], "my-books-3");
    EXPECT_EQ(sources::save(body("Tally"))["id"], "tally-2");
    EXPECT_EQ(sources::save(body("मंडी"))["id"], "software");
    EXPECT_EQ(sources::save(body("मंडी"))["id"], "software-2");
    // A slug is cut at 30 characters: 29 letters and the dash made from the space fill it, and the
    // dash stays at the end.
    EXPECT_EQ(sources::slug("abcdefghijklmnopqrstuvwxyzabc defg", {}), "abcdefghijklmnopqrstuvwxyzabc-");
    EXPECT_EQ(sources::get("my-books")->at("url"), "https://books.example.com");
    // A scheme is recognised in any letter case and the address is then kept as typed.
    EXPECT_EQ(sources::save(body("U", "HTTP://Upper.Example/x"))["url"], "HTTP://Upper.Example/x");

    Json sel = sources::select("my-books");
    EXPECT_EQ(sel["id"], "my-books");
    EXPECT_EQ(sources::active()["id"], "my-books");
    EXPECT_EQ(error_of([] { sources::select("nope"); }), "This software is not in the list");
    EXPECT_EQ(error_of([] { sources::remove("nope"); }), "Software not found");
    EXPECT_EQ(error_of([] { sources::remove("tally"); }), "Tally cannot be removed");
    EXPECT_TRUE(sources::remove("my-books"));
    // The removed record was the active one, so the choice falls back to the built-in entry.
    EXPECT_EQ(sources::active()["id"], "tally");

    // set_meta: unknown id writes nothing; null values leave keys alone.
    EXPECT_FALSE(sources::set_meta("nope", Json{{"last_pull", "x"}}));
    auto rec = sources::set_meta("my-books-2", Json{{"last_pull", "2025-01-01 10:00:00"}, {"notes", nullptr}});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->at("last_pull"), "2025-01-01 10:00:00");
    EXPECT_EQ(rec->at("notes"), "");
}

TEST(Sources, ApiKeyIsStoredProtectedAndNeverInAPublicView) {
    Folder f;
    // The blanks around the key are typed on purpose: get returns it trimmed.
    Json v = sources::save(body("Keyed", "https://k.example", "  sk-secret-123  "));
    EXPECT_FALSE(v.contains("api_key"));
    EXPECT_EQ(v["api_key_set"], true);
    EXPECT_EQ(sources::get("keyed")->at("api_key"), "sk-secret-123");
    std::string text = *util::read_file(sources::file());
    // The file is searched for the clear key just where protection is available.
    if (secret::available()) {
        EXPECT_EQ(text.find("sk-secret-123"), std::string::npos);
    }
    Json listed = sources::listing();  // the loop below must not walk a temporary
    for (const auto& s : listed["sources"]) EXPECT_FALSE(s.contains("api_key"));
    // An edit without a key keeps it, but empties the notes it leaves out.
    sources::save(with(body("Keyed", "https://k.example", ""), {{"id", "keyed"}, {"notes", "old"}}));
    Json edit = Json::object();
    edit["id"] = "keyed";
    edit["name"] = "Keyed 2";
    // Only the path differs from the stored address, so the key may stay without being typed
    // again.
    edit["url"] = "https://k.example/api";
    Json e = sources::save(edit);
    EXPECT_EQ(e["id"], "keyed");
    EXPECT_EQ(e["notes"], "");
    EXPECT_EQ(sources::get("keyed")->at("api_key"), "sk-secret-123");
    // A key of blanks stores an empty key.
    edit["api_key"] = "   ";
    // A blank key is not the same as a missing one: it is trimmed to nothing and replaces the
    // stored key.
    EXPECT_EQ(sources::save(edit)["api_key_set"], false);
}

// A kept key goes only to the scheme, host and port it was typed for: an
// edit that moves the address elsewhere without a key is refused, and the
// "Test" after it still goes where the key belongs.
TEST(Sources, KeptKeyIsNeverSentToAChangedAddress) {
    Folder f;
    LoopbackHttp home([](const LoopbackHttp::Request&) { return Reply::status(200, "{}"); });
    LoopbackHttp stranger([](const LoopbackHttp::Request&) { return Reply::status(200, "{}"); });
    sources::save(body("Shop App", home.url() + "/app", "sk-old-key"));
    const std::string moved = "The web address changed - please type the API key again";
    struct Case {
        std::string url;
        bool kept;
    } cases[] = {
        {home.url() + "/other/path/", true},
        {"  " + home.url() + "  ", true},
        {home.url("LOCALHOST"), false},
        {stranger.url(), false},
        {"https://" + home.url().substr(7), false},
        {"", false},
        {"evil.example", false},
    };
    // An accepted edit is followed by a save that puts the /app address back, so each case starts
    // from the same record. For a refused edit nothing is put back, and the check at the end
    // proves that the stored address did not move.
    for (const auto& c : cases) {
        Json edit = with(body("Shop App", c.url), {{"id", "shop-app"}});
        if (c.kept) {
            EXPECT_EQ(sources::save(edit)["api_key_set"], true) << c.url;
            sources::save(with(body("Shop App", home.url() + "/app"), {{"id", "shop-app"}}));
        } else {
            EXPECT_EQ(error_of([&] { sources::save(edit); }), moved) << c.url;
        }
        EXPECT_EQ(sources::get("shop-app")->at("url"), home.url() + "/app") << c.url;
    }
    // What was seen: the moved address tested with the old key.
    sources::test("shop-app");
    // Neither the refused saves nor the test may have contacted the second server.
    EXPECT_EQ(stranger.request_count(), 0u);
    EXPECT_EQ(home.requests().back().header("Authorization"), "Bearer sk-old-key");
    // With the key typed again the address moves, and the new key goes there.
    sources::save(with(body("Shop App", stranger.url(), "sk-new-key"), {{"id", "shop-app"}}));
    sources::test("shop-app");
    // back() on an empty list is undefined, so the count is asserted first.
    ASSERT_GE(stranger.request_count(), 1u);
    EXPECT_EQ(stranger.requests().back().header("Authorization"), "Bearer sk-new-key");
}

// A key is never written in clear: when it cannot be protected, the save
// refuses and the list stays as it was.
TEST(Sources, KeyThatCannotBeProtectedIsNotSaved) {
    // Claims to be available and then throws, so that the save gets as far as protecting the key
    // and fails there.
    struct Broken : platform::DataProtection {
        bool available() const override { return true; }
        std::string protect(std::string_view) override { throw std::runtime_error("CryptProtectData failed (5)"); }
        std::string unprotect(std::string_view) override { throw std::runtime_error("CryptUnprotectData failed (5)"); }
    };
    Folder f;
    sources::save(body("Plain", "https://p.example"));
    // The file is read before Broken is installed, as the state that the refused save must leave
    // byte for byte.
    std::string before = *util::read_file(sources::file());
    platform::set_data_protection(std::make_shared<Broken>());
    // error_of catches only ValidationError, so the runtime_error from protect must have been
    // turned into one with the fixed message.
    EXPECT_EQ(error_of([] { sources::save(body("Keyed", "https://k.example", "sk-secret-123")); }),
              secret::kCannotProtectMessage);
    platform::set_data_protection(nullptr);
    EXPECT_EQ(*util::read_file(sources::file()), before);
}

TEST(Sources, ConnectionTestAgainstALocalServer) {
    Folder f;
    std::string ping_body = R"({"software": "KIVO Mandi", "version": "2.1"})";
    int ping_status = 200;
    int bare_status = 200;
    // The handler holds the three variables by reference, so a case changes the answers without a
    // new server. They are written between runs, when the previous test call has returned.
    LoopbackHttp srv([&](const LoopbackHttp::Request& r) {
        if (r.target == "/kivo-ai/ping") return Reply::status(ping_status, ping_body);
        return Reply::status(bare_status, "<html>hello</html>");
    });
    sources::save(body("Web", srv.url(), "key-1"));
    auto run = [&] { return sources::test("web"); };

    // One request means the ping settled the matter; two mean the bare address was tried as well.
    // A ping with status 200 that is not JSON already shows that the site opens, and a 401 is
    // final, so both stop at one. A 404 or a JSON list goes on to the bare address. The long body
    // is 3011 bytes, so cutting it at 2000 leaves broken JSON, which reads like a page. With an
    // empty object the message uses the record's own name, "Web".
    struct Case {
        const char* name;
        int ping_status;
        std::string ping_body;
        int bare_status;
        bool ok;
        std::string message;
        size_t requests;
    } cases[] = {
        {"api found", 200, R"({"software": "KIVO Mandi", "version": "2.1"})", 200, true,
         "Connection OK ✓ - Kivo AI API found (KIVO Mandi 2.1)", 1},
        {"empty object", 200, "{}", 200, true, "Connection OK ✓ - Kivo AI API found (Web)", 1},
        {"html ping", 200, "<html>", 200, true,
         "Website opens ✓ - but the Kivo AI API (/kivo-ai/ping) is not there yet. To connect AI, see "
         "docs/CONNECT_SOFTWARE.txt.",
         1},
        {"json cut at 2000 bytes", 200, "{\"pad\": \"" + std::string(3000, 'x') + "\"}", 200, true,
         "Website opens ✓ - but the Kivo AI API (/kivo-ai/ping) is not there yet. To connect AI, see "
         "docs/CONNECT_SOFTWARE.txt.",
         1},
        {"ping 404, bare 200", 404, "", 200, true,
         "Website opens ✓ - but the Kivo AI API (/kivo-ai/ping) is not there yet. To connect AI, see "
         "docs/CONNECT_SOFTWARE.txt.",
         2},
        {"json list", 200, "[1]", 500, false, "Could not connect: HTTP 500", 2},
        {"ping 401", 401, "", 200, false, "HTTP 401: API key is wrong or missing", 1},
        {"bare 403", 404, "", 403, false, "HTTP 403: API key is wrong or missing", 2},
    };
    // The server's record grows over all cases, so each case is measured by the difference from
    // the count before it.
    size_t seen = 0;
    for (const auto& c : cases) {
        ping_status = c.ping_status;
        ping_body = c.ping_body;
        bare_status = c.bare_status;
        Json r = run();
        EXPECT_EQ(r["ok"], c.ok) << c.name;
        EXPECT_EQ(r["message"], c.message) << c.name;
        EXPECT_EQ(srv.requests().size() - seen, c.requests) << c.name;
        seen = srv.requests().size();
    }
    // The key and the program's name go with each request.
    auto reqs = srv.requests();
    EXPECT_NE(reqs[0].head.find("Authorization: Bearer key-1\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].head.find("User-Agent: Kivo-AI\r\n"), std::string::npos);
    ping_status = 200;
    ping_body = "{}";
    // info holds the object that the ping returned, here an empty one.
    EXPECT_EQ(run()["info"], Json::object());
    EXPECT_EQ(run()["api"], true);
}

TEST(Sources, ConnectionTestFailuresAndTheKeyOnRedirects) {
    Folder f;
    // An unknown id is the caller's error and throws; the failures below are returned as results
    // with a message.
    EXPECT_EQ(error_of([] { sources::test("nope"); }), "Software not found");
    // The port named is the one the program asks Tally on.
    for (int port : {9000, 9001, 19000})
        EXPECT_EQ(sources::test("tally", {}, port)["message"],
                  "Could not connect to Tally - is Tally open and is the port in config.ini (" + std::to_string(port) +
                      ") enabled?");
    // The second argument is the check that tells whether Tally answers; when it returns true the
    // port plays no part in the message.
    EXPECT_EQ(sources::test("tally", [] { return true; })["message"], "Connected to Tally ✓");
    sources::save(body("No Url"));
    EXPECT_EQ(sources::test("no-url")["message"], "URL not entered");

    // A server that refuses: the port of a server that has been stopped.
    std::string dead;
    {
        // The server lives only inside this block. Its address is copied out first, and at the
        // closing brace it stops, so nothing listens on that port when the test connects.
        LoopbackHttp gone([](const LoopbackHttp::Request&) { return Reply::status(200); });
        dead = gone.url();
    }
    sources::save(body("Dead", dead));
    Json r = sources::test("dead");
    EXPECT_EQ(r["ok"], false);
    // In the user's words, not the HTTP library's ("Failed to connect to ... port ... after 0 ms").
    EXPECT_EQ(r["message"], "Could not connect: nothing is answering at that address (is the software running, and is "
                            "the URL with its port right?)");

    // A redirect to another host: followed, but without the key.
    LoopbackHttp other([](const LoopbackHttp::Request&) { return Reply::status(200, "{}"); });
    LoopbackHttp home([&](const LoopbackHttp::Request& r) {
        if (r.target == "/kivo-ai/ping") return Reply::status(302, "", {{"Location", other.url("localhost") + "/kivo-ai/ping"}});
        return Reply::status(200, "ok");
    });
    // The redirect changes both host name and port, so the first server must see the key and the
    // second must not.
    sources::save(body("Moved", home.url(), "secret-key"));
    Json m = sources::test("moved");
    EXPECT_EQ(m["api"], true);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].head.find("secret-key"), std::string::npos);
    EXPECT_NE(home.requests()[0].head.find("secret-key"), std::string::npos);
}

TEST(Sources, ConnectionTestRedirectsCarryTheKeyOnlyWithinItsOrigin) {
    Folder f;
    LoopbackHttp other([](const LoopbackHttp::Request&) { return Reply::status(200, "{}"); });
    std::string location;
    LoopbackHttp home([&](const LoopbackHttp::Request& r) {
        // Only the exact ping path redirects. The cases that come back to this server use
        // /kivo-ai/ping/v2, which gets a 200 and ends the chain.
        if (r.target == "/kivo-ai/ping") return Reply::status(302, "", {{"Location", location}});
        return Reply::status(200, "{}");
    });
    sources::save(body("Moved", home.url(), "secret-key"));
    // The key follows only while scheme, host and port all stay the same. In the last case
    // "localhost" reaches the same server on the same port, yet the different host name is enough
    // to withhold the key.
    struct Case {
        const char* name;
        std::string location;
        LoopbackHttp* lands_on;
        bool key_follows;
    } cases[] = {
        {"same origin, other path", home.url() + "/kivo-ai/ping/v2", &home, true},
        {"relative location", "/kivo-ai/ping/v2", &home, true},
        {"same host, other port", other.url() + "/kivo-ai/ping", &other, false},
        {"other host, same port", home.url("localhost") + "/kivo-ai/ping/v2", &home, false},
    };
    for (const auto& c : cases) {
        location = c.location;
        size_t before = c.lands_on->request_count();
        Json m = sources::test("moved");
        EXPECT_EQ(m["api"], true) << c.name << ": " << m["message"];
        // A redirect back to the first server gives it two requests, the ping and the one that
        // follows; the other server sees just the second of them.
        ASSERT_EQ(c.lands_on->request_count(), before + (c.lands_on == &home ? 2u : 1u)) << c.name;
        // The last request recorded is the one made after the redirect, so this compares whether
        // the key was there with whether it should be.
        EXPECT_EQ(c.lands_on->requests().back().header("Authorization") == "Bearer secret-key", c.key_follows) << c.name;
        EXPECT_EQ(c.lands_on->requests().back().header("User-Agent"), "Kivo-AI") << c.name;
    }

    // A redirect that never ends is given up, on each address.
    LoopbackHttp loop([](const LoopbackHttp::Request& r) { return Reply::status(302, "", {{"Location", r.target}}); });
    sources::save(body("Loop", loop.url()));
    Json r = sources::test("loop");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["message"], "Could not connect: too many redirects");
    // The ping and the bare address are each given up after 11 requests, the first one and ten
    // redirects, which makes 22.
    EXPECT_EQ(loop.request_count(), 22u);
    LoopbackHttp away([](const LoopbackHttp::Request&) { return Reply::status(301, "", {{"Location", "ftp://127.0.0.1/x"}}); });
    sources::save(body("Away", away.url()));
    // A redirect may not leave http and https, so the ftp address is refused with its own message.
    EXPECT_EQ(sources::test("away")["message"], "Could not connect: redirected to an address that is not http or https");
}

TEST(Sources, ConnectionTestTimesOutAndNeverGoesThroughAnEnvironmentProxy) {
    Folder f;
    LoopbackHttp silent([](const LoopbackHttp::Request&) { return Reply::silent(); });
    sources::save(body("Silent", silent.url()));
    auto t0 = std::chrono::steady_clock::now();
    // The last argument is the timeout in seconds, kept short so that the test ends quickly.
    Json r = sources::test("silent", {}, 9000, 0.5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r["ok"], false);
    std::string msg = r["message"].get<std::string>();
    EXPECT_EQ(msg.rfind("Could not connect: ", 0), 0u) << msg;
    // The half second is reported as a whole one, in the singular.
    EXPECT_NE(msg.find("the software did not answer within 1 second (is it busy or stuck?)"), std::string::npos) << msg;
    // The bare address is tried after the ping times out, so the wait is about twice the timeout,
    // well below the five seconds allowed.
    EXPECT_EQ(silent.request_count(), 2u);
    EXPECT_LT(took, 5.0);

    LoopbackHttp proxy([](const LoopbackHttp::Request&) { return Reply::status(200, "{}"); });
    // The two servers answer differently on purpose: had the request gone through the proxy, its
    // JSON object would have made api true.
    LoopbackHttp site([](const LoopbackHttp::Request&) { return Reply::status(200, "<html>"); });
    sources::save(body("Site", site.url()));
    // Restores the environment in its destructor, so later tests in the same process do not
    // inherit the proxy settings.
    struct Env {
        // An empty optional marks a variable that was not set, which must be removed again and not
        // set to an empty string.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        void set(const char* k, const char* v) {
            const char* old = std::getenv(k);
            // The old value is copied before setenv runs, since that call may make the pointer
            // from getenv invalid.
            saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v) ::setenv(k, v, 1);
            else ::unsetenv(k);
        }
        ~Env() {
            for (const auto& [k, v] : saved) {
                if (v) ::setenv(k.c_str(), v->c_str(), 1);
                else ::unsetenv(k.c_str());
            }
        }
    } env;
    for (const char* k : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(k, proxy.url().c_str());
    // An inherited exception list could spare the loopback address from the proxy, and the test
    // would then pass without proving anything.
    for (const char* k : {"no_proxy", "NO_PROXY"}) env.set(k, nullptr);
    Json s = sources::test("site");
    EXPECT_EQ(s["ok"], true) << s["message"];
    EXPECT_EQ(s["api"], false);
    EXPECT_EQ(proxy.request_count(), 0u);
    // The page returned for the ping settles the result, so the site is asked once.
    EXPECT_EQ(site.request_count(), 1u);
}
