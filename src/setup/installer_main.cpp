// The console of the set-up and its three runs: the dialogue (`install`), the
// unattended installation (`install --auto`) and the registration alone
// (`tallytdl`).
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/config.hpp"
#include "core/secret.hpp"
#include "setup/installer.hpp"
#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::setup {

namespace {

// The fixed start of every key of the Messages API's vendor.
constexpr const char* kApiKeyPrefix = "sk-ant-";

std::string program_folder() { return util::path_text(config::base_dir()); }

config::Config fresh_config() { return config::Config(config::base_dir() / "config.ini"); }

fs::path config_file() { return config::base_dir() / "config.ini"; }

bool is_local_host(std::string host) {
    host = util::ascii_lower(host.empty() ? "localhost" : host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Tally's open companies by name, or why they could not be had: Tally not
// reachable or its answer unreadable (a TallyError), or a Tally that took
// the request and closed or never answered, as at its login screen (a
// transport error, in the user's words). Neither installation stops there.
struct TallyLook {
    std::vector<std::string> names;
    std::optional<std::string> problem;
};
TallyLook tally_companies(const std::string& url, double timeout) {
    try {
        tally::TallyClient client(url, timeout);
        TallyLook look;
        for (const auto& c : client.companies()) look.names.push_back(c.name);
        return look;
    } catch (const TallyError& e) {
        return {{}, std::string(e.what())};
    } catch (const tally::TallyTransportError& e) {
        return {{}, tally::transport_message(e, url)};
    }
}

void header(Console& con, int n, const char* title) {
    con.say();
    con.say(std::to_string(n) + ") " + title);
}

// Step 2 of both runs: the add-on's own paths. False when it failed.
bool tdl_step(Console& con, bool dialogue) {
    if (tdl_path() == tcp_file()) {
        if (in_tcp_folder(program_folder())) {
            if (dialogue) con.say("   OK Compiled TDL (.tcp) - folder is correct");
            return true;
        }
        if (dialogue)
            con.say(std::string("   XX The compiled TDL (.tcp) only works from ") + kTcpFolder + ". Move this folder to " +
                    kTcpFolder + " and run again.");
        else
            con.say(std::string("! compiled TDL needs the folder ") + kTcpFolder);
        return false;
    }
    try {
        int n = fix_tdl_paths(tdl_file(), program_folder());
        if (dialogue) con.say(n ? "   OK " + std::to_string(n) + " path(s) fixed for this folder" : "   OK Path already correct");
        return true;
    } catch (const std::system_error& e) {
        con.say(std::string(dialogue ? "   XX TDL file not found: " : "TDL path: ") + e.what());
        return false;
    } catch (const std::invalid_argument& e) {
        // The folder's name cannot stand in the add-on: the file is left as it was.
        con.say(std::string(dialogue ? "   XX TDL path: " : "TDL path: ") + e.what());
        return false;
    }
}

void ai_step(Console& con) {
    config::Config cfg = fresh_config();
    if (!cfg.ai_proxy_url.get().empty()) {
        con.say("   OK Kivo AI server: " + cfg.ai_proxy_url.get());
        return;
    }
    if (!cfg.api_key.get().empty()) {
        con.say("   OK Claude API key is in config.ini");
        return;
    }
    std::string answer = con.ask(std::string("Kivo AI server URL (https://...) or Claude API key (") + kApiKeyPrefix +
                                 "...) - empty = later");
    if (answer.rfind("http", 0) == 0) {
        set_cfg_creating(config_file(), "ai", "proxy_url", answer);
        con.say("   OK proxy_url saved");
    } else if (answer.rfind(kApiKeyPrefix, 0) == 0) {
        // The key is stored only in its protected form: where this PC cannot
        // protect it, it is not stored at all.
        try {
            set_cfg_creating(config_file(), "ai", "api_key", secret::protect_for_storage(answer));
            con.say("   OK api_key saved");
        } catch (const secret::SecretError& e) {
            con.say(std::string("   ! ") + e.what() + " - type the key on the Settings page later");
        }
    } else {
        con.say("   ! AI not set yet - Reminders / MIS / Alerts / Entry form will still work");
    }
}

void tally_step(Console& con) {
    config::Config cfg = fresh_config();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        TallyLook look = tally_companies(cfg.tally_url(), 20);
        if (!look.problem) {
            con.say("   OK Tally found (" + cfg.tally_url() + ") - open companies: " + util::join(look.names, ", "));
            if (look.names.size() > 1 && cfg.companies.get().empty()) {
                std::string pick = con.ask("Which company(s) to use? (comma separated, empty = all)");
                if (!pick.empty()) set_cfg_creating(config_file(), "tally", "company", pick);
            }
            return;
        }
        con.say("   ! " + util::cp_cut(*look.problem, 600));
        if (look.problem->find("LICENSE SERVER") == std::string::npos)
            con.say("     Open Tally and load the company: F1 > Settings > Connectivity > 'TallyPrime acts as' = "
                    "Both, Port = " + std::to_string(cfg.tally_port.get()));
        if (attempt == 2) return;
        std::string port = util::trim(con.ask("Tally port set in TallyPrime (Enter = keep " +
                                              std::to_string(cfg.tally_port.get()) +
                                              ", after changing it restart Tally)"));
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return;
        set_cfg_creating(config_file(), "tally", "port", port);
        cfg = fresh_config();
    }
}

}  // namespace

// ---- console -------------------------------------------------------------------------------

void Console::say(const std::string& msg) { out_ << msg << std::endl; }

std::string Console::ask(const std::string& prompt, const std::string& def) {
    if (automatic) return def;
    out_ << "   " << prompt;
    if (!def.empty()) out_ << " [" << def << "]";
    out_ << ": " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = util::trim(line);
    return line.empty() ? def : line;
}

// ---- the command words ---------------------------------------------------------------------

int tally_tdl_cmd(Console& con) {
    Registration r = tally_setup(true);
    con.say("RESULT tally_ini=" + r.state);
    return r.state == "added" || r.state == "present" ? 0 : 1;
}

int install_main(Console& con) {
    const std::string rule(64, '=');
    con.say(rule);
    con.say(std::string("  Kivo AI v") + config::kVersion + " - Installation");
    con.say("  Folder: " + program_folder());
    con.say(rule);

    header(con, 1, "Program");
    con.say("   OK Kivo_AI.exe (compiled)");
    header(con, 2, "TDL path");
    bool ok = tdl_step(con, true);
    header(con, 3, "AI connection");
    ai_step(con);
    header(con, 4, "Tally connection");
    tally_step(con);
    header(con, 5, "Shortcuts");
    con.say("   OK " + shortcuts(con));
    header(con, 6, "Load the TDL in Tally");
    con.say("   F1 (Help) > TDLs & AddOns > F4 Manage Local TDLs > Load TDL on startup = Yes");
    con.say("   Path: " + util::path_text(tdl_path()));
    con.say();
    con.say(ok ? "OK Installation complete. Now run 'Kivo AI Start' (desktop)." : "XX Some steps are incomplete - see above.");
    return 0;
}

int auto_main(Console& con) {
    con.automatic = true;
    con.say(std::string("Kivo AI v") + config::kVersion + " automatic installation in " + program_folder());
    con.say("STEP Setting up Kivo AI...");
    tdl_step(con, false);
    con.say("STEP Finding Tally...");
    Registration r = tally_setup(false);
    con.say("tally.ini: " + (r.ini.empty() ? std::string("not found") : r.ini) + " -> " + r.state);
    con.say("RESULT tally_ini=" + (r.state == "added" ? std::string("restart") : r.state));

    config::Config cfg = fresh_config();
    if (r.port && *r.port != 0 && *r.port != cfg.tally_port.get() && is_local_host(cfg.tally_host.get())) {
        set_cfg_creating(config_file(), "tally", "port", std::to_string(*r.port));
        con.say("Tally port " + std::to_string(*r.port) + " (from tally.ini)");
    }
    cfg = fresh_config();
    TallyLook look = tally_companies(cfg.tally_url(), 15);
    if (!look.problem) {
        con.say("RESULT tally=ok");
        con.say("Tally companies: " + util::join(look.names, ", "));
    } else {
        con.say("RESULT tally=off");
        con.say("Tally: " + util::cp_cut(*look.problem, 300));
    }
    con.say("STEP Making the Desktop icon...");
    con.say(shortcuts(con, false, true));
    con.say("STEP Done");
    return 0;
}

}  // namespace zandrel::setup
