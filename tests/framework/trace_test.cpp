// The trace log: mode parsing, the line format, modes on and off, file and standard error
// targets, the memory ring, and extra modes.
#include "framework/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Saves and restores the log settings a test changes.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_mode_ = log_mode;
        char tmpl[] = "/tmp/qrx_trace_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        open_log_file(nullptr);
        log_mode = saved_mode_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    int saved_mode_ = 0;
    std::string dir_;
};

TEST(TraceModeTest, ParseTraceMode) {
    struct Case {
        const char *text;
        int bits;
        int error;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"protocol,0x100", 0x120, 0},
        {"protocol,nosuch", 0x20, 1},
        {"12abc", 12, 1},
        {"alloc,eventcore,disasm", 0x10003, 0},
        {"children,shutdown,qrxlog", 0x8410, 0},
        {"010", 8, 0}, // octal, as strtoul base 0 reads it
        {"3,0x8", 0xB, 0},
        {"protocol,", 0x20, 1}, // an empty name after the comma
        {"Protocol", 0, 1},     // names are exact
        {"proto", 0, 1},
        {",alloc", 0x1, 1},
        {"alloc elf", 0, 1},
    };
    for (const Case &c : cases) {
        int bits = -1;
        EXPECT_EQ(parse_trace_mode(c.text, &bits), c.error) << '"' << c.text << '"';
        EXPECT_EQ(bits, c.bits) << '"' << c.text << '"';
    }
}

TEST(TraceModeTest, TableHoldsEveryModeInOrder) {
    const char *names[] = {"alloc",    "eventcore", "waitpid",  "events", "protocol", "context",
                           "children", "discovery", "asyncreq", "proxy",  "qrxlog",   "elf",
                           "stack",    "plugin",    "shutdown", "disasm"};
    const int bits[] = {0x1,   0x2,   0x4,   0x8,   0x20,   0x40,   0x10,   0x80,
                        0x100, 0x200, 0x400, 0x800, 0x2000, 0x4000, 0x8000, 0x10000};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        EXPECT_STREQ(trace_mode_table[i].name, names[i]);
        EXPECT_EQ(trace_mode_table[i].mode, bits[i]);
        EXPECT_NE(trace_mode_table[i].description, nullptr);
    }
    EXPECT_STREQ(trace_mode_table[10].description, "proxy traffic");
}

TEST_F(TraceTest, LinesToAFileHaveThePrefixAndHonourModes) {
    std::string path = dir_ + "/agent.log";
    {
        std::ofstream old(path);
        old << "earlier line\n";
    }
    open_log_file(path.c_str());
    ASSERT_NE(log_file, nullptr);
    EXPECT_TRUE(fcntl(fileno(log_file), F_GETFD) & FD_CLOEXEC);

    log_mode = 0;
    errno = ENOENT;
    EXPECT_EQ(print_trace(LOG_ALWAYS, "always %d", 1), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(print_trace(LOG_PROTOCOL, "protocol off"), 0);
    log_mode = LOG_PROTOCOL | LOG_ELF;
    EXPECT_EQ(print_trace(LOG_PROTOCOL, "protocol %s", "on"), 1);
    EXPECT_EQ(print_trace(LOG_CONTEXT, "context off"), 0);
    // Text with format directives is only ever an argument.
    EXPECT_EQ(print_trace(LOG_ELF, "%s", "100%s %n"), 1);
    open_log_file(nullptr);
    EXPECT_EQ(print_trace(LOG_ALWAYS, "no log"), 0);

    std::string text = read_file(path);
    std::regex want("earlier line\n"
                    "QRX [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}: always 1\n"
                    "QRX [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}: protocol on\n"
                    "QRX [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}: 100%s %n\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;

    // The time of day is UTC.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int hour = std::stoi(text.substr(text.find("QRX ") + 4, 2));
    EXPECT_TRUE(hour == utc.tm_hour || hour == (utc.tm_hour + 23) % 24) << text;
}

TEST_F(TraceTest, DashLogsToStandardError) {
    open_log_file("-");
    EXPECT_EQ(log_file, stderr);
    testing::internal::CaptureStderr();
    print_trace(LOG_ALWAYS, "to stderr %#x", 0x20);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("QRX [0-9:.]{12}: to stderr 0x20\n"))) << err;
}

TEST_F(TraceTest, UncreatableLogFileExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed path: the threadsafe death test runs SetUp again in the child.
    std::string path = "/nonexistent-qrx-test-dir/missing/agent.log";
    EXPECT_EXIT(open_log_file(path.c_str()), ::testing::ExitedWithCode(1),
                "QRX: error: cannot create log file " + path);
}

TEST_F(TraceTest, RingKeepsTheNewestLinesAndFlushesOldestFirst) {
    std::string path = dir_ + "/ring.log";
    open_log_file(path.c_str());
    set_trace_buf(3);
    for (int i = 1; i <= 5; i++)
        print_trace(LOG_ALWAYS, "line %d", i);
    print_trace(LOG_ALWAYS, "%s", std::string(300, 'x').c_str()); // cut to 127 characters
    print_trace_buf();
    print_trace_buf(); // the ring was cleared by the first flush
    set_trace_buf(0);
    print_trace(LOG_ALWAYS, "after");
    std::string text = read_file(path);
    std::string want = "line 4\nline 5\n" + std::string(127, 'x') + "\n";
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(0, want.size()), want);
    EXPECT_NE(text.find(": after\n", want.size()), std::string::npos) << text;
}

TEST(TraceAddModeTest, AddsModesUntilTheTableIsFull) {
    // The table is process-wide; change it only in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The first free bit is 0x1000, the one without a built-in entry.
            int first = add_trace_mode(0, "extra", "an extra mode");
            int chosen = add_trace_mode(0x40000000, "chosen", "a chosen bit");
            int bits = 0;
            int err = parse_trace_mode("extra,chosen", &bits);
            int added = 2;
            while (add_trace_mode(0, "more", "filler") != 0)
                added++;
            fprintf(stderr, "first=%#x chosen=%#x bits=%#x err=%d added=%d\n", first, chosen, bits,
                    err, added);
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        // 16 built-ins + 2 + 14 more fill all 32 bits (chosen took bit 30); 40 entries are
        // never reached.
        "first=0x1000 chosen=0x40000000 bits=0x40001000 err=0 added=16");
}

} // namespace
