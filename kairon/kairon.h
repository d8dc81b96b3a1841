// kairon: the time-service daemon's shared records, constants and process-wide
// state.  Each global is owned by one unit (named beside it); the others only
// read it or change it through that unit's operations.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Message format (byteorder.cpp)

constexpr int TSP_VERSION = 1;

// Message types: wire values, so plain constants.
constexpr int TSP_ANY = 0;
constexpr int TSP_ADJTIME = 1;
constexpr int TSP_ACK = 2;
constexpr int TSP_MASTERREQ = 3;
constexpr int TSP_MASTERACK = 4;
constexpr int TSP_SETTIME = 5;
constexpr int TSP_MASTERUP = 6;
constexpr int TSP_SLAVEUP = 7;
constexpr int TSP_ELECTION = 8;
constexpr int TSP_ACCEPT = 9;
constexpr int TSP_REFUSE = 10;
constexpr int TSP_CONFLICT = 11;
constexpr int TSP_RESOLVE = 12;
constexpr int TSP_QUIT = 13;
constexpr int TSP_DATE = 14;
constexpr int TSP_DATEREQ = 15;
constexpr int TSP_DATEACK = 16;
constexpr int TSP_TRACEON = 17;
constexpr int TSP_TRACEOFF = 18;
constexpr int TSP_MSITE = 19;
constexpr int TSP_MSITEREQ = 20;
constexpr int TSP_TEST = 21;
constexpr int TSP_SETDATE = 22;
constexpr int TSP_SETDATEREQ = 23;
constexpr int TSP_LOOP = 24;
constexpr int TSPTYPENUMBER = 25;
// Beyond the table: the timestamp exchange of keyed hosts (exchange.cpp).
// Only keyed hosts send them, always signed; an unkeyed daemon traces them
// as "#25" and "#26", answers nothing and its loops drop them as garbage.
constexpr int TSP_TIMEREQ = 25;
constexpr int TSP_TIMEREPLY = 26;

extern const char *const tsp_typename[TSPTYPENUMBER];
// The name of a type for traces; numbers without a name get a fixed text.
const char *typename_of(int type);

constexpr std::size_t TSP_NAMELEN = 64;  // the name field of a message
constexpr std::size_t HOSTNAMELEN = 65;  // names kept by the daemon, NUL included

// The wire carries 32-bit seconds and microseconds, whatever the platform's
// timeval is.
struct tsp_time {
    int32_t sec;
    int32_t usec;
};

struct tsp_message {
    uint8_t type;
    uint8_t version;
    uint16_t seq;
    union {
        tsp_time time;
        int8_t hops;
        uint8_t payload[8];
    };
    char name[TSP_NAMELEN];
};
static_assert(sizeof(tsp_message) == 76, "the message is 76 bytes on the wire");
static_assert(offsetof(tsp_message, time) == 4 && offsetof(tsp_message, name) == 12);

// A received name ends at its first NUL or at the end of the 64-byte field.
inline std::string_view msgname(const tsp_message &m)
{
    return std::string_view(m.name, strnlen(m.name, TSP_NAMELEN));
}

// Fills the name field, padding it with NUL bytes; a longer name is cut.
inline void setmsgname(tsp_message &m, std::string_view name)
{
    std::memset(m.name, 0, TSP_NAMELEN);
    std::memcpy(m.name, name.data(), name.size() < TSP_NAMELEN ? name.size() : TSP_NAMELEN - 1);
}

// A received name as a C string that outlives the next readmsg (the field
// need not hold a NUL).
struct heardname {
    char text[HOSTNAMELEN]{};
    explicit heardname(const tsp_message &m)
    {
        std::string_view n = msgname(m);
        std::memcpy(text, n.data(), n.size());
    }
    bool empty() const { return text[0] == '\0'; }
};

// A message of this host: type, version and its own name; every other byte zero.
tsp_message ownmessage(int type);

void tonetorder(tsp_message *msg);
void tohostorder(tsp_message *msg);
// Messages whose time field holds a time of day; TSP_ADJTIME's holds a difference.
bool carriesclock(int type);

// Time-value helpers (measure.cpp).
void roundms(timeval *out, long ms);
void tvadd(timeval *a, const timeval *b);
void tvsub(timeval *result, const timeval *a, const timeval *b);

