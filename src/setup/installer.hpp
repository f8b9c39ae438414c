#pragma once
// The console set-up of a PC for Kivo AI: point the Tally add-on at the
// program folder, find TallyPrime and register the add-on in its tally.ini,
// write the first config.ini keys, and make the launcher and the shortcuts.
// Four command words use it: `install` (a dialogue), `install --auto` (for a
// set-up front end: STEP and RESULT lines, no question), `tallytdl` (the
// registration alone) and `shortcut` (the launcher and shortcuts alone).
//
// Who may call: the program entry, on the console's one thread. Outside
// programs (PowerShell, the icon-cache tool) are reached only through the
// desktop seam (platform/desktop.hpp), each with its time limit.
//
// Errors: the steps report operating-system failures on their own lines and
// go on; what a Part of the dialogue does not catch ends the command.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::setup {

namespace fs = std::filesystem;

// ---- console lines and questions ----------------------------------------------------------

class Console {
public:
    Console(std::ostream& out, std::istream& in) : out_(out), in_(in) {}
    // One line, flushed at once.
    void say(const std::string& msg = "");
    // "   prompt [default]: " and one line of input, trimmed; the default when
    // the answer is empty or the input has ended. In automatic mode the
    // default at once, with nothing written or read.
    std::string ask(const std::string& prompt, const std::string& def = "");
    // Every question takes its default (the unattended installation).
    bool automatic = false;

private:
    std::ostream& out_;
    std::istream& in_;
};

// ---- config.ini, one key in place ------------------------------------------------------------

// Sets `key` of `section` in the INI file at `path` by line edit: the first
// line of the key in the first run of the section is replaced by
// "key = value"; a missing key goes at the end of the section, a missing
// section (after one empty line) at the end of the file. Every other line is
// kept; line ends become CR LF; a byte-order mark stays. A missing file is
// made. Written to a temporary file and renamed over the target, so a broken
// write leaves the old file and no other file beside it. Throws
// std::system_error on a read or write failure, ValidationError when the file
// is not UTF-8.
void set_cfg_creating(const fs::path& path, const std::string& section, const std::string& key,
                      const std::string& value);
// The same edit on text alone: the new file's bytes.
std::string set_cfg_text(const std::string& old_text, const std::string& section, const std::string& key,
                         const std::string& value);

// ---- the program folder in the files the set-up writes ------------------------------------------

// Why `path` cannot be written into `file` so that it is read back as it is:
// "the folder <path> holds <the character> ...", naming the first character
// at fault. A double quotation mark ends a quoted path in a batch file, the
// add-on's source and tally.ini alike, and a control character (a line break)
// splits a line; `latin1` also refuses what tally.ini's Latin-1 cannot hold.
// nullopt when the path can be written. (Windows itself allows none of these
// but the letters beyond Latin-1 in a folder's name.)
std::optional<std::string> path_refusal(const std::string& path, const std::string& file, bool latin1 = false);

// ---- tally.ini ----------------------------------------------------------------------------

// The planned content of tally.ini (bytes as Latin-1, one character a byte).
struct IniPlan {
    std::vector<std::string> lines;
    bool crlf = false;
    std::vector<std::string> changes;  // "tdl", "connect", "connect"
    long long port = 9000;
};
// The lines and the ending style of a tally.ini held in memory.
IniPlan ini_split(const std::string& bytes);
// The value of the first line that sets `key` (words matched without regard
// to case, any blanks between them), trimmed; nullopt when no line sets it.
std::optional<std::string> ini_get(const std::vector<std::string>& lines, const std::string& key);
// The plan for a tally.ini's bytes and the add-on path (UTF-8; it must be
// writable in Latin-1, else std::invalid_argument with path_refusal's words).
IniPlan ini_plan_text(const std::string& bytes, const std::string& tdl);
// The plan for the file at `ini`. Throws std::system_error when it cannot be read.
IniPlan ini_plan(const fs::path& ini, const std::string& tdl);
// Keeps a backup "<ini>.kivo_backup" when there is none, then rewrites `ini`
// with the lines and one line end after each. Throws std::system_error
// (permission_denied when the system refuses).
void ini_write(const fs::path& ini, const std::vector<std::string>& lines, bool crlf);

// ---- the add-on and Tally's folders ---------------------------------------------------------

// The add-on files beside the program.
fs::path tdl_file();  // BASE_DIR/tdl/Zandrel.tdl
fs::path tcp_file();  // BASE_DIR/tdl/Zandrel.tcp
inline constexpr const char* kTcpFolder = "C:\\Kivo_AI";
// The program folder is the only one the compiled add-on works from.
bool in_tcp_folder(const std::string& base);
// The compiled add-on when only it exists, else the source.
fs::path tdl_path();
// Points the add-on source's references to data\tally_query.txt and
// tdl\images\... at `base`; the number of references found, 0 when nothing
// changed (the file is then not written). Throws std::system_error, and
// std::invalid_argument (path_refusal's words) for a folder that cannot be
// written there, before the file is read.
int fix_tdl_paths(const fs::path& tdl, const std::string& base);
// The text form of the rewrite: the new text and the count.
std::pair<std::string, int> repoint_tdl_text(const std::string& text, const std::string& base);
// The folders that hold a tally.exe: a running Tally's first, then the usual
// places on C:, D: and E:.
std::vector<std::string> tally_dirs();

struct Registration {
    std::string state;  // not_found, present, added, need_admin, error:<message>
    std::optional<long long> port;
    std::string ini;
};
// Registers the add-on in the tally.ini of the first Tally found. With
// `may_write` false a file under Program Files is not written ("need_admin").
Registration tally_setup(bool may_write);

// ---- launcher and shortcuts --------------------------------------------------------------

// The launcher "Kivo_AI.bat", the Internet shortcut and the Startup file.
// Beside the launcher the set-up writes the two batch files it calls:
// "_runner.bat" leaves in RUN the command line of the program `exe` (a file
// name) beside it; "start_zandrel.bat" starts the server in its window unless
// one already listens on `port`. None of them holds the program folder's
// name (each finds its own folder); the Startup file does, quoted, with "%"
// doubled and, for a name beyond ASCII, after switching cmd to UTF-8.
std::string launcher_text(int port);
std::string runner_bat_text(const std::string& exe);
std::string start_bat_text(int port);
std::string internet_shortcut_text(int port, const std::string& icon, const char* newline);
std::string startup_text(const std::string& base);
// The one PowerShell command that makes a Windows shortcut.
std::string shortcut_command(const std::string& path, const std::string& target, const std::string& icon,
                             const std::string& workdir, const std::string& desc);
// The launcher with its two batch files, the Desktop (and Start Menu)
// shortcut or the browser link, and the Startup file when chosen; a one-line
// report. A program folder that path_refusal refuses gets none of them: the
// report names the character.
std::string shortcuts(Console& con, bool ask_autostart = true, bool autostart = false);

// ---- the command words ---------------------------------------------------------------------

// `install`: the dialogue; always 0.
int install_main(Console& con);
// `install --auto`: 0 once "STEP Done" is printed.
int auto_main(Console& con);
// `tallytdl`: "RESULT tally_ini=<state>"; 0 for added or present, else 1.
int tally_tdl_cmd(Console& con);

}  // namespace zandrel::setup
