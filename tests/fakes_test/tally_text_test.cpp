#include <gtest/gtest.h>

#include "fakes/tally_text.hpp"
#include "util/text.hpp"

namespace {

using namespace zandrel;

std::string tally_escaped(std::string_view t, bool char_refs = false) {
    std::string out;
    fakes::append_tally_escaped(out, t, char_refs);
    return out;
}

// The simulator writes text as Tally does, which differs from
// util::html_escape on the apostrophe and line breaks; an import's reply
// escapes only the markup characters. Each row pins all three on one input.
TEST(TallyText, EscapedAsTallyWritesItBesideTheHtmlEscape) {
    struct Row {
        const char* text;
        const char* tally;        // answers: element and attribute text
        const char* markup_only;  // an import's LINEERROR (util::escape_markup)
        const char* html;         // util::html_escape
    };
    const Row rows[] = {
        {"Plain Ledger 1", "Plain Ledger 1", "Plain Ledger 1", "Plain Ledger 1"},
        {"A & B <Traders>", "A &amp; B &lt;Traders&gt;", "A &amp; B &lt;Traders&gt;", "A &amp; B &lt;Traders&gt;"},
        {"Ram's \"Shop\"", "Ram&apos;s &quot;Shop&quot;", "Ram's \"Shop\"", "Ram&#x27;s &quot;Shop&quot;"},
        {"Could not set 'SVCurrentCompany' to 'X'", "Could not set &apos;SVCurrentCompany&apos; to &apos;X&apos;",
         "Could not set 'SVCurrentCompany' to 'X'", "Could not set &#x27;SVCurrentCompany&#x27; to &#x27;X&#x27;"},
        {"line\r\nnext", "line&#13;&#10;next", "line\r\nnext", "line\r\nnext"},
        {"\xe2\x82\xb9 500", "\xe2\x82\xb9 500", "\xe2\x82\xb9 500", "\xe2\x82\xb9 500"},
        {"", "", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tally_escaped(r.text), r.tally) << r.text;
        EXPECT_EQ(util::escape_markup(r.text), r.markup_only) << r.text;
        EXPECT_EQ(util::html_escape(r.text), r.html) << r.text;
    }
}

TEST(TallyText, CharacterReferencesForEveryCharacterBeyondAscii) {
    EXPECT_EQ(tally_escaped("\xe2\x82\xb9 5 & caf\xc3\xa9", true), "&#8377; 5 &amp; caf&#233;");
    EXPECT_EQ(tally_escaped("Ganesh \xf0\x9f\x99\x8f'", true), "Ganesh &#128591;&apos;");
    std::string appended = "<NAME>";
    fakes::append_tally_escaped(appended, "a<b");
    EXPECT_EQ(appended, "<NAME>a&lt;b");
}

}  // namespace