// ---------------------------------------------------------------------------
// Start-up and role selection (kairon.cpp)

extern int tspsock;   // the service's UDP socket
extern int icmpsock;  // raw ICMP socket of the measurement, -1 while closed
extern int mastercapable;
extern int debugmode;
extern int resigned;
extern long replydelay;    // microseconds, 1 to 100000
extern long delay2;        // seconds, 360 to 900
extern in_port_t tspport;  // the service port, network byte order

// Leaving a role loop: thrown by restartrole(), caught by role selection.
struct role_restart {
    int code;
};
[[noreturn]] void restartrole(int code);

// Entry point of the daemon: option parsing, start-up, role selection.
int kaironmain(int argc, char **argv);

// One of this host's own addresses: an interface's (found at start-up) or loopback.
bool isownaddr(in_addr_t addr);

// " (needs CAPABILITY)" when err says that a privilege was missing, else "":
// appended to the message of a failed call that needed it.
const char *privhint(int err, const char *capability);

// ---------------------------------------------------------------------------
// Network table (nettable.cpp)

// Network statuses are bits so that they can be ORed into rolemask.
constexpr int NOMASTER = 0;
constexpr int SLAVE = 1;
constexpr int MASTER = 2;
constexpr int IGNORE = 4;

struct net_entry {
    net_entry *next;
    in_addr_t net;      // network byte order
    in_addr_t mask;     // network byte order
    in_addr_t my_addr;  // network byte order
    sockaddr_in dest_addr;
    int status;
    timeval masterup_time;
    int quit_count;
};

extern net_entry *nettable;
extern net_entry *upnet;
extern int rolemask;
extern int nets, masters, slaves, ignored;

void netstatus();
void takenet(net_entry *n);
void choosenet(net_entry *preferred);
void retrynets();
void seekmaster(net_entry *n);
int suppress(const sockaddr_in *addr, const char *name, net_entry *n);

// The first network of nettable that an address belongs to, or none.
net_entry *netof(in_addr_t addr);

// ---------------------------------------------------------------------------
// Trusted hosts (trust.cpp)
//
// A name from the trusted list is believed only from an address that the
// hosts database gives for it, this host's own name only from this host's
// own addresses.
void addtrusted(const char *name, int permanent);
int istrusted(const char *name, const sockaddr_in *from);
void prunetrusted(int force);
// The tick counter that prunetrusted reads (the process-times call); tests
// put a clock of their own here.
extern uint32_t (*trustticks)();
extern const char *trustgroup;
// Whether any host was named trusted (-F, or a group's refresh).
bool hastrusted();

// ---------------------------------------------------------------------------
// Receive queue (readmsg.cpp)

extern tsp_message lastmsg;
extern sockaddr_in lastfrom;
extern net_entry *lastnet;
extern timeval lastrecvtime;
// On a keyed host: when lastmsg arrived, in ns of the time of day, from the
// kernel's receive time stamp where the socket gives one.
extern int64_t lastkstamp;
// Whether lastmsg came with a valid trailer (always 0 on a host without keys).
extern int lastauthed;

tsp_message *readmsg(int type, const char *name, const timeval *wait, net_entry *net);
void Masterack();
void Slaveack();
void Ignoreack();
void tracemsg(const tsp_message *msg, const sockaddr_in *addr);

// ---------------------------------------------------------------------------
// Acknowledged send (acksend.cpp)

extern uint16_t nextseq;

void plainsend(int type, uint16_t seq, const sockaddr_in *dest);
tsp_message *acksend(tsp_message *msg, const sockaddr_in *dest, const char *name, int acktype,
                     net_entry *net, int single);
// Logs "%s %d: sendto %s: %m" and traces "%s %d: sendto %s: %d" for a failed send.
void sendfailed(const char *unit, int where, const sockaddr_in *dest, int err);
// Sends one message, already in network byte order, once; the send's result.
ssize_t senddatagram(const tsp_message *msg, const sockaddr_in *dest);
// The same with the trailer of a keyed host.
ssize_t sendsigned(const tsp_message *msg, const sockaddr_in *dest);

// ---------------------------------------------------------------------------
// Trace log (trace.cpp)

extern int tracing;
extern FILE *tracefile;
constexpr const char *TRACEFILE = "/var/log/kairon.log";

