// Preloaded into the daemon by test_ipv6.py's case ipv6_absent: a system
// whose kernel has no IPv6, where socket() refuses AF_INET6.

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol)
{
    using socket_fn = int (*)(int, int, int);
    static const auto real = reinterpret_cast<socket_fn>(dlsym(RTLD_NEXT, "socket"));
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return real(domain, type, protocol);
}
