// The system prompt and the cleaning of answers.
#include <gtest/gtest.h>

#include "assistant/agent/agent_text.hpp"
#include "util/text.hpp"

using namespace zandrel;
using agent::plain_answer;
using agent::system_prompt;

namespace {

// Both parameters are empty by default, which leaves the start note out of the prompt. last_sync
// is empty too, hence the odd-looking "last sync ." expected below.
Json info(const std::string& open_on = "", const std::string& sync_start = "") {
    return Json{{"company", "Acme"},        {"data_from", "2025-04-01"}, {"data_to", "2026-03-31"},
                {"voucher_count", "1234"},  {"last_sync", ""},           {"books_from", "2020-04-01"},
                {"sync_start", sync_start}, {"open_on", open_on}};
}

std::vector<std::string> lines_of(const std::string& s) { return util::split(s, "\n"); }

util::Date day(int y, unsigned m, unsigned d) { return util::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }

}  // namespace

TEST(SystemPrompt, LayoutAndInsertedValues) {
    // 31 March is the last day of a financial year, so the year still has to start in April 2025.
    std::string p = system_prompt("Acme Traders", info(), "web", "Hindi", day(2026, 3, 31));
    auto lines = lines_of(p);
    ASSERT_GE(lines.size(), 60u);
    EXPECT_EQ(lines[0], "You are \"Kivo AI\" - an accounting assistant that answers questions from TallyPrime data.");
    EXPECT_EQ(lines[1], "If asked who you are, say: \"I'm Kivo AI - your assistant for Tally.\"");
    EXPECT_EQ(lines[2], "Company: Acme Traders. Today: 2026-03-31. Current financial year: 2025-04-01 to 2026-03-31 (India, April-March).");
    EXPECT_EQ(lines[3], "Synced data: 2025-04-01 to 2026-03-31, 1234 vouchers, last sync .");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "HOW TO WORK");
    EXPECT_EQ(lines[10],
              "5. REPLY LANGUAGE: always reply in Hindi, even if the question is in Hindi/Hinglish. Keep it short: 2-5 lines with the main point");
    EXPECT_EQ(lines[11], "   and key numbers (Indian format, e.g. ₹12,34,567). Do not repeat all table rows.");
    EXPECT_EQ(lines[34],
              "8. The user is asking from the web screen. Get the data with tools and present it. If the user says 'open in Tally', also call open_tally_report.");
    EXPECT_EQ(lines[35], "");
    EXPECT_EQ(lines[36], "SQLite tables (sign: Debit = +, Credit = -; dates 'YYYY-MM-DD'):");
    EXPECT_EQ(lines[58], "Month = substr(date,1,7). Use LIKE with lower() for partial names, or find_names first.");
    // Ends with one line break after the last schema line, two empty lines in all.
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines.back(), "");
    // end() - 1 leaves out that last entry, so the two found are the separators at index 4 and 35.
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 1, std::string()), 2);
    EXPECT_EQ(p.substr(p.size() - 2), ".\n");
}

TEST(SystemPrompt, ModeStartNoteAndYearTurn) {
    // One day later than in the test above, and the year turns to 2026-27. The start date adds a
    // note at index 4, which moves everything after it down by one: HOW TO WORK from 5 to 6, rule
    // 8 from 34 to 35.
    std::string t = system_prompt("A", info("2024-04-01", "2024-04-01"), "tally", "simple English", day(2026, 4, 1));
    auto lines = lines_of(t);
    EXPECT_NE(lines[2].find("Current financial year: 2026-04-01 to 2027-03-31"), std::string::npos);
    EXPECT_EQ(lines[4],
              "This company is kept in Kivo AI only from 2024-04-01 (Settings > Data from); opening balances, pending bills "
              "and stock are as on 2024-04-01. For anything before 2024-04-01 say it is not kept in Kivo AI and the user can "
              "see it in Tally (or keep more years in Settings).");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "HOW TO WORK");
    EXPECT_EQ(lines[35].rfind("8. The user is asking from inside Tally. If a standard Tally report", 0), 0u);
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 1, std::string()), 2);
    EXPECT_EQ(agent::start_note(info()), "");
    // Any mode other than "tally" gets the web line.
    EXPECT_NE(system_prompt("A", info(), "phone", "x", day(2026, 1, 1)).find("from the web screen"), std::string::npos);
}

TEST(PlainAnswer, Cases) {
    // `drop` says whether table rows are removed from the text; the other cleaning happens either
    // way.
    struct Case {
        std::string in;
        bool drop;
        std::string out;
    };
    const std::string table = "| Party | Amount |\n|---|---|\n| **Acme** | 10 |";
    // A row counts as a table row only if it starts with a pipe, so "a | b | c" stays. A text that
    // was only a table becomes a pointer to it, not an empty answer. Headings need one to six
    // hashes, at most three spaces before and a space after. Blank input comes back untouched
    // although other text is trimmed. The literal is split before "four" because f is a hex digit
    // and would join the \x0b escape.
    const std::vector<Case> cases = {
        {"## Total sales\nIt is **₹12,34,567** this year", true, "Total sales\nIt is ₹12,34,567 this year"},
        {"Top parties:\n\n" + table + "\n\nAcme leads.", true, "Top parties:\n\nAcme leads."},
        {"Top parties:\n" + table, false, "Top parties:\n| Party | Amount |\n|---|---|\n| Acme | 10 |"},
        {table, true, "See the table below."},
        {"a | b | c\n  | x |  \nend", true, "a | b | c\nend"},
        {"    # kept\n   # gone", true, "# kept\ngone"},
        {"#Heading\n####### seven", true, "#Heading\n####### seven"},
        {"__word__ and **a** and **b**", true, "word and a and b"},
        {"****", true, "****"},
        {"   ", true, "   "},
        {"", true, ""},
        {"one\n\n\n\ntwo", true, "one\n\ntwo"},
        {"one\r\ntwo\u2028three\x0b" "four", true, "one\ntwo\nthree\nfour"},
        {"  *single* _x_ `code`  ", true, "*single* _x_ `code`"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_answer(c.in, c.drop), c.out) << c.in;
    // A missing answer stays missing and does not become an empty string, so callers can tell the
    // two apart.
    EXPECT_EQ(plain_answer(std::optional<std::string>{}), std::nullopt);
}