void starttrace();
void stoptrace(const char *closing);
const char *nowtext();
// Writes to the trace file while tracing; a no-op otherwise.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes the trace; false if the flush failed.
bool flushtrace();

// ---------------------------------------------------------------------------
// Controlled-host table (hosttable.cpp)

constexpr int32_t DELTA_NONE = 2147483647;
constexpr int NHOSTS = 1014;    // slots 0..1013
constexpr int NBUCKETS = 1013;  // slots 0..1012 are home slots

struct slave_host {
    slave_host *hashprev;
    slave_host *hashnext;
    slave_host *listprev;
    slave_host *listnext;
    net_entry *net;
    sockaddr_in addr;
    char name[HOSTNAMELEN];
    uint8_t chainhead;
    uint8_t trusted;
    uint8_t misses;
    uint8_t needsettime;
    uint16_t reqseq;
    int32_t delta;
    // The timestamp exchange (exchange.cpp): whether the host is asked for
    // it (it was heard signed by this keyed host, and is then corrected from
    // the exchange alone), the rounds in a row it answered ICMP but not the
    // exchange, and whether this round's delta came from the exchange, then
    // finer in finedelta (µs).
    uint8_t exchanges;
    uint8_t exchangefails;
    uint8_t fine;
    int64_t finedelta;
};

extern slave_host slavetable[NHOSTS];
extern int slavecount;
extern int freecursor;      // slot where the next search for a free slot begins
extern long hosttracetime;  // process clock ticks before which tracehosts(0) is quiet

// This host's own name lives in slot 0 of the table.
inline const char *myname() { return slavetable[0].name; }

void inithosttable();  // slot 0 alone, after its name was written
slave_host *lookuphost(const char *name);
slave_host *enrollhost(const char *name, const sockaddr_in *addr, net_entry *net);
slave_host *drophost(slave_host *e);
void dropnethosts(net_entry *net);
void tracehosts(long holdoff);

// ---------------------------------------------------------------------------
// Master loop (master.cpp)

[[noreturn]] void masterloop();
void announcemaster(net_entry *n);
// Sends one loop probe of this host on n; a failed send is reported with
// unit and where, as each caller's own send.
void sendloopprobe(net_entry *n, const char *unit, int where);
void welcomeslave(tsp_message *msg);
void handlequit(tsp_message *msg);
void masterdatechange(tsp_message *msg);

// ---------------------------------------------------------------------------
// Measurement (measure.cpp) and checksum (cksum.cpp)

constexpr int MEASURE_OK = 1;
constexpr int MEASURE_SENDFAIL = 2;
constexpr int MEASURE_NONSTD = 3;
constexpr int MEASURE_NOREPLY = 2147483647;

extern int32_t measureddelta;
extern uint16_t icmpseqbase;

int measure(long maxwait, long trialwait, const char *name, const sockaddr_in *addr);
uint16_t inetchecksum(const void *buf, int len);

// ---------------------------------------------------------------------------
// Timestamp exchange between keyed hosts (exchange.cpp)
//
// TSP_TIMEREQ (master to slave): seq names the trial, time the master's send
// time (s, µs).  TSP_TIMEREPLY (slave to master): the same seq, time the
// kernel's receive time stamp of the request (s, ns), the slave's name in
// the first EXCHANGE_NAMELEN bytes of the name field and, big-endian at
// EXCHANGE_TURNAROUND, the ns from that stamp to the reply's send time.

constexpr std::size_t EXCHANGE_NAMELEN = 56;  // name and NUL; longer names use ICMP
constexpr std::size_t EXCHANGE_TURNAROUND = 56;

extern int64_t exchangeddelta;    // µs, the host's clock minus ours, of the last exchange
extern uint16_t exchangeseqbase;  // seq of the first request of the next exchange

// The receive stamps on tspsock (SO_TIMESTAMPNS), once the host is keyed.
void enablestamps();
// Answers the TSP_TIMEREQ in lastmsg (signed, checked by readmsg).
void answerexchange();
// Measures one host with the exchange: MEASURE_OK with exchangeddelta, else
// MEASURE_NOREPLY.  Waits as measure does.
int exchange(long maxwait, long trialwait, const slave_host *e);
// Whether a correction from this address is fine: it comes from the master
// whose exchange this host answered within the last rounds.
bool finefrom(const sockaddr_in &from);
// Nanoseconds of the time of day now.
int64_t nowns();

