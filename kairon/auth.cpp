// Keys and authenticated messages (-K): the key file, the trailer that a
// keyed host appends to every datagram it sends, its check on receipt, the
// replay guard, and the bounded report of what was rejected.
//
// The MAC is HMAC-SHA256 from Nettle (libnettle): a small library of
// cryptographic primitives, maintained and security-supported by the
// distribution and on every Debian system (GnuTLS and apt use it).  It needs
// only libc and costs a keyed daemon a few hundred kB of memory, where a
// full toolkit's library cost several MB.  It is loaded only when keys are
// taken, so that a daemon without -K stays as it was: linked against libc
// and libutil alone, with the same memory.
#include "kairon.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>

const char *keyfile;
int allowunkeyed;
volatile sig_atomic_t reloadwanted;

namespace {

keyset heldkeys;
uint64_t guardnext;  // the guard of the next datagram this process signs
uint64_t guardend;   // the first guard of the next epoch

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v & 0xff);
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v & 0xff);
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t get64(const uint8_t *p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }

int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view nextword(std::string_view &line)
{
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(b);
    std::size_t e = line.find_first_of(" \t");
    std::string_view w = line.substr(0, e);
    line.remove_prefix(e == std::string_view::npos ? line.size() : e);
    return w;
}

// One line "ID SECRET"; an empty result is success.
std::string parseline(std::string_view line, authkey &k)
{
    const std::string_view id = nextword(line);
    const std::string_view secret = nextword(line);
    if (!nextword(line).empty())
        return "more than a key id and a secret";
    if (secret.empty())
        return "a key id needs a secret";
    uint64_t n = 0;
    for (char c : id) {
        if (c < '0' || c > '9' || n > 0xffffffffULL / 10)
            return "key id is not a number from 1 to 4294967295";
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > 0xffffffffULL)
        return "key id is not a number from 1 to 4294967295";
    if (secret.size() % 2 != 0 || secret.size() > 2 * MAXSECRET)
        return "secret is not an even number of at most 128 hex digits";
    if (secret.size() < 2 * MINSECRET)
        return "secret is shorter than 128 bits (32 hex digits)";
    for (std::size_t i = 0; i < secret.size(); i += 2) {
        const int hi = hexdigit(secret[i]);
        const int lo = hexdigit(secret[i + 1]);
        if (hi < 0 || lo < 0)
            return "secret is not hexadecimal";
        k.secret[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    k.id = static_cast<uint32_t>(n);
    k.secretlen = secret.size() / 2;
    return "";
}

// The calls of libnettle this unit makes, looked up when it is loaded.
struct maccalls {
    decltype(&hmac_sha256_set_key) set_key;
    decltype(&hmac_sha256_update) update;
    decltype(&hmac_sha256_digest) digest;
    decltype(&memeql_sec) equal;
};
maccalls crypto;
bool cryptoloaded;

template <typename T>
bool lookup(void *lib, const char *name, T &fn)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
    return fn != nullptr;
}

// One HMAC state per key held, set up when the keys are taken: the digest
// leaves it ready for the next datagram under the same key.
std::array<hmac_sha256_ctx, 2> macctx{};

}  // namespace

bool keymac(std::size_t key, std::initializer_list<std::string_view> parts, uint8_t mac[MACLEN])
{
    if (key >= heldkeys.count)
        return false;
    hmac_sha256_ctx &ctx = macctx[key];
    for (std::string_view p : parts)
        crypto.update(&ctx, p.size(), reinterpret_cast<const uint8_t *>(p.data()));
    crypto.digest(&ctx, MACLEN, mac);
    return true;
}

