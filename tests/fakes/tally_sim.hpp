#pragma once
// A stand-in for TallyPrime's XML-over-HTTP server, for tests, benchmarks and
// the demo. It serves the companies of a `Books` on 127.0.0.1 and answers
// every request form that the Tally client sends: the ping envelope, Export
// Collection with inline TDL (static variables, fetch lists, filter formulas),
// Export Data of a report defined in the request (the fast voucher read and its
// index) and Tally's own "Day Book". Every answer is computed from the same
// books, so the collection read, the fast report, the index and the Day Book
// agree, and balances and bills as on a date follow from the vouchers.
//
// It misbehaves on demand (`Behaviour`), as the things found on Tally's port in
// the field do: a closed port, a silent or slow server, a reset, Tally's own
// LINEERROR, the licence server, a web server, other text encodings.
//
// Thread-safety: every public member may be called from any thread while the
// server runs; the books are guarded by a reader/writer lock (answers read,
// changes write), the behaviour by a mutex. One thread per connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/books.hpp"

namespace zandrel::fakes {

enum class Mode {
    Normal,
    Refuse,          // the port is closed: connections are refused
    Silent,          // accepts, reads the request and never answers
    Slow,            // answers a few bytes at a time (see trickle_*)
    ResetMidAnswer,  // sends the headers and half the body, then resets
    LineError,       // every request gets a LINEERROR answer (line_error)
    LicenseServer,   // answers as Tally's licence server does
    WebPage,         // answers with an HTML page, as IIS or XAMPP would
    HttpError,       // answers with status http_status and a short body
    Garbage,         // answers with text that is not XML
    Canned,          // answers every request with `canned`, as it is
};

enum class Encoding { Utf8, Utf8Bom, Utf16LE, Utf16LEBom, Utf16BE, Utf16BEBom, Cp1252 };

// How the fast report may be made to disagree with the collection read.
enum class FastSkew {
    None,
    Amount,          // the first ledger line of every voucher is one rupee more
    MissingVoucher,  // the last voucher of the period is left out
};

// How Import Data requests are answered (other requests are not affected).
enum class ImportMode {
    Normal,   // the books take what they can and Tally's counters come back
    Refuse,   // every import gets a LINEERROR (import_error) and changes nothing
    Useless,  // an answer without any counter, as a busy or wrong program gives
    Hang,     // the request is read and never answered
};

// One Import Data request as the simulator saw it.
struct ImportRecord {
    std::string company;
    std::string request;
    std::string reply;
    int created = 0;
    int errors = 0;
    // What the books took, and the name of the company that took it.
    std::string taken_by;
    std::vector<Ledger> ledgers;
    std::vector<Voucher> vouchers;
};

struct Behaviour {
    Mode mode = Mode::Normal;
    Encoding encoding = Encoding::Utf8;
    std::string line_error = "Could not find Report 'Unknown'";
    int http_status = 500;
    std::size_t trickle_bytes = 64;  // Slow: bytes per piece
    int trickle_ms = 20;             // Slow: pause between pieces
    int delay_ms = 0;                // a pause before any answer
    int max_period_days = 0;         // > 0: a request for a longer period never gets an answer
    FastSkew fast_skew = FastSkew::None;
    std::set<std::string> refused_types;    // object types answered with a LINEERROR ("Bills")
    std::set<std::string> refused_methods;  // fetch methods answered with a LINEERROR ("EnteredBy")
    bool char_refs = false;  // non-ASCII written as numeric character references
    std::string canned;
    // >= 0: only this many requests (counted from set_behaviour) get a normal
    // answer; the ones after them get `mode`. A sync can so be cut off midway.
    int fail_after = -1;
    // Called with each request body before it is answered, on the connection's
    // thread and without any lock held: a test may change the books here.
    std::function<void(const std::string&)> on_request;
    // Answers cut short, as a dropped connection or a Tally that stalls and
    // closes leaves them: given a request and its answer body (as sent, after
    // the encoding), gives how many bytes of the body go out before the
    // connection closes (npos or more: all of them). Without the length in
    // the head (`declare_length` false) only the close ends the answer.
    std::function<std::size_t(const std::string& request, const std::string& body)> cut;
    bool declare_length = true;
    // An answer in place of the books' own, as a Tally that lost rows sends
    // it: given a request body, the UTF-8 body to send instead (encoded as
    // any answer), or none for the normal answer. Called like `on_request`.
    std::function<std::optional<std::string>(const std::string& request)> replace;
    ImportMode import_mode = ImportMode::Normal;
    std::string import_error = "Import refused by Tally";
};

class AnswerMemo;

class TallySimulator {
public:
    // Starts serving at once; port 0 takes a free port.
    explicit TallySimulator(Books books, std::uint16_t port = 0, Behaviour behaviour = {});
    ~TallySimulator();
    TallySimulator(const TallySimulator&) = delete;
    TallySimulator& operator=(const TallySimulator&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"
    void stop();               // idempotent; also done by the destructor

    // --- behaviour
    void set_behaviour(const Behaviour& b);
    Behaviour behaviour() const;
    void set_mode(Mode m);

    // --- the books
    Books books() const;  // a copy
    // Runs f with the books locked for writing.
    void with_books(const std::function<void(Books&)>& f);
    void set_open_companies(std::vector<std::string> names);

    // Voucher changes as Tally makes them: each new or changed voucher gets the
    // next alteration id of its company. They throw std::invalid_argument for an
    // unknown company or GUID.
    // Adds a voucher; a missing master id and GUID are given. Returns the GUID.
    std::string add_voucher(const std::string& company, Voucher v);
    void alter_voucher(const std::string& company, const std::string& guid, const std::function<void(Voucher&)>& change);
    void delete_voucher(const std::string& company, const std::string& guid);
    void cancel_voucher(const std::string& company, const std::string& guid);
    void backdate_voucher(const std::string& company, const std::string& guid, const std::string& date);

    // --- imports (tally_import.cpp)
    // Every Import Data request answered so far, oldest first.
    std::vector<ImportRecord> imports() const;
    // Puts the ledgers and vouchers kept in `file` by an earlier run back into
    // the books, then saves there whatever each later import creates, so that
    // entries posted into books made afresh at each start outlive a restart.
    // A missing file is a first run. An id the books already hand out is
    // replaced by a new one. Throws std::runtime_error for a file that cannot
    // be read.
    void keep_imports(const std::filesystem::path& file);

    // A proxy or a busy Tally that holds an import past the client's time-out
    // and delivers it late: the next `count` Import Data requests are read
    // whole, then neither taken nor answered until release_imports(), which
    // lets each go on as the behaviour of its arrival says (taken, answered
    // to a peer that may be gone). A stop lets them go too.
    // With `trickle`, a held import's answer is begun at once and blanks
    // follow, a few kilobytes a second (above the client's slowest answer),
    // so that the request stays open for as long as the client keeps it;
    // the moment the client hangs up is kept (hang_ups). Its answer comes
    // after the blanks once released, if the client is still there.
    void hold_imports(std::size_t count, bool trickle = false);
    void release_imports();
    // When the clients of trickled held imports hung up, oldest first.
    std::vector<std::chrono::system_clock::time_point> hang_ups() const;
    // Waits until `count` clients of trickled held imports have hung up;
    // false after `seconds`.
    bool wait_hang_ups(std::size_t count, double seconds) const;
    // How many imports are held now.
    std::size_t held_imports() const;
    // Waits until `count` imports are held; false after `seconds`.
    bool wait_held(std::size_t count, double seconds) const;

    // --- what was asked
    std::vector<std::string> requests() const;  // the request bodies, oldest first (at most 1000 kept)
    std::size_t request_count() const { return request_count_.load(); }
    void clear_requests();

    // The answer body for one request body, in UTF-8, as Normal mode sends it
    // (before the encoding is applied). `hang` is set when the request asks for
    // a period longer than max_period_days.
    std::string answer(const std::string& request, bool* hang = nullptr) const;

private:
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void open_listener();
    void close_listener();
    void accept_loop();
    void serve(Conn* c);
    void prune();
    bool wait_stop_or_peer_gone(int fd, int ms);
    // The answer to an Import Data request; changes the books under their
    // write lock and records the import.
    std::string import_answer(const Behaviour& b, const std::string& request, bool* hang);
    // Saves what one import created in keep_file_; books_mu_ held for writing.
    void keep(const ImportRecord& rec);

    mutable std::shared_mutex books_mu_;
    Books books_;
    std::uint64_t books_gen_ = 0;  // changes of books_, under books_mu_
    std::unique_ptr<AnswerMemo> memo_;  // what answers keep while books_ stay
    mutable std::mutex mu_;  // behaviour, requests, connections, listener
    Behaviour behaviour_;
    std::vector<std::string> requests_;
    std::vector<ImportRecord> imports_;
    std::filesystem::path keep_file_;  // under books_mu_; empty: nothing kept
    Books kept_;                       // under books_mu_: what keep_file_ holds
    std::atomic<std::size_t> request_count_{0};
    std::atomic<long> since_behaviour_{0};  // requests since the last set_behaviour
    std::list<std::unique_ptr<Conn>> conns_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex hold_mu_;
    mutable std::condition_variable hold_cv_;
    std::size_t to_hold_ = 0;          // under hold_mu_: imports still to be held
    std::size_t held_ = 0;             // under hold_mu_: imports held now
    std::uint64_t releases_ = 0;       // under hold_mu_: release_imports calls
    bool trickle_held_ = false;        // under hold_mu_: hold_imports' trickle
    std::vector<std::chrono::system_clock::time_point> hang_ups_;  // under hold_mu_
    // Holds the import of the connection `fd` when one is to be held; true
    // when the head of its answer went out meanwhile (a trickle).
    bool hold_if_asked(int fd);
    std::atomic<bool> stopping_{false};
    std::condition_variable stop_cv_;
    std::thread acceptor_;
};

// True for a request whose TALLYREQUEST is "Import Data" (any letter case).
bool is_import_request(const std::string& request);
// Applies an Import Data request to the books as Tally would: ledgers and
// vouchers are created or refused one by one; returns Tally's reply.
std::string apply_import(Books& books, const std::string& request, ImportRecord& rec);

// Encodes UTF-8 text as the behaviour asks (byte-order marks included).
std::string encode_answer(std::string utf8, Encoding e);

}  // namespace zandrel::fakes
