// End-to-end tests of the MemoryMap service: the OS map against /proc/<pid>/maps, client maps by
// "", by process ID and by name and from two channels, re-sends that change nothing, extra
// attributes, and the removal of a closed channel's regions.
#include <gtest/gtest.h>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

struct MapsLine {
    uint64_t start, end;
    std::string path;
};

std::vector<MapsLine> proc_maps(pid_t pid) {
    std::vector<MapsLine> lines;
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(in, line)) {
        MapsLine m;
        m.start = strtoull(line.c_str(), nullptr, 16);
        m.end = strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
        std::istringstream w(line);
        std::string f;
        for (int i = 0; i < 5 && w >> f;)
            i++;
        std::getline(w, m.path);
        m.path.erase(0, m.path.find_first_not_of(' '));
        lines.push_back(m);
    }
    return lines;
}

class MemoryMapTest : public AgentTest {
  protected:
    Reply get(ProtocolClient &c, const std::string &id) {
        return c.call("MemoryMap", "get", {json_quote(id)});
    }
    Reply set(ProtocolClient &c, const std::string &id, const std::string &regions) {
        Reply r = c.call("MemoryMap", "set", {json_quote(id), regions});
        EXPECT_EQ(r.fields, std::vector<std::string>{""}) << r.describe();
        return r;
    }
    // The "ID"s of the client regions (those with one) in a get result, in order.
    static std::vector<std::string> region_ids(const Reply &r) {
        std::vector<std::string> ids;
        for (const Json &reg : r.json(1).items) {
            if (reg.has("ID"))
                ids.push_back(reg["ID"].text);
        }
        return ids;
    }
    size_t changed_events(const std::string &id) {
        size_t n = 0;
        auto &q = client_.events();
        for (auto it = q.begin(); it != q.end();) {
            if (it->service == "MemoryMap" && it->name == "changed") {
                n += it->json(0).text == id;
                it = q.erase(it);
            } else {
                ++it;
            }
        }
        return n;
    }
};

TEST_F(MemoryMapTest, OsMapAgreesWithProcMaps) {
    Debuggee *d = attached({"memory"});
    ASSERT_NE(d, nullptr);
    Reply r = get(client_, d->thread_id());
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    std::vector<MapsLine> lines = proc_maps(d->pid);
    // Every region is a run of consecutive lines; file regions carry the file's path, and every
    // file line lies in a region of its file.
    size_t covered = 0;
    for (const Json &reg : r.json(1).items) {
        uint64_t a = reg["Addr"].as_uint();
        uint64_t e = a + reg["Size"].as_uint();
        size_t i = 0;
        while (i < lines.size() && lines[i].start != a)
            i++;
        ASSERT_LT(i, lines.size()) << "region at " << a << " starts no maps line";
        size_t j = i;
        while (j < lines.size() && lines[j].end < e)
            j++;
        ASSERT_LT(j, lines.size());
        EXPECT_EQ(lines[j].end, e) << "region at " << a << " ends inside a line";
        for (size_t k = i + 1; k <= j; k++)
            EXPECT_EQ(lines[k].start, lines[k - 1].end) << "region at " << a << " has a gap";
        if (reg.has("FileName")) {
            EXPECT_EQ(reg["FileName"].text, lines[i].path);
            for (size_t k = i; k <= j; k++) {
                if (lines[k].path.size() > 0 && lines[k].path[0] == '/') {
                    EXPECT_EQ(lines[k].path, lines[i].path);
                }
            }
        }
        covered += j - i + 1;
    }
    size_t file_lines = 0;
    for (const MapsLine &m : lines)
        file_lines += !m.path.empty() && m.path[0] == '/';
    EXPECT_GE(covered, file_lines);
    std::string exe = qrx_test::exe_of(d->pid);
    EXPECT_NE(r.fields[1].find(json_quote(exe)), std::string::npos) << exe;
    r = get(client_, "P999999999");
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext);
    EXPECT_EQ(r.fields[1], "null");
}

