// FileSystem and SysMonitor in the real agent, over TCP on loopback in a private network: a read
// left in flight on a FIFO when the client goes away writes nothing and leaves no descriptor in
// the agent (its /proc/PID/fd), and SysMonitor leaves the agent's working directory alone.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/host_harness.h"
#include "support/process.h"

using namespace qrx_test;

namespace {

// Descriptors of process pid that point at path.
int fds_on(pid_t pid, const std::string &path) {
    int cnt = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // A process that is gone gives -1, not 0, so waiting for a count of 0 cannot succeed just
    // because the agent died.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        char link[4096];
        // readlink() adds no closing zero, so the string is built from the returned length. The
        // entries "." and ".." are not links; readlink() fails on them and they are not counted.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
            cnt++;
    }
    closedir(d);
    return cnt;
}

std::string link_of(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The condition is tested before the clock, so it is tried at least once.
template <typename Pred> bool wait_for(Pred pred) {
    auto deadline = Clock::now() + kWait;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class AgentHostServices : public ::testing::Test {
  protected:
    // The agent listens on port 0, so the system picks a free port and the real one is read from
    // the properties the agent prints. Its working directory is the new temporary one, which the
    // SysMonitor test relies on.
    void SetUp() override {
        if (!net_.ok())
            GTEST_SKIP() << "no private network namespace: " << net_.why();
        char tmpl[] = "/tmp/qrx-fsa-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ChildOptions opt;
        opt.input_pipe = false;
        opt.cwd = dir_;
        ASSERT_TRUE(agent_.start(build_path("main/agent"),
                                 {"agent", "-L-", "-s", "TCP:127.0.0.1:0", "-S"}, opt))
            << agent_.describe();
        std::string props;
        ASSERT_TRUE(agent_.wait_line("Server-Properties: ", &props, Clock::now() + kWait))
            << agent_.describe();
        size_t at = props.find("\"Port\":\"");
        ASSERT_NE(at, std::string::npos) << props;
        // The search text "Port":" is 8 characters long, so atoi() starts at the first digit and
        // stops at the closing quote.
        int port = atoi(props.c_str() + at + 8);
        ASSERT_TRUE(client_.connect_to(port));
        ASSERT_TRUE(client_.handshake({}));
    }
    // This runs even when SetUp() skipped or failed. The agent is killed before the directory it
    // works in is removed.
    void TearDown() override {
        client_.close_socket();
        agent_.kill_now();
        system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Waits for the reply with the same token, so it suits only commands that are sure to be
    // answered; the FIFO test sends its read and write with command() directly.
    Message call(const std::string &token, const std::string &service, const std::string &name,
                 const std::vector<std::string> &args) {
        Message m;
        EXPECT_TRUE(client_.command(token, service, name, args));
        EXPECT_TRUE(client_.reply(token, &m)) << name;
        return m;
    }

    PrivateNetwork net_;
    ChildProcess agent_;
    WireClient client_;
    std::string dir_;
};

TEST_F(AgentHostServices, ReadInFlightOnAFifoWhenTheClientLeaves) {
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO for both reading and writing keeps both ends alive: the agent's open does
    // not block, and its read waits for data instead of seeing end of file.
    int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    Message m = call("1", "FileSystem", "open", {"\"" + fifo + "\"", "3", "null"});
    std::vector<std::string> f = fields(m);
    ASSERT_EQ(f.size(), 4u) << m;
    ASSERT_EQ(f[2], "");
    std::string h = f[3];
    EXPECT_EQ(fds_on(agent_.pid(), fifo), 1);
    // The FIFO is empty, so this read blocks in the agent, and the write sent next on the same
    // handle queues behind it.
    ASSERT_TRUE(client_.command("2", "FileSystem", "read", {h, "-1", "10"}));
    ASSERT_TRUE(client_.command("3", "FileSystem", "write", {h, "-1", "\"cXVldWVk\""}));
    client_.close_socket();
    // The read is still on a worker: its descriptor stays until data comes.
    EXPECT_TRUE(agent_.wait_error("file handle left open by client: " + h.substr(1, h.size() - 2),
                                  Clock::now() + kWait))
        << agent_.describe();
    EXPECT_EQ(fds_on(agent_.pid(), fifo), 1);
    // One byte is enough to end a read of 10, as a FIFO read returns what is there. Only then can
    // the agent close its descriptor.
    ASSERT_EQ(write(keep, "z", 1), 1);
    EXPECT_TRUE(wait_for([&] { return fds_on(agent_.pid(), fifo) == 0; }));
    // The queued write was never done.
    char buf[16];
    // The agent's read took the "z", so the FIFO must be empty now. As keep is itself a writer and
    // non-blocking, an empty FIFO gives EAGAIN and not end of file; any bytes from the queued
    // write would be read here.
    errno = 0;
    EXPECT_EQ(read(keep, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(keep);
}

TEST_F(AgentHostServices, SysMonitorLeavesTheWorkingDirectoryAlone) {
    std::string cwd_link = "/proc/" + std::to_string(agent_.pid()) + "/cwd";
    std::string before = link_of(cwd_link);
    ASSERT_EQ(before, dir_);
    // The agent is asked about its own process, so a directory change made while collecting the
    // data would show in the very link that is compared at the end.
    std::string self = "\"P" + std::to_string(agent_.pid()) + "\"";
    Message m = call("1", "SysMonitor", "getContext", {self});
    std::vector<std::string> f = fields(m);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], "");
    EXPECT_NE(f[3].find("\"CWD\":\"" + dir_ + "\""), std::string::npos) << f[3];
    call("2", "SysMonitor", "getCommandLine", {self});
    call("3", "SysMonitor", "getEnvironment", {self});
    EXPECT_EQ(link_of(cwd_link), before);
}

} // namespace
