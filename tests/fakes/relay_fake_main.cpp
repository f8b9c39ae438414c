// relay_fake: the relay server fake as a program of its own, for the browser
// tests. Prints "listening on PORT" once it serves and ends on SIGINT or
// SIGTERM. The phone side is driven over HTTP under "/test/" (relay_fake.hpp).
//
//   relay_fake [--max-hold SECONDS]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/relay_confirm.hpp"
#include "fakes/relay_fake.hpp"

int main(int argc, char** argv) {
    double max_hold = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--max-hold" && i + 1 < argc) {
            max_hold = std::atof(argv[++i]);
        } else {
            std::cerr << "usage: relay_fake [--max-hold SECONDS]\n";
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zandrel::testing::RelayFake relay;
    relay.set_max_hold(max_hold);
    zandrel::testing::ConfirmRelay confirmations(relay);
    std::cout << "listening on " << relay.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
