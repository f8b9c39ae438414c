// platform_probe: asks the pieces of the program that depend on the system
// the same questions on Linux and on Windows (under Wine), so a script can
// compare the answers of the two builds (scripts/wine_smoke.sh).
//
//   platform_probe config FILE        the settings read from FILE, as JSON
//   platform_probe protect TEXT       TEXT protected for storage
//   platform_probe unprotect VALUE    the clear text, or the message the user sees
//   platform_probe round-trip TEXT    protect and read back; "ok" or a failure
//
// The settings are printed without any secret: only whether each one reads.
#include <exception>
#include <iostream>
#include <string>

#include "core/config.hpp"
#include "core/secret.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace zandrel;

int print_config(const std::string& file) {
    config::Config cfg(util::path_from_text(file), [](const std::string& line) { std::cerr << line << "\n"; });
    Json out;
    out["tally_host"] = cfg.tally_host.get();
    out["tally_port"] = cfg.tally_port.get();
    out["companies"] = cfg.companies.get();
    out["fy_start_month"] = cfg.fy_start_month.get();
    out["model"] = cfg.model.get();
    out["reply_language"] = cfg.reply_language.get();
    out["server_port"] = cfg.server_port.get();
    out["daily_time"] = cfg.daily_time.get();
    out["backup_folder"] = cfg.backup_folder.get();
    out["api_key_reads"] = cfg.api_key_error.get().empty();
    std::cout << util::dump(out, util::kIndent2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: platform_probe config FILE | protect TEXT | unprotect VALUE | round-trip TEXT\n";
        return 2;
    }
    const std::string word = argv[1], arg = argv[2];
    try {
        if (word == "config") return print_config(arg);
        if (word == "protect") {
            std::cout << secret::protect_for_storage(arg) << "\n";
            return 0;
        }
        if (word == "unprotect") {
            std::cout << secret::unprotect(arg) << "\n";
            return 0;
        }
        if (word == "round-trip") {
            const std::string stored = secret::protect_for_storage(arg);
            bool ok = secret::is_protected(stored) && stored.find(arg) == std::string::npos &&
                      secret::unprotect(stored) == arg;
            std::cout << (ok ? "ok" : "the protected secret did not read back") << "\n";
            return ok ? 0 : 1;
        }
    } catch (const secret::SecretError& e) {
        std::cout << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "platform_probe: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "platform_probe: unknown word " << word << "\n";
    return 2;
}
