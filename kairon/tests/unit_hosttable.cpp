// The controlled-host table: hash chains inside the fixed table, the list of
// all entries, the full table and the trace of the table.
#include "mastertest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The address is zero-initialized and port and host are stored in network byte order, so the
// checks below can compare s_addr values directly.
sockaddr_in addrof(const char *dotted, int port = 525)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// Pointer subtraction counts whole entries, so the result is an index into slavetable. It is
// meaningful only for a pointer into that array, never for the null of a failed lookup.
int slotof(const slave_host *e) { return static_cast<int>(e - slavetable); }

std::vector<std::string> listnames()
{
    std::vector<std::string> names;
    // Slot 0 is the anchor of a circular list: the walk starts behind it and ends on returning to
    // it, so an empty table yields no names and the local host is not listed. The names come out
    // in order of enrollment, whatever slots they occupy.
    for (slave_host *e = slavetable[0].listnext; e != &slavetable[0]; e = e->listnext)
        names.emplace_back(e->name);
    return names;
}

// Every case starts from an empty table. net1 and net2 are never filled in: they serve only as two
// distinct addresses by which an entry's network can be told apart.
class HostTable : public ::testing::Test {
protected:
    net_entry net1{}, net2{};
    sockaddr_in a1 = addrof("10.0.0.1"), a2 = addrof("10.0.0.2");

    void SetUp() override { reset("local"); }
    void TearDown() override { mastertest::closetrace(); }

    // Also called in the middle of a case, to start over under another local name or for the next
    // removal pattern.
    static void reset(const char *localname)
    {
        mastertest::freshtable(localname);
        // Clears the hold-off that a trace written by an earlier case may have left, which could
        // otherwise silence the table dump a later case expects.
        hosttracetime = 0;
        // Starts at 1 so that the full-table case can see it drop to 0.
        mastercapable = 1;
    }

    slave_host *add(const char *name, net_entry *net = nullptr)
    {
        return enrollhost(name, &a1, net != nullptr ? net : &net1);
    }
};

// The two names pin the hash to fixed slots. The second has a byte above 0x7f, so its slot depends
// on characters being taken as signed.
TEST_F(HostTable, NewHostTakesItsHomeSlot)
{
    // "a" hashes to 97, "x" followed by the signed byte 0xe9 to 510.
    slave_host *e = add("a");
    EXPECT_EQ(slotof(e), 97);
    EXPECT_EQ(slotof(add("x\xe9")), 510);
    EXPECT_EQ(slavecount, 2);
    EXPECT_TRUE(e->chainhead);
    EXPECT_EQ(e->needsettime, 1);
    EXPECT_EQ(e->misses, 0);
    EXPECT_EQ(e->net, &net1);
    EXPECT_EQ(e->addr.sin_addr.s_addr, a1.sin_addr.s_addr);
    EXPECT_EQ(lookuphost("a"), e);
    EXPECT_EQ(lookuphost("A"), nullptr);
    EXPECT_EQ(listnames(), (std::vector<std::string>{"a", "x\xe9"}));
}

// Enrolling a name again finds the old entry and keeps its address, network and needsettime; the
// a2 and net2 passed here are ignored. Only reqseq is cleared and misses lowered, from 2 to 1.
TEST_F(HostTable, EnrollingAPresentNameRefreshesTheEntry)
{
    slave_host *e = add("alpha");
    e->misses = 2;
    e->reqseq = 77;
    e->needsettime = 0;
    slave_host *again = enrollhost("alpha", &a2, &net2);
    EXPECT_EQ(again, e);
    EXPECT_EQ(e->misses, 1);
    EXPECT_EQ(e->reqseq, 0);
    EXPECT_EQ(e->needsettime, 0);
    EXPECT_EQ(e->net, &net1);
    EXPECT_EQ(e->addr.sin_addr.s_addr, a1.sin_addr.s_addr);
    EXPECT_EQ(slavecount, 1);

    // Zero is the floor: a further enrollment must not take misses below it.
    e->misses = 0;
    enrollhost("alpha", &a2, &net2);
    EXPECT_EQ(e->misses, 0);
}

// Both names begin with "chainhos", so they hash alike. The first gets home slot 485 as chain
// head, the second a borrowed slot. Lookup still compares the whole name, so "chainhost" and
// "chainhost3" find nothing in the same bucket.
TEST_F(HostTable, NamesAgreeingInTheirFirstEightCharactersShareABucket)
{
    slave_host *one = add("chainhost1");
    slave_host *two = add("chainhost2");
    EXPECT_EQ(slotof(one), 485);
    EXPECT_NE(one, two);
    EXPECT_FALSE(two->chainhead);
    EXPECT_EQ(lookuphost("chainhost1"), one);
    EXPECT_EQ(lookuphost("chainhost2"), two);
    EXPECT_EQ(lookuphost("chainhost"), nullptr);
    EXPECT_EQ(lookuphost("chainhost3"), nullptr);
}

