// The launcher "Kivo_AI.bat" with the two batch files it calls, the Desktop
// and Start Menu shortcuts (or a browser link when no shortcut can be made)
// and the Startup file that starts the server with Windows.
//
// How a start goes: the Desktop icon runs Kivo_AI.bat in the program folder.
// When the server's port already listens, it calls _runner.bat (which leaves
// the program's command line in RUN) and runs "%RUN% open": the browser on
// the running server. Otherwise it opens start_zandrel.bat in a minimised
// window titled "Kivo AI Server", which runs "%RUN% serve" there. The Startup
// file does the same with "--no-browser" when Windows starts.
//
// A folder's name is written into none of the three batch files beside the
// program: each finds its folder as %~dp0 or as the folder it was started in,
// so no name can turn into commands (cmd reads %~dp0 once, while a path on
// the line of a "call" or of a "cmd /c" is read twice: "%" expands again and
// "&" splits it). Only the Startup file, in another folder, names the program
// folder: quoted, "%" doubled.
#include <system_error>

#include "core/config.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "setup/installer.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::setup {

namespace {

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Between single quotes, each single quote doubled: PowerShell's literal
// text. PowerShell ends such text at the typographic single quotes U+2018 to
// U+201B as well as at "'" (a folder named "Ravi’s Kivo"), so each of them
// is doubled too.
std::string ps_quote(const std::string& s) {
    static const char* const kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string inner = s;
    for (const char* q : kQuotes) inner = util::replace_all(inner, q, std::string(q) + q);
    // Appended in parts: GCC 12 warns falsely on a literal joined before a temporary.
    std::string out = "'";
    out += inner;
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

bool all_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Text that a batch file reads as it is, between double quotation marks
// (which keep "&", "^", "(", ")" and blanks literal): "%" doubled. The text
// holds no quotation mark (path_refusal).
std::string batch_quoted(const std::string& s) { return "\"" + util::replace_all(s, "%", "%%") + "\""; }

// The file name of this program, as the batch files run it.
std::string program_file_name() {
    std::string name = util::path_text(platform::executable_path().filename());
    return name.empty() ? std::string("runner.exe") : name;
}

void remove_if_there(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);  // not there, as a rule: nothing to do
}

// The netstat lines of a listening port: findstr reads the blanks of a
// plain search text as separators between words and would look for ":5000"
// alone, which ":50001" holds too; /C: searches for the text as it is,
// blank included.
std::string port_filter(int port) { return "findstr /C:\":" + std::to_string(port) + " \""; }

}  // namespace

// The two batch files beside the launcher reach each other from the folder
// the launcher changed to, not through %~dp0 on the line: "call" reads its
// line twice (a "%" of the folder's name would expand, a "^" double) and so
// does the new cmd of "start ... cmd /c".
std::string launcher_text(int port) {
    return "@echo off\r\n"
           "cd /d \"%~dp0\"\r\n"
           "netstat -ano | " + port_filter(port) + " | findstr LISTENING >nul || goto start\r\n"
           "call .\\_runner.bat || exit /b 1\r\n"
           "%RUN% open\r\n"
           "exit /b 0\r\n"
           ":start\r\n"
           "start \"Kivo AI Server\" /min cmd /c .\\start_zandrel.bat\r\n";
}

// The comments at the top say what each file is for to a user who opens it.
// They hold no "%" and no name of a file or folder: cmd expands "%" even in
// a "rem" line.
std::string runner_bat_text(const std::string& exe) {
    const std::string program = "\"%~dp0" + util::replace_all(exe, "%", "%%") + "\"";
    return "@echo off\r\n"
           "rem Kivo AI: leaves in RUN the command line that runs the program beside this\r\n"
           "rem file, for Kivo_AI.bat and start_zandrel.bat, which call it. It ends with exit\r\n"
           "rem code 0, or with 1 and a line saying why when the program is not there.\r\n"
           "rem Written by the set-up (runner install, runner shortcut), which writes it again.\r\n"
           "if exist " + program + " goto found\r\n"
           "echo Kivo AI: the program file is not in this folder. Keep it beside its batch files.\r\n"
           "exit /b 1\r\n"
           ":found\r\n"
           "set RUN=" + program + "\r\n"
           "exit /b 0\r\n";
}

// Tested with "if errorlevel": what cmd has done longest and everywhere.
// "if errorlevel 1" holds for 1 and above only, and a crash ends the server
// with a negative code (0xC0000005 is read as a negative number), so the
// failure needs the second test below 0 too.
std::string start_bat_text(int port) {
    const std::string p = std::to_string(port);
    return "@echo off\r\n"
           "rem Kivo AI: starts the server from this folder in this window and passes on\r\n"
           "rem extra arguments such as --no-browser (the Startup entry gives it). Kivo_AI.bat\r\n"
           "rem opens it minimised with the title Kivo AI Server. One server at a time: when\r\n"
           "rem its port already listens, the browser opens on the running one instead\r\n"
           "rem (not with --no-browser) and this ends with 0. Otherwise it ends with the\r\n"
           "rem server's exit code; after a failure the window waits for a key, so that its\r\n"
           "rem message can be read. Written by the set-up (runner install, runner shortcut).\r\n"
           "setlocal\r\n"
           "title Kivo AI Server\r\n"
           "cd /d \"%~dp0\"\r\n"
           "call .\\_runner.bat\r\n"
           "if errorlevel 1 exit /b 1\r\n"
           "netstat -ano | " + port_filter(port) + " | findstr LISTENING >nul\r\n"
           "if not errorlevel 1 goto running\r\n"
           "%RUN% serve %*\r\n"
           "if errorlevel 1 goto failed\r\n"
           "if not errorlevel 0 goto failed\r\n"
           "exit /b 0\r\n"
           ":failed\r\n"
           "set STATUS=%errorlevel%\r\n"
           "pause\r\n"
           "exit /b %STATUS%\r\n"
           ":running\r\n"
           "echo Kivo AI is already running on port " + p + ".\r\n"
           "if /i \"%~1\"==\"--no-browser\" exit /b 0\r\n"
           "%RUN% open\r\n"
           "exit /b 0\r\n";
}

std::string internet_shortcut_text(int port, const std::string& icon, const char* nl) {
    return std::string("[InternetShortcut]") + nl + "URL=http://localhost:" + std::to_string(port) + "/" + nl +
           "IconFile=" + icon + nl + "IconIndex=0" + nl;
}

// cmd reads a batch file in the console's code page, so a folder's name
// beyond ASCII is read as UTF-8 only after "chcp 65001". The start line names
// start_zandrel.bat from the folder changed to: "cmd /c" would read a path
// on its line again.
std::string startup_text(const std::string& base) {
    return std::string("@echo off\r\n") + (all_ascii(base) ? "" : "chcp 65001 >nul\r\n") +
           "cd /d " + batch_quoted(base) + "\r\n"
           "start \"Kivo AI Server\" /min cmd /c .\\start_zandrel.bat --no-browser\r\n";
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

    if (auto why = path_refusal(util::path_text(base / program_file_name()), "a Windows batch file"))
        return "Could not create the launcher: " + *why;

    try {
        write_text(base / "Kivo_AI.bat", launcher_text(port));
        write_text(base / "_runner.bat", runner_bat_text(program_file_name()));
        write_text(base / "start_zandrel.bat", start_bat_text(port));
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
