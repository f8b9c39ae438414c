// A voucher posted into the Tally simulator with no notes of earlier attempts
// and with 10,000 old open notes of other vouchers left by ended runs (target:
// a post within 2x of one with none). Old notes are looked for in Tally as
// posts get answers, two dates a post, and settled: those posts carry two
// reads from Tally each.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "entries/attempts.hpp"
#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "tally/tally_client.hpp"
#include "util/files.hpp"

using namespace zandrel;
namespace fs = std::filesystem;

namespace {

constexpr int kPosts = 40;
constexpr int kOldNotes = 10000;

// A journal of `amount` rupees marked by `key`, with the preview lines that
// give every draft of it the same identity.
entries::DraftPtr journal(const std::string& company, const std::string& key, int amount) {
    const std::string a = std::to_string(amount) + ".00";
    std::string body =
        "<VOUCHER VCHTYPE=\"Journal\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\"><DATE>20240601</DATE>"
        "<VOUCHERTYPENAME>Journal</VOUCHERTYPENAME><NARRATION>bench " + entries::narration_mark(key) + "</NARRATION>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-" + a +
        "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>HDFC Bank</LEDGERNAME>"
        "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>" + a + "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
    Json preview{{"lines", Json::array({Json{{"ledger", "Cash"}, {"debit", amount}, {"credit", 0}},
                                        Json{{"ledger", "HDFC Bank"}, {"debit", 0}, {"credit", amount}}})}};
    Json data{{"voucher_type", "Journal"}, {"date", "2024-06-01"}, {"party", ""},
              {"mark", Json{{"narration", entries::narration_mark(key)}}}};
    return entries::new_draft("voucher", company, "Journal voucher", preview,
                              entries::envelope(company, "Vouchers", body), Json::array(), data);
}

// Open notes of vouchers Tally never took, noted a year ago over a month of dates.
void write_old_notes(const fs::path& dir, const std::string& company) {
    Json notes = Json::array();
    for (int i = 0; i < kOldNotes; ++i) {
        const std::string date = "2024-05-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1);
        notes.push_back(Json{{"company", company},
                             {"identity", "[\"Journal\",\"" + date + "\",\"\",\"\",[[\"Cash\",\"" + std::to_string(i) + ".00\"]]]"},
                             {"draft", "old" + std::to_string(i)},
                             {"title", "Journal voucher"},
                             {"at", "2025-06-01T10:00:00"},
                             {"state", "unknown"},
                             {"find", Json{{"date", date}, {"voucher_type", "Journal"}, {"party", ""},
                                           {"mark", Json{{"narration", "[Kivo ref OLD-" + std::to_string(i) + "]"}}}}}});
    }
    util::write_json_state(dir / "entries_attempts.json", notes);
}

struct Figures {
    double first = 0, median = 0, mean = 0, slowest = 0;
};

// kPosts posts of new vouchers with the notes kept in `dir`, each drafted and
// confirmed (the first draft reads the notes).
Figures posts(tally::TallyClient& client, const std::string& company, const fs::path& dir, int base) {
    entries::set_log_dir(dir);
    std::vector<double> times;
    for (int i = 0; i < kPosts; ++i) {
        auto t = bench::Clock::now();
        auto d = journal(company, "B-" + std::to_string(base + i), base + i);
        entries::confirm(client, d->id);
        times.push_back(bench::ms_since(t));
        if (d->status() != "done") std::printf("  post %d: %s\n", i, d->result().dump().c_str());
    }
    Figures f;
    f.first = times.front();
    for (double x : times) f.mean += x / times.size();
    std::sort(times.begin(), times.end());
    f.median = times[times.size() / 2];
    f.slowest = times.back();
    return f;
}

}  // namespace

int main() {
    fakes::DemoOptions o;
    o.vouchers = 20;
    fakes::TallySimulator sim(fakes::make_demo_books(o));
    const std::string company = sim.books().companies[0].name;
    tally::TallyClient client(sim.url(), 30);
    const fs::path root = fs::temp_directory_path() / ("bench_attempt_notes_" + std::to_string(::getpid()));
    fs::create_directories(root / "none");
    fs::create_directories(root / "old");
    write_old_notes(root / "old", company);
    // The first request to the simulator is slower: it is made before either run.
    fs::create_directories(root / "warm");
    posts(client, company, root / "warm", 500);

    const Figures none = posts(client, company, root / "none", 1000);
    const Figures old = posts(client, company, root / "old", 2000);
    entries::attempts::fold();
    auto left = util::read_json_state(root / "old" / "entries_attempts.json", {});
    std::printf("%d posts each, milliseconds          first   median     mean  slowest\n", kPosts);
    std::printf("no notes                          %8.2f %8.2f %8.2f %8.2f\n", none.first, none.median, none.mean, none.slowest);
    std::printf("%d old open notes              %8.2f %8.2f %8.2f %8.2f\n", kOldNotes, old.first, old.median, old.mean,
                old.slowest);
    std::printf("ratio (old / none)                %8.2f %8.2f %8.2f %8.2f   target: median within 2x\n", old.first / none.first,
                old.median / none.median, old.mean / none.mean, old.slowest / none.slowest);
    std::printf("old notes left open after the posts: %zu of %d\n", left && left->is_array() ? left->size() : 0, kOldNotes);
    fs::remove_all(root);
    return 0;
}