// ---------------------------------------------------------------------------
// Network delta (networkdelta.cpp)

int32_t networkdelta();
extern int deltavalues;  // the clocks the last networkdelta took, this host's own included
int32_t approxmedian(float a, float *e, const int32_t *values, int n, unsigned limit);

// ---------------------------------------------------------------------------
// Synchronisation and correction (correct.cpp; syncround lives in master.cpp)

extern int deltaholdoff;
extern int trimshift;
// Microseconds asked of adjtime by adjustclock since start-up, and of those
// the parts that a later call cut short before they were slewed.
extern int64_t slewasked, slewcut;

void syncround(long correction);
// The same with a correction in µs; fine: it came from a measurement by the
// exchange, and goes on without roundms (and, with -R, untrimmed).
void syncroundus(int64_t correction, bool fine);
void sendcorrections(long correction);
void sendcorrectionsus(int64_t correction, bool fine);
void adjustclock(const timeval *c);
// adjustclock without the trimming of small corrections (-R's fine corrections).
void adjustclockfull(const timeval *c);
void settimeall();
void advancemsgtime(tsp_message *msg, const timeval *now);
// Adds the time from `from` to `to` to the message's time (host byte order).
void advancetime(tsp_message *msg, const timeval *from, const timeval *to);

// ---------------------------------------------------------------------------
// Slave role (slave.cpp) and election (candidate.cpp)

[[noreturn]] void slaveloop();
int election(net_entry *n);
void recordmaster(const tsp_message *msg);
void forgetmaster();
void delayreply();

// ---------------------------------------------------------------------------
// Rate learning (-R): the estimator (rate.cpp) and what the daemon does with
// it (frequency.cpp)
//
// The corrections a host receives tell it how its clock moves against the
// clock it follows: its master's, or for a master the median of its network.
// Each correction is a reading of the clock's phase, taken by the master's
// ICMP measurement and rounded to the 5 ms grain of roundms; between
// readings the host has slewed its clock (adjustclock) and let the frequency
// set here run.  Undoing both gives the phase the clock would have had on
// its own, whose slope is the clock's rate error.  A two-state filter
// (phase, rate) follows it, so that the rounding and the millisecond grain of
// the readings average out instead of swinging the rate.

constexpr double MAXRATE = 500;  // ppm: what ADJ_FREQUENCY can correct

// One correction as the estimator sees it.
struct rate_sample {
    double when;        // seconds on a monotonic clock
    double correction;  // ms the clock had to move, at its best guess
    double slewed;      // ms the clock was slewed by since the previous sample
    double ahead;       // ms the slews asked for now will still move it by
    double freq;        // ppm of frequency set since the previous sample
};

enum class rate_verdict {
    start,     // the first reading of a baseline: phase only
    update,    // counted
    outlier,   // far from what the estimate predicts: not counted
    step,      // a second outlier in line with the first: a new baseline from it
    lost,      // outliers in a row: the estimate no longer holds and starts over
    gap,       // too long since the previous one: a new baseline
    toolarge,  // beyond what a crystal can do since the last one counted: a new baseline
};

const char *rateverdicttext(rate_verdict v);

class rate_estimator {
public:
    // A rate (ppm, the clock's error: positive when it runs fast) known
    // within sigma ppm.
    explicit rate_estimator(double rate = 0, double sigma = MAXRATE);

    // The next reading of this baseline; its verdict.
    rate_verdict add(const rate_sample &s);
    // Forgets the phase (a time setting, a date change, another master, a
    // change of role): the next reading starts a new baseline.  More
    // uncertainty can be allowed for the rate, in ppm.
    void newbaseline(double widen = 0);

    double rate() const { return rate_; }
    double sigma() const;
    // The frequency that undoes the rate, within the kernel's bound.
    double frequency() const;
    // That frequency plus what takes up, over about two intervals, the
    // offset the clock is estimated to have after the last correction.
    double steering() const;
    bool started() const { return have_phase_; }
    double lastinterval() const { return interval_; }

private:
    void restart(const rate_sample &s);
    bool crystallike(double z, double when) const;
    bool repeatsstep(double nu, double when) const;

