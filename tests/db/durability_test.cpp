/*
 * Checks that rows survive the sudden death of the process that wrote them. A forked child commits
 * numbered batches and sends each number through a pipe after the commit; the parent kills it
 * after 300 reports and reopens the same file. Reported batches must be there, and any batch found
 * must be whole. A batch committed but killed before its report may also be found, which is no
 * failure.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;

constexpr int kBatch = 10;

// In the child: writes batches of rows, one transaction each, and reports each committed
// batch's number on `report` once its commit returned. Never returns.
[[noreturn]] void write_until_killed(const std::string& path, int report) {
    boost::asio::io_context io;
    auto opened = testing::await_on(io, Database::open(path, testing::default_storage(), testing::key_beside(path)));
    // `_exit` skips the exit handlers and stdio buffers copied from the parent by the fork. Codes
    // 3, 4 and 5 tell a failed open or schema, write and report apart.
    if (!opened || !testing::await_on(io, (*opened)->init_schema())) _exit(3);
    auto db = *opened;
    for (std::int64_t batch = 0;; ++batch) {
        // BEGIN, the inserts and COMMIT must run on one connection, so they go to the pool as a
        // single job.
        auto job = [batch](Connection& c) -> core::Status {
            if (auto st = c.execute_batch("BEGIN"); !st) return st;
            for (int i = 0; i < kBatch; ++i) {
                // src_port carries the batch number and dst_port the row's place in it; the parent
                // groups by src_port. `% 250` keeps the last part of the address within 0 to 249.
                Params p{Value("10.0.0.1"), Value("10.0.0." + std::to_string(batch % 250)), Value(batch), Value(i),
                         Value("2026-01-01T00:00:00+00:00")};
                auto r = c.execute(
                    "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, started_at) "
                    "VALUES (?, ?, ?, ?, ?)",
                    p);
                if (!r) return std::unexpected(r.error());
            }
            return c.execute_batch("COMMIT");
        };
        if (!testing::await_on(io, db->pool->run(std::move(job)))) _exit(4);
        // Must follow the commit: a number sent earlier could name a batch that was never stored.
        if (::write(report, &batch, sizeof batch) != sizeof batch) _exit(5);
    }
}

TEST(Durability, KilledWriterLeavesEveryCommittedRow) {
    test::TempDir dir;
    const std::string path = (dir.path() / "corvantide.db").string();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Forks before the parent opens the database, since a SQLite connection must not be carried
    // across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        write_until_killed(path, fds[1]);
    }
    ::close(fds[1]);
    std::set<std::int64_t> committed;
    std::int64_t batch = 0;
    while (committed.size() < 300 && ::read(fds[0], &batch, sizeof batch) == sizeof batch) committed.insert(batch);
    // SIGKILL cannot be caught, so the child gets no chance to close the database.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
    // Reports written just before the kill are committed rows too.
    while (::read(fds[0], &batch, sizeof batch) == sizeof batch) committed.insert(batch);
    ::close(fds[0]);
    ASSERT_GE(committed.size(), 300u);

    boost::asio::io_context io;
    auto reopened = testing::await_on(io, Database::open(path, testing::default_storage(), testing::key_beside(path)));
    ASSERT_TRUE(reopened) << reopened.error().message();
    ASSERT_TRUE(testing::await_on(io, (*reopened)->init_schema()));
    auto check = testing::await_on(io, (*reopened)->pool->fetch_optional("PRAGMA integrity_check"));
    ASSERT_TRUE(check && *check);
    EXPECT_EQ(*(**check)[0].as_text(), "ok");
    // One group per batch found, with its row count, which must equal `kBatch`.
    auto rows = testing::await_on(
        io, (*reopened)->pool->fetch_all("SELECT src_port, COUNT(*) FROM connections GROUP BY src_port"));
    ASSERT_TRUE(rows);
    std::set<std::int64_t> found;
    for (const auto& r : *rows) {
        // A batch is there whole or not at all.
        EXPECT_EQ(integer(r[1]), kBatch) << "batch " << integer(r[0]);
        found.insert(integer(r[0]));
    }
    for (auto b : committed) EXPECT_TRUE(found.contains(b)) << "committed batch " << b << " is missing";
}

}  // namespace
}  // namespace corvantide::db
