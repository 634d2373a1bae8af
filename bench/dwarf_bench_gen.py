#!/usr/bin/env python3
"""Generates and builds the large fixture of bench/dwarf_bench.cpp: a C++ program of many
translation units with thousands of functions, structure types and template instances, built
with g++ -O0 -g so that its .debug_info is well above 50 MB.

    dwarf_bench_gen.py OUTPUT_DIR [UNITS]
    dwarf_bench_gen.py --chain FRAMES OUTPUT_DIR [UNITS]

Writes OUTPUT_DIR/src/*.cpp and OUTPUT_DIR/prog; does nothing when OUTPUT_DIR/prog exists.

With --chain (bench/stack_bench.cpp) the program also holds a call chain of FRAMES functions
spread round-robin over the units; `prog wait` runs down it and, at its end, prints
"READY <pid>" and waits in pause(), so that the stopped stack is FRAMES frames deep plus the
C library's own (pause, main and the start-up frames).
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

TYPES = 400      # structure types of the shared header (each unit repeats their DWARF)
INSTANCES = 120  # template instances per unit
FUNCTIONS = 150  # plain functions per unit


def header():
    out = ["#pragma once", "#include <cstddef>", "namespace gen {"]
    for i in range(TYPES):
        out.append("struct S%d {" % i)
        out.append("  int a%d; long b%d; double c%d; const char *d%d;" % (i, i, i, i))
        out.append("  unsigned e%d[4]; S%d *next;" % (i, i))
        out.append("  int get() const { return a%d + (int)b%d; }" % (i, i))
        out.append("};")
    out.append("template <typename T, int N> struct Box {")
    out.append("  T items[N]; int count = 0;")
    out.append("  void put(const T &t) { if (count < N) items[count++] = t; }")
    out.append("  int total() const { int s = 0; for (int i = 0; i < count; i++) s += items[i].get(); return s; }")
    out.append("  template <typename F> int fold(F f) const { int s = 0; for (int i = 0; i < count; i++) s = f(s, items[i]); return s; }")
    out.append("};")
    out.append("}")
    return "\n".join(out) + "\n"


CHAIN = 0  # call-chain functions (--chain)


def chain_decls():
    return "\n".join("long chain%d(long d);" % k for k in range(CHAIN)) + "\nvoid chain_wait();\n"


def chain_unit(u, units):
    out = []
    for k in range(u, CHAIN, units):
        out.append("long chain%d(long d) {" % k)
        out.append("  volatile long local = d * %d;" % (k + 1))
        if k + 1 < CHAIN:
            out.append("  long r = chain%d(d + 1);" % (k + 1))
        else:
            out.append("  chain_wait(); long r = d;")
        out.append("  return r + local;")
        out.append("}")
    return "\n".join(out) + "\n"


def unit(u, units):
    out = ['#include "types.h"']
    if CHAIN:
        out.append(chain_decls())
        out.append(chain_unit(u, units))
    out += ["namespace gen {", "namespace u%d {" % u]
    for k in range(INSTANCES):
        t = (u * 7 + k) % TYPES
        out.append("int inst%d() {" % k)
        out.append("  Box<S%d, %d> box;" % (t, k % 5 + 1))
        out.append("  S%d v{}; v.a%d = %d; box.put(v);" % (t, t, k))
        out.append("  return box.total() + box.fold([](int s, const S%d &x) { return s + x.a%d; });" % (t, t))
        out.append("}")
    for f in range(FUNCTIONS):
        out.append("long f_%d_%d(long x, int y, const S%d *p) {" % (u, f, f % TYPES))
        out.append("  long r = x * %d + y;" % (f + 1))
        out.append("  for (int i = 0; i < y; i++) { r += i ^ (int)x; if (p) r += p->a%d; }" % (f % TYPES))
        out.append("  return r;")
        out.append("}")
    out.append("int run() { int s = 0;")
    for k in range(INSTANCES):
        out.append("  s += inst%d();" % k)
    out.append("  return s; }")
    out.append("}}")
    if u == 0:
        if CHAIN:
            out.append("#include <cstdio>")
            out.append("#include <cstring>")
            out.append("#include <unistd.h>")
            out.append("void chain_wait() { std::printf(\"READY %d\\n\", (int)getpid()); std::fflush(stdout);")
            out.append("  for (;;) pause(); }")
            out.append("int main(int argc, char **argv) { int s = 0;")
            out.append("  if (argc > 1 && std::strcmp(argv[1], \"wait\") == 0) return (int)chain0(1);")
        else:
            out.append("int main() { int s = 0;")
        for v in range(units):
            out.append("  s += gen::u%d::run();" % v)
        out.append("  return s & 1; }")
    else:
        out.append("namespace gen { namespace u%d { int run(); } }" % 0)
    decls = ["namespace gen { namespace u%d { int run(); } }" % v for v in range(units)]
    return "\n".join(decls) + "\n" + "\n".join(out) + "\n"


def main():
    global CHAIN, INSTANCES, FUNCTIONS
    args = sys.argv[1:]
    if args and args[0] == "--chain":
        CHAIN = int(args[1])
        args = args[2:]
        # Fewer, larger units: about 0.6 MB of .debug_info each (29 MB over 48 units).
        INSTANCES *= 6
        FUNCTIONS *= 6
    outdir = args[0]
    units = int(args[1]) if len(args) > 1 else 380
    prog = os.path.join(outdir, "prog")
    if os.path.exists(prog):
        return 0
    src = os.path.join(outdir, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "types.h"), "w") as f:
        f.write(header())
    sources = []
    for u in range(units):
        path = os.path.join(src, "u%d.cpp" % u)
        with open(path, "w") as f:
            f.write(unit(u, units))
        sources.append(path)

    def compile_one(path):
        obj = path[:-4] + ".o"
        subprocess.run(["g++", "-O0", "-g", "-c", path, "-o", obj], check=True)
        return obj

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        objects = list(pool.map(compile_one, sources))
    subprocess.run(["g++", "-o", prog + ".tmp"] + objects, check=True)
    os.rename(prog + ".tmp", prog)
    return 0


if __name__ == "__main__":
    sys.exit(main())
