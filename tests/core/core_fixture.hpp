#pragma once
// A program folder of its own for each test, and secrets protected with a key
// kept in the test's folder, never the user's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.hpp"
#include "platform/data_protection.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::set_base_dir(dir.path());
        platform::set_data_protection(platform::make_file_key_protection(dir.path() / "keys"));
    }
    void TearDown() override { platform::set_data_protection(nullptr); }

    // Builds a Config from config.ini holding `text`; the printed lines are kept.
    config::Config load(const std::string& text) {
        dir.write("config.ini", text);
        return load_existing();
    }
    config::Config load_existing() {
        lines.clear();
        return config::Config(dir / "config.ini", [this](const std::string& l) { lines.push_back(l); });
    }

    TempDir dir;
    std::vector<std::string> lines;
};

}  // namespace zandrel::testing
