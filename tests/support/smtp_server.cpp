/*
 * Runs the SMTP server script as a child process and deals with it through a port and a spool
 * folder. The constructor takes certificates from a CA made with openssl and shared by the whole
 * test program, starts the script and waits for a file named ready in the spool. The JSON files
 * the script leaves there are what messages() and logins() read back. The destructor ends the
 * child before it removes the spool, while the certificate folder stays until the program exits.
 */
#include "support/smtp_server.hpp"
#include "util/source_dir.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "support/free_port.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::testing {
namespace fs = std::filesystem;
namespace {

// Starts argv[0] (an absolute path) with its arguments; the child's errors
// go to /dev/null.
pid_t spawn(const std::vector<std::string>& argv) {
    // Everything the child needs is made before the fork: between fork and
    // exec the child of a threaded test may not allocate (another thread may
    // have held the allocator's lock at the fork, and the child would wait on
    // it for ever).
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execv(a[0], a.data());
        // Reached only when execv failed. _exit skips the atexit handlers, so a child forked after
        // cert_dir() has run does not delete the certificate folder its parent still uses.
        _exit(127);
    }
    return pid;
}

// Blocks until the command ends and gives its exit status: 127 when it could not be executed, -1
// when a signal ended it.
int run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One CA and one server certificate per test program.
const fs::path& cert_dir() {
    static fs::path dir;
    static std::once_flag once;
    // If the lambda throws, call_once leaves the flag unset and the next caller tries again;
    // threads that arrive meanwhile wait until the files are complete.
    std::call_once(once, [] {
        dir = fs::temp_directory_path() / ("kivo-smtp-ca-" + std::to_string(getpid()));
        fs::create_directories(dir);
        auto p = [&](const char* n) { return (dir / n).string(); };
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,DNS:mail.localhost,DNS:smtp.gmail.localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
        const std::string ossl = "/usr/bin/openssl";
        int rc = run({ossl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"),
                      "-days", "2", "-subj", "/CN=Kivo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        rc |= run({ossl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj",
                   "/CN=localhost"});
        rc |= run({ossl, "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                   "-CAcreateserial", "-out", p("srv.crt"), "-days", "2", "-extfile", p("ext.cnf")});
        if (rc != 0) throw std::runtime_error("openssl could not make the test certificates");
        // Registered after `dir` was constructed, so at exit the handler runs before that static
        // is destroyed.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
    });
    return dir;
}

// A certificate of the test CA for `host` alone, made once per host name.
std::pair<fs::path, fs::path> cert_for(const std::string& host) {
    static std::mutex mu;
    // Held from the check to the signing: two threads asking for one host could otherwise both
    // find no file and write the same ones, and the signings share the CA's serial file.
    std::lock_guard lk(mu);
    const fs::path& dir = cert_dir();
    const fs::path crt = dir / ("host-" + host + ".crt"), key = dir / ("host-" + host + ".key");
    if (fs::exists(crt)) return {crt, key};
    const fs::path cnf = dir / ("host-" + host + ".cnf"), csr = dir / ("host-" + host + ".csr");
    std::ofstream(cnf) << "subjectAltName=DNS:" << host << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string ossl = "/usr/bin/openssl";
    int rc = run({ossl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
                  "/CN=" + host});
    rc |= run({ossl, "x509", "-req", "-in", csr.string(), "-CA", (dir / "ca.crt").string(), "-CAkey",
               (dir / "ca.key").string(), "-CAcreateserial", "-out", crt.string(), "-days", "2", "-extfile", cnf.string()});
    if (rc != 0) throw std::runtime_error("openssl could not make the certificate for " + host);
    return {crt, key};
}

}  // namespace

std::string SmtpServer::ca_file() { return (cert_dir() / "ca.crt").string(); }

SmtpServer::SmtpServer(SmtpServerOptions o) {
    const fs::path& certs = cert_dir();
    fs::path crt = certs / "srv.crt", key = certs / "srv.key";
    if (!o.cert_host.empty()) std::tie(crt, key) = cert_for(o.cert_host);
    char tmpl[] = "/tmp/kivo-smtp-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    spool_ = tmpl;
    // A port that is free when asked for can be taken before the script binds it, so each attempt
    // asks for a new one. pid_ is set only once the ready file is seen; until then it stays -1 and
    // keeps the loop going, for at most three waits of 20 seconds.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
        port_ = free_port();
        std::vector<std::string> argv = {"/usr/bin/python3", (util::build_source_dir() / "tests").string() + "/support/smtp_server.py",
                                         "--port", std::to_string(port_), "--spool", spool_, "--cert",
                                         crt.string(), "--key", key.string(), "--mode",
                                         o.mode, "--user", o.user, "--password", o.password, "--stall",
                                         std::to_string(o.stall)};
        for (const auto& r : o.refuse_rcpt) argv.insert(argv.end(), {"--refuse-rcpt", r});
        pid_t pid = spawn(argv);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ready = false;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(fs::path(spool_) / "ready")) {
                ready = true;
                break;
            }
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) break;  // ended: the port was taken, try another
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ready) pid_ = pid;
        else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) throw std::runtime_error("the SMTP test server (python3-aiosmtpd) did not start");
}

