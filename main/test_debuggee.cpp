// The built-in test debuggee.
//
// Debuggers look at its locals and step through its call chain, so every function stays as
// written whatever the build type: unoptimised, with frame pointers (the build compiles this file
// with -O0 -fno-omit-frame-pointer; the pragma keeps that for g++ builds of it elsewhere, and clang
// has no such pragma).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O0", "no-omit-frame-pointer")
#endif

#include "main/test_debuggee.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "framework/errors.h"
#include "framework/mdep.h"

namespace {

constexpr int TEST_THREADS = 4;
constexpr int MAIN_CALLS = 9;

void test_start();

void *test_sub(void *arg) {
    auto *stop = static_cast<std::atomic<int> *>(arg);
    while (stop->load() == 0)
        qrx_test_func0(3);
    return nullptr;
}

} // namespace

extern "C" {

char qrx_test_char = 0;
short qrx_test_short = 0;
int qrx_test_int = 0;
long qrx_test_long = 0;
int qrx_test_func_call_cnt = 0;
const char *qrx_test_str = "abc";
// Module-private, but at file scope under their plain names so that debuggers find them; kept
// even though the program itself only writes them.
__attribute__((used)) static char qrx_test_array_field[15];
static char qrx_test_array_buf[4096];
char *qrx_test_array = qrx_test_array_buf;
__thread int qrx_test_tls = 0;
__thread int qrx_test_tls2 = 0;

void qrx_test_func4(void) {}

void qrx_test_func3(void) {
    qrx_test_char++;
    usleep(1000);
    qrx_test_func4();
}

int qrx_test_func2(void) {
    int first = 1;
    int second = 2;
    struct TestRecord {
        int x;
        int y;
        void *self;
        float f;
        double d;
    } record = {3, 153, nullptr, 3.14f, 2.71};
    record.self = &record;
    struct TestBits {
        int zero;
        unsigned a1 : 1, a2 : 2, a3 : 3, a4 : 4, a7 : 7, a9 : 9, a17 : 17;
        unsigned b1 : 1, b2 : 2, b3 : 3, b4 : 4, b7 : 7, b9 : 9, b17 : 17;
    } bits = {0, 1, 2, 3, 4, 7, 9, 17, 1, 2, 3, 4, 7, 9, 17};
    const char *text = "bcd";
    int *err = &errno;
    (void)first;

    // A debugger sets qrx_test_int to hold every thread here; the read must reach memory each
    // time round.
    while (*static_cast<volatile int *>(&qrx_test_int) != 0) {
    }

    qrx_test_short++;
    *err = qrx_test_short;
    qrx_test_tls += 1;
    qrx_test_tls2 += 2;
    qrx_test_func3();
    // 2 + 0 + 'b' + errno: errno + 100.
    return second + bits.zero + text[0] + *err;
}

void qrx_test_func1(int n) {
    (void)n;
    qrx_test_long++;
    qrx_test_func2();
}

void qrx_test_func0(int n) {
    qrx_test_func1(n);
}

int qrx_test_func_int(int a, int b) {
    qrx_test_func_call_cnt++;
    return a + b;
}

long qrx_test_func_long(long a, long b) {
    qrx_test_func_call_cnt++;
    return a + b;
}

double qrx_test_func_double(double a, double b) {
    qrx_test_func_call_cnt++;
    return a + b;
}

} // extern "C"

namespace {

void test_start() {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 5; j++)
            qrx_test_array_field[i * 5 + j] = static_cast<char>(i * 5 + j);
    }
    qrx_test_func0(1);
}

} // namespace

void test_proc() {
    test_start();
    std::atomic<int> stop{0};
    pthread_t threads[TEST_THREADS];
    int created = 0;
    while (created < TEST_THREADS) {
        int err = pthread_create(&threads[created], &pthread_create_attr, test_sub, &stop);
        if (err != 0) {
            errno = err;
            perror("pthread_create");
            break;
        }
        created++;
    }
    for (int i = 0; i < MAIN_CALLS; i++)
        qrx_test_func0(2);
    stop.store(1);
    for (int i = 0; i < created; i++)
        pthread_join(threads[i], nullptr);
}

int run_test_process(ContextAttachCallBack callback, void *data) {
    // Everything the child needs is made before fork: in the child of a threaded program only
    // async-signal-safe calls are allowed (no allocation, no logging, no locks).
    char *exe = canonicalize_file_name("/proc/self/exe");
    if (exe == nullptr)
        return -1;
    char arg_t[] = "-t";
    char *argv[] = {exe, arg_t, nullptr};
    long open_max = sysconf(_SC_OPEN_MAX);
    sigset_t empty;
    sigemptyset(&empty);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        free(exe);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        if (close_range(3, ~0U, 0) != 0) {
            for (long fd = open_max - 1; fd >= 3; fd--)
                close(static_cast<int>(fd));
        }
        if (context_attach_self() < 0)
            _exit(1);
        // The agent blocks SIGINT and SIGTERM and ignores SIGPIPE; exec would pass both on.
        sigaction(SIGPIPE, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        execve(exe, argv, environ);
        _exit(1);
    }
    free(exe);
    if (context_attach(pid, callback, data, CONTEXT_ATTACH_SELF) < 0) {
        int err = errno;
        // Nobody will ever resume it: do not leave it stopped.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
        errno = err;
        return -1;
    }
    return 0;
}

int find_test_symbol(DebugContext *, const char *, void **addr, unsigned long *size) {
    *addr = nullptr;
    *size = 0;
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
