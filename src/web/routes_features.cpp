// The extra pages' GET views and POST actions: each path of the feature layer
// gets one row, and the layer answers it, with JSON or with a file.
#include <string>

#include "features/features.hpp"
#include "web/app.hpp"
#include "web/feature_reply.hpp"
#include "web/http_text.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

void send_result(Exchange& ex, const features::RouteResult& r) {
    if (!r.file) {
        ex.send(r.status, r.body);
        return;
    }
    const features::FileReply& f = *r.file;
    ex.send_with_headers(r.status,
                         {{"Content-Type", f.media_type},
                          {"Content-Disposition", content_disposition(f.disposition.empty() ? "inline" : f.disposition, f.file_name)},
                          {"Content-Length", std::to_string(f.bytes.size())},
                          {"Cache-Control", "no-store"}},
                         f.bytes);
}

void send_not_found(Exchange& ex) { ex.send(404, Json{{"ok", false}, {"error", "not found"}}); }

}  // namespace

void send_feature_result(Exchange& ex, const features::RouteResult& r) { send_result(ex, r); }

void add_features_routes(RouteTable& t) {
    for (const auto& path : features::kGetPaths)
        t.get(path, [](GetCtx& c) {
            auto r = features::handle_get(c.app, c.ex.path(), c.query);
            if (!r) return send_not_found(c.ex);
            send_result(c.ex, *r);
        });
    // POST answers are JSON: a file part of a POST result is not sent.
    for (const auto& path : features::kPostPaths) {
        PostFn fn = [](PostCtx& c) {
            auto r = features::handle_post(c.app, c.ex.path(), c.body);
            if (!r) return send_not_found(c.ex);
            c.ex.send(r->status, r->body);
        };
        // A bill photo travels as one long text; the other rows keep settings,
        // marks and links.
        t.post(path, path.rfind("/api/billphoto/", 0) == 0 ? fn : keeps_texts(fn));
    }
}

}  // namespace zandrel::web