    double rate_;
    double prr_;  // ppm^2
    bool have_phase_ = false;
    double when_ = 0;
    double x_ = 0;  // ms: the clock's own phase (without corrections) at when_
    double pxx_ = 0, pxr_ = 0;
    double counted_when_ = 0, counted_z_ = 0;  // the last reading counted (or started from)
    double undone_ = 0;                        // ms: slews and frequency since the baseline began
    double ahead_ = 0;                         // ms: still to be slewed after the last reading
    double interval_ = 0;
    bool pending_ = false;  // an outlier waits for a second one to confirm a step
    double pending_when_ = 0, pending_z_ = 0;
    int outliers_ = 0;             // in a row
    double laststep_when_ = -1e9;  // the last step taken, and which way
    bool laststep_up_ = false;
};

// The correction a TSP_ADJTIME carries is roundms of the true one: the middle
// of the milliseconds that round to it.
double binmiddle(long correction);

extern int ratelearning;  // -R
constexpr const char *RATEDIR = "/var/lib/kairon";
constexpr const char *RATEFILE = "/var/lib/kairon/rate";

// The moment a correction arrives, taken before acting on it: seconds on the
// process clock (times) and what the clock has been slewed by so far.
struct rate_mark {
    double when;
    double slewed;  // ms
};

void startrate();
rate_mark markrate();
// A correction this host received from its master (name) at mark and acted
// on, or, with no name, the correction its own network's median gave it.
void learnrate(const char *master, long correction, const rate_mark &mark);
// The same for a correction not rounded by roundms (the exchange's), in ms.
void learnratefine(const char *master, double correction, const rate_mark &mark);
// Something other than drift moved the clock or its reference.
void dropbaseline(const char *why);

// ---------------------------------------------------------------------------
// Keys and authenticated messages (auth.cpp)
//
// With -K, every datagram this host sends carries a trailer after the 76
// bytes of the message: a marker, the key id, a replay guard, the address it
// was sent to and an HMAC-SHA256 over the message, the trailer's fields and
// the sender's address and port.  A daemon without -K reads the first 76
// bytes and never sees the trailer.

extern const char *keyfile;  // -K, or none
extern int allowunkeyed;     // -U: unsigned datagrams are taken as from an unkeyed host
extern volatile sig_atomic_t reloadwanted;  // SIGHUP arrived: re-read the key file

constexpr std::size_t MINSECRET = 16;  // bytes: 128 bits
constexpr std::size_t MAXSECRET = 64;
constexpr std::size_t MACLEN = 32;
constexpr std::size_t TRAILER_MAC = 20;  // offset of the MAC in the trailer
constexpr std::size_t TRAILERLEN = TRAILER_MAC + MACLEN;
constexpr std::size_t SIGNEDLEN = 76 + TRAILERLEN;
constexpr uint8_t TRAILER_MAGIC0 = 0x6b;
constexpr uint8_t TRAILER_MAGIC1 = 0x61;
constexpr uint8_t TRAILER_VERSION = 1;
constexpr const char *GUARDFILE = "/var/lib/kairon/guard";
constexpr int REJECTREPORT_SECONDS = 60;  // at most one line about rejections this often

struct authkey {
    uint32_t id;
    std::size_t secretlen;
    std::array<uint8_t, MAXSECRET> secret;
};
// The keys held: the first signs, all are accepted.
struct keyset {
    std::array<authkey, 2> keys{};
    std::size_t count = 0;
};

// The key file's text; 0 on success, else the line at fault (-1: the file
// as a whole) with *why.
int parsekeys(std::string_view text, keyset &out, std::string *why);
// Reads and checks a key file; on failure *error names the file (and line).
bool readkeyfile(const char *path, keyset &out, std::string *error);
// libnettle, loaded at run time (a daemon without keys never loads it).
constexpr const char *CRYPTOLIB = "libnettle.so.8";
bool loadcrypto(std::string *error);
// Takes the keys; libnettle must be loaded.
void usekeys(const keyset &k);
bool keyed();
// HMAC-SHA256 of the parts, one after the other, under held key number key.
bool keymac(std::size_t key, std::initializer_list<std::string_view> parts, uint8_t mac[MACLEN]);

