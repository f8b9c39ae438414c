// The client against the Tally simulator serving demo books: both voucher
// reads agree, every read works end to end, and each misbehaviour of the port
// is explained as the user needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "support/tempdir.hpp"
#include "tally/commands.hpp"
#include "tally/tally_client.hpp"

using namespace zandrel;
using namespace zandrel::tally;
namespace fk = zandrel::fakes;

namespace {

fk::Books small_books(std::size_t vouchers = 150) {
    fk::DemoOptions o;
    o.seed = 7;
    o.vouchers = vouchers;
    o.companies = 2;
    return fk::make_demo_books(o);
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(Simulator, NormalAndFastReadsAgree) {
    fk::TallySimulator sim(small_books());
    TallyClient c(sim.url(), 10);
    auto cos = c.companies();
    ASSERT_EQ(cos.size(), 2u);
    const std::string co = cos[0].name;
    const std::string from = cos[0].books_from, to = cos[0].ending_at;
    ASSERT_FALSE(from.empty());
    auto normal = c.vouchers(co, from, to);
    auto fast = c.vouchers_fast(co, from, to);
    ASSERT_GE(normal.size(), 100u);
    EXPECT_EQ(compare_reads(normal, fast), "");
    ASSERT_EQ(normal.size(), fast.size());
    for (size_t i = 0; i < normal.size(); ++i) EXPECT_EQ(normal[i], fast[i]) << normal[i].guid;
    // Incremental reads agree too.
    std::int64_t mid = normal[normal.size() / 2].alter_id;
    EXPECT_EQ(compare_reads(c.vouchers(co, from, to, mid), c.vouchers_fast(co, from, to, mid)), "");
    // So do the two forms of the index, and they list the read's vouchers.
    auto idx = c.voucher_index(co, from, to);
    EXPECT_EQ(idx, c.voucher_index(co, from, to, false));
    ASSERT_EQ(idx.size(), normal.size());
    for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i].guid, normal[i].guid);
}

// A narration comes as Tally holds it, blanks, tabs and line breaks around
// the text kept, and the same through both reads, whole and from an
// alteration id; characters XML cannot carry are the only ones dropped.
TEST(Simulator, NarrationsComeAsTallyHoldsThemThroughBothReads) {
    struct Case {
        const char* held;  // in Tally
        const char* read;  // by either read
    };
    const Case cases[] = {
        {"  lead and trail  \t", "  lead and trail  \t"},
        {"line1\r\nline2\rline3\n", "line1\r\nline2\rline3\n"},
        {"\r\nafter a line break", "\r\nafter a line break"},
        {"\tafter a tab", "\tafter a tab"},
        {"   ", "   "},
        {"\u00a0no-break\u00a0", "\u00a0no-break\u00a0"},
        {" a &amp; <b> ", " a &amp; <b> "},
        {" bell\x07 ", " bell "},
    };
    fk::TallySimulator sim(small_books());
    const fk::Company books = sim.books().companies.at(0);
    const std::string co = books.name;
    // Altered to them, so a read from the alteration id before reads them all.
    const std::int64_t above = books.alt_vch_id;
    std::vector<std::string> guids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        guids.push_back(books.vouchers.at(20 + i).guid);
        sim.alter_voucher(co, guids.back(), [&](fk::Voucher& v) { v.narration = cases[i].held; });
    }
    TallyClient c(sim.url(), 10);
    const auto info = c.companies().at(0);
    const std::vector<std::pair<const char*, std::vector<VoucherRecord>>> reads = {
        {"normal", c.vouchers(co, info.books_from, info.ending_at)},
        {"fast", c.vouchers_fast(co, info.books_from, info.ending_at)},
        {"normal from an alteration id", c.vouchers(co, info.books_from, info.ending_at, above)},
        {"fast from an alteration id", c.vouchers_fast(co, info.books_from, info.ending_at, above)},
    };
    for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            auto it = std::find_if(read.begin(), read.end(), [&](const VoucherRecord& v) { return v.guid == guids[i]; });
            ASSERT_NE(it, read.end()) << guids[i];
            EXPECT_EQ(it->narration, cases[i].read) << cases[i].held;
        }
    }
}