SmtpServer::~SmtpServer() {
    if (pid_ > 0) {
        // Waiting after the kill leaves no zombie and means the script has stopped writing before
        // its spool is removed.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(spool_, ec);
}

// A folder is listed in no fixed order, so the names are sorted: the result is in order of arrival
// only as far as the file names are. A file that cannot be read is left out.
std::vector<Json> SmtpServer::read_(const std::string& prefix) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool_, ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::vector<Json> out;
    for (const auto& n : names) {
        auto t = util::read_file(fs::path(spool_) / n);
        if (t) out.push_back(Json::parse(*t));
    }
    return out;
}

// Reads the whole spool again every 50 ms. The first read comes before any waiting, so want = 0
// returns at once; when the time runs out the caller gets the fewer messages there are, not an
// error.
std::vector<Json> SmtpServer::messages(size_t want, double wait) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(wait * 1000));
    auto got = read_("msg-");
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = read_("msg-");
    }
    return got;
}

std::vector<Json> SmtpServer::logins() const { return read_("login-"); }

// Looks only above the first blank line, so body text that resembles a header is not matched;
// without a blank line the whole text is searched. Folded lines are joined by a newline and keep
// their indent.
std::string mail_header(const std::string& data, const std::string& name) {
    std::string head = data.substr(0, data.find("\n\n") == std::string::npos ? data.find("\r\n\r\n") : data.find("\n\n"));
    auto lines = util::split(util::replace_all(head, "\r\n", "\n"), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (util::ascii_lower(lines[i]).rfind(util::ascii_lower(name) + ":", 0) == 0) {
            std::string v = util::trim(lines[i].substr(name.size() + 1));
            while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t'))
                v += "\n" + lines[++i];
            return v;
        }
    }
    return "";
}

std::vector<std::string> mime_parts(const std::string& data) {
    std::string d = util::replace_all(data, "\r\n", "\n");
    std::vector<std::string> out;
    size_t pos = 0;
    const std::string marker = "Content-Transfer-Encoding: base64\n\n";
    while ((pos = d.find(marker, pos)) != std::string::npos) {
        pos += marker.size();
        // The next boundary ends the part; a dash is not in the base64 alphabet, so it cannot
        // match inside the data. Without one, end is npos: substr takes the rest and the next find
        // ends the loop.
        size_t end = d.find("\n--", pos);
        std::string b64 = d.substr(pos, end - pos), bytes;
        util::base64_decode(b64, bytes);
        out.push_back(bytes);
        pos = end;
    }
    return out;
}

}  // namespace zandrel::testing
