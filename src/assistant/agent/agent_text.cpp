/*
 * Builds the system prompt that goes with a model request and turns the model's reply into plain
 * text. The prompt is put together from fixed rule blocks, the company's sync data, the reply
 * language, a rule that depends on the mode, and the table description. The date enters as a
 * parameter, with a second overload that supplies today's. Cleaning works line by line: table rows
 * may be dropped, heading and bold marks go, and what is left is joined again. The functions
 * change no shared state; the compiled patterns are constant.
 */
#include "assistant/agent/agent_text.hpp"

#include "assistant/tools/toolbox.hpp"
#include "util/json_read.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::agent {

namespace {

// The working rules before and after the reply-language rule.
constexpr const char* kRulesHead[] = {
    "HOW TO WORK",
    "1. Understand the question. The user may write in English, Hindi, Hinglish or Gujarati.",
    "2. If a name is wrong or partial, first get the real name with find_names. If two or three names match and it is not clear, ask the user (with options).",
    "3. Run the right tool. NEVER invent or guess numbers - only use tool results. For big totals use column_totals, do not add rows yourself.",
    "4. Always call 'present' for the table to show (line chart for trends, bar chart for comparison / top-N).",
};
// The reply language from the settings is placed between these two pieces. The sentence continues
// in the first lines of kRulesTail, so the three must be edited together and stay next to each
// other in the prompt.
constexpr const char* kLangRuleStart = "5. REPLY LANGUAGE: always reply in ";
constexpr const char* kLangRuleEnd = ", even if the question is in Hindi/Hinglish. Keep it short: 2-5 lines with the main point";
constexpr const char* kRulesTail[] = {
    "   and key numbers (Indian format, e.g. ₹12,34,567). Do not repeat all table rows.",
    "   NEVER write a table in the reply text (no markdown tables, no | pipes, no ** or # marks) - the reply is shown as plain",
    "   text. Every table goes through a tool + 'present'. For two-way questions (\"cost centre wise and month wise\",",
    "   \"party x month\", \"item x month\") make the cross-tab with the pivot tool and present that.",
    "6. If no date is given, use the current FY. Convert \"this month\", \"last quarter\", \"last year\" etc. to exact dates (FY starts in April).",
    "7. Sign: Debit = +, Credit = -. For a party, + means \"receivable from them\", - means \"payable to them / advance\".",
    "9. ENTRY: You can make a DRAFT of a new LEDGER (draft_ledger) or an accounting VOUCHER (draft_voucher: Receipt, Payment, Contra,",
    "   Journal, Sales/Purchase without items, Credit/Debit Note). A draft does NOT go to Tally by itself - the user checks the",
    "   preview and presses \"Post to Tally\". So never say \"entry done\"; say \"Draft is ready - check it and post to Tally\".",
    "   Confirm ledger names with find_names first. If something important (amount, party, cash/bank) is not clear, do not guess -",
    "   ask. In GST sales/purchase add tax lines (CGST/SGST or IGST) only when the rate/ledger is clear, and make sure Dr = Cr.",
    "   Receipt/Payment: against a specific bill -> bill_mode=agst_ref + bill_name; \"against old bills\" -> fifo; nothing said ->",
    "   on_account - do not ask about this, just make the draft (the user will see it in the preview). Ask only when the amount,",
    "   party or cash/bank ledger is unknown. Item-wise invoices (stock items) from chat, and ALTER or DELETE of ledgers/vouchers,",
    "   are not supported here - say so clearly (item-wise bills can be imported from Excel on the Tally Post page).",
    "11. From the Tally Ask AI screen the question may come as: \"<What to do> - <question> | Ledger: <name> | From: <date> | To: <date>\".",
    "   The Ledger and From/To were picked from a list - use them as given (the ledger name is the real Tally name, dates like 1-Apr-2026).",
    "   \"Show ledger\" = ledger statement / Tally Ledger Vouchers report; \"Outstanding / pending bills\" = that party's bills;",
    "   \"Make payment reminder\" = payment_reminders(party=...); \"Make receipt/payment entry\" = draft_voucher (ask if amount or",
    "   cash/bank is not clear); \"Create new ledger\" = draft_ledger; \"Bill-wise CD report\" = cash_discount_statement(party=<Ledger>). If only a ledger is picked and nothing is written, show that",
    "   ledger's balance and recent vouchers.",
    "10. For payment reminders / WhatsApp messages use payment_reminders, and for \"today's report / MIS\" use daily_report.",
    "   You do not send messages yourself - the user gets a link to a screen from where they send it on WhatsApp.",
};

}  // namespace

