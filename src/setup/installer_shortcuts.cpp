// The launcher "Kivo_AI.bat", the Desktop and Start Menu shortcuts (or a
// browser link when no shortcut can be made) and the Startup file that starts
// the server with Windows.
#include <system_error>

#include "core/config.hpp"
#include "platform/desktop.hpp"
#include "setup/installer.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::setup {

namespace {

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Between single quotes, each single quote doubled: PowerShell's literal text.
std::string ps_quote(const std::string& s) {
    // Appended in parts: GCC 12 warns falsely on a literal joined before a temporary.
    std::string out = "'";
    out += util::replace_all(s, "'", "''");
    out += '\'';
    return out;
}

// PowerShell did not make the shortcut in time: handled like a shortcut that
// was not made (the browser link takes its place), since the callers expect
// their report back.
bool make_lnk(const std::string& path, const std::string& target, const std::string& icon, const std::string& workdir,
              const std::string& desc) {
    auto desk = platform::desktop();
    // Elsewhere than Windows there is no .lnk: the browser link is written.
    if (!desk->is_windows()) return false;
    try {
        auto r = desk->run("powershell",
                           {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                            shortcut_command(path, target, icon, workdir, desc)},
                           60);
        std::error_code ec;
        return r.exit_code == 0 && fs::exists(util::path_from_text(path), ec);
    } catch (const platform::CommandTimeout&) {
        return false;
    }
}

std::string desktop_folder() {
    auto desk = platform::desktop();
    if (desk->is_windows()) {
        try {
            auto r = desk->run("powershell", {"-NoProfile", "-Command", "[Environment]::GetFolderPath('Desktop')"}, 30);
            std::string folder = util::trim(r.out);
            if (!folder.empty() && is_folder(util::path_from_text(folder))) return folder;
        } catch (const std::exception&) {
            // No PowerShell: the profile's Desktop below.
        }
        return util::path_text(util::path_from_text(desk->env("USERPROFILE").value_or("")) / "Desktop");
    }
    return util::path_text(util::path_from_text(desk->env("HOME").value_or("")) / "Desktop");
}

void refresh_icons() {
    auto desk = platform::desktop();
    if (!desk->is_windows()) return;
    for (const char* arg : {"-show", "-ClearIconCache"}) {
        try {
            desk->run("ie4uinit.exe", {arg}, 20);
        } catch (const std::exception&) {
            // Only a help to Explorer: the icons refresh by themselves later.
        }
    }
}

void write_text(const fs::path& path, const std::string& text) { util::write_atomic(path, text); }

void remove_if_there(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);  // not there, as a rule: nothing to do
}

}  // namespace

std::string launcher_text(int port) {
    const std::string p = std::to_string(port);
    return "@echo off\r\n"
           "cd /d \"%~dp0\"\r\n"
           "netstat -ano | findstr \":" + p + " \" | findstr LISTENING >nul || goto start\r\n"
           "call \"%~dp0_runner.bat\" || exit /b 1\r\n"
           "%RUN% open\r\n"
           "exit /b 0\r\n"
           ":start\r\n"
           "start \"Kivo AI Server\" /min cmd /c \"\"%~dp0start_zandrel.bat\"\"\r\n";
}

std::string internet_shortcut_text(int port, const std::string& icon, const char* nl) {
    return std::string("[InternetShortcut]") + nl + "URL=http://localhost:" + std::to_string(port) + "/" + nl +
           "IconFile=" + icon + nl + "IconIndex=0" + nl;
}

std::string startup_text(const std::string& base) {
    std::string start = util::path_text(util::path_from_text(base) / "start_zandrel.bat");
    return "@echo off\r\n"
           "cd /d \"" + base + "\"\r\n"
           "start \"Kivo AI Server\" /min cmd /c \"" + start + "\" --no-browser\r\n";
}

std::string shortcut_command(const std::string& path, const std::string& target, const std::string& icon,
                             const std::string& workdir, const std::string& desc) {
    return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + ps_quote(path) +
           ");$s.TargetPath=" + ps_quote(target) + ";$s.WorkingDirectory=" + ps_quote(workdir) +
           ";$s.IconLocation=" + ps_quote(icon + ",0") + ";$s.Description=" + ps_quote(desc) +
           ";$s.WindowStyle=7;$s.Save()";
}

std::string shortcuts(Console& con, bool ask_autostart, bool autostart) {
    auto desk = platform::desktop();
    const fs::path base = config::base_dir();
    const std::string base_text = util::path_text(base);
    const std::string desktop = desktop_folder();
    const fs::path desk_dir = util::path_from_text(desktop);
    std::vector<std::string> report;
    const int port = config::Config(base / "config.ini").server_port.get();
    const std::string icon = util::path_text(base / "web" / "kivo.ico");
    const std::string launcher = util::path_text(base / "Kivo_AI.bat");
    const fs::path programs =
        util::path_from_text(desk->env("APPDATA").value_or("")) / "Microsoft" / "Windows" / "Start Menu" / "Programs";

    try {
        write_text(base / "Kivo_AI.bat", launcher_text(port));
        remove_if_there(desk_dir / "Kivo AI.url");
        remove_if_there(desk_dir / "Kivo AI Start.bat");
        if (make_lnk(util::path_text(desk_dir / "Kivo AI.lnk"), launcher, icon, base_text,
                     "Kivo AI - AI assistant for Tally")) {
            report.push_back("'Kivo AI' icon on the Desktop (" + desktop + ")");
            refresh_icons();
            if (is_folder(programs))
                make_lnk(util::path_text(programs / "Kivo AI.lnk"), launcher, icon, base_text, "Kivo AI");
        } else {
            const char* nl = desk->is_windows() ? "\r\n" : "\n";
            write_text(desk_dir / "Kivo AI.url", internet_shortcut_text(port, icon, nl));
            report.push_back("'Kivo AI' browser link on the Desktop (start the server with start_zandrel.bat)");
        }
    } catch (const std::system_error& e) {
        report.push_back(std::string("Could not create Desktop shortcut: ") + e.what());
    }

    bool on = autostart;
    if (!on && ask_autostart) {
        std::string answer =
            util::ascii_lower(con.ask("Start Kivo AI server automatically when Windows starts? (yes/no)", "yes"));
        on = !answer.empty() && (answer[0] == 'y' || answer[0] == 'h');
    }
    if (on) {
        fs::path startup = programs / "Startup";
        try {
            write_text(startup / "Kivo AI.bat", startup_text(base_text));
            report.push_back("Auto-start on Windows start is on");
        } catch (const std::system_error& e) {
            report.push_back(std::string("Could not set up auto-start: ") + e.what());
        }
    }
    return util::join(report, "; ");
}

}  // namespace zandrel::setup
