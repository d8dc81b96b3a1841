// -R: the clock's frequency, learned from the corrections the host receives
// (rate.cpp), set with adjtimex, and kept across restarts in RATEFILE.
//
// A slave learns from its master's TSP_ADJTIME, a master from the
// corrections its own network's median gives it, so that a master follows
// the network it measures in rate as it does in phase.  Whatever moves the
// clock or its reference other than drift (a time setting, a date change,
// another master, a change of role) starts a new baseline; the learned rate
// stays.
#include "kairon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/timex.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

int ratelearning;

namespace {

constexpr double SAVED_SIGMA = 10;   // ppm: how far a saved rate is trusted
constexpr double NEWMASTER_PPM = 5;  // more room for the rate under another master
// A change of the learned frequency is logged when it is this large (ppm)
// and sure: beyond three standard deviations of the two estimates.
constexpr double LARGE_CHANGE = 10;
constexpr double FREQ_UNIT = 65536;  // the kernel's frequency: ppm x 2^16
constexpr std::size_t RATEFILE_MAX = 64;
constexpr const char *RATETEMP = "/var/lib/kairon/rate.new";

rate_estimator estimator;
double freqset;      // ppm, as the kernel last reported it
double loggedfreq;   // the learned frequency last logged (or started from)
double loggedsigma;  // and how well it was known then
char saved[32];      // the text last written to RATEFILE
bool savefailed;     // reported once until a save succeeds
bool setfailed;      // reported once until a setting succeeds
double lastslewed;   // ms slewed by the time of the last correction learned from

// Whom the baseline follows: a master by name on a network, or this host's
// own network median.
char followed[HOSTNAMELEN];
net_entry *followednet;
bool followsown;

bool kernelfrequency(double *ppm)
{
    timex tx{};
    if (adjtimex(&tx) < 0)
        return false;
    *ppm = static_cast<double>(tx.freq) / FREQ_UNIT;
    return true;
}

void setfrequency(double ppm)
{
    timex tx{};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = std::lround(std::clamp(ppm, -MAXRATE, MAXRATE) * FREQ_UNIT);
    if (adjtimex(&tx) < 0) {
        if (!setfailed)
            syslog(LOG_ERR, "adjtimex: %m");
        setfailed = true;
        kernelfrequency(&freqset);
        return;
    }
    setfailed = false;
    freqset = static_cast<double>(tx.freq) / FREQ_UNIT;
}

void formatrate(char *text, std::size_t size, double ppm)
{
    std::snprintf(text, size, "%.3f\n", ppm);
}

// The saved frequency, if the file holds one that makes sense; a file that
// does not is reported and ignored.
bool readratefile(double *ppm)
{
    int fd = open(RATEFILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            syslog(LOG_WARNING, "ignoring %s: %m", RATEFILE);
        return false;
    }
    char text[RATEFILE_MAX + 1];
    ssize_t n = read(fd, text, sizeof text);
    int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        syslog(LOG_WARNING, "ignoring %s: %m", RATEFILE);
        return false;
    }
    text[std::min<std::size_t>(static_cast<std::size_t>(n), RATEFILE_MAX)] = '\0';
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    bool number = static_cast<std::size_t>(n) <= RATEFILE_MAX && end != text && errno == 0 &&
                  std::memchr(text, '\0', static_cast<std::size_t>(n)) == nullptr;
    while (number && *end != '\0')
        number = std::isspace(static_cast<unsigned char>(*end++)) != 0;
    if (!number || !std::isfinite(v)) {
        syslog(LOG_WARNING, "ignoring %s: not a frequency in ppm", RATEFILE);
        return false;
    }
    if (std::fabs(v) > MAXRATE) {
        syslog(LOG_WARNING, "ignoring %s: %.3f ppm is beyond %.0f ppm", RATEFILE, v, MAXRATE);
        return false;
    }
    *ppm = v;
    formatrate(saved, sizeof saved, v);
    return true;
}

