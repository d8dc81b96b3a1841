// The receive queue's node region: nodes reused, the heap past its end, and
// its pages back to the kernel when every node is back (the kernel's own
// residency map, mincore, is the judge).
#include "nodearena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace {

constexpr std::size_t NODE = 160;

std::size_t pagesize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Resident pages of [from, from + len).
std::size_t resident(const void *from, std::size_t len)
{
    std::vector<unsigned char> map((len + pagesize() - 1) / pagesize());
    EXPECT_EQ(mincore(const_cast<void *>(from), len, map.data()), 0) << std::strerror(errno);
    std::size_t n = 0;
    for (unsigned char m : map)
        n += m & 1U;
    return n;
}

std::vector<void *> takemany(nodearena &a, std::size_t n)
{
    std::vector<void *> nodes;
    for (std::size_t i = 0; i < n; i++) {
        nodes.push_back(a.take(NODE));
        std::memset(nodes.back(), 0xa5, NODE);  // touched, as a queued message is
    }
    return nodes;
}

TEST(NodeArena, NodesComeFromTheRegionAndFreedOnesAreReused)
{
    nodearena a(8);
    void *first = a.take(NODE);
    void *second = a.take(NODE);
    ASSERT_TRUE(a.inside(first));
    ASSERT_TRUE(a.inside(second));
    EXPECT_GE(static_cast<char *>(second) - static_cast<char *>(first), static_cast<long>(NODE));
    a.give(first);
    EXPECT_EQ(a.take(NODE), first);
}

TEST(NodeArena, PastItsCapacityOrLargerNodesComeFromTheHeap)
{
    nodearena a(2);
    std::vector<void *> nodes = takemany(a, 3);
    EXPECT_TRUE(a.inside(nodes[0]));
    EXPECT_TRUE(a.inside(nodes[1]));
    EXPECT_FALSE(a.inside(nodes[2]));
    void *big = a.take(NODE * 2);
    EXPECT_FALSE(a.inside(big));
    a.give(big);
    for (void *n : nodes)
        a.give(n);  // (the sanitizers see the heap's nodes freed)
}

TEST(NodeArena, ADrainedRegionKeepsOnlyItsFirstPagesResident)
{
    constexpr std::size_t N = 1000;
    nodearena a(N);
    std::vector<void *> nodes = takemany(a, N);
    const std::size_t touchedpages = (N * NODE + pagesize() - 1) / pagesize();
    ASSERT_EQ(resident(a.region(), a.regionsize()), touchedpages);
    for (std::size_t i = 0; i + 1 < N; i++)
        a.give(nodes[i]);
    EXPECT_EQ(resident(a.region(), a.regionsize()), touchedpages)
        << "released while a node was out";
    a.give(nodes[N - 1]);
    const std::size_t kept = a.keptsize() / pagesize();
    EXPECT_GT(kept, 0U);
    EXPECT_LT(kept, touchedpages);
    EXPECT_EQ(resident(a.region(), a.regionsize()), kept);
    // Taken from the start again: the kept pages serve an everyday queue.
    void *again = a.take(NODE);
    EXPECT_EQ(again, a.region());
    a.give(again);
    EXPECT_EQ(resident(a.region(), a.regionsize()), kept);
}

TEST(NodeArena, ServesAList)
{
    static constinit nodearena a(64);
    std::list<std::array<char, 100>, arenaallocator<std::array<char, 100>, a>> l;
    for (int i = 0; i < 50; i++)
        l.emplace_back();
    for (const auto &e : l)
        EXPECT_TRUE(a.inside(&e));
    l.clear();
    EXPECT_LE(resident(a.region(), a.regionsize()), a.keptsize() / pagesize());
}

}  // namespace