// Tally's count of a period's vouchers is what the index of the period lists,
// an empty period included, and only the number travels.
TEST(Simulator, VoucherCountIsTheIndexsLength) {
    fk::TallySimulator sim(small_books());
    TallyClient c(sim.url(), 10);
    const auto co = c.companies()[0];
    const std::pair<std::string, std::string> periods[] = {
        {co.books_from, co.ending_at}, {co.books_from, co.books_from}, {"2001-04-01", "2001-04-30"}};
    for (const auto& [from, to] : periods) {
        SCOPED_TRACE(from + ".." + to);
        EXPECT_EQ(c.voucher_count(co.name, from, to), static_cast<std::int64_t>(c.voucher_index(co.name, from, to).size()));
    }
    EXPECT_EQ(c.voucher_count(co.name, "2001-04-01", "2001-04-30"), 0);
    const std::string answer = c.post_report(fast_report_xml(report_static_vars(co.name, co.books_from, co.ending_at),
                                                             std::nullopt, &count_lines(), "KivoVchCount", ""));
    EXPECT_LT(answer.size(), 100u) << answer;
}

// Tally's counts of each day of a period, in one answer, are the days the
// index of the period lists and how often; a period without vouchers has
// no day.
TEST(Simulator, DayCountsAreTheIndexsDays) {
    fk::TallySimulator sim(small_books());
    TallyClient c(sim.url(), 10);
    const auto co = c.companies()[0];
    const std::pair<std::string, std::string> periods[] = {
        {co.books_from, co.ending_at}, {co.books_from, co.books_from}, {"2001-04-01", "2001-04-30"}};
    for (const auto& [from, to] : periods) {
        SCOPED_TRACE(from + ".." + to);
        std::map<std::string, std::int64_t> listed;
        for (const auto& row : c.voucher_index(co.name, from, to)) ++listed[row.date];
        EXPECT_EQ(c.voucher_day_counts(co.name, from, to), listed);
    }
    EXPECT_GT(c.voucher_day_counts(co.name, co.books_from, co.ending_at).size(), 10u);
}

// The days' answer: a date and a whole number above 0 on each line, each
// day once; anything else is Tally's failure, not a count.
TEST(VoucherCount, DayCountsAnswerHoldsEachDayOnceWithItsCount) {
    EXPECT_EQ(parse_day_counts("<ENVELOPE>\r\n</ENVELOPE>"), (std::map<std::string, std::int64_t>{}));
    EXPECT_EQ(parse_day_counts("<ENVELOPE><V01>2024-04-01</V01><V02>3</V02>\r\n<V01>2024-04-03</V01><V02>1,204</V02>"
                               "</ENVELOPE>"),
              (std::map<std::string, std::int64_t>{{"2024-04-01", 3}, {"2024-04-03", 1204}}));
    for (const char* bad : {"<ENVELOPE><V01>2024-04-01</V01></ENVELOPE>",
                            "<ENVELOPE><V01></V01><V02>3</V02></ENVELOPE>",
                            "<ENVELOPE><V01>2024-04-01</V01><V02>0</V02></ENVELOPE>",
                            "<ENVELOPE><V01>2024-04-01</V01><V02>two</V02></ENVELOPE>",
                            "<ENVELOPE><V01>2024-04-01</V01><V02>2</V02><V01>2024-04-01</V01><V02>1</V02></ENVELOPE>"})
        EXPECT_EQ(error_of([&] { parse_day_counts(bad); }).rfind("voucher count: ", 0), 0u) << bad;
}

// The count's answer: a whole number, Tally's digit grouping dropped; an
// answer without one is Tally's failure, not a count of 0.
TEST(VoucherCount, AnswerIsAWholeNumber) {
    const std::pair<const char*, std::int64_t> good[] = {
        {"<ENVELOPE><V01>0</V01></ENVELOPE>", 0},
        {"<ENVELOPE>\r\n<V01>1234</V01>\r\n</ENVELOPE>", 1234},
        {"<ENVELOPE><V01> 1,00,234 </V01></ENVELOPE>", 100234},
    };
    for (const auto& [text, n] : good) EXPECT_EQ(parse_count(text), n) << text;
    for (const char* bad : {"<ENVELOPE></ENVELOPE>", "<ENVELOPE><V01></V01></ENVELOPE>", "<ENVELOPE><V01>-3</V01></ENVELOPE>",
                            "<ENVELOPE><V01>12 Nos</V01></ENVELOPE>"})
        EXPECT_EQ(error_of([&] { parse_count(bad); }).rfind("voucher count: ", 0), 0u) << bad;
}