namespace {

std::string_view bytes(const void *p, std::size_t n)
{
    return std::string_view(static_cast<const char *>(p), n);
}

// The MAC of a datagram: the message as on the wire, the trailer up to its
// MAC (key id, guard, destination), and the sender's address and port.
bool datagrammac(const authkey &k, const uint8_t *datagram, const sockaddr_in &from,
                 uint8_t mac[MACLEN])
{
    return keymac(static_cast<std::size_t>(&k - heldkeys.keys.data()),
                  {bytes(datagram, sizeof(tsp_message) + TRAILER_MAC),
                   bytes(&from.sin_addr.s_addr, 4), bytes(&from.sin_port, 2)},
                  mac);
}

// Replay windows of the senders heard, by address and port.  Only datagrams
// with a valid MAC make an entry, so only holders of a key can fill it.
struct senderstate {
    replaywindow window;
    uint64_t lastuse;
};
std::unordered_map<uint64_t, senderstate> senders;
uint64_t usecounter;

uint64_t senderkey(in_addr_t addr, in_port_t port) { return (uint64_t{addr} << 16) | port; }

senderstate &senderentry(uint64_t key)
{
    auto it = senders.find(key);
    if (it == senders.end()) {
        if (senders.size() >= MAXSENDERS) {
            auto oldest = senders.begin();
            for (auto i = senders.begin(); i != senders.end(); ++i)
                if (i->second.lastuse < oldest->second.lastuse)
                    oldest = i;
            senders.erase(oldest);
        }
        it = senders.emplace(key, senderstate{}).first;
    }
    it->second.lastuse = ++usecounter;
    return it->second;
}

// What the senders' file lacks since it was written, and when that was (s).
bool sendersdirty;
bool epochchanged;
double lastsave = -1e9;
bool savefailing;
bool daemonsaves;  // startsenders ran: this process keeps the file
volatile sig_atomic_t stopsignal;
// The signal mask of the waits in readmsg, once the keyed daemon's signals
// are blocked everywhere else.
sigset_t waitmask;
bool waitmaskset;

void sigstop(int sig) { stopsignal = sig; }

// A destination this host receives on: its own addresses, the broadcast
// (or point-to-point peer) address of one of its networks, the limited
// broadcast.
bool mydestination(in_addr_t dest)
{
    if (dest == htonl(INADDR_BROADCAST) || isownaddr(dest))
        return true;
    for (const net_entry *n = nettable; n != nullptr; n = n->next)
        if (n->dest_addr.sin_addr.s_addr == dest)
            return true;
    return false;
}

// Rejections since the last report, by verdict.
std::array<unsigned long, AUTH_VERDICTS> rejected;
double lastreport = -1e9;

double monotonicseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr std::array<const char *, AUTH_VERDICTS> VERDICTTEXT = {
    "authenticated", "unsigned", "unknown key", "bad MAC", "replayed", "misdirected", "malformed",
};

// Refusals answer operators' requests; bounded like the log so that forged
// requests cannot turn the host into a sender of floods.
constexpr int REFUSALS_PER_SECOND = 5;
double refusalsecond = -1;
int refusalsthissecond;

void takeguardepoch(const char *path);

void sigreload(int) { reloadwanted = 1; }

}  // namespace

