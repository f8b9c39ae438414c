// The extra pages' POST actions: each path of the feature layer gets one row,
// and the layer answers it.
#include "features/features.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

void add_features_routes(RouteTable& t) {
    for (const auto& path : features::POST_PATHS())
        t.post(path, [](PostCtx& c) {
            auto r = features::handle_post(c.app, c.ex.path(), c.body);
            if (!r) {
                c.ex.send(404, Json{{"ok", false}, {"error", "not found"}});
                return;
            }
            c.ex.send(r->first, r->second);
        });
}

}  // namespace zandrel::web
