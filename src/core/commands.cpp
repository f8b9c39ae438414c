#include "core/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/appsettings.hpp"
#include "core/browser.hpp"
#include "core/private_files.hpp"
#include "core/serve_lock.hpp"
#include "platform/console.hpp"
#include "platform/file_modes.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/json_bounded.hpp"

namespace zandrel::commands {

namespace {

const std::string kSeparator(60, '=');


void print_lines(std::ostream& out, const std::vector<std::string>& lines) {
    for (const auto& l : lines) out << l << '\n';
    out.flush();
}

Handler not_available(std::string word) {
    return [word](Context& ctx) {
        ctx.err << "Kivo AI: '" << word << "' is not available in this build yet." << std::endl;
        return 1;
    };
}

// Protects the secrets still in clear in config.ini; a failure is said and
// the word still runs, as on the serving start.
void protect_stored_secrets(Context& ctx) {
    auto say = [&ctx](const std::string& line) { ctx.out << line << std::endl; };
    try {
        appsettings::migrate_secrets(ctx.cfg, say);
    } catch (const std::exception& e) {
        say(std::string("[settings] ") + e.what());
    }
}

// What a person reads when a command stops: the message alone. A type name
// ("std::runtime_error") tells them nothing; the log of a fault keeps it.
std::string stop_text(const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? std::string("an unknown error") : what;
}

}  // namespace

std::string Context::word() const { return args.empty() ? std::string("serve") : args[0]; }

bool Context::has_flag(std::string_view flag) const {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

Table::Table() {
    for (auto w : kWords) handlers_[std::string(w)] = not_available(std::string(w));
    handlers_["version"] = [](Context& ctx) {
        ctx.out << config::version_line() << std::endl;
        return 0;
    };
    handlers_["open"] = [](Context& ctx) {
        const std::string url = local_address(ctx.cfg) + "/";
        if (browser::open_url(url)) return 0;
        ctx.err << "Kivo AI: no browser could be opened - open " << url << " in a browser yourself." << std::endl;
        return 1;
    };
}

void Table::set(std::string_view word, Handler handler) {
    auto it = handlers_.find(word);
    if (it == handlers_.end()) throw std::invalid_argument("not a command word: " + std::string(word));
    it->second = std::move(handler);
}

void Table::set_serve(ServeStart start) { serve_ = std::move(start); }

int Table::dispatch(Context& ctx) const {
    std::string word = ctx.word();
    for (auto w : kWords) {
        if (w != word) continue;
        // Every word reads config.ini, so a secret still in clear there is
        // protected before the word runs, as the serving start does.
        protect_stored_secrets(ctx);
        return handlers_.find(w)->second(ctx);
    }
    if (!serve_) {
        ctx.err << "Kivo AI: the local web server is not available in this build yet." << std::endl;
        return 1;
    }
    return serving_path(ctx, serve_);
}

std::string local_address(const config::Config& cfg) { return "http://localhost:" + std::to_string(cfg.server_port.get()); }

std::string netloc(std::string_view url) {
    size_t p = url.find("//");
    if (p == std::string_view::npos) return "";
    // Only "scheme://" or a leading "//" starts an authority.
    std::string_view before = url.substr(0, p);
    if (!before.empty()) {
        if (before.back() != ':') return "";
        before.remove_suffix(1);
        if (before.empty() || before.find_first_of("/?#") != std::string_view::npos) return "";
    }
    std::string_view rest = url.substr(p + 2);
    size_t end = rest.find_first_of("/?#");
    return std::string(rest.substr(0, end));
}

std::vector<std::string> banner_lines(const config::Config& cfg) {
    std::vector<std::string> lines;
    lines.push_back(kSeparator);
    lines.push_back(std::string("  Kivo AI v") + config::kVersion + " is running:  " + local_address(cfg));
    lines.push_back("  Kivo AI - Your AI assistant for Tally");
    lines.push_back("  Tally: " + cfg.tally_url() + "   |   Model: " + cfg.model.get());
    std::string proxy = cfg.ai_proxy_url.get();
    if (!proxy.empty())
        lines.push_back("  AI: Kivo AI server (" + netloc(proxy) + ")");
    else if (cfg.api_key.get().empty())
        lines.push_back("  !! " + config::ai_setup_hint());
    lines.push_back("  To stop, close this window (or press Ctrl+C)");
    lines.push_back(kSeparator);
    return lines;
}

std::vector<std::string> port_taken_lines(int port, bool by_kivo) {
    if (!by_kivo)
        return {
            kSeparator,
            "  !! Port " + std::to_string(port) + " is in use by another program, not by Kivo AI.",
            "  Close that program, or give Kivo AI another port in config.ini:",
            "  [server] port = (a free number from 1024 to 65535), then run this file again.",
            kSeparator,
        };
    return {
        kSeparator,
        "  !! Port " + std::to_string(port) + " is ALREADY running Kivo AI (maybe an old version).",
        "  Close all old 'Kivo AI Server' / runner windows,",
        "  (or end runner.exe in Task Manager), then run this file again.",
        kSeparator,
    };
}

bool kivo_answers_on(int port) {
    try {
        util::http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
        req.connect_timeout = 2;
        req.timeout = 3;
        req.total_timeout = 5;
        req.max_body = 1 << 20;
        util::http::Response r = util::http::perform(req);
        if (r.status != 200) return false;
        Json j = util::parse_json(r.body);
        return j.is_object() && j.contains("version") && j.contains("tally_url") && j.contains("sync");
    } catch (const std::exception&) {
        return false;
    }
}

int serving_path(Context& ctx, const ServeStart& start) {
    std::string address = local_address(ctx.cfg);
    // Held until the process ends: another copy serving this folder (started
    // on another port, or from another PC on a shared folder) would send a
    // voucher confirmed in both at once twice.
    std::unique_ptr<platform::FileLock> serving = config::try_serve_lock();
    if (!serving) {
        print_lines(ctx.out, {kSeparator, "  !! " + config::already_serving_text(config::serving_address()), kSeparator});
        return 1;
    }
    config::keep_serving_address("");
    platform::no_quick_edit();
    // Before the server's threads exist, so they all leave Ctrl+C to it.
    if (ctx.exit_on_interrupt) platform::exit_on_interrupt();
    std::unique_ptr<ServingLoop> loop;
    try {
        loop = start(ctx.cfg);
    } catch (const std::system_error& e) {
        // Only a taken port means another copy is running; any other failure
        // to start is a real error and is reported as one.
        if (e.code() != std::errc::address_in_use) throw;
        int port = ctx.cfg.server_port.get();
        bool by_kivo = kivo_answers_on(port);
        print_lines(ctx.out, port_taken_lines(port, by_kivo));
        return by_kivo ? 0 : 1;
    }
    config::keep_serving_address(address);
    print_lines(ctx.out, banner_lines(ctx.cfg));
    if (!ctx.has_flag("--no-browser")) browser::open_url(address);
    if (loop) loop->run();
    return 0;
}

int run_with(const std::vector<std::string>& args, const Table& table, std::ostream& out, std::ostream& err,
             std::istream& in, const config::fs::path& config_path, bool exit_on_interrupt) {
    try {
        config::Config cfg(config_path, [&out](const std::string& line) { out << line << std::endl; });
        Context ctx{args, cfg, out, err, in, exit_on_interrupt};
        return table.dispatch(ctx);
    } catch (const std::exception& e) {
        out.flush();
        err << "Kivo AI stopped - " << stop_text(e) << std::endl;
        return 1;
    } catch (...) {
        out.flush();
        err << "Kivo AI stopped - an unknown error" << std::endl;
        return 1;
    }
}

std::optional<std::string> missing_program_files() {
    const config::fs::path base = config::base_dir();
    std::error_code ec;
    if (config::fs::is_directory(base / "web", ec)) return std::nullopt;
    return "  !! The program's folder " + util::path_text(base) +
           " has no web folder, so the pages cannot be shown. Keep the program beside its web folder.";
}

void keep_books_private() {
    platform::keep_new_files_private();
    // A folder left readable by others by an earlier version, a copy or an
    // unpack is narrowed now; what cannot be changed is said, not fatal.
    if (!platform::make_private_tree(config::data_dir()))
        std::cerr << "[files] some files in " << util::path_text(config::data_dir())
                  << " could not be made private to this user" << std::endl;
}

void run_main(int argc, char** argv, const Table& table) {
    platform::prepare_output_streams();
    config::init_folders(argc > 0 ? argv[0] : nullptr);
    if (auto missing = missing_program_files()) std::cerr << *missing << std::endl;
    keep_books_private();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int status = run_with(args, table, std::cout, std::cerr, std::cin);
    // A one-shot word can leave a background thread behind (the sync that
    // "ask" started and stopped waiting for); end at once so no static object
    // is torn down under it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace zandrel::commands