// Describes the tables and views to the model, including the sign rule and the views that already
// leave out cancelled vouchers. A column renamed in the database has to be renamed here too, or
// the prompt describes something that does not exist. The leading line break leaves a blank line
// after the mode rule.
const std::string_view kSchemaDoc =
    "\n"
    "SQLite tables (sign: Debit = +, Credit = -; dates 'YYYY-MM-DD'):" "\n"
    "- ledgers(name, parent, primary_group, nature[Asset|Liability|Income|Expense], opening, closing, gstin, state, mobile, email, credit_days)" "\n"
    "    closing = latest balance at last sync." "\n"
    "- groups(name, parent, primary_group, nature, is_revenue, affects_gp)" "\n"
    "- group_tree(group_name, ancestor, depth)   -- all ledgers under 'Sundry Debtors' incl. sub-groups:" "\n"
    "    WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor='Sundry Debtors')" "\n"
    "- voucher_types(name, parent, base_type)     -- base_type: Sales, Purchase, Receipt, Payment, Journal, Contra, Credit Note, Debit Note ..." "\n"
    "- vouchers(guid, date, vtype, base_type, vno, party, narration, reference, cancelled, optional, amount)  amount = party amount incl. tax" "\n"
    "- stock_items(name, parent, category, unit, opening_qty, opening_value, closing_qty, closing_value, closing_rate)" "\n"
    "- stock_groups(name, parent)" "\n"
    "VIEWS (cancelled/optional vouchers already excluded - prefer these):" "\n"
    "- v_ledger_entries(date, vtype, base_type, vno, party, ledger, ledger_group, primary_group, nature, amount, debit, credit, narration, guid)" "\n"
    "- v_inventory_entries(date, vtype, base_type, vno, party, item, item_group, qty, unit, rate, amount, direction['in'|'out'], godown, guid)" "\n"
    "    amount = value without tax, always positive; direction tells in/out." "\n"
    "- v_bills(party, party_group, primary_group, bill_name, bill_date, credit_days, pending_amount)  -- pending bills; + = receivable" "\n"
    "- v_cost_entries(date, vtype, base_type, vno, party, ledger, ledger_group, primary_group, nature, category, cost_centre," "\n"
    "    cost_centre_parent, amount, debit, credit, narration, guid)  -- cost centre split of ledger entries (one row per cost centre)" "\n"
    "- cost_centres(name, parent, category), cost_categories(name), cost_centre_tree(cost_centre, ancestor, depth)" "\n"
    "    -- a cost centre with its sub-centres: cost_centre IN (SELECT cost_centre FROM cost_centre_tree WHERE ancestor='Delhi')" "\n"
    "    Cost centre questions: prefer the cost_centre_report tool. Profit / margin / GP (by cost centre, item, party, month):" "\n"
    "    use the gross_profit tool - never work out profit from sales alone." "\n"
    "Tips: sales value (excl tax) = -SUM(amount) of v_ledger_entries where primary_group='Sales Accounts'." "\n"
    "Month = substr(date,1,7). Use LIKE with lower() for partial names, or find_names first." "\n"
;

namespace {

// Both variants are rule 8, and system_prompt adds exactly one of them. It lands after the rules
// of kRulesTail, so the numbers serve as labels and do not give the order.
const char* kModeTally =
    "8. The user is asking from inside Tally. If a standard Tally report answers the question directly (ledger, day "
    "book, balance sheet, P&L, outstanding, stock summary, sales register), call open_tally_report so that report "
    "opens in Tally, and reply in one line. For analysis questions (top-N, comparison, trend) get the data with tools "
    "and present it - it will open in the browser.";
const char* kModeWeb =
    "8. The user is asking from the web screen. Get the data with tools and present it. If the user says 'open in "
    "Tally', also call open_tally_report.";

// Line boundaries as Python's str.splitlines() knows them.
std::vector<std::string> split_lines(const std::string& s) {
    // Breaks are not part of the lines returned. "a\r\nb\n" gives "a" and "b", "\n" gives one
    // empty line, and an empty text gives none.
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0, n = s.size();
    // Decides whether the text after the last break is a line of its own. Without it, a text that
    // ends in a break would gain an extra empty line.
    bool open = false;  // characters since the last break
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t brk = 0;
        // `brk` is the length of the break in bytes, 0 for none. "\r\n" counts as one break of 2.
        // The longer cases are the UTF-8 forms of U+0085 (2 bytes) and of U+2028 and U+2029 (3
        // bytes); the index tests keep the look-ahead inside the string.
        if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) brk = 1;
        else if (c == '\r') brk = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            brk = 3;
        if (brk) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            cur.clear();
            open = false;
            i += brk;
        } else {
            // Copies byte by byte. A multi-byte character that is no break passes through
            // unchanged, because its bytes are appended in order.
            cur.push_back(s[i]);
            open = true;
            ++i;
        }
    }
    if (open) out.push_back(std::move(cur));
    return out;
}

}  // namespace

// Tells the model that the books start at a later date, so that it does not take missing older
// vouchers for zero. Without an "open_on" value there is no such limit to explain, and the empty
// result adds nothing to the prompt.
std::string start_note(const Json& info) {
    std::string open_on = util::member_json_text(info, "open_on");
    if (open_on.empty()) return {};
    std::string start = util::member_json_text(info, "sync_start");
    return "\nThis company is kept in Kivo AI only from " + start +
           " (Settings > Data from); opening balances, pending bills and stock are as on " + open_on +
           ". For anything before " + start +
           " say it is not kept in Kivo AI and the user can see it in Tally (or keep more years in Settings).";
}

