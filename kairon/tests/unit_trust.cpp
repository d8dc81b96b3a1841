// Which hosts are believed, and the refresh of the trusted-host list.
#include "kairon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Longer than a list entry can keep; the hosts database in inchild knows it only at full length.
const std::string longname(70, 'l');

// The list and its refresh clock are process-wide and entries are never
// freed, so every case runs in a child of its own, with a hosts database of
// its own in a private mount namespace.
void inchild(const std::function<void()> &body)
{
    // The exit code tells what went wrong: 2 to 4 for a step of the setup, 1 for a failed
    // expectation in the body, which the parent could not see otherwise. Unsharing the mount
    // namespace needs privilege, so without it every case ends with 2. The mounts are made private
    // first, so that the bind over /etc/hosts does not spread to the rest of the system. The
    // temporary file can be unlinked at once because the mount keeps its contents reachable.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                std::exit(2);
            char path[] = "/tmp/kairon-trust-hostsXXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0)
                std::exit(3);
            close(fd);
            {
                std::ofstream hosts(path);
                hosts << "127.0.0.1 localhost\n"
                         "10.1.1.1 alpha\n"
                         "10.1.1.7 beta\n"
                         "10.1.1.9 "
                      << longname << "\n";
            }
            const bool mounted = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
            unlink(path);
            if (!mounted)
                std::exit(4);
            std::strcpy(slavetable[0].name, "self");
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

sockaddr_in at(const char *dotted)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// One attached network on which this host is 10.2.2.2.
net_entry ownnet{};
// Makes a table of one entry; next stays null because ownnet is static and zero-initialized.
void attach()
{
    ownnet.my_addr = inet_addr("10.2.2.2");
    ownnet.mask = inet_addr("255.255.255.0");
    ownnet.net = inet_addr("10.2.2.0");
    nettable = &ownnet;
}

// A clock set by hand. Tests install it through trustticks and can then jump ahead without
// waiting.
uint32_t ticks;
uint32_t testticks() { return ticks; }

TEST(Trust, EveryoneWithoutAList)
{
    inchild([] {
        const sockaddr_in a = at("10.9.9.9");
        mastercapable = 1;
        EXPECT_EQ(istrusted("anyone", &a), 1);
        trustgroup = "g1";
        // Naming a netgroup does not by itself start the checking; the list is still empty, so
        // even a missing address is accepted.
        EXPECT_EQ(istrusted("anyone", &a), 1);
        EXPECT_EQ(istrusted("anyone", nullptr), 1);
    });
}

TEST(Trust, ListedNamesFromTheirAddresses)
{
    inchild([] {
        attach();
        mastercapable = 1;
        addtrusted("alpha", 1);
        // The name self is not in the hosts database, so its address can only be matched through
        // the attached network or loopback.
        addtrusted(myname(), 1);
        const sockaddr_in alpha = at("10.1.1.1"), other = at("10.1.1.7"), own = at("10.2.2.2"),
                          loop = at("127.0.0.1");
        // Names are compared without regard to case, but in full: the prefix alph is refused
        // below.
        for (const char *name : {"alpha", "ALPHA", "Alpha"})
            EXPECT_EQ(istrusted(name, &alpha), 1) << name;
        EXPECT_EQ(istrusted("alpha", &other), 0);  // the name alone proves nothing
        EXPECT_EQ(istrusted("alpha", nullptr), 0);
        EXPECT_EQ(istrusted("alph", &alpha), 0);
        EXPECT_EQ(istrusted("beta", &other), 0);
        EXPECT_EQ(istrusted("self", &own), 1);
        EXPECT_EQ(istrusted("SELF", &loop), 1);
        // The address of another trusted host does not make a sender this host.
        EXPECT_EQ(istrusted("self", &alpha), 0);
        EXPECT_EQ(istrusted("self", &other), 0);

        // Without the right to be master nobody is checked.
        mastercapable = 0;
        EXPECT_EQ(istrusted("beta", &other), 1);
        EXPECT_EQ(istrusted("self", &alpha), 1);
    });
}

TEST(Trust, OwnNameIsOwnWithoutBeingListed)
{
    inchild([] {
        attach();
        mastercapable = 1;
        // One entry is enough to turn checking on; with an empty list the first expectation would
        // hold for any name.
        addtrusted("alpha", 1);
        const sockaddr_in own = at("10.2.2.2"), alpha = at("10.1.1.1");
        EXPECT_EQ(istrusted("self", &own), 1);
        EXPECT_EQ(istrusted("self", &alpha), 0);
    });
}

TEST(Trust, LongNamesAreCut)
{
    inchild([] {
        mastercapable = 1;
        // The address has to be looked up with the full 70 letters, while the entry keeps only the
        // first 65. A sender therefore matches with exactly 65 letters, not with 70 or 64.
        addtrusted(longname.c_str(), 1);
        const sockaddr_in a = at("10.1.1.9");
        EXPECT_EQ(istrusted(longname.substr(0, 65).c_str(), &a), 1);
        EXPECT_EQ(istrusted(longname.c_str(), &a), 0);
        EXPECT_EQ(istrusted(longname.substr(0, 64).c_str(), &a), 0);
    });
}

TEST(Trust, UnknownHostsAreWarnedAboutAndKept)
{
    inchild([] {
        mastercapable = 1;
        FILE *err = std::tmpfile();
        const int saved = dup(2);
        // Standard error is swapped at the descriptor, and restored before the checks so that
        // their failures are still shown.
        dup2(fileno(err), 2);
        addtrusted("nosuchhost", 1);
        // With a second argument of 0 an unknown host is passed over silently; only nosuchhost
        // appears in the output.
        addtrusted("nosuchtemp", 0);
        addtrusted("alpha", 1);
        dup2(saved, 2);
        char said[128] = "";
        rewind(err);
        said[std::fread(said, 1, sizeof said - 1, err)] = '\0';
        EXPECT_STREQ(said, "unknown host nosuchhost\n");
        // The list is not empty, so others are refused; the unknown name
        // itself has no address to come from.
        const sockaddr_in a = at("10.1.1.7");
        EXPECT_EQ(istrusted("beta", &a), 0);
        EXPECT_EQ(istrusted("nosuchhost", &a), 0);
    });
}

TEST(Trust, RefreshEveryThirtyMinutesOrWhenForced)
{
    inchild([] {
        mastercapable = 1;
        trustticks = testticks;
        const sockaddr_in a = at("10.1.1.1"), b = at("10.1.1.7");
        addtrusted("alpha", 1);
        // Entries added with 0 are dropped by a refresh, while those added with 1, like alpha,
        // survive it. Whether beta is still believed shows if a refresh took place.
        addtrusted("beta", 0);

        prunetrusted(0);  // no netgroup: no refresh
        EXPECT_EQ(istrusted("beta", &b), 1);

        trustgroup = "g1";
        ticks = 5;
        prunetrusted(0);  // the first refresh always happens
        EXPECT_EQ(istrusted("beta", &b), 0);
        EXPECT_EQ(istrusted("alpha", &a), 1);

        addtrusted("beta", 0);
        // One tick short of the interval of 180000 counted from the refresh at tick 5, so only the
        // forced call below drops beta.
        ticks = 5 + 179999;
        prunetrusted(0);
        EXPECT_EQ(istrusted("beta", &b), 1);
        prunetrusted(1);
        EXPECT_EQ(istrusted("beta", &b), 0);

        addtrusted("beta", 0);
        // A full interval after the forced refresh at tick 180004, so an unforced call refreshes
        // again.
        ticks = 5 + 179999 + 180000;
        prunetrusted(0);
        EXPECT_EQ(istrusted("beta", &b), 0);
        EXPECT_EQ(istrusted("alpha", &a), 1);

        addtrusted("beta", 0);
        ticks += 180000;
        // A host that cannot be master does not refresh, even when forced and with the interval
        // over. The flag is set back before the check because istrusted would otherwise accept
        // anyone.
        mastercapable = 0;  // as after a full host table
        prunetrusted(1);
        mastercapable = 1;
        EXPECT_EQ(istrusted("beta", &b), 1);
    });
}

TEST(Trust, FirstRefreshAtTickZero)
{
    inchild([] {
        mastercapable = 1;
        trustgroup = "g1";
        trustticks = testticks;
        addtrusted("alpha", 1);
        addtrusted("beta", 0);
        // Tick 0 is a valid time for the first refresh; it must not be taken for no time having
        // passed since an earlier one.
        ticks = 0;
        prunetrusted(0);
        const sockaddr_in b = at("10.1.1.7");
        EXPECT_EQ(istrusted("beta", &b), 0);
    });
}

}  // namespace
