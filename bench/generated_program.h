// What the benchmarks on the large generated C++ program share (bench/dwarf_bench_gen.py): the
// program, built on first use, and timed runs of a program in a process of its own (a cold first
// answer of this build's code, or a peer tool on the same file).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qrx_bench {

// The file named by the environment variable env when it is set, else DIR/prog, which the
// generator builds on first use: `dwarf_bench_gen.py [options] DIR [units]` (options and units
// may be empty). who names the benchmark in the messages on standard error.
inline std::string generated_program(const char *env, const std::string &dir,
                                     const std::string &options, const std::string &units,
                                     const char *who) {
    if (const char *file = getenv(env))
        return file;
    const std::string prog = dir + "/prog";
    if (access(prog.c_str(), R_OK) != 0) {
        std::string src(__FILE__);
        std::string gen = src.substr(0, src.rfind('/') + 1) + "dwarf_bench_gen.py";
        fprintf(stderr, "%s: generating %s (takes minutes)\n", who, prog.c_str());
        std::string cmd = "python3 '" + gen + "' " + (options.empty() ? "" : options + " ") + "'" +
                          dir + "'" + (units.empty() ? "" : " " + units);
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "%s: generator failed\n", who);
    }
    return prog;
}

// Runs argv (argv[0] looked up in PATH) to its end, its standard error to /dev/null and its
// standard output to *out when given, else to /dev/null. Its wall time in seconds, or -1 when it
// could not run or did not exit with 0; *peak_mb, when given, its peak resident set in MB.
inline double run_process(const std::vector<std::string> &argv, std::string *out = nullptr,
                          double *peak_mb = nullptr) {
    int fds[2] = {-1, -1};
    if (out != nullptr && pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(out != nullptr ? fds[1] : null, 1);
            dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (out != nullptr) {
        close(fds[1]);
        char buf[256];
        ssize_t n;
        while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
            out->append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return -1;
    auto end = std::chrono::steady_clock::now();
    if (peak_mb != nullptr)
        *peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(end - start).count();
}

// Manual-time iterations of run_process(argv); the counter "lookups_per_s" when lookups is
// above 0. The last run's peak resident set in MB.
inline double process_bench(benchmark::State &state, const std::vector<std::string> &argv,
                            double lookups = 0) {
    double peak = 0;
    for (auto _ : state) {
        const double t = run_process(argv, nullptr, &peak);
        if (t < 0) {
            state.SkipWithError(("failed: " + argv[0]).c_str());
            break;
        }
        state.SetIterationTime(t);
        if (lookups > 0)
            state.counters["lookups_per_s"] = lookups / t;
    }
    return peak;
}

} // namespace qrx_bench
