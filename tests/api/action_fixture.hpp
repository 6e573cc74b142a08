/*
 * Base for API tests that act through requests and then look at what is left in the database or on
 * disk. SetUp fills the application state with stores that share one database and builds the
 * service from it. call() goes through the service, while rows() and exec() reach the same
 * database directly, past the handlers. The shape check at the end is for text whose digits change
 * from run to run.
 */
#pragma once

// The real handlers over a real database, decoy file and dump directory in a temporary directory,
// driven through ApiService without a socket.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/service.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/async_rwlock.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "decoy/decoy_store.hpp"
#include "incident/incident_store.hpp"
#include "json/value.hpp"
#include "models/settings.hpp"
#include "platform/data_protection.hpp"
#include "playbook/playbook_store.hpp"
#include "service_harness.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"

namespace corvantide::api::testing {

class ActionFixture : public ::testing::Test {
protected:
    // The order matters: the database is opened and its schema created before the stores that are
    // built on it, and the service comes last, from the finished state. A fatal failure here makes
    // GoogleTest skip the test body, so tests can use the members without checking them for null.
    void SetUp() override {
        auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
        auto opened = test::run_async(db::Database::open((dir.path() / "corvantide.db").string(), storage,
                                                         platform::make_user_data_protection(dir.path() / "keys")));
        ASSERT_TRUE(opened) << opened.error().message();
        database = *opened;
        ASSERT_TRUE(test::run_async(database->init_schema()));
        state.db = database;
        state.profile = std::make_shared<core::AsyncRwLock<models::ProfileConfig>>();
        state.playbooks = std::make_shared<playbook::PlaybookStore>(database);
        ASSERT_TRUE(test::run_async(state.playbooks->init()));
        state.incidents = std::make_shared<incident::IncidentStore>(database);
        ASSERT_TRUE(test::run_async(state.incidents->init()));
        decoy_path = dir.path() / "corvantide-decoys.json";
        state.decoys = decoy::DecoyStore::open(decoy_path.string());
        auto dump = capture::prepare_dump_directory(dir.path());
        ASSERT_TRUE(dump) << dump.error().message();
        dump_dir = *dump;
        state.pcap = std::make_shared<capture::PcapRing>(dump_dir.string(), 50);
        rebuild();
    }

    // After a change of `state`.
    void rebuild() {
        // A request that no route takes gets an empty 404 here.
        service = std::make_unique<ApiService>(state, build_router(),
                                               [](const Request&) { return Response::empty(404); });
    }

    // Without a body no Content-Type is sent. An empty content_type together with a body sends the
    // body without that header, for tests of the refusal.
    Response call(Method method, std::string target, std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json") {
        std::vector<Header> headers{{"Host", "127.0.0.1:7878"}};
        if (body && !content_type.empty()) headers.push_back({"Content-Type", content_type});
        Request r = make_request(method, std::move(target), std::move(headers));
        return run(*service, r, body.value_or(""));
    }

    // ASSERT macros need a function that returns void, so a parse failure is recorded with EXPECT
    // and the test goes on with a default value. rows() does the same with an empty list.
    json::Value json_of(const Response& r) {
        auto v = json::parse(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? *v : json::Value();
    }

    std::vector<db::Row> rows(const std::string& sql, db::Params params = {}) {
        auto r = test::run_async(database->pool->fetch_all(sql, std::move(params)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::move(*r) : std::vector<db::Row>{};
    }
    // A failed ASSERT here leaves only this function; the calling test is marked as failed but
    // keeps running.
    void exec(const std::string& sql) {
        auto st = test::run_async(database->pool->execute_batch(sql));
        ASSERT_TRUE(st) << st.error().message();
    }

    // Declared first and so destroyed last, after the database, the stores and the service that
    // use files in it.
    test::TempDir dir;
    std::shared_ptr<db::Database> database;
    state::AppState state;
    std::filesystem::path decoy_path;
    std::filesystem::path dump_dir;
    std::unique_ptr<ApiService> service;
};

// Each '9' of the shape stands for a digit, each 'x' for a lower-case hex digit; other bytes are literal.
inline bool fits(std::string_view text, std::string_view shape) {
    // Equal length also keeps shape[i] in range below.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The condition is true for a mismatch. With the shape "9x-9", "2a-7" fits, while "2A-7"
        // fails at the upper-case letter.
        if (shape[i] == '9'   ? !(c >= '0' && c <= '9')
            : shape[i] == 'x' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                              : c != shape[i])
            return false;
    }
    return true;
}

}  // namespace corvantide::api::testing
