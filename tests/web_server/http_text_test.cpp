// The request head parser, body decoding, query form data, media types and
// download names: pure functions over bytes, checked with tables of cases.
#include <gtest/gtest.h>

#include "util/errors.hpp"
#include "web/http_parse.hpp"
#include "web/http_text.hpp"

namespace zandrel::web {
namespace {

// One row of the parser table. A refused head fills only the name, the bytes and the status; its
// other fields are blanks that are not compared.
struct HeadCase {
    const char* name;
    std::string head;
    int status;  // 0: parsed
    std::string method, target, path, query;
    bool keep_alive;
};

TEST(RequestHead, ParsesOrRefusesTable) {
    // Rows pin down what a parsed head keeps as sent. A fragment stays in the target but goes to
    // neither path nor query, and "%2F" in a path is not decoded into a slash. Connection is read
    // as a comma list in any letter case, so "foo, close" ends a 1.1 connection just as a lone
    // "close" does.
    const std::vector<HeadCase> cases = {
        {"plain get", "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 0, "GET", "/api/status", "/api/status",
         "", true},
        {"query and fragment", "GET /a/b?x=1&y=2#frag HTTP/1.1\r\n\r\n", 0, "GET", "/a/b?x=1&y=2#frag", "/a/b",
         "x=1&y=2", true},
        {"bare LF line ends", "POST /intent HTTP/1.1\nHost: x\n\n", 0, "POST", "/intent", "/intent", "", true},
        {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", "/", "", false},
        {"1.0 keep-alive asked", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, "GET", "/", "/", "", true},
        {"1.1 close asked", "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", 0, "GET", "/", "/", "", false},
        {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, "GET", "/", "/", "", true},
        {"unknown method parses", "PUT /x HTTP/1.1\r\n\r\n", 0, "PUT", "/x", "/x", "", true},
        {"not encoded path kept", "GET /api%2Fstatus HTTP/1.1\r\n\r\n", 0, "GET", "/api%2Fstatus", "/api%2Fstatus",
         "", true},
        {"missing version", "GET /\r\n\r\n", 400, "", "", "", "", false},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "", "", "", "", false},
        {"http/2", "GET / HTTP/2.0\r\n\r\n", 505, "", "", "", "", false},
        {"garbage version", "GET / HTTQ/1.1\r\n\r\n", 400, "", "", "", "", false},
        {"control char in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), 400, "", "", "", "", false},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "", "", "", "", false},
        {"no colon", "GET / HTTP/1.1\r\nAbc\r\n\r\n", 400, "", "", "", "", false},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, "", "", "", "", false},
        {"nul in value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 25), 400, "", "", "", "", false},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", "", "", "", false},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "", "", "",
         "", false},
        {"empty", "", 400, "", "", "", "", false},
        {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, "", "", "", "", false},
    };
    for (const auto& c : cases) {
        RequestHead h;
        ParseOutcome out = parse_request_head(c.head, h);
        EXPECT_EQ(out.status, c.status) << c.name << ": " << out.reason;
        // The fields are compared only when the row expects success and the parser gave it. After
        // a wrong status they would only add noise to the failure already reported with its
        // reason.
        if (c.status == 0 && out.status == 0) {
            EXPECT_EQ(h.method, c.method) << c.name;
            EXPECT_EQ(h.target, c.target) << c.name;
            EXPECT_EQ(h.path(), c.path) << c.name;
            EXPECT_EQ(h.query(), c.query) << c.name;
            EXPECT_EQ(h.keep_alive(), c.keep_alive) << c.name;
        }
    }
}

TEST(RequestHead, HeadersAreCaseInsensitiveAndKeepTheirBlock) {
    RequestHead h;
    ASSERT_EQ(parse_request_head("POST /x HTTP/1.1\r\ncontent-TYPE:  application/json \r\nX-A: 1\r\n\r\n", h).status, 0);
    EXPECT_EQ(h.header_or("Content-Type", "?"), "application/json");
    EXPECT_EQ(h.header_or("Missing", "dflt"), "dflt");
    // The block is rebuilt, not copied: names keep the sender's letter case, the spaces around the
    // value shrink to one after the colon, and the closing blank line is included.
    EXPECT_EQ(h.header_block(), "content-TYPE: application/json\r\nX-A: 1\r\n\r\n");

    // These 101 header lines come to only 900 bytes, so the 431 is for their number and not for
    // their size.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(parse_request_head(many + "\r\n", h).status, 431);
}

TEST(RequestHead, FindsTheEndOfTheHead) {
    // The result is the offset just past the blank line, where the body begins: 16 bytes of
    // request line, 6 of header and 2 of blank line make 24. With bare LF it is 15 + 5 + 1 = 21.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nBODY"), 24u);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\nA: b\n\nBODY"), 21u);
    EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
    // A trailing CR is only half of the blank line. Taking it as the end would leave the LF to be
    // read as the first body byte.
    EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r"));
}

TEST(Framing, ChunkSizesAndContentLengths) {
    EXPECT_EQ(parse_chunk_size("4"), 4u);
    // The size is hexadecimal (1a is 16 + 10 = 26); the spaces around it and everything from the
    // semicolon on are ignored.
    EXPECT_EQ(parse_chunk_size(" 1a ; name=value"), 26u);
    EXPECT_EQ(parse_chunk_size(""), 0u);  // an empty size counts as the last chunk
    EXPECT_FALSE(parse_chunk_size("xyz"));
    EXPECT_FALSE(parse_chunk_size("-1"));
    EXPECT_FALSE(parse_chunk_size("fffffffffffffffff"));  // overflows 64 bits
    EXPECT_EQ(parse_content_length(" 12 "), 12u);
    EXPECT_FALSE(parse_content_length("-5"));
    EXPECT_FALSE(parse_content_length("+5"));
    // A list is refused even when its values agree; a length must be one run of digits, with no
    // sign.
    EXPECT_FALSE(parse_content_length("5, 5"));
    EXPECT_FALSE(parse_content_length("99999999999999999999999"));
}

// A body grows with what arrives: an announced length is a promise the
// sender may never keep, so nothing is set aside for it.
TEST(Framing, AnnouncedLengthIsNotReservedUpFront) {
    // The head here stops without its closing blank line, which the parser accepts.
    RequestHead head;
    ASSERT_EQ(parse_request_head("POST /x HTTP/1.1\r\nContent-Length: 20000000\r\n", head).status, 0);
    const std::string came(1100, 'x');
    BytesSource src(came);
    std::string body;
    // The cap of 26,214,400 bytes lies above the announced 20,000,000, so the length itself
    // passes. The 400 comes from the source running dry after 1,100 bytes.
    EXPECT_EQ(read_body(head, src, 25u << 20, body).status, 400);
    // The bound leaves the string room to grow in steps beyond 1,100 bytes, yet is far below the
    // announced size.
    EXPECT_LT(body.capacity(), 64u * 1024);
}

TEST(DecodeBody, EncodingRules) {
    struct C {
        const char* name;
        std::string raw;
        std::string text;
    };
    // Inputs with zero bytes carry an explicit length, because a plain literal would end at the
    // first zero. Some literals are split after an escape, since "\xBF" followed directly by "abc"
    // would read those letters as more hex digits. Bytes that are not valid UTF-8 are taken as
    // cp1252: 0x80 becomes the euro sign, and 0x81, which has no meaning there, becomes U+0081.
    const std::vector<C> cases = {
        {"empty", "", ""},
        {"utf-16 le with mark", std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {"utf-16 be with mark", std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"utf-16 le without mark", std::string("h\0i\0", 4), "hi"},
        {"utf-16 be without mark", std::string("\0h\0i", 4), "hi"},
        {"two zeros in eight is not utf-16", std::string("ab\0cd\0ef", 8), std::string("ab\0cd\0ef", 8)},
        {"utf-8 mark removed", "\xEF\xBB\xBF" "abc", "abc"},
        {"repeated marks removed", "\xEF\xBB\xBF\xEF\xBB\xBF" "x", "x"},
        {"utf-8 kept", "\xE0\xA4\x95", "\xE0\xA4\x95"},
        {"cp1252 euro", "\x80", "\xE2\x82\xAC"},
        {"unassigned cp1252 falls to latin-1", "\x81", "\xC2\x81"},
        {"unpaired surrogate without mark replaced", std::string("a\0\x00\xD8", 4), "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.raw), c.text) << c.name;

    // With a byte-order mark the decoding is strict.
    EXPECT_THROW(decode_body(std::string("\xFF\xFEh", 3)), ValidationError);
    // 00 D8 is the little-endian unit D800, half of a surrogate pair. The table's unmarked input
    // with the same unit gets a replacement character instead of an exception.
    EXPECT_THROW(decode_body(std::string("\xFF\xFE\x00\xD8", 4)), ValidationError);
}

TEST(Query, FormDataRules) {
    // One string holds all the rules: the first of two equal names wins, and a name with an empty
    // value or no "=" is left out as if never sent.
    Query q = parse_query("company=A&company=B&empty=&flag&q=cash+balance&h=%E0%A4%95&bad=%FF&pct=%zz");
    EXPECT_EQ(q.at("company"), "A");
    EXPECT_EQ(q.count("empty"), 0u);
    EXPECT_EQ(q.count("flag"), 0u);
    EXPECT_EQ(q.at("q"), "cash balance");
    EXPECT_EQ(q.at("h"), "\xE0\xA4\x95");
    // A byte that is not UTF-8 after decoding becomes U+FFFD, while an escape that is not hex, as
    // in "%zz", stays as typed.
    EXPECT_EQ(q.at("bad"), "\xEF\xBF\xBD");
    EXPECT_EQ(q.at("pct"), "%zz");
    EXPECT_TRUE(parse_query("").empty());
    // Only blank values are dropped; "0" is a real value and must reach the caller.
    EXPECT_EQ(parse_query("summary=0").at("summary"), "0");
}

TEST(MediaType, OnlyJsonEssences) {
    struct C {
        const char* ct;
        bool ok;
    };
    // Only the part before the semicolon decides, trimmed and in any letter case:
    // application/json, or an application type ending in +json. "json" inside a parameter or as a
    // mere prefix, as in json-patch, does not count.
    const std::vector<C> cases = {
        {"application/json", true},
        {"APPLICATION/JSON; charset=UTF-8", true},
        {" application/json ;charset=utf-8", true},
        {"application/vnd.kivo+json", true},
        {"application/json-patch", false},
        {"text/plain", false},
        {"text/plain; note=json", false},
        {"text/json", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.ct), c.ok) << c.ct;
}

TEST(ContentDisposition, SanitisedNameWithUtf8Form) {
    EXPECT_EQ(content_disposition("attachment", "Sales 2024.csv"),
              "attachment; filename=\"Sales 2024.csv\"; filename*=UTF-8''Sales%202024.csv");
    // Path parts, quotes and line breaks never reach the header.
    std::string h = content_disposition("attachment", "../..\\evil\"\r\nSet-Cookie: x.csv");
    EXPECT_EQ(h.find('\r'), std::string::npos);
    EXPECT_EQ(h.find('\n'), std::string::npos);
    EXPECT_EQ(h.find('/'), std::string::npos);
    // The leading dots are gone, the slash and the backslash each became an underscore, and the
    // quote, CR and LF in a row became a single one. "Set-Cookie" survives only as text inside the
    // quoted name.
    EXPECT_NE(h.find("filename=\"_.._evil_Set-Cookie: x.csv\""), std::string::npos) << h;
    // A Gujarati name keeps its exact form in filename* and an ASCII stand-in.
    std::string g = content_disposition("inline", "\xE0\xAA\xB5\xE0\xAB\x87\xE0\xAA\x9A\xE0\xAA\xBE\xE0\xAA\xA3.csv");
    EXPECT_EQ(g, "inline; filename=\"_____.csv\"; filename*=UTF-8''%E0%AA%B5%E0%AB%87%E0%AA%9A%E0%AA%BE%E0%AA%A3.csv");
    // A name of dots alone has nothing left once they are removed, so a fixed name takes its place
    // in both forms.
    EXPECT_EQ(content_disposition("attachment", ".."), "attachment; filename=\"download\"; filename*=UTF-8''download");
}

}  // namespace
}  // namespace zandrel::web