namespace {

// A decimal number that fills the word and fits in v.
template <typename T>
bool wholenumber(std::string_view word, T &v)
{
    const char *end = word.data() + word.size();
    const auto r = std::from_chars(word.data(), end, v);
    return !word.empty() && r.ec == std::errc{} && r.ptr == end;
}

bool writeall(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the senders' guards as the file keeps them, a page at a time (a
// full table as one string would raise the daemon's peak memory).
bool writesenders(int fd)
{
    std::array<char, 4096> page;
    std::size_t used = static_cast<std::size_t>(std::snprintf(
        page.data(), page.size(), "# kairon: the highest replay guard taken from each sender\n"));
    for (const auto &[key, s] : senders) {
        if (!s.window.started())
            continue;
        if (page.size() - used < 64) {
            if (!writeall(fd, std::string_view(page.data(), used)))
                return false;
            used = 0;
        }
        const in_addr a{static_cast<in_addr_t>(key >> 16)};
        std::array<char, INET_ADDRSTRLEN> dotted{};
        inet_ntop(AF_INET, &a, dotted.data(), dotted.size());
        used += static_cast<std::size_t>(
            std::snprintf(page.data() + used, page.size() - used, "%s %u %llu\n", dotted.data(),
                          unsigned{ntohs(static_cast<in_port_t>(key & 0xffff))},
                          static_cast<unsigned long long>(s.window.highest())));
    }
    return writeall(fd, std::string_view(page.data(), used));
}

// Makes a rename in path's directory durable.
void syncdirectory(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
}

}  // namespace

bool acceptguard(const sockaddr_in &from, uint64_t guard)
{
    senderstate &s = senderentry(senderkey(from.sin_addr.s_addr, from.sin_port));
    const bool known = s.window.started();
    const uint64_t before = s.window.highest();
    if (!s.window.accept(guard))
        return false;
    if (guard > before || !known) {
        sendersdirty = true;
        epochchanged = epochchanged || !known || guard >> 32 != before >> 32;
    }
    if (daemonsaves && sendersdirty) {
        const double since = monotonicseconds() - lastsave;
        if (since >= (epochchanged ? SAVE_EPOCH_SECONDS : SAVE_SECONDS)) {
            std::string error;
            if (!savesenders(SENDERSFILE, &error) && !savefailing)
                syslog(LOG_ERR, "cannot keep the senders' replay guards: %s", error.c_str());
            savefailing = !error.empty();
        }
    }
    return true;
}

void forgetsenders()
{
    senders.clear();
    sendersdirty = epochchanged = false;
}

namespace {

// One line of the senders' file without its newline: false if it holds no
// sender (*isempty: a comment or an empty line) or is not one.
bool senderline(std::string_view line, heardsender &h, bool *isempty)
{
    *isempty = line.empty() || line[0] == '#';
    if (*isempty)
        return false;
    const std::string addr(nextword(line));
    const std::string_view port = nextword(line);
    const std::string_view guard = nextword(line);
    in_addr a{};
    uint16_t p = 0;
    uint64_t g = 0;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || !wholenumber(port, p) ||
        !wholenumber(guard, g) || !nextword(line).empty() || p == 0 || g == 0)
        return false;
    h = heardsender{a.s_addr, htons(p), g};
    return true;
}

// Reads the senders' file a page at a time (readpage, as read(2) does),
// giving each sender to take; 0 at its end, else the line at fault (-1: a
// failed read) with *why.
template <typename R, typename F>
int readsenders(R readpage, F take, std::string *why)
{
    std::array<char, 4096> page;
    std::string line;  // the part of a line that a page ended in
    int lineno = 0;
    std::size_t count = 0;
    for (;;) {
        const ssize_t n = readpage(page.data(), page.size());
        if (n < 0) {
            *why = std::strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        std::string_view rest(page.data(), static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
            line.append(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
            lineno++;
            heardsender h{};
            bool isempty = false;
            if (!senderline(line, h, &isempty) && !isempty) {
                *why = "not an address, a port and a guard";
                return lineno;
            }
            line.clear();
            if (isempty)
                continue;
            if (++count > MAXSENDERS) {
                *why = "more than " + std::to_string(MAXSENDERS) + " senders";
                return lineno;
            }
            take(h);
        }
        line.append(rest);
        if (line.size() > 256) {
            *why = "not an address, a port and a guard";
            return lineno + 1;
        }
    }
    if (!line.empty()) {
        *why = "the last line is cut short";
        return lineno + 1;
    }
    return 0;
}

}  // namespace

int parsesenders(std::string_view text, std::vector<heardsender> &out, std::string *why)
{
    out.clear();
    auto fromtext = [&text](char *to, std::size_t size) {
        const std::size_t n = text.copy(to, size);
        text.remove_prefix(n);
        return static_cast<ssize_t>(n);
    };
    return readsenders(
        fromtext, [&out](const heardsender &h) { out.push_back(h); }, why);
}

bool savesenders(const char *path, std::string *error)
{
    lastsave = monotonicseconds();
    // A new file, complete on disk before it takes the old one's name: a
    // crash leaves the old file or the new one, never a part.
    const std::string tmp = std::string(path) + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writesenders(fd) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        *error = tmp + ": " + std::strerror(err);
        unlink(tmp.c_str());
        return false;
    }
    syncdirectory(path);
    error->clear();
    sendersdirty = epochchanged = false;
    return true;
}

int loadsenders(const char *path, std::string *error)
{
    forgetsenders();
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return errno == ENOENT ? -1 : 1;
    }
    std::string why;
    const int line = readsenders([fd](char *to, std::size_t size) { return read(fd, to, size); },
                                 [](const heardsender &h) {
                                     // (a sender listed twice keeps its highest guard)
                                     replaywindow &w =
                                         senderentry(senderkey(h.addr, h.port)).window;
                                     w.restore(std::max(h.guard, w.highest()));
                                 },
                                 &why);
    close(fd);
    if (line != 0) {
        forgetsenders();  // all or nothing
        *error = std::string(path) + (line > 0 ? ":" + std::to_string(line) : "") + ": " + why;
        return 1;
    }
    return 0;
}