TEST(Simulator, FastReadSkewIsFound) {
    fk::TallySimulator sim(small_books(60));
    TallyClient c(sim.url(), 10);
    auto co = c.companies()[0];
    fk::Behaviour b;
    b.fast_skew = fk::FastSkew::Amount;
    sim.set_behaviour(b);
    std::string amount = compare_reads(c.vouchers(co.name, co.books_from, co.ending_at),
                                       c.vouchers_fast(co.name, co.books_from, co.ending_at));
    EXPECT_EQ(amount.rfind("ledger entries differs in voucher ", 0), 0u) << amount;
    b.fast_skew = fk::FastSkew::MissingVoucher;
    sim.set_behaviour(b);
    EXPECT_EQ(compare_reads(c.vouchers(co.name, co.books_from, co.ending_at),
                            c.vouchers_fast(co.name, co.books_from, co.ending_at)),
              "1 voucher(s) missing, 0 extra");
}

TEST(Simulator, EveryReadEndToEnd) {
    fk::TallySimulator sim(small_books(80));
    TallyClient c(sim.url(), 10);
    EXPECT_TRUE(c.ping());
    auto co = c.companies()[0];
    EXPECT_FALSE(c.groups(co.name).empty());
    EXPECT_FALSE(c.voucher_types(co.name).empty());
    EXPECT_FALSE(c.stock_groups(co.name).empty());
    EXPECT_FALSE(c.cost_centres(co.name).empty());
    EXPECT_TRUE(c.company_info(co.name).has_value());
    auto ledgers = c.ledgers(co.name, co.ending_at);
    ASSERT_FALSE(ledgers.empty());
    EXPECT_FALSE(c.party_details(co.name).empty());
    EXPECT_FALSE(c.stock_items(co.name, co.ending_at).empty());
    // Live balance and closings agree with the ledger read.
    const LedgerRecord& l = ledgers.front();
    auto live = c.ledger_live_balance(co.name, l.name, co.ending_at);
    ASSERT_TRUE(live);
    EXPECT_NEAR(live->closing, *l.closing, 0.005);
    auto closings = c.ledger_closings(co.name, {l.name}, co.ending_at);
    EXPECT_NEAR(closings.at(l.name), *l.closing, 0.005);
    auto bal = c.balances_on(co.name, co.books_from, co.ending_at);
    EXPECT_NEAR(bal.ledgers.at(l.name), *l.closing, 0.005);
    // Bills pending at the end of the first year, by either object type.
    auto mid = co.books_from.substr(0, 4) + "-09-30";
    auto bills = c.bills_on(co.name, co.books_from, mid);
    fk::Behaviour b;
    b.refused_types = {"Bills"};
    sim.set_behaviour(b);
    EXPECT_EQ(c.bills_on(co.name, co.books_from, mid), bills);
    b.refused_types = {"Bills", "Bill"};
    sim.set_behaviour(b);
    EXPECT_THROW(c.bills_on(co.name, co.books_from, mid), TallyError);
    // User fields: a refused field drops out, the others are probed.
    b = {};
    b.refused_methods = {"NoSuchField"};
    sim.set_behaviour(b);
    auto probed = c.probe_user_fields(co.name, co.books_from, co.ending_at, {"NoSuchField", "EnteredBy"});
    for (const auto& [k, v] : probed) EXPECT_NE(k, "NoSuchField");
}

