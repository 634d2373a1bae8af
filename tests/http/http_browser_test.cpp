// A real browser as the peer: headless Chromium loads a page served with -H whose script opens a
// session, sends a command and receives the session's event; the same command fired by a page of
// another origin is refused by the agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/http/http_test_support.h"

namespace qrx_test {
namespace {

// chromium on PATH, or "".
std::string find_chromium() {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/chromium";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

class HttpBrowserTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        chromium_ = find_chromium();
        if (chromium_.empty())
            GTEST_SKIP() << "chromium is not on PATH: the browser test needs the Debian package";
        top_ = make_temp_dir();
        ASSERT_EQ(mkdir((top_ + "/site").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top_ + "/other").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top_ + "/profile").c_str(), 0755), 0);
    }
    void TearDown() override { remove_tree(top_); }

    // The page's DOM once its script has run.
    ChildResult dump_dom(const std::string &url) {
        std::vector<std::string> argv = {"chromium",
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + top_ + "/profile"};
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        argv.push_back("--virtual-time-budget=10000");
        argv.push_back("--dump-dom");
        argv.push_back(url);
        return run_child(chromium_, argv, "", std::chrono::seconds(90));
    }

    std::string chromium_;
    std::string top_;
};

TEST_F(HttpBrowserTest, PageSpeaksTheProtocolAndOtherOriginsAreRefused) {
    write_file(top_ + "/site/session.html", R"(<!doctype html>
<html><body><div id="out">pending</div><script>
(async () => {
  const out = document.getElementById('out');
  try {
    const r = await fetch('/qrx/ses/browser/s/Locator/getAgentID');
    const list = await r.json();
    const ev = list.find(m => m.Type === 'E');
    const reply = list.find(m => m.Type === 'R');
    out.textContent = 'RESULT event=' + (ev ? ev.Service + '.' + ev.Event : 'none') +
        ' reply=' + (reply ? reply.Token + ':' + reply.Args[1] : 'none');
  } catch (e) {
    out.textContent = 'RESULT error=' + e;
  }
})();
</script></body></html>
)");
    HttpAgent agent;
    ASSERT_TRUE(agent.start({"-L-", "-H", top_ + "/site"}));
    ChildResult page = dump_dom(agent.url("/session.html"));
    ASSERT_TRUE(page.finished) << page.describe();
    EXPECT_NE(page.out.find("RESULT event=Locator.Hello reply=0000:" + agent.agent().agent_id()),
              std::string::npos)
        << page.describe();

    // A page of another origin (another port) fires the same command at the agent.
    const std::string target = agent.url("/qrx/ses/intruder/s/Locator/getAgentID");
    write_file(top_ + "/other/attack.html", "<!doctype html><html><body><img src=\"" + target +
                                                "\"><script>fetch('" + target +
                                                "x', {mode: 'no-cors'}).finally(() => "
                                                "document.body.append('FIRED'));</script>"
                                                "</body></html>\n");
    HttpAgent other;
    ASSERT_TRUE(other.start({"-H", top_ + "/other"}));
    ChildResult attack = dump_dom(other.url("/attack.html"));
    ASSERT_TRUE(attack.finished) << attack.describe();
    EXPECT_NE(attack.out.find("FIRED"), std::string::npos) << attack.describe();
    // The agent saw the requests, refused them, and made no session.
    ChildProcess &proc = agent.agent().process();
    EXPECT_TRUE(proc.wait_error(
        "refused a request from another site: /qrx/ses/intruder/s/Locator/getAgentID",
        program_deadline()))
        << proc.describe();
    EXPECT_EQ(http_get(agent.port(), "/qrx/ses/intruder/stop/").body, "Already stopped\n");
    EXPECT_EQ(http_get(agent.port(), "/qrx/ses/browser/stop/").body, "OK\n");
}

} // namespace
} // namespace qrx_test
