#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoy/decoy_store.hpp"
#include "support/paths.hpp"

namespace corvantide::decoy {
namespace {

std::vector<models::Decoy> decoys(std::size_t count, char fill) {
    std::vector<models::Decoy> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({std::to_string(i), models::DecoyKind::Host, std::string(4096, fill), "label \"\n\x01", {}});
    }
    return out;
}

// A process killed in the middle of a save must leave the previous or the new list, never a torn file.
TEST(DecoyFileCrash, KillDuringSavesLeavesAWholeFile) {
    test::TempDir dir;
    const std::string path = (dir.path() / "corvantide-decoys.json").string();
    ASSERT_TRUE(DecoyStore(path, decoys(500, 'a')).try_save());
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (std::uint64_t n = 0;; ++n) {
                const DecoyStore store(path, decoys(n % 2 ? 700 : 500, n % 2 ? 'b' : 'a'));
                if (n == 1) (void)!::write(ready[1], "x", 1);
                (void)store.try_save();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is saving in a loop by now
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const DecoyFile file = read_decoy_file(path);
        EXPECT_FALSE(file.rejected) << "round " << round;
        EXPECT_TRUE(file.decoys.size() == 500 || file.decoys.size() == 700) << file.decoys.size();
    }
}

}  // namespace
}  // namespace corvantide::decoy