TEST(Simulator, CompaniesCommandOutput) {
    fk::TallySimulator sim(small_books(20));
    std::ostringstream out;
    EXPECT_EQ(companies_command(sim.url(), 10, out), 0);
    std::string want;
    const fk::Books books = sim.books();
    for (const auto* co : books.loaded())
        want += "  " + co->name + "   (books from " + co->books_from + ", last voucher " + co->last_voucher_date() + ")\n";
    EXPECT_EQ(out.str(), want);

    // Tally that takes the request and then goes quiet or drops the answer is
    // a failure of Tally access too: one "ERROR: " line and status 1.
    struct Case {
        fk::Mode mode;
        std::string says;
    };
    for (const Case& c : {Case{fk::Mode::Silent, "did not answer in time"}, Case{fk::Mode::ResetMidAnswer, "broke off"},
                          Case{fk::Mode::Refuse, "Could not connect to Tally"}}) {
        SCOPED_TRACE(int(c.mode));
        fk::Behaviour b;
        b.mode = c.mode;
        sim.set_behaviour(b);
        std::ostringstream bad;
        EXPECT_EQ(companies_command(sim.url(), 1, bad), 1);
        const std::string text = bad.str();
        EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
}

TEST(Simulator, AnswerEncodings) {
    fk::TallySimulator sim(small_books(40));
    TallyClient c(sim.url(), 10);
    auto want = c.companies();
    auto co = want[0];
    auto vouchers = c.vouchers(co.name, co.books_from, co.ending_at);
    for (auto e : {fk::Encoding::Utf8Bom, fk::Encoding::Utf16LE, fk::Encoding::Utf16LEBom, fk::Encoding::Utf16BE,
                   fk::Encoding::Utf16BEBom}) {
        fk::Behaviour b;
        b.encoding = e;
        sim.set_behaviour(b);
        EXPECT_EQ(c.companies(), want) << int(e);
        EXPECT_EQ(c.vouchers(co.name, co.books_from, co.ending_at), vouchers) << int(e);
        EXPECT_EQ(compare_reads(vouchers, c.vouchers_fast(co.name, co.books_from, co.ending_at)), "") << int(e);
    }
    fk::Behaviour b;
    b.char_refs = true;
    sim.set_behaviour(b);
    EXPECT_EQ(c.vouchers(co.name, co.books_from, co.ending_at), vouchers);
    EXPECT_EQ(compare_reads(vouchers, c.vouchers_fast(co.name, co.books_from, co.ending_at)), "");
    b = {};
    b.encoding = fk::Encoding::Cp1252;
    sim.set_behaviour(b);
    EXPECT_NO_THROW(c.companies());
}

TEST(Simulator, Misbehaviours) {
    zandrel::testing::TempDir dir;
    set_data_dir(dir.path());
    fk::TallySimulator sim(small_books(20));
    TallyClient c(sim.url(), 1);
    const std::string port = std::to_string(sim.port());
    auto with = [&](fk::Mode m) {
        fk::Behaviour b;
        b.mode = m;
        b.line_error = "Company 'X' does not exist";
        b.trickle_bytes = 256;
        b.trickle_ms = 5;
        sim.set_behaviour(b);
    };
    with(fk::Mode::Refuse);
    EXPECT_EQ(error_of([&] { c.companies(); }).rfind("Could not connect to Tally (" + sim.url() + "). Check", 0), 0u);
    EXPECT_FALSE(c.ping());
    with(fk::Mode::Silent);
    EXPECT_THROW(c.companies(), TallyTimeout);
    with(fk::Mode::Slow);
    EXPECT_EQ(c.companies().size(), 2u);
    with(fk::Mode::ResetMidAnswer);
    EXPECT_THROW(c.companies(), TallyConnectionLost);
    with(fk::Mode::LineError);
    EXPECT_EQ(error_of([&] { c.companies(); }), "Tally error: Company 'X' does not exist");
    // The report read passes Tally's text on as it came.
    EXPECT_EQ(error_of([&] { c.vouchers_fast("X", "2024-04-01", "2024-04-30"); }).rfind("Tally error: Company ", 0), 0u);
    with(fk::Mode::LicenseServer);
    EXPECT_EQ(error_of([&] { c.companies(); }).rfind("Port " + port + " is used by the TALLY LICENSE SERVER", 0), 0u);
    with(fk::Mode::WebPage);
    EXPECT_EQ(error_of([&] { c.companies(); }).rfind("Port " + port + " is answering with a WEB PAGE", 0), 0u);
    EXPECT_TRUE(c.ping());
    with(fk::Mode::HttpError);
    EXPECT_THROW(c.companies(), TallyError);
    EXPECT_FALSE(c.ping());
    with(fk::Mode::Garbage);
    EXPECT_THROW(c.companies(), TallyError);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "tally_bad_response.xml"));
    set_data_dir("data");
}

