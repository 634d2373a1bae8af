// CPU placement for the benchmarks that start other processes: the machine is shared, so the
// CPUs a run uses are the ones that were idle the longest just before it, and each process (every
// one of its threads) can be bound to a chosen set.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace qrx_bench {

// Idle time of every CPU so far, from /proc/stat (idle and iowait, in clock ticks).
inline std::vector<unsigned long long> cpu_idle_ticks() {
    std::vector<unsigned long long> idle;
    FILE *f = fopen("/proc/stat", "r");
    if (f == nullptr)
        return idle;
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned n = 0;
        unsigned long long v[5] = {};
        if (sscanf(line, "cpu%u %llu %llu %llu %llu %llu", &n, &v[0], &v[1], &v[2], &v[3], &v[4]) !=
            6) {
            continue;
        }
        if (idle.size() <= n)
            idle.resize(n + 1);
        idle[n] = v[3] + v[4];
    }
    fclose(f);
    return idle;
}

// The CPUs of allowed, the one idle the longest during half a second first, at most count of
// them (fewer when fewer are allowed; empty when /proc/stat is unreadable).
inline std::vector<int> idlest_cpus(const cpu_set_t &allowed, size_t count) {
    std::vector<unsigned long long> before = cpu_idle_ticks();
    struct timespec half = {0, 500 * 1000000};
    nanosleep(&half, nullptr);
    std::vector<unsigned long long> after = cpu_idle_ticks();
    std::vector<std::pair<unsigned long long, int>> idle;
    for (size_t i = 0; i < after.size() && i < before.size() && i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, &allowed))
            idle.emplace_back(after[i] - before[i], static_cast<int>(i));
    }
    // The idlest first; among equals the lower number, as a scan from CPU 0 would keep.
    std::stable_sort(idle.begin(), idle.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<int> cpus;
    for (size_t i = 0; i < idle.size() && i < count; i++)
        cpus.push_back(idle[i].second);
    return cpus;
}

inline cpu_set_t cpu_set_of(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return set;
}

// Binds every thread of pid (0: this process) to cpus, as taskset -a -p does; threads created
// later inherit the binding of the thread that creates them. False (errno set) when the threads
// cannot be listed or one that still exists cannot be bound.
inline bool bind_process(pid_t pid, const cpu_set_t &cpus) {
    std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (sched_setaffinity(tid, sizeof(cpus), &cpus) < 0 && errno != ESRCH) {
            int err = errno;
            closedir(d);
            errno = err;
            return false;
        }
    }
    closedir(d);
    return true;
}

// What the scheduler counted for every thread of a task so far (/proc schedstat): the CPU time
// they ran, in nanoseconds, and how many times they were switched in.
struct Sched {
    double ns = 0;
    double runs = 0;
};

// tid 0: every thread of pid.
inline Sched sched_of(pid_t pid, pid_t tid = 0) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> tasks;
    if (tid != 0) {
        tasks.push_back(std::to_string(tid));
    } else if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                tasks.push_back(e->d_name);
        }
        closedir(d);
    }
    Sched s;
    for (const std::string &t : tasks) {
        FILE *f = fopen((dir + "/" + t + "/schedstat").c_str(), "r");
        unsigned long long run = 0, wait = 0, slices = 0;
        if (f != nullptr && fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) {
            s.ns += static_cast<double>(run);
            s.runs += static_cast<double>(slices);
        }
        if (f != nullptr)
            fclose(f);
    }
    return s;
}

// CPU time that every thread of pid has run so far, in nanoseconds; 0 when the process is gone.
inline double process_cpu_ns(pid_t pid) {
    return sched_of(pid).ns;
}

} // namespace qrx_bench