// The local host sits in slot 0 whatever its name hashes to. A lookup starts at the slot of the
// hash, so it reaches the local entry only when the name hashes to 0, as "abr" does.
TEST_F(HostTable, LocalNameIsFoundOnlyInBucketZero)
{
    EXPECT_EQ(lookuphost("local"), nullptr);
    reset("abr");  // hashes to 0
    EXPECT_EQ(lookuphost("abr"), &slavetable[0]);
}

// A borrowed slot must be given back when a name that hashes to it arrives. The borrower moves
// from 97 to the next free slot, 98, with its contents, and both its chain and its place in the
// list must follow. Pointers to a borrower therefore do not survive an enrollment.
TEST_F(HostTable, NewHostReclaimsItsHomeSlotFromAnotherChain)
{
    slave_host *head = add("chainhost1");
    freecursor = 97;  // the next borrowed slot is the home of "a"
    slave_host *borrower = add("chainhost2");
    ASSERT_EQ(slotof(borrower), 97);
    // Values that differ from those of a new entry, to show that the move copies the entry instead
    // of enrolling it afresh.
    borrower->delta = 123;
    borrower->addr = a2;
    // Gives the borrower a successor in the list, so the move has links to mend on both sides.
    add("middle");

    slave_host *e = add("a");
    EXPECT_EQ(slotof(e), 97);
    EXPECT_TRUE(e->chainhead);
    slave_host *moved = lookuphost("chainhost2");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(slotof(moved), 98);
    EXPECT_EQ(moved->delta, 123);
    EXPECT_EQ(moved->addr.sin_addr.s_addr, a2.sin_addr.s_addr);
    EXPECT_FALSE(moved->chainhead);
    EXPECT_EQ(lookuphost("chainhost1"), head);
    EXPECT_EQ(lookuphost("a"), e);
    EXPECT_EQ(listnames(), (std::vector<std::string>{"chainhost1", "chainhost2", "middle", "a"}));
    EXPECT_EQ(slavecount, 4);
}

// When a head goes, the second member of its chain moves into the home slot, since lookups start
// there. Entries of other buckets stand between the members, so chain order and list order differ.
TEST_F(HostTable, RemovingTheHeadOfAChainOfThree)
{
    add("before");
    slave_host *head = add("chainhost1");
    add("chainhost2");
    add("between");
    add("chainhost3");
    add("after");
    int home = slotof(head);

    // A walk that removes the head on its way.
    std::vector<std::string> visited;
    for (slave_host *e = slavetable[0].listnext; e != &slavetable[0]; e = e->listnext) {
        visited.emplace_back(e->name);
        // drophost returns the entry from which the walk goes on: the loop's own step to listnext
        // then reaches the next unvisited host. Stepping from the removed pointer would skip
        // chainhost2, which has just moved into that slot.
        if (std::string(e->name) == "chainhost1")
            e = drophost(e);
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"before", "chainhost1", "chainhost2", "between",
                                                 "chainhost3", "after"}));
    slave_host *second = lookuphost("chainhost2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(slotof(second), home);
    EXPECT_TRUE(second->chainhead);
    EXPECT_NE(lookuphost("chainhost3"), nullptr);
    EXPECT_EQ(lookuphost("chainhost1"), nullptr);
    EXPECT_EQ(listnames(),
              (std::vector<std::string>{"before", "chainhost2", "between", "chainhost3", "after"}));
    EXPECT_EQ(slavecount, 5);

    // The slot the second member left is the next one given out.
    slave_host *fresh = add("zzz-new");
    EXPECT_EQ(fresh->name, std::string("zzz-new"));
    // Reusing the vacated slot must leave the rest of the chain intact.
    EXPECT_EQ(lookuphost("chainhost3")->name, std::string("chainhost3"));
}

TEST_F(HostTable, WalksThatRemoveEntriesVisitEveryOtherEntryOnce)
{
    // Removal patterns over a mix of chain heads, chain members and single
    // entries: every second one, all of one chain, all.
    const std::vector<std::string> names{"chainhost1", "solo1",      "chainhost2", "chainhost3",
                                         "solo2",      "twinname-a", "twinname-b", "solo3"};
    const std::vector<std::set<std::string>> drops{
        {"chainhost1", "chainhost3", "twinname-a", "solo3"},
        {"chainhost1", "chainhost2", "chainhost3"},
        {"twinname-a", "twinname-b"},
        {names.begin(), names.end()},
    };
    for (const auto &drop : drops) {
        reset("local");
        for (const auto &n : names)
            add(n.c_str());
        std::vector<std::string> visited;
        for (slave_host *e = slavetable[0].listnext; e != &slavetable[0]; e = e->listnext) {
            // The name is recorded before the removal, because afterwards the slot may hold
            // another host. Dropped hosts thus count as visited too, and visited must equal the
            // full list.
            visited.emplace_back(e->name);
            if (drop.count(e->name) != 0)
                e = drophost(e);
        }
        EXPECT_EQ(visited, names);
        // Built in enrollment order, so comparing it with listnames() also checks that removals
        // leave the order of the survivors alone. For the last pattern it stays empty.
        std::vector<std::string> kept;
        for (const auto &n : names) {
            slave_host *e = lookuphost(n.c_str());
            if (drop.count(n) != 0)
                EXPECT_EQ(e, nullptr) << n;
            else if (e == nullptr)
                ADD_FAILURE() << n << " lost";
            else
                kept.push_back(n);
        }
        EXPECT_EQ(listnames(), kept);
        EXPECT_EQ(slavecount, static_cast<int>(kept.size()));
    }
}

