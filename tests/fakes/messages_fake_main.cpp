// messages_fake: the Messages API fake as a program of its own, for runs of
// the program from a script (the Windows build under Wine asks its question
// through it). Answers every request with one text reply, prints
// "listening on PORT" once it serves and ends on SIGINT or SIGTERM.
//
//   messages_fake [--answer TEXT]
#include <csignal>
#include <iostream>
#include <string>

#include "support/messages_fake.hpp"

int main(int argc, char** argv) {
    std::string answer = "The fake model's answer.";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--answer" && i + 1 < argc) {
            answer = argv[++i];
        } else {
            std::cerr << "usage: messages_fake [--answer TEXT]\n";
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zandrel::testing::MessagesFake fake;
    fake.set_responder([answer](const zandrel::testing::MessagesFake::Request&) {
        return zandrel::testing::MessagesFake::text(answer);
    });
    std::cout << "listening on " << fake.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