void startsenders()
{
    std::string error;
    if (const int r = loadsenders(SENDERSFILE, &error); r == 0) {
        trace("auth: took the replay guards of %zu senders\n", senders.size());
    } else {
        syslog(r < 0 ? LOG_NOTICE : LOG_WARNING, "%s; the senders' replay guards start empty",
               error.c_str());
        trace("auth: %s; the senders' replay guards start empty\n", error.c_str());
    }
    daemonsaves = true;
    struct sigaction sa {};
    sa.sa_handler = sigstop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The signals are taken only inside readmsg's wait, which unblocks them
    // atomically: one that comes while the daemon works waits for it rather
    // than slipping in between the flags' check and the wait.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGHUP);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    if (sigprocmask(SIG_BLOCK, &taken, &waitmask) == 0) {
        sigdelset(&waitmask, SIGHUP);
        sigdelset(&waitmask, SIGTERM);
        sigdelset(&waitmask, SIGINT);
        waitmaskset = true;
    }
}

const sigset_t *signalswaitmask() { return waitmaskset ? &waitmask : nullptr; }

void takesignals()
{
    if (reloadwanted)
        reloadkeys();
    const int sig = stopsignal;
    if (sig == 0)
        return;
    std::string error;
    if (!savesenders(SENDERSFILE, &error))
        syslog(LOG_ERR, "cannot keep the senders' replay guards: %s", error.c_str());
    // Ends as the signal would have ended a daemon without keys.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    if (raise(sig) != 0)
        std::_Exit(128 + sig);
}

const char *authverdicttext(int verdict)
{
    return verdict >= 0 && verdict < AUTH_VERDICTS ? VERDICTTEXT[static_cast<std::size_t>(verdict)]
                                                   : "?";
}

bool replaywindow::accept(uint64_t guard)
{
    if (!started_ || guard > highest_) {
        const uint64_t shift = started_ ? guard - highest_ : WINDOW;
        seen_ = shift >= WINDOW ? 0 : seen_ << shift;
        seen_ |= 1;
        highest_ = guard;
        started_ = true;
        return true;
    }
    const uint64_t back = highest_ - guard;
    if (back >= WINDOW)
        return false;
    const uint64_t bit = uint64_t{1} << back;
    if ((seen_ & bit) != 0)
        return false;
    seen_ |= bit;
    return true;
}

int parsekeys(std::string_view text, keyset &out, std::string *why)
{
    out = keyset{};
    int lineno = 0;
    while (!text.empty()) {
        lineno++;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        authkey k{};
        std::string problem = parseline(line, k);
        if (problem.empty() && out.count == out.keys.size())
            problem = "more than two keys";
        for (std::size_t i = 0; problem.empty() && i < out.count; i++)
            if (out.keys[i].id == k.id)
                problem = "key " + std::to_string(k.id) + " is listed twice";
        if (!problem.empty()) {
            *why = problem;
            return lineno;
        }
        out.keys[out.count++] = k;
    }
    if (out.count == 0) {
        *why = "no key";
        return -1;
    }
    return 0;
}

bool readkeyfile(const char *path, keyset &out, std::string *error)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *error = std::string(path) + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) {
        *error = std::string(path) + ": not a regular file";
        ok = false;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = std::string(path) + ": group or others may read or change it (chmod 600 it)";
        ok = false;
    }
    std::array<char, 4096> buf;
    while (ok) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            *error = std::string(path) + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            text.append(buf.data(), static_cast<std::size_t>(n));
        }
        if (text.size() > 65536) {
            *error = std::string(path) + ": too large for a key file";
            ok = false;
        }
    }
    close(fd);
    if (ok) {
        std::string why;
        const int line = parsekeys(text, out, &why);
        if (line > 0)
            *error = std::string(path) + ":" + std::to_string(line) + ": " + why;
        else if (line < 0)
            *error = std::string(path) + ": " + why;
        ok = line == 0;
    }
    explicit_bzero(text.data(), text.size());
    explicit_bzero(buf.data(), buf.size());
    return ok;
}

