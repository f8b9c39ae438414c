/*
 * Builds the path-to-handler table once, looks handlers up in it, and maps what a handler throws
 * to a reply. Each family adds its rows through the registration methods, which fill one side for
 * GET and one for POST; lookups then return pointers into that table. run_route is separate from
 * lookup: it takes a ready callable and decides between a refusal, a fault and passing the
 * exception on.
 */
#include "web/route_table.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/text_bounds.hpp"
#include "web/fault.hpp"
#include "web/http_text.hpp"

namespace zandrel::web {

namespace {

// These codes mean the connection is gone, so run_route rethrows instead of trying to send a
// reply.
bool is_disconnect_error(const std::system_error& e) {
    int v = e.code().value();
    return v == EPIPE || v == ECONNRESET || v == ECONNABORTED || v == ETIMEDOUT || v == ENOTCONN;
}

// Order matters for duplicates: a later exact row replaces an earlier one with the same path,
// while of two equal prefixes the earlier is found first.
RouteTable build_table() {
    RouteTable t;
    // One row per family of routes.
    add_core_routes(t);
    add_receivables_routes(t);
    add_entries_routes(t);
    add_cctv_routes(t);
    add_autorem_routes(t);
    add_posting_routes(t);
    add_mobile_routes(t);
    add_assistant_routes(t);
    add_features_routes(t);
    add_quotes_routes(t);
    add_settings_routes(t);
    add_confirm_routes(t);
    add_backup_routes(t);
    add_tallyopen_routes(t);
    return t;
}

}  // namespace

// Sorting by falling length lets `find` stop at its first match: "/a/b/" is tried before "/a/",
// whichever was added first.
template <class Fn>
void RouteTable::Side<Fn>::add_prefix(std::string prefix, Fn fn) {
    prefixes.emplace_back(std::move(prefix), std::move(fn));
    std::stable_sort(prefixes.begin(), prefixes.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

template <class Fn>
const Fn* RouteTable::Side<Fn>::find(const std::string& path) const {
    auto it = exact.find(path);
    if (it != exact.end()) return &it->second;
    // A path shorter than the prefix compares unequal, so it needs no length check.
    for (const auto& [prefix, fn] : prefixes)
        if (path.compare(0, prefix.size(), prefix) == 0) return &fn;
    return nullptr;
}

void RouteTable::get(std::string path, GetFn fn) { get_.exact[std::move(path)] = std::move(fn); }
void RouteTable::post(std::string path, PostFn fn) { post_.exact[std::move(path)] = std::move(fn); }
void RouteTable::get_prefix(std::string prefix, GetFn fn) { get_.add_prefix(std::move(prefix), std::move(fn)); }
void RouteTable::post_prefix(std::string prefix, PostFn fn) { post_.add_prefix(std::move(prefix), std::move(fn)); }
const GetFn* RouteTable::find_get(const std::string& path) const { return get_.find(path); }
const PostFn* RouteTable::find_post(const std::string& path) const { return post_.find(path); }

// The check runs on each request, not at registration; if it throws, `fn` is not called.
PostFn keeps_texts(PostFn fn) {
    return [fn = std::move(fn)](PostCtx& c) {
        util::check_text_bounds(c.body);
        fn(c);
    };
}

// The map has no defined order, so sorting makes the list repeatable.
std::vector<std::string> RouteTable::post_paths() const {
    std::vector<std::string> out;
    for (const auto& [path, fn] : post_.exact) out.push_back(path);
    for (const auto& [prefix, fn] : post_.prefixes) out.push_back(prefix);
    std::sort(out.begin(), out.end());
    return out;
}

// Initialisation of a local static is thread-safe, so simultaneous first requests still build one
// table.
const RouteTable& route_table() {
    static const RouteTable t = build_table();
    return t;
}

void run_route(Exchange& ex, const std::string& where, bool typed_500, const std::function<void()>& fn) {
    // The fault is printed even when a reply has already gone out; only the second reply is
    // suppressed.
    auto fault = [&](const std::exception& e) {
        print_fault(where, e);
        if (ex.replied()) return;
        std::string msg = typed_500 ? error_type_name(e) + ": " + e.what() : std::string(e.what());
        ex.send(500, Json{{"ok", false}, {"error", msg}});
    };
    auto refuse = [&](const std::exception& e) {
        if (!ex.replied()) ex.send(200, Json{{"ok", false}, {"error", e.what()}});
    };
    // Handlers run from specific to broad, because std::exception placed earlier would turn
    // refusals into 500 replies. A system_error that is no disconnect, such as a failed file
    // operation, counts as a fault.
    try {
        fn();
    } catch (const PayloadTooLarge&) {
        throw;
    } catch (const BadRequest& e) {
        if (!ex.replied()) ex.send(400, Json{{"ok", false}, {"error", e.what()}});
    } catch (const std::system_error& e) {
        if (is_disconnect_error(e)) throw;
        fault(e);
    } catch (const AgentError& e) {
        refuse(e);
    } catch (const TallyError& e) {
        refuse(e);
    } catch (const tally::TallyTransportError& e) {
        // Tally went quiet or dropped its answer: the user's words, not a fault.
        if (!ex.replied()) ex.send(200, Json{{"ok", false}, {"error", tally::transport_message(e)}});
    } catch (const EntryError& e) {
        refuse(e);
    } catch (const ValidationError& e) {
        refuse(e);
    } catch (const std::exception& e) {
        fault(e);
    }
}

}  // namespace zandrel::web