TEST(Simulator, CompaniesWordThroughTheCommandTable) {
    fk::TallySimulator sim(small_books(20));
    zandrel::testing::TempDir dir;
    auto ini = dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) + "\n");
    commands::Table table;
    table.set("companies", companies_handler);
    std::ostringstream out, err;
    std::istringstream in;
    EXPECT_EQ(commands::run_with({"companies"}, table, out, err, in, ini, false), 0);
    const fk::Books books = sim.books();
    const auto* first = books.loaded().front();
    EXPECT_NE(out.str().find("  " + first->name + "   (books from " + first->books_from + ", last voucher " +
                             first->last_voucher_date() + ")\n"),
              std::string::npos)
        << out.str();
    // A closed port: one "ERROR: " line, and status 1 for the script that ran it.
    sim.set_mode(fk::Mode::Refuse);
    std::ostringstream out2;
    EXPECT_EQ(commands::run_with({"companies"}, table, out2, err, in, ini, false), 1);
    EXPECT_NE(out2.str().find("ERROR: Could not connect to Tally (http://127.0.0.1:" + std::to_string(sim.port()) + ")"),
              std::string::npos)
        << out2.str();
}

// Every read, its answer cut at a byte of its own: with the whole length
// announced in the head and without it (only the close ends the answer). No
// read hands over any part of a cut answer, and each says in plain words
// that the connection broke off.
TEST(Simulator, AnswerCutAnywhereIsNeverTakenAsWhole) {
    fk::TallySimulator sim(small_books());
    TallyClient c(sim.url(), 10);
    const auto co = c.companies()[0];
    const std::string name = co.name, from = co.books_from, to = co.ending_at;
    struct Read {
        const char* what;
        const char* row;  // how a row of its answer begins
        std::function<std::size_t()> run;  // the rows read
    };
    const Read reads[] = {
        {"fast index", "<V01>", [&] { return c.voucher_index(name, from, to, true).size(); }},
        {"collection index", "<VOUCHER ", [&] { return c.voucher_index(name, from, to, false).size(); }},
        {"fast vouchers", "<V01>", [&] { return c.vouchers_fast(name, from, to).size(); }},
        {"collection vouchers", "<VOUCHER ", [&] { return c.vouchers(name, from, to).size(); }},
        {"count", "<V01>", [&] { return std::size_t(c.voucher_count(name, from, to)); }},
        {"day counts", "<V01>", [&] { return c.voucher_day_counts(name, from, to).size(); }},
        {"ledgers", "<LEDGER ", [&] { return c.ledgers(name).size(); }},
        {"companies", "<COMPANY ", [&] { return c.companies().size(); }},
    };
    using Cut = std::function<std::size_t(const std::string& body, const std::string& row)>;
    const std::pair<const char*, Cut> cuts[] = {
        {"inside the first element", [](const std::string& b, const std::string&) { return b.find('>') + 3; }},
        {"half way", [](const std::string& b, const std::string&) { return b.size() / 2; }},
        {"before the last row", [](const std::string& b, const std::string& row) { return b.rfind(row); }},
        {"inside the last row", [](const std::string& b, const std::string& row) { return b.rfind(row) + row.size() + 1; }},
        {"after the last row's first line",
         [](const std::string& b, const std::string& row) { return b.find('\n', b.rfind(row)) + 1; }},
        {"just before </ENVELOPE>", [](const std::string& b, const std::string&) { return b.rfind("</ENVELOPE>"); }},
        {"inside </ENVELOPE>", [](const std::string& b, const std::string&) { return b.rfind("</ENVELOPE>") + 9; }},
    };
    for (const Read& read : reads) {
        const std::size_t whole = read.run();
        ASSERT_GT(whole, 0u) << read.what;
        for (bool declared : {true, false}) {
            // Whole, without a length: read as it is.
            fk::Behaviour b;
            b.declare_length = declared;
            sim.set_behaviour(b);
            EXPECT_EQ(read.run(), whole) << read.what;
            for (const auto& [where, cut] : cuts) {
                SCOPED_TRACE(std::string(read.what) + ", cut " + where + (declared ? ", length declared" : ""));
                std::atomic<std::size_t> at{0};  // set on the simulator's thread
                b.cut = [&, cut = cut, row = std::string(read.row)](const std::string&, const std::string& body) {
                    at = cut(body, row);
                    return at.load();
                };
                sim.set_behaviour(b);
                std::string said;
                try {
                    const std::size_t rows = read.run();
                    ADD_FAILURE() << "read " << rows << " rows of a cut answer";
                } catch (const TallyConnectionLost& e) {
                    said = e.what();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "not a broken connection: " << e.what();
                }
                EXPECT_GT(at.load(), 0u);
                EXPECT_EQ(said, kConnectionBrokeOff);
                sim.set_behaviour({});
            }
        }
    }
}