TEST_F(MemoryMapTest, ClientMaps) {
    Debuggee *a = attached({"memory"});
    ASSERT_NE(a, nullptr);
    Debuggee *b = attached({"memory"});
    ASSERT_NE(b, nullptr);
    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_->port()));
    // An empty set for an ID never set changes nothing.
    set(client_, "none", "[]");
    set(client_, "none", "null");
    set(client_, "", "[{\"Addr\":4096,\"Size\":16,\"ID\":\"all\"}]");
    set(client_, a->process_id(), "[{\"Addr\":8192,\"Size\":16,\"ID\":\"by-id\"}]");
    set(client_, std::to_string(b->pid), "[{\"Addr\":12288,\"Size\":16,\"ID\":\"by-name\"}]");
    set(other, "",
        "[{\"Addr\":16384,\"Size\":16,\"ID\":\"other\"},"
        "{\"Addr\":20480,\"Size\":16,\"ID\":\"query-a\",\"ContextQuery\":\"ID=" +
            a->process_id() + "\"}]");
    Reply ra = get(client_, a->process_id());
    EXPECT_EQ(region_ids(ra), (std::vector<std::string>{"all", "by-id", "other", "query-a"}));
    Reply rb = get(client_, b->thread_id());
    EXPECT_EQ(region_ids(rb), (std::vector<std::string>{"all", "by-name", "other"}));
    // Client regions come first.
    EXPECT_EQ(ra.json(1)[0]["ID"].text, "all");

    // An identical re-send: no "changed". Another map: "changed" for each process whose OS map
    // was cached.
    changed_events(a->process_id());
    set(client_, a->process_id(), "[{\"Addr\":8192,\"Size\":16,\"ID\":\"by-id\"}]");
    get(client_, a->process_id());
    EXPECT_EQ(changed_events(a->process_id()), 0u);
    set(client_, a->process_id(), "[{\"Addr\":8192,\"Size\":32,\"ID\":\"by-id\"}]");
    get(client_, a->process_id());
    EXPECT_EQ(changed_events(a->process_id()), 1u);

    // Closing a channel removes its regions from every process.
    other.close();
    EXPECT_TRUE(eventually([&] {
        return region_ids(get(client_, a->process_id())) ==
               std::vector<std::string>{"all", "by-id"};
    }));
    EXPECT_EQ(region_ids(get(client_, b->process_id())),
              (std::vector<std::string>{"all", "by-name"}));
    // An empty set removes the map.
    set(client_, "", "[]");
    EXPECT_EQ(region_ids(get(client_, b->process_id())), std::vector<std::string>{"by-name"});
    set(client_, a->process_id(), "[]");
    set(client_, std::to_string(b->pid), "null");
    EXPECT_EQ(region_ids(get(client_, a->process_id())), std::vector<std::string>{});
}

TEST_F(MemoryMapTest, RegionMembers) {
    Debuggee *d = attached({"memory"});
    ASSERT_NE(d, nullptr);
    set(client_, d->process_id(),
        "[{\"Zed\":[1,{\"a\":2}],\"Addr\":0,\"Size\":0,\"FileName\":\"/no/such/file\","
        "\"FileSize\":5,\"Offs\":0,\"BSS\":true,\"Flags\":5,\"SectionName\":\".text\","
        "\"ID\":\"r1\",\"Last\":null},"
        "{\"Addr\":65536,\"Size\":4096,\"Offs\":7,\"BSS\":true,\"ID\":\"nofile\"}]");
    Reply r = get(client_, d->process_id());
    Json regs = r.json(1);
    ASSERT_GE(regs.items.size(), 2u) << r.describe();
    EXPECT_EQ(regs[0].names(), (std::vector<std::string>{"Flags", "FileName", "SectionName", "BSS",
                                                         "ID", "Last", "FileSize", "Zed"}))
        << r.fields[1];
    EXPECT_EQ(regs[0]["FileSize"].as_int(), 5);
    EXPECT_EQ(regs[0]["Zed"][1]["a"].as_int(), 2);
    // Without a file name there is no Offs, FileSize or BSS.
    EXPECT_EQ(regs[1].names(), (std::vector<std::string>{"Addr", "Size", "Flags", "ID"}));
    // Malformed regions close nothing and store nothing.
    for (const char *bad : {"[1]", "[{\"Addr\":\"x\"}]", "{}", "[{\"Addr\":1}"}) {
        ProtocolClient c;
        ASSERT_TRUE(c.connect(agent_->port()));
        c.send("MemoryMap", "set", {json_quote("bad"), bad});
        EXPECT_TRUE(c.wait_closed()) << bad;
    }
    EXPECT_EQ(region_ids(get(client_, d->process_id())),
              (std::vector<std::string>{"r1", "nofile"}));
    set(client_, d->process_id(), "[]");
}

} // namespace
} // namespace memtest
