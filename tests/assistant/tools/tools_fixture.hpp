#pragma once
// A small hand-made company copy for the toolbox tests: the store's schema,
// filled with a few masters and meta values.
#include <memory>
#include <string>

#include "assistant/tools/toolbox.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

class ToolboxFixture {
public:
    // `sql` fills the fresh copy (several statements allowed).
    explicit ToolboxFixture(const std::string& sql = "") {
        path_ = dir_ / "books.db";
        store::create_database(path_);
        if (!sql.empty()) {
            auto con = store::connect_path(path_, false);
            con.exec(sql);
            store::commit(con);
        }
    }
    std::unique_ptr<tools::Toolbox> make(tools::ToolboxSettings cfg = {}) const {
        return std::make_unique<tools::Toolbox>(cfg, "Demo Co", path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace zandrel::testing