// The replay guard: 32 bits of epoch, taken afresh from GUARDFILE at every
// start (and when the count runs out), then 32 bits of count.  A receiver
// keeps, per sender address and port, the highest guard and which of the 64
// below it were seen.
class replaywindow {
public:
    static constexpr uint64_t WINDOW = 64;
    bool accept(uint64_t guard);
    bool started() const { return started_; }
    uint64_t highest() const { return highest_; }
    // A window kept from an earlier run: only guards above highest pass.
    void restore(uint64_t highest)
    {
        started_ = true;
        highest_ = highest;
        seen_ = ~uint64_t{0};
    }

private:
    bool started_ = false;
    uint64_t highest_ = 0;
    uint64_t seen_ = 0;
};
struct guard_error {
    std::string what;
};
void startguard();     // throws guard_error
uint64_t nextguard();  // throws guard_error

// The receiver's side, kept across its restarts in SENDERSFILE: for each
// sender, the highest guard taken.  Saved when a sender's epoch changes (at
// most once a second), else at most once a minute while guards advance, and
// when SIGTERM or SIGINT ends a keyed daemon; loaded at start, so that a
// datagram captured before a restart is still a replay after it.
constexpr const char *SENDERSFILE = "/var/lib/kairon/senders";
constexpr std::size_t MAXSENDERS = 4096;
constexpr double SAVE_EPOCH_SECONDS = 1;
constexpr double SAVE_SECONDS = 60;
struct heardsender {
    in_addr_t addr;  // network byte order
    in_port_t port;  // network byte order
    uint64_t guard;  // the highest taken
};
// The file's text ("ADDR PORT GUARD" lines, # comments); 0 on success, else
// the line at fault (-1: the file as a whole) with *why.
int parsesenders(std::string_view text, std::vector<heardsender> &out, std::string *why);
// The replay check of one authentic datagram; records its guard.
bool acceptguard(const sockaddr_in &from, uint64_t guard);
// Writes the senders' guards to path (a new file renamed over the old).
bool savesenders(const char *path, std::string *error);
// Replaces the senders' guards by those of path: 0; -1 if there is no
// such file, 1 if it is damaged or unreadable (*error says why; none kept).
int loadsenders(const char *path, std::string *error);
void forgetsenders();
// The daemon's side: loads SENDERSFILE (a fault is logged, and the table
// starts empty) and takes SIGTERM and SIGINT to save it before ending.
void startsenders();
// Signals a keyed daemon took, acted on between waits: SIGHUP re-reads the
// keys; SIGTERM and SIGINT save the senders' guards and end the daemon as
// the signal would have.
void takesignals();
// The mask for readmsg's wait (pselect) once startsenders has blocked those
// signals outside it; none before.
const sigset_t *signalswaitmask();

constexpr int AUTH_OK = 0;
constexpr int AUTH_UNSIGNED = 1;
constexpr int AUTH_UNKNOWNKEY = 2;
constexpr int AUTH_BADMAC = 3;
constexpr int AUTH_REPLAYED = 4;
constexpr int AUTH_MISDIRECTED = 5;
constexpr int AUTH_MALFORMED = 6;
constexpr int AUTH_VERDICTS = 7;
const char *authverdicttext(int verdict);

// Writes message (network byte order) and trailer into out (SIGNEDLEN
// bytes); the length, 0 if the MAC failed.
std::size_t signdatagram(uint8_t *out, const tsp_message *msg, const sockaddr_in &from,
                         const sockaddr_in &dest, uint64_t guard);
// Checks a received datagram's trailer (no replay check); on AUTH_OK *guard
// is its guard.  isdest says whether an address is one this receiver hears.
int checkdatagram(const uint8_t *in, std::size_t len, const sockaddr_in &from,
                  bool (*isdest)(in_addr_t), uint64_t *guard);
// checkdatagram and the replay check, for the daemon.
int authenticate(const uint8_t *in, std::size_t len, const sockaddr_in &from);
// The source address and port that tspsock sends to dest from.
bool sourcefor(const sockaddr_in &dest, sockaddr_in *from);
// Counts a rejected datagram; logs at most once per REJECTREPORT_SECONDS.
void countrejection(int verdict, const sockaddr_in &from, const tsp_message &msg);
// Whether a refusal may be sent now (a few per second at most).
bool mayrefuse();
// -K at start-up: reads the keys or ends the daemon; takes the guard's
// epoch; installs the SIGHUP handler.
void loadkeys();
// SIGHUP: re-reads the key file; keeps the old keys if it is bad.
void reloadkeys();