bool loadcrypto(std::string *error)
{
    if (cryptoloaded)
        return true;
    void *lib = dlopen(CRYPTOLIB, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *why = dlerror();
        *error = why != nullptr ? why : CRYPTOLIB;
        return false;
    }
    // The header's names are macros for the library's own (nettle_...).
    maccalls c{};
    const bool ok = lookup(lib, "nettle_hmac_sha256_set_key", c.set_key) &&
                    lookup(lib, "nettle_hmac_sha256_update", c.update) &&
                    lookup(lib, "nettle_hmac_sha256_digest", c.digest) &&
                    lookup(lib, "nettle_memeql_sec", c.equal);
    if (!ok) {
        *error = std::string(CRYPTOLIB) + ": lacks the calls of HMAC-SHA256";
        dlclose(lib);
        return false;
    }
    crypto = c;
    cryptoloaded = true;
    return true;
}

void usekeys(const keyset &k)
{
    // The states hold what the key derives to: cleared with the old keys.
    explicit_bzero(macctx.data(), sizeof macctx);
    explicit_bzero(&heldkeys, sizeof heldkeys);
    heldkeys = k;
    for (std::size_t i = 0; i < heldkeys.count; i++)
        crypto.set_key(&macctx[i], heldkeys.keys[i].secretlen, heldkeys.keys[i].secret.data());
}

bool keyed() { return heldkeys.count > 0; }

namespace {

void takeguardepoch(const char *path)
{
    // The epoch is kept where -R keeps its rate: a private directory of
    // the daemon's own.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT && mkdir(RATEDIR, 0755) == 0)
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw guard_error{std::string(path) + ": " + std::strerror(errno)};
    flock(fd, LOCK_EX);
    std::array<char, 32> buf{};
    const ssize_t n = pread(fd, buf.data(), buf.size() - 1, 0);
    const uint64_t last = n > 0 ? std::strtoull(buf.data(), nullptr, 10) : 0;
    // Never below the time of day in seconds either: a host that lost the
    // file (a new disk, a purge) starts above the epochs it used before,
    // which its receivers remember (SENDERSFILE), unless its clock is now
    // behind the time of those starts.
    const auto now = static_cast<uint64_t>(std::max<time_t>(std::time(nullptr), 0));
    const uint64_t epoch = std::max(last + 1, now < 0xffffffffULL ? now : 0);
    const int len =
        std::snprintf(buf.data(), buf.size(), "%llu\n", static_cast<unsigned long long>(epoch));
    const bool ok = epoch <= 0xffffffffULL && ftruncate(fd, 0) == 0 &&
                    pwrite(fd, buf.data(), static_cast<std::size_t>(len), 0) == len &&
                    fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok)
        throw guard_error{std::string(path) + ": " + std::strerror(err)};
    guardnext = epoch << 32;
    guardend = (epoch + 1) << 32;
}

}  // namespace

void startguard() { takeguardepoch(GUARDFILE); }

uint64_t nextguard()
{
    if (guardnext == guardend)
        takeguardepoch(GUARDFILE);
    return guardnext++;
}

std::size_t signdatagram(uint8_t *out, const tsp_message *msg, const sockaddr_in &from,
                         const sockaddr_in &dest, uint64_t guard)
{
    std::memcpy(out, msg, sizeof *msg);
    uint8_t *t = out + sizeof *msg;
    std::memset(t, 0, TRAILERLEN);
    t[0] = TRAILER_MAGIC0;
    t[1] = TRAILER_MAGIC1;
    t[2] = TRAILER_VERSION;
    const authkey &k = heldkeys.keys[0];
    put32(t + 4, k.id);
    put64(t + 8, guard);
    std::memcpy(t + 16, &dest.sin_addr.s_addr, 4);
    if (!datagrammac(k, out, from, t + TRAILER_MAC))
        return 0;
    return SIGNEDLEN;
}

int checkdatagram(const uint8_t *in, std::size_t len, const sockaddr_in &from,
                  bool (*isdest)(in_addr_t), uint64_t *guard)
{
    if (len == sizeof(tsp_message))
        return AUTH_UNSIGNED;
    const uint8_t *t = in + sizeof(tsp_message);
    if (len != SIGNEDLEN || t[0] != TRAILER_MAGIC0 || t[1] != TRAILER_MAGIC1 ||
        t[2] != TRAILER_VERSION || t[3] != 0)
        return AUTH_MALFORMED;
    const uint32_t id = get32(t + 4);
    const authkey *k = nullptr;
    for (std::size_t i = 0; i < heldkeys.count; i++)
        if (heldkeys.keys[i].id == id)
            k = &heldkeys.keys[i];
    if (k == nullptr)
        return AUTH_UNKNOWNKEY;
    uint8_t mac[MACLEN];
    if (!datagrammac(*k, in, from, mac) || crypto.equal(mac, t + TRAILER_MAC, MACLEN) == 0)
        return AUTH_BADMAC;
    in_addr_t dest;
    std::memcpy(&dest, t + 16, 4);
    if (!isdest(dest))
        return AUTH_MISDIRECTED;
    *guard = get64(t + 8);
    return AUTH_OK;
}