// With the date passed in, the same arguments give the same prompt, whatever day it is.
std::string system_prompt(const std::string& company, const Json& info, const std::string& mode,
                          const std::string& lang, util::Date today) {
    // The 4 is April. It must agree with the "April-March" in the sentence below and with rule 6,
    // which tell the model the same.
    auto [fy_from, fy_to] = tools::fy_bounds(today, 4);
    std::string p;
    p += "You are \"Kivo AI\" - an accounting assistant that answers questions from TallyPrime data.\n";
    p += "If asked who you are, say: \"I'm Kivo AI - your assistant for Tally.\"\n";
    p += "Company: " + company + ". Today: " + util::to_iso(today) + ". Current financial year: " + fy_from + " to " +
         fy_to + " (India, April-March).\n";
    // ask has already refused a company whose voucher_count is empty, so on that path the sentence
    // has a count to show.
    p += "Synced data: " + util::member_json_text(info, "data_from") + " to " + util::member_json_text(info, "data_to") + ", " +
         util::member_json_text(info, "voucher_count") + " vouchers, last sync " + util::member_json_text(info, "last_sync") + ".";
    p += start_note(info);
    p += "\n\n";
    // The inner += returns `p` itself, so the line break is appended to the same string.
    for (const char* l : kRulesHead) (p += l) += '\n';
    p += std::string(kLangRuleStart) + lang + kLangRuleEnd + "\n";
    for (const char* l : kRulesTail) (p += l) += '\n';
    // Any mode other than "tally" gets the web rule, including an unknown one.
    p += mode == "tally" ? kModeTally : kModeWeb;
    p += '\n';
    p += kSchemaDoc;
    return p;
}

std::string system_prompt(const std::string& company, const Json& info, const std::string& mode,
                          const std::string& lang) {
    return system_prompt(company, info, mode, lang, util::today_local());
}

// Marks are removed because the answer is shown as plain text. Table rows go only if `drop_tables`
// is set, which ask does when a real table is shown beside the answer; otherwise the rows could be
// the sole copy of the figures.
std::string plain_answer(const std::string& text, bool drop_tables) {
    // A row must both begin and end with a pipe. "| Cash | 500 |" and "|---|---|" match, while
    // "Cash | 500" is kept as ordinary text.
    static const util::Regex table_row(R"(^\s*\|.*\|\s*$)");
    // White space after the marks is required: "## Sales" becomes "Sales", but "#12" stays as it
    // is.
    static const util::Regex heading(R"(^\s{0,3}#{1,6}\s+)");
    // Group 1 holds the text between asterisks, group 2 the text between underscores; one match
    // fills one of them. The lazy .+? stops at the nearest closing mark, so two bold parts in a
    // line stay separate.
    static const util::Regex bold(R"(\*\*(.+?)\*\*|__(.+?)__)");
    static const util::Regex many_breaks(R"(\n{3,})");

    bool dropped = false;
    std::vector<std::string> kept;
    for (auto& line : split_lines(text)) {
        if (drop_tables && table_row.search(line)) {
            dropped = true;
            continue;
        }
        // Done before the search for bold marks, so that the positions found below refer to the
        // shortened line.
        if (auto m = heading.search(line); m && m->start() == 0) line = line.substr(m->end());
        std::string out;
        size_t pos = 0;
        // Copies the text between matches and, for a match, just its inner text. In "Total **500**
        // due" the match covers 6 to 13: "Total " is copied, then "500", then " due" from position
        // 13.
        for (const auto& m : bold.find_all(line)) {
            out.append(line, pos, m.start() - pos);
            if (m.groups.size() > 1 && m.groups[1]) out += *m.groups[1];
            else if (m.groups.size() > 2 && m.groups[2]) out += *m.groups[2];
            pos = m.end();
        }
        // Adds what follows the last match, or the whole line when there was none.
        out.append(line, pos, std::string::npos);
        kept.push_back(std::move(out));
    }
    std::string joined = util::join(kept, "\n");
    // Dropping a table leaves the blank lines around it side by side. "a", "", "", "b" joins to
    // three breaks, which become two, so one blank line remains.
    joined = many_breaks.replace(joined, "\n\n");
    std::string stripped = util::trim(joined);
    if (!stripped.empty()) return stripped;
    // The reply consisted of table rows and blank space, so the user is pointed to the table shown
    // instead of getting an empty answer.
    if (dropped) return "See the table below.";
    // Nothing was left and no row was dropped, so the input goes back unchanged; an empty text
    // stays empty.
    return text;
}

// Keeps "no answer" apart from "empty answer": nullopt passes through as it is.
std::optional<std::string> plain_answer(const std::optional<std::string>& text, bool drop_tables) {
    if (!text) return std::nullopt;
    return plain_answer(*text, drop_tables);
}

}  // namespace zandrel::agent
