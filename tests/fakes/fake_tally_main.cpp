// fake_tally: a stand-in for tally.exe as the auto-open starts it. It takes
// TallyPrime's own arguments ("/NOGUI", "/LOAD:<n>") after its options, maps
// each "/LOAD:<n>" to company n - 10000 of the demo books (so 10000 is the
// first demo company) and serves the loaded ones through the Tally simulator
// once its start-up delay has passed - or misbehaves as told:
//
//   fake_tally --port N [--delay-ms N] [--mode serve|exit|silent|partial|none|syncfail|stubborn]
//              [--companies N] [--load-after-ms N] [--args-file FILE] [--pid-file FILE] [/NOGUI] [/LOAD:n]...
//
//   serve     serves the loaded companies;
//   exit      ends at once with status 1, as a Tally that cannot start;
//   silent    runs but never answers on its port;
//   partial   loads only the first company asked for;
//   none      answers on its port with no company loaded;
//   syncfail  answers the first ping and company list, then only errors;
//   stubborn  serves, but ignores the polite stop (SIGTERM).
//
// --load-after-ms answers with no company loaded for that long after the
// start-up delay, then with the companies asked for. --args-file receives its Tally arguments, one a line, so a test can see
// what it was started with; --pid-file its process id. SIGTERM ends it (but for "stubborn"), SIGKILL
// always.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"

using namespace zandrel::fakes;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
    int port = 0, delay_ms = 0, load_after_ms = 0, companies = 2;
    std::string mode = "serve", args_file, pid_file;
    std::vector<std::string> tally_args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") port = std::atoi(val().c_str());
        else if (a == "--delay-ms") delay_ms = std::atoi(val().c_str());
        else if (a == "--load-after-ms") load_after_ms = std::atoi(val().c_str());
        else if (a == "--mode") mode = val();
        else if (a == "--companies") companies = std::atoi(val().c_str());
        else if (a == "--args-file") args_file = val();
        else if (a == "--pid-file") pid_file = val();
        else tally_args.push_back(a);
    }
    if (!args_file.empty()) {
        std::ofstream f(args_file);
        for (const auto& a : tally_args) f << a << "\n";
    }
    if (!pid_file.empty()) std::ofstream(pid_file) << ::getpid() << "\n";
    if (mode == "exit") return 1;

    struct sigaction sa {};
    sa.sa_handler = mode == "stubborn" ? SIG_IGN : on_term;
    sigaction(SIGTERM, &sa, nullptr);

    DemoOptions demo;
    demo.companies = companies;
    demo.vouchers = 60;
    demo.end_date = "2025-03-31";
    Books books = make_demo_books(demo);
    std::vector<std::string> open;
    for (const auto& a : tally_args) {
        if (a.rfind("/LOAD:", 0) != 0) continue;
        int index = std::atoi(a.c_str() + 6) - 10000;
        if (index >= 0 && index < static_cast<int>(books.companies.size())) open.push_back(books.companies[index].name);
        if (mode == "partial") break;
    }
    // The simulator serves every company when none is named: a name that
    // matches nothing keeps the list empty.
    if (open.empty() || mode == "none") open = {"(no company loaded)"};
    books.open = load_after_ms > 0 ? std::vector<std::string>{"(no company loaded)"} : open;

    for (int waited = 0; waited < delay_ms && !g_stop; waited += 20) sleep_ms(20);
    if (g_stop) return 0;
    std::unique_ptr<TallySimulator> sim;
    if (mode != "silent") {
        Behaviour b;
        if (mode == "syncfail") {
            b.mode = Mode::LineError;
            b.fail_after = 2;
        }
        sim = std::make_unique<TallySimulator>(std::move(books), static_cast<std::uint16_t>(port), b);
    }
    for (int waited = 0; waited < load_after_ms && !g_stop; waited += 20) sleep_ms(20);
    if (sim && load_after_ms > 0) sim->set_open_companies(open);
    while (!g_stop) sleep_ms(20);
    if (sim) sim->stop();
    return 0;
}