TEST_F(HostTable, DropNetHostsRemovesOneNetworksHosts)
{
    add("one", &net1);
    add("two", &net2);
    add("three", &net1);
    add("four", &net2);
    dropnethosts(&net1);
    EXPECT_EQ(listnames(), (std::vector<std::string>{"two", "four"}));
    EXPECT_EQ(lookuphost("one"), nullptr);
    EXPECT_EQ(slavecount, 2);
    // With no host of that network left, a second call changes nothing.
    dropnethosts(&net1);
    EXPECT_EQ(slavecount, 2);
}

// Slot 0 belongs to the local host, so NHOSTS - 1 others fill the table. One more makes enrollhost
// throw role_restart with code 2 and clear mastercapable, leaving every entry as it was.
TEST_F(HostTable, FullTableRestartsRoleSelectionUnchanged)
{
    char name[16];
    for (int i = 0; i < NHOSTS - 1; i++) {
        snprintf(name, sizeof name, "h%04d", i);
        add(name);
    }
    EXPECT_EQ(slavecount, 1013);
    EXPECT_NE(slavetable[NHOSTS - 1].name[0], '\0');

    auto before = std::make_unique<slave_host[]>(NHOSTS);
    std::memcpy(before.get(), slavetable, sizeof slavetable);
    mastertest::opentrace();
    // Stays -1 if nothing is thrown, which the check for 2 then reports.
    int code = -1;
    try {
        add("onetoomany");
    } catch (const role_restart &r) {
        code = r.code;
    }
    EXPECT_EQ(code, 2);
    EXPECT_EQ(mastercapable, 0);
    // A byte copy taken before: equal bytes, padding included, mean nothing was written.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison,cert-exp42-c,cert-flp37-c)
    EXPECT_EQ(std::memcmp(before.get(), slavetable, sizeof slavetable), 0);
    EXPECT_EQ(slavecount, 1013);
    std::string text = mastertest::taketrace();
    // A search backwards from position 0 can match only there, so this tests that the trace starts
    // with the text; the rest of the line is a varying date.
    EXPECT_EQ(text.rfind("no more slots in host table\nhost table: 1013 entries at ", 0), 0u)
        << text;

    // A host already present is still refreshed.
    snprintf(name, sizeof name, "h%04d", 500);
    // Refreshing needs no free slot, so it works on a full table.
    EXPECT_NE(add(name), nullptr);
}

TEST_F(HostTable, TraceBreaksLinesAndHoldsOff)
{
    char name[16];
    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof name, "host%05d", i);  // 9 characters
        add(name);
    }
    mastertest::opentrace();
    tracehosts(100);
    std::string text = mastertest::taketrace();
    std::string head = "host table: 20 entries at ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    // The date line ends with an empty line, then the host list.
    size_t list = text.find("\n\n");
    ASSERT_NE(list, std::string::npos);
    std::string body = text.substr(list + 2);
    std::vector<int> perline;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        std::string line = body.substr(pos, end - pos);
        EXPECT_LE(line.size(), 79u);
        perline.push_back(static_cast<int>(std::count(line.begin(), line.end(), ' ')));
        pos = end + 1;
    }
    // Each name takes 10 columns with its leading space. Seven make 70, an eighth would make 80
    // and pass the limit of 79, so 20 hosts split into 7, 7 and 6. Counting spaces counts names.
    EXPECT_EQ(perline, (std::vector<int>{7, 7, 6}));
    EXPECT_EQ(body.substr(0, 21), " host00000 host00001 ");

    // Within 100 ticks a tracehosts(0) is quiet after any write; 100 always writes.
    tracehosts(0);
    EXPECT_EQ(mastertest::taketrace(), "");
    tracehosts(100);
    EXPECT_EQ(mastertest::taketrace().rfind(head, 0), 0u);
    // Zero lifts the hold-off, so the next tracehosts(0) writes; that write starts it again and
    // the one after stays quiet.
    hosttracetime = 0;
    tracehosts(0);
    EXPECT_EQ(mastertest::taketrace().rfind(head, 0), 0u);
    tracehosts(0);
    EXPECT_EQ(mastertest::taketrace(), "");
}

TEST_F(HostTable, DropHostTracesTheRemoval)
{
    add("gone");
    mastertest::opentrace();
    drophost(lookuphost("gone"));
    EXPECT_EQ(mastertest::taketrace(), "remove gone\n");
    EXPECT_EQ(slavecount, 0);
    // An empty list is the anchor linked to itself.
    EXPECT_EQ(slavetable[0].listnext, &slavetable[0]);
}

}  // namespace
