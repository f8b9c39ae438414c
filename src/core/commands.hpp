#pragma once
// The program entry: the command words and the serving path.
//
// The command word is the first argument, compared by exact, case-sensitive
// equality with the nine words of kWords in that order; no word, "serve" and
// every other word serve. "--auto", "--full" and "--no-browser" count anywhere
// among the arguments. One Config is made before any word runs, and a word
// protects the secrets config.ini still holds in clear before it runs (the
// serving start does so itself, after the application is made).
//
// The table starts with "version" and "open" working and every other word
// answering that it is not available yet; the units that provide a word set
// its handler in src/app/main.cpp (table.set("companies", ...)), and the web
// application sets the serving start (table.set_serve(...)).
#include <array>
#include <functional>
#include <optional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace zandrel::commands {

inline constexpr std::array<std::string_view, 9> kWords = {"install", "open",      "tallytdl", "shortcut", "udfprobe",
                                                           "version", "companies", "sync",     "ask"};

struct Context {
    std::vector<std::string> args;  // after the program's own name
    config::Config& cfg;
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    // Ctrl+C ends the process on the serving path (off in tests).
    bool exit_on_interrupt = true;

    // The first argument, or "serve" when there is none.
    std::string word() const;
    // Exact equality anywhere among the arguments, the word's place included.
    bool has_flag(std::string_view flag) const;
};

// A command word's task; its result is the process exit status.
using Handler = std::function<int(Context&)>;

// The request loop of a started server: runs until the process ends.
class ServingLoop {
public:
    virtual ~ServingLoop() = default;
    virtual void run() = 0;
};

// Starts the web application (builds the application object, protects stored
// secrets, binds host and port of [server], starts the background loops) and
// returns its request loop. A port already taken is reported as
// std::system_error with std::errc::address_in_use.
using ServeStart = std::function<std::unique_ptr<ServingLoop>(config::Config&)>;

class Table {
public:
    Table();
    // Sets the handler of one of the nine words; throws std::invalid_argument
    // for any other word.
    void set(std::string_view word, Handler handler);
    void set_serve(ServeStart start);
    // Runs the first equal word, else the serving path.
    int dispatch(Context& ctx) const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
    ServeStart serve_;
};

// "http://localhost:" + server_port (no trailing "/").
std::string local_address(const config::Config& cfg);
// The network location of a URL: between "//" and the next "/", "?" or "#".
std::string netloc(std::string_view url);
// The banner printed once the server runs, line by line.
std::vector<std::string> banner_lines(const config::Config& cfg);
// The block printed when the port is already taken, line by line: by an
// older Kivo AI (`by_kivo`), or by another program (then it names the setting
// that moves Kivo AI to another port).
std::vector<std::string> port_taken_lines(int port, bool by_kivo = true);
// True when what listens on 127.0.0.1:`port` answers as Kivo AI does.
bool kivo_answers_on(int port);

// The serving path: the folder's serving lock (config::try_serve_lock, held
// until the path returns; when another program serves the folder, its block
// naming that one's address and status 1, nothing started), quick-edit off,
// start, the port-taken block (status 0
// when Kivo AI runs there, 1 for another program) or the banner, the browser unless "--no-browser", then the request loop.
// Any other error of the start escapes (status 1).
int serving_path(Context& ctx, const ServeStart& start);

// The sentence that tells what the program's folder lacks (its web folder;
// the program no longer falls back to the folder it was compiled in), or
// nullopt when nothing is missing. run_main prints it on standard error.
std::optional<std::string> missing_program_files();

// The whole of main: output streams, folders, Config, the table. An error
// that escapes is reported on standard error with status 1.
// Ends the process with the word's exit status once the streams are flushed.
[[noreturn]] void run_main(int argc, char** argv, const Table& table);
// The same over given arguments and streams (tests): prints the error report
// on `err` and returns 1 when an error escapes.
int run_with(const std::vector<std::string>& args, const Table& table, std::ostream& out, std::ostream& err,
             std::istream& in, const config::fs::path& config_path = {}, bool exit_on_interrupt = true);

}  // namespace zandrel::commands
