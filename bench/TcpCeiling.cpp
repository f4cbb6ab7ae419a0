// The machine's practical ceiling for a transfer: BYTES moved over one loopback TCP connection
// by a sender and a receiver thread with large buffers and no protocol. Prints one JSON line.
//
//   tcp_ceiling BYTES

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Each read and write moves at most 1 MiB, so a 3 MiB transfer takes at least three write calls.
constexpr size_t kBufferSize = 1 << 20;

// Owns one descriptor and closes it when its scope ends, also on an early return. Copying is
// deleted so no descriptor is closed twice; -1 means none is held.
class Fd {
  public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

// Prints the failure as the one JSON line, with errno from the last failing call, and returns exit
// status 1.
int Fail(const char* what) {
    std::printf("{\"ok\": false, \"error\": \"%s: errno %d\"}\n", what, errno);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BYTES\n", argv[0]);
        return 2;
    }
    // atoll gives 0 for text it cannot parse. With a total of 0 the send loop does nothing and the
    // run reports 0 bytes.
    const long long total = std::atoll(argv[1]);

    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the address lets the system pick a free port, and getsockname writes the chosen
    // one back for connect.
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Fail("listen");

    // Written only by the receiver thread and read by main after join, so no lock is needed.
    long long received = 0;
    // The clock starts before the thread does, so the seconds include accept and connection
    // set-up.
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
        Fd connection(::accept(listener.get(), nullptr, nullptr));
        std::vector<char> buffer(kBufferSize);
        for (;;) {
            ssize_t n = ::read(connection.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is the end of stream, which arrives when the sender's socket closes at the end
            // of its block; any other error also ends the loop.
            if (n <= 0)
                break;
            received += n;
        }
    });
    {
        Fd sender(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::shutdown(listener.get(), SHUT_RDWR);
            receiver.join();
            return Fail("connect");
        }
        std::vector<char> buffer(kBufferSize, 'x');
        // write may take fewer bytes than asked; sent adds what was taken and the next piece is
        // cut from the rest. 2.5 MiB goes as 1 MiB, 1 MiB and 0.5 MiB.
        for (long long sent = 0; sent < total;) {
            const size_t piece =
                static_cast<size_t>(std::min<long long>(total - sent, kBufferSize));
            ssize_t n = ::write(sender.get(), buffer.data(), piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += n;
        }
    }
    // The sender closed as its block ended, giving the receiver end of stream; join waits until it
    // has read the rest.
    receiver.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A short count means a write or read failed before the full total had passed.
    if (received != total)
        return Fail("short stream");
    std::printf("{\"ok\": true, \"seconds\": %.4f, \"bytes\": %lld}\n", seconds, received);
    return 0;
}
