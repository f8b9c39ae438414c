// Decoding of Tally's answer bytes and cleaning of the text for the parser.
#include <gtest/gtest.h>

#include "tally/tally_client.hpp"

using namespace zandrel::tally;

namespace {

// Widens each ASCII character to one two-byte unit with a zero high byte: "ab" becomes 61 00 62 00
// when little, 00 61 00 62 otherwise. The input must be ASCII, since a byte is copied as it
// stands. No byte order mark is written; cases that need one put it in front.
std::string utf16(const std::string& ascii, bool little) {
    std::string out;
    for (char c : ascii) {
        // The comma joins both appends into one statement, so each unbraced branch adds a whole
        // unit.
        if (little) out += c, out += '\0';
        else out += '\0', out += c;
    }
    return out;
}

}  // namespace

// Each row pairs raw bytes with the UTF-8 wanted. A cut sequence falls back byte by byte to
// cp1252: E2 82 gives U+00E2 and U+201A, and the A after it survives. The pair 3D D8 00 DE reads
// as D83D DE00, which is U+1F600. A trailing odd byte is dropped without a mark but becomes U+FFFD
// with one.
TEST(DecodeReply, EncodingsTallyMayChoose) {
    // Inputs holding zero bytes pass their length, as a plain literal would end at the first zero.
    // Literals are split where a following letter would be read as part of the hex escape.
    struct Case {
        const char* what;
        std::string raw;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"three bytes, no mark, is UTF-8", "abc", "abc"},
        {"UTF-8 mark dropped, cp1252 byte kept", "\xEF\xBB\xBF" "Caf\xE9", "Caf\xC3\xA9"},
        {"cp1252 0x96 is an en dash", "\x96", "\xE2\x80\x93"},
        {"undefined cp1252 byte", "\x81", "\xEF\xBF\xBD"},
        {"well-formed UTF-8 kept", "\xC3\xA9", "\xC3\xA9"},
        {"maximal subpart of a cut sequence", "\xE2\x82" "A", "\xC3\xA2\xE2\x80\x9A" "A"},
        {"encoded surrogate is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"UTF-16 LE with mark", "\xFF\xFE" + utf16("<A>1</A>", true), "<A>1</A>"},
        {"UTF-16 BE with mark", "\xFE\xFF" + utf16("<A>1</A>", false), "<A>1</A>"},
        {"UTF-16 LE without mark", utf16("<ENVELOPE/>", true), "<ENVELOPE/>"},
        {"UTF-16 LE without mark, odd length", utf16("<ENVELOPE/>", true) + "x", "<ENVELOPE/>"},
        {"UTF-16 BE without mark", utf16("<ENVELOPE/>", false), "<ENVELOPE/>"},
        {"UTF-16 with mark, trailing odd byte", "\xFF\xFE" + utf16("ab", true) + "z", "ab\xEF\xBF\xBD"},
        {"UTF-16 unpaired surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "\xEF\xBF\xBD" "A"},
        {"UTF-16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"Devanagari UTF-8 untouched", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_reply(c.raw), c.want) << c.what;
}

// The number base decides: &#10; is a line feed and stays, &#x10; is character 16 and goes.
// Permitted references stay undecoded.
TEST(CleanXml, RemovesWhatXmlForbids) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF<A/>", "<A/>"},
        {"<A>&#x1F;&#X1f;&#0000031;&#0;x</A>", "<A>x</A>"},
        {"<A>&#9;&#10;&#13;&#32;&#x7f;</A>", "<A>&#9;&#10;&#13;&#32;&#x7f;</A>"},
        {"<A>&#x0b;&#11;&#x10;&#14;&#15;</A>", "<A></A>"},
        {std::string("<A>a\x01" "b\tc\x7f</A>"), "<A>ab\tc\x7f</A>"},
        {std::string("<A>\x00\x0b\x0c\x1f</A>", 11), "<A></A>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_xml(c.in), c.want) << c.in;
}

// Only the first colon of a name turns into an underscore, and xmlns declarations are dropped. The
// rows also pin the limits of the matching: a > inside a quoted value leaves later prefixes alone,
// while " a:b =" inside quotes is rewritten like an attribute.
TEST(CleanXml, FlattensNamespacePrefixes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"(<UDF:NAME xmlns:UDF="TallyUDF" UDF:TYPE="String">a:b</UDF:NAME>)", R"(<UDF_NAME UDF_TYPE="String">a:b</UDF_NAME>)"},
        {R"(<ENVELOPE xmlns="urn:x"><A/></ENVELOPE>)", R"(<ENVELOPE><A/></ENVELOPE>)"},
        {"<a:b:c>x</a:b:c>", "<a_b:c>x</a_b:c>"},
        {R"(<?xml version="1.0" encoding="UTF-16"?><!-- a:b --><A TIME="10:30">x</A>)",
         R"(<?xml version="1.0" encoding="UTF-16"?><!-- a:b --><A TIME="10:30">x</A>)"},
        {R"(<A X="x>y" UDF:B="1"/>)", R"(<A X="x>y" UDF:B="1"/>)"},
        {R"(<A x='it"s' UDF:B="1"/>)", R"(<A x='it"s' UDF_B="1"/>)"},
        {"<A>no colon here</A>", "<A>no colon here</A>"},
        {R"(<VOUCHER VCHKEY="ab-1:0008" VCHTYPE="Sales">)", R"(<VOUCHER VCHKEY="ab-1:0008" VCHTYPE="Sales">)"},
        {R"(<A X=" a:b =" p:q ="1">)", R"(<A X=" a_b =" p_q ="1">)"},
        {"</p:Q>", "</p_Q>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_xml(c.in), c.want) << c.in;
}

// Decoding happens once, so &amp;amp; stops at &amp;. Trimming and control removal apply to
// decoded characters too: &nbsp; alone ends up empty.
TEST(Unesc, DecodesReferencesAndCleans) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"   ", ""},
        {" A &amp; B ", "A & B"},
        {"&amp;amp;", "&amp;"},
        {"x&#4;y", "xy"},
        {"a\r\nb", "a\r\nb"},
        {"&#x20AC;&#8364;&euro;", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"&#128;", "\xE2\x82\xAC"},        // the replacement table
        {"&#0;", "\xEF\xBF\xBD"},
        {"&#xD800;", "\xEF\xBF\xBD"},
        {"&#x110000;", "\xEF\xBF\xBD"},
        {"&#xFFFE;x", "x"},
        {"&#x7F;&#x81;", ""},
        {"&notit;", "\xC2\xACit;"},      // legacy name without semicolon
        {"&notin;", "\xE2\x88\x89"},
        {"&ampfoo", "&foo"},
        {"&bogus;", "&bogus;"},
        {"&#xyz;", "&#xyz;"},
        {"&#65", "A"},
        {"\xC2\xA0x\xC2\xA0", "x"},     // no-break spaces trimmed
        {"&nbsp;", ""},
        {"\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE"},
    };
    for (const auto& c : cases) EXPECT_EQ(unesc(c.in), c.want) << c.in;
}
