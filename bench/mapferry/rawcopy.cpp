// The limit the map transfer is measured against: a plain copy of a file
// over TCP between two processes, read and written in large pieces as
// plain tools do.
//   rawcopy send PORT FILE COUNT   serve COUNT connections, a child each
//   rawcopy recv PORT OUT          fetch once from 127.0.0.1:PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 128 KiB, as cat(1) uses: the plain copy at its best.
std::array<char, 131072> buf;

bool copy(int from, int to)
{
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0)
                return false;
            done += w;
        }
    }
}

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int send_file(int port, const char *file, int count)
{
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sin = loopback(port);
    if (bind(ls, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(ls, 64) != 0) {
        std::perror("rawcopy: bind");
        return 1;
    }
    std::puts("listening");
    if (std::fflush(stdout) != 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        const int c = accept(ls, nullptr, nullptr);
        if (c < 0)
            return 1;
        if (fork() == 0) {
            const int fd = open(file, O_RDONLY);
            _exit(fd >= 0 && copy(fd, c) ? 0 : 1);
        }
        close(c);
    }
    int status = 0, failed = 0;
    while (wait(&status) > 0)
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    return failed != 0;
}

int receive(int port, const char *out)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sin = loopback(port);
    if (connect(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        std::perror("rawcopy: connect");
        return 1;
    }
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && copy(s, fd) ? 0 : 1;
}

// A whole decimal number, or -1.
int number(const char *text)
{
    int n = -1;
    const char *end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, n);
    return ec == std::errc() && at == end && n >= 0 ? n : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "send") == 0 && number(argv[2]) >= 0 &&
        number(argv[4]) >= 0)
        return send_file(number(argv[2]), argv[3], number(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "recv") == 0 && number(argv[2]) >= 0)
        return receive(number(argv[2]), argv[3]);
    std::fprintf(stderr, "usage: rawcopy send PORT FILE COUNT | rawcopy recv PORT OUT\n");
    return 2;
}
