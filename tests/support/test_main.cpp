// The main of every test program: SIGCHLD is blocked before the tests start any thread, as the
// agent blocks it, so that the waitpid watcher of the tests that run the context layer in-process
// hears of every stop. (It takes the place of gtest_main's main.)
#include <gtest/gtest.h>

#include "tests/support/sigchld_block.h"

int main(int argc, char **argv) {
    qrx_test::block_sigchld();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
