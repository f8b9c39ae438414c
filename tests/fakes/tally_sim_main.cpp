// tally_sim: the Tally simulator as a program of its own.
//
//   tally_sim [--port N] [--books FILE | --demo [--seed N] [--vouchers N] [--companies N] [--end-date DAY]]
//             [--save FILE] [--no-serve] [--mode NAME] [--encoding NAME] [--max-period-days N]
//             [--fast-skew amount|missing] [--delay-ms N] [--line-error TEXT] [--refuse-type T]
//             [--refuse-method M] [--char-refs] [--open NAME]... [--control] [--keep FILE]
//
// Prints "listening on PORT" once it serves, and ends on SIGINT or SIGTERM.
// With --control it first prints "control on PORT": a POST of one command
// (see sim_control.hpp) to http://127.0.0.1:PORT/ changes the books as a user
// would in Tally, and the answer's body is the command's reply line. With
// --keep, what Import Data creates is saved in FILE and put back into the
// books at the next start: the demo makes its books afresh each time and keeps
// what was posted into them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>

#include "fakes/demo_books.hpp"
#include "fakes/sim_control.hpp"
#include "fakes/tally_sim.hpp"
#include "util/dates.hpp"
#include "support/loopback_http.hpp"

using namespace zandrel::fakes;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "tally_sim: " << why << "\n"
              << "usage: tally_sim [--port N] [--books FILE | --demo [--seed N] [--vouchers N] [--companies N]\n"
              << "                 [--end-date YYYY-MM-DD]]\n"
              << "                 [--save FILE] [--no-serve] [--mode normal|refuse|silent|slow|reset|lineerror|\n"
              << "                  license|webpage|httperror|garbage] [--encoding utf8|utf8bom|utf16le|utf16lebom|\n"
              << "                  utf16be|utf16bebom|cp1252] [--max-period-days N] [--fast-skew amount|missing]\n"
              << "                 [--delay-ms N] [--line-error TEXT] [--refuse-type T] [--refuse-method M]\n"
              << "                 [--char-refs] [--open COMPANY]... [--control] [--keep FILE]\n";
    std::exit(2);
}

long number(const std::string& opt, const char* v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (!*v || *end || n < 0) usage(opt + " needs a whole number");
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 9000;
    std::string books_file, save_file, keep_file;
    bool serve = true;
    DemoOptions demo;
    Behaviour b;
    std::vector<std::string> open;
    bool control = false;
    static const std::map<std::string, Mode> modes = {
        {"normal", Mode::Normal},       {"refuse", Mode::Refuse},       {"silent", Mode::Silent},
        {"slow", Mode::Slow},           {"reset", Mode::ResetMidAnswer}, {"lineerror", Mode::LineError},
        {"license", Mode::LicenseServer}, {"webpage", Mode::WebPage},    {"httperror", Mode::HttpError},
        {"garbage", Mode::Garbage}};
    static const std::map<std::string, Encoding> encodings = {
        {"utf8", Encoding::Utf8},         {"utf8bom", Encoding::Utf8Bom},       {"utf16le", Encoding::Utf16LE},
        {"utf16lebom", Encoding::Utf16LEBom}, {"utf16be", Encoding::Utf16BE},   {"utf16bebom", Encoding::Utf16BEBom},
        {"cp1252", Encoding::Cp1252}};

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port") port = number(a, val());
        else if (a == "--books") books_file = val();
        else if (a == "--demo") books_file.clear();
        else if (a == "--seed") demo.seed = static_cast<std::uint64_t>(number(a, val()));
        else if (a == "--vouchers") demo.vouchers = static_cast<std::size_t>(number(a, val()));
        else if (a == "--companies") demo.companies = static_cast<int>(number(a, val()));
        else if (a == "--end-date") demo.end_date = val();
        else if (a == "--save") save_file = val();
        else if (a == "--no-serve") serve = false;
        else if (a == "--mode") {
            auto it = modes.find(val());
            if (it == modes.end()) usage("unknown mode");
            b.mode = it->second;
        } else if (a == "--encoding") {
            auto it = encodings.find(val());
            if (it == encodings.end()) usage("unknown encoding");
            b.encoding = it->second;
        } else if (a == "--max-period-days") b.max_period_days = static_cast<int>(number(a, val()));
        else if (a == "--fast-skew") {
            std::string s = val();
            if (s == "amount") b.fast_skew = FastSkew::Amount;
            else if (s == "missing") b.fast_skew = FastSkew::MissingVoucher;
            else usage("unknown fast skew");
        } else if (a == "--delay-ms") b.delay_ms = static_cast<int>(number(a, val()));
        else if (a == "--line-error") b.line_error = val();
        else if (a == "--refuse-type") b.refused_types.insert(val());
        else if (a == "--refuse-method") b.refused_methods.insert(val());
        else if (a == "--char-refs") b.char_refs = true;
        else if (a == "--open") open.push_back(val());
        else if (a == "--control") control = true;
        else if (a == "--keep") keep_file = val();
        else usage("unknown option " + a);
    }
    if (port > 65535) usage("--port must be below 65536");

    // Signals are taken by sigwait below, so block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Demo books run up to today unless a day is given (tests give one, so
    // their books do not change with the calendar).
    if (demo.end_date.empty()) demo.end_date = zandrel::util::to_iso(zandrel::util::today_local());
    Books books;
    try {
        books = books_file.empty() ? make_demo_books(demo) : Books::load(books_file);
        if (!open.empty()) books.open = open;
        if (!save_file.empty()) books.save(save_file);
    } catch (const std::exception& e) {
        std::cerr << "tally_sim: " << e.what() << "\n";
        return 1;
    }
    if (!serve) return 0;

    try {
        TallySimulator sim(std::move(books), static_cast<std::uint16_t>(port), b);
        if (!keep_file.empty()) sim.keep_imports(keep_file);
        std::unique_ptr<zandrel::testing::LoopbackHttp> ctl;
        if (control) {
            ctl = std::make_unique<zandrel::testing::LoopbackHttp>([&sim](const zandrel::testing::LoopbackHttp::Request& r) {
                return zandrel::testing::LoopbackHttp::Reply::ok(sim_control(sim, r.body));
            });
            std::cout << "control on " << ctl->port() << std::endl;
        }
        std::cout << "listening on " << sim.port() << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
        ctl.reset();
        sim.stop();
    } catch (const std::exception& e) {
        std::cerr << "tally_sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