bool writeall(int fd, const char *text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

int opentemp()
{
    return open(RATETEMP, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Written beside the file and renamed over it, so that a reader (or a crash)
// sees the old frequency or the new one, never a part.  False with errno set.
bool replaceratefile(const char *text)
{
    int fd = opentemp();
    if (fd < 0 && errno == ENOENT && mkdir(RATEDIR, 0755) == 0)
        fd = opentemp();
    if (fd < 0)
        return false;
    if (!writeall(fd, text) || fsync(fd) < 0) {
        int err = errno;
        close(fd);
        unlink(RATETEMP);
        errno = err;
        return false;
    }
    if (close(fd) < 0 || rename(RATETEMP, RATEFILE) < 0) {
        int err = errno;
        unlink(RATETEMP);
        errno = err;
        return false;
    }
    return true;
}

void saverate()
{
    char text[sizeof saved];
    formatrate(text, sizeof text, estimator.frequency());
    if (std::strcmp(text, saved) == 0)
        return;
    if (!replaceratefile(text)) {
        if (!savefailed)
            syslog(LOG_WARNING, "cannot save the clock's rate in %s: %m", RATEFILE);
        savefailed = true;
        return;
    }
    savefailed = false;
    std::memcpy(saved, text, sizeof saved);
}

// Logs a large change once: while the estimate settles after it, the
// smaller moves that follow are not sure enough to be logged again.
void logchange()
{
    const double learned = estimator.frequency();
    const double change = std::fabs(learned - loggedfreq);
    const double sigma = estimator.sigma();
    if (change < LARGE_CHANGE || change < 3 * std::sqrt(sigma * sigma + loggedsigma * loggedsigma))
        return;
    syslog(LOG_NOTICE, "frequency correction changed from %+.1f to %+.1f ppm", loggedfreq, learned);
    loggedfreq = learned;
    loggedsigma = sigma;
}

// A new baseline: the phase goes, the rate stays, known widen ppm less well.
void forgetphase(const char *why, double widen = 0)
{
    if (estimator.started())
        trace("rate: baseline dropped: %s\n", why);
    estimator.newbaseline(widen);
}

// Starts a new baseline when the correction comes from another source than
// the last one.
void follow(const char *master)
{
    const bool own = master == nullptr;
    const bool same = own ? followsown
                          : !followsown && followednet == upnet &&
                                std::strncmp(followed, master, sizeof followed) == 0;
    if (same)
        return;
    forgetphase(own ? "now following this network" : "new master", NEWMASTER_PPM);
    followsown = own;
    followednet = own ? nullptr : upnet;
    std::memset(followed, 0, sizeof followed);
    if (!own)
        std::strncpy(followed, master, sizeof followed - 1);
}

// Seconds on the process clock, which no setting of the time moves.
double ratetime()
{
    static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    static uint32_t last;
    static double seconds;
    static bool started;
    tms unused;
    const auto now = static_cast<uint32_t>(times(&unused));
    if (started)
        seconds += static_cast<double>(static_cast<uint32_t>(now - last)) / hz;
    started = true;
    last = now;
    return seconds;
}

// The ms adjtime has moved the clock by since start-up: what was asked, less
// what was cut short, less what is still to come.
double slewedsofar()
{
    timeval pending{};
    adjtime(nullptr, &pending);
    const int64_t still = pending.tv_sec * 1000000L + pending.tv_usec;
    return static_cast<double>(slewasked - slewcut - still) / 1000;
}

}  // namespace

rate_mark markrate()
{
    if (!ratelearning)
        return {0, 0};
    return {ratetime(), slewedsofar()};
}

void startrate()
{
    if (!ratelearning)
        return;
    lastslewed = markrate().slewed;
    double ppm = 0;
    if (readratefile(&ppm)) {
        estimator = rate_estimator(-ppm, SAVED_SIGMA);
        trace("rate: frequency %+.3f ppm from %s\n", ppm, RATEFILE);
    } else {
        kernelfrequency(&ppm);
        estimator = rate_estimator(-ppm, MAXRATE);
        trace("rate: frequency %+.3f ppm as the kernel has it\n", ppm);
    }
    loggedfreq = estimator.frequency();
    loggedsigma = 0;
    setfrequency(estimator.frequency());
}

namespace {

// One reading: correction is what it tells (ms), the best guess of what the
// clock had to move; shown is the correction as the trace prints it.
void learnfrom(const char *master, double correction, const char *shown, const rate_mark &mark)
{
    const double slewed = mark.slewed - lastslewed;
    lastslewed = mark.slewed;
    follow(master);
    const double ahead = static_cast<double>(slewasked - slewcut) / 1000 - mark.slewed;
    const rate_sample s{mark.when, correction, slewed, ahead, freqset};
    const rate_verdict v = estimator.add(s);
    setfrequency(estimator.steering());
    trace("rate: %s ms from %s, %s; rate %+.3f ppm +- %.3f, frequency %+.3f ppm\n", shown,
          master ? master : "this network", rateverdicttext(v), estimator.rate(), estimator.sigma(),
          freqset);
    if (v == rate_verdict::update || v == rate_verdict::step || v == rate_verdict::lost) {
        saverate();
        logchange();
    }
}

}  // namespace

void learnrate(const char *master, long correction, const rate_mark &mark)
{
    if (!ratelearning)
        return;
    if (master == nullptr && deltavalues <= 1)
        return;  // nobody measured: the median is this host's own clock
    char shown[32];
    std::snprintf(shown, sizeof shown, "%ld", correction);
    learnfrom(master, master ? binmiddle(correction) : static_cast<double>(correction), shown,
              mark);
}

void learnratefine(const char *master, double correction, const rate_mark &mark)
{
    if (!ratelearning)
        return;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.3f", correction);
    learnfrom(master, correction, shown, mark);
}

void dropbaseline(const char *why)
{
    if (!ratelearning)
        return;
    forgetphase(why);
    setfrequency(estimator.frequency());
}