int authenticate(const uint8_t *in, std::size_t len, const sockaddr_in &from)
{
    uint64_t guard = 0;
    const int v = checkdatagram(in, len, from, mydestination, &guard);
    if (v != AUTH_OK)
        return v;
    return acceptguard(from, guard) ? AUTH_OK : AUTH_REPLAYED;
}

bool sourcefor(const sockaddr_in &dest, sockaddr_in *from)
{
    // The kernel's choice of source address for dest, as the receiver will
    // see it; the port is the service's, bound on every address.
    *from = sockaddr_in{};
    from->sin_family = AF_INET;
    from->sin_port = tspport;
    // On an attached network it is the interface's address; elsewhere (an
    // operator's request from afar, loopback) the route decides.
    if (const net_entry *n = netof(dest.sin_addr.s_addr)) {
        from->sin_addr.s_addr = n->my_addr;
        return true;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in probe{};
    socklen_t len = sizeof probe;
    const bool ok = connect(s, reinterpret_cast<const sockaddr *>(&dest), sizeof dest) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr *>(&probe), &len) == 0;
    close(s);
    from->sin_addr = probe.sin_addr;
    return ok;
}

void countrejection(int verdict, const sockaddr_in &from, const tsp_message &msg)
{
    rejected[static_cast<std::size_t>(verdict)]++;
    const double now = monotonicseconds();
    if (now - lastreport < REJECTREPORT_SECONDS)
        return;
    lastreport = now;
    const heardname who(msg);
    std::string counts;
    unsigned long total = 0;
    for (std::size_t v = 1; v < rejected.size(); v++) {
        total += rejected[v];
        if (rejected[v] != 0)
            counts +=
                (counts.empty() ? "" : ", ") + std::to_string(rejected[v]) + " " + VERDICTTEXT[v];
    }
    syslog(LOG_WARNING, "rejected %lu datagram%s (%s); last: %s %s from %s (%s)", total,
           total == 1 ? "" : "s", counts.c_str(), authverdicttext(verdict), typename_of(msg.type),
           inet_ntoa(from.sin_addr), who.text);
    trace("auth: rejected %lu (%s); last: %s %s from %s\n", total, counts.c_str(),
          authverdicttext(verdict), typename_of(msg.type), inet_ntoa(from.sin_addr));
    rejected.fill(0);
}

bool mayrefuse()
{
    const double now = monotonicseconds();
    if (now - refusalsecond >= 1) {
        refusalsecond = now;
        refusalsthissecond = 0;
    }
    return refusalsthissecond++ < REFUSALS_PER_SECOND;
}

void loadkeys()
{
    keyset k;
    std::string error;
    if (!loadcrypto(&error)) {
        std::fprintf(stderr, "kairon: cannot load the MAC's library: %s\n", error.c_str());
        std::exit(1);
    }
    if (!readkeyfile(keyfile, k, &error)) {
        std::fprintf(stderr, "kairon: %s\n", error.c_str());
        std::exit(1);
    }
    usekeys(k);
    explicit_bzero(&k, sizeof k);
    try {
        startguard();
    } catch (const guard_error &e) {
        std::fprintf(stderr, "kairon: cannot keep the replay guard: %s\n", e.what.c_str());
        std::exit(1);
    }
    struct sigaction sa {};
    sa.sa_handler = sigreload;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
}

void reloadkeys()
{
    reloadwanted = 0;
    keyset k;
    std::string error;
    if (!readkeyfile(keyfile, k, &error)) {
        syslog(LOG_ERR, "keys not reloaded, keeping the old ones: %s", error.c_str());
        trace("auth: keys not reloaded: %s\n", error.c_str());
        return;
    }
    usekeys(k);
    syslog(LOG_NOTICE, "reloaded %zu key%s from %s, signing with key %u", k.count,
           k.count == 1 ? "" : "s", keyfile, k.keys[0].id);
    trace("auth: reloaded %zu keys, signing with key %u\n", k.count, k.keys[0].id);
    explicit_bzero(&k, sizeof k);
}
