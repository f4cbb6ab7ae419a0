/*
 * Exercises TcpClient against peers started in this process by the test support code: connecting
 * and exchanging lines, address resolution, refused, timed-out and cancelled dials, read timeouts,
 * peer close, the receive loop, bandwidth limits and waiting for the send queue to drain. Most
 * tests build their client through clientTo, so every connect, receive and send wait is bounded
 * and a hang fails the test. Some tests then raise or lower one limit before connecting.
 * Cancellation tests call DoDisconnect from a second thread only after the dialing or reading
 * thread is seen blocked, or after the dial has logged its target. That way the cancel hits the
 * blocking call, not the time before it. JumpingClock replaces real sleeps so the rate-limit test
 * can count windows without waiting for them.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "mynet/Address.h"
#include "mynet/MyLogger.h"
#include "mynet/Stream.h"
#include "mynet/TcpClient.h"
#include "myutils/Clock.h"
#include "testsupport/Wait.h"

namespace mynet {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

// Builds a client for host:port with 2 s connect, receive and send limits. Tests such as the
// silent-target one lower ConnectTimeout after this returns and before DoConnect, and that change
// takes effect.
std::shared_ptr<TcpClient> clientTo(int port, const std::string& host = "127.0.0.1") {
    auto c = TcpClient::NewTcpClient(host, port);
    c->TcpConfigs.ConnectTimeout = 2s;
    c->TcpConfigs.RecvTimeout = 2s;
    c->TcpConfigs.SendTimeout = 2s;
    return c;
}

// From the results, the greeting peer first sends "220 ready" and then returns every line it
// receives.
TEST(TcpClientTest, ConnectsExchangesLinesAndRefusesASecondConnect) {
    auto peer = testing::StartGreetingEcho();
    auto c = clientTo(peer->port());
    int tcpConnected = 0, connected = 0;
    c->OnTcpConnected = [&](TcpClient&) { ++tcpConnected; };
    c->OnConnected = [&](TcpClient&) { ++connected; };
    // One successful DoConnect fires OnTcpConnected and OnConnected exactly once each.
    ASSERT_TRUE(c->DoConnect());
    EXPECT_TRUE(c->GetConnected());
    EXPECT_EQ(tcpConnected, 1);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(c->GetRemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(c->GetLocalHostIP(), "127.0.0.1");

    // A second DoConnect on a live connection fails with a non-network error and leaves the first
    // connection usable, as the reads below and the check at the end show.
    auto again = c->DoConnect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "the TcpClient already be connected");
    EXPECT_FALSE(again.error().isNetwork());

    auto welcome = c->DoReadLine();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome.value(), "220 ready");
    // A line longer than the 4096-byte buffer comes back whole.
    std::string longLine(10000, 'x');
    // Both lines are queued, then Flush sends them before any read. DoReadLine is expected to
    // strip a bare "\n" as well as "\r\n".
    ASSERT_TRUE(c->WriteBuffered(longLine + "\n"));
    ASSERT_TRUE(c->WriteBuffered("short\r\n"));
    ASSERT_TRUE(c->Flush());
    EXPECT_EQ(c->DoReadLine().value(), longLine);
    EXPECT_EQ(c->DoReadLine().value(), "short");
    EXPECT_TRUE(c->GetConnected());
}

// ResolveTCPAddr takes the network by reference and rewrites it to fit an address literal. An IPv4
// literal turns "tcp6" into "tcp4", and IPv6 literals, IPv4-mapped ones included, turn "tcp4" into
// "tcp6". A name keeps the requested network. An empty host yields an address without an IP,
// printed as ":21".
TEST(TcpClientTest, ResolutionRewritesNetworkForLiterals) {
    struct Case {
        std::string network, host, wantNetwork, wantAddr;
    } cases[] = {
        {"tcp6", "192.0.2.7", "tcp4", "192.0.2.7:21"},
        {"tcp4", "::1", "tcp6", "[::1]:21"},
        {"tcp4", "::ffff:192.0.2.7", "tcp6", "[::ffff:192.0.2.7]:21"},
        {"tcp4", "localhost", "tcp4", "127.0.0.1:21"},
        {"tcp4", "", "tcp4", ":21"},
    };
    for (auto& c : cases) {
        // Copied per case because ResolveTCPAddr may overwrite it.
        std::string network = c.network;
        auto r = ResolveTCPAddr(network, c.host, 21);
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(network, c.wantNetwork) << c.host;
        EXPECT_EQ(r.value().ToString(), c.wantAddr) << c.host;
    }
    std::string network = "tcp4";
    // 70000 is above the highest TCP port, 65535, so resolution fails even though the name itself
    // resolves.
    EXPECT_FALSE(ResolveTCPAddr(network, "localhost", 70000));
}

// Dialing an IPv6 literal sets TcpConfigs.Network to "tcp6". The setting survives DoDisconnect and
// a second DoConnect, so it is not reset between connections.
TEST(TcpClientTest, IPv6LiteralSwitchesNetworkForGood) {
    if (!testing::HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    auto peer = testing::StartGreetingEcho(true);
    auto c = clientTo(peer->port(), "::1");
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->TcpConfigs.Network, "tcp6");
    EXPECT_TRUE(c->GetUseIPv6());
    EXPECT_EQ(c->GetRemoteHostIP(), "::1");
    ASSERT_TRUE(c->DoDisconnect());
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->TcpConfigs.Network, "tcp6");
}

TEST(TcpClientTest, RefusedAndSilentTargetsFailWithNetworkErrors) {
    // FreePort gives a port nothing listens on, so the dial is refused at once rather than waiting
    // out the 2 s limit.
    auto refused = clientTo(testing::FreePort());
    auto r = refused->DoConnect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork());
    EXPECT_NE(r.error().text().find("connection refused"), std::string::npos) << r.error().text();
    EXPECT_FALSE(refused->GetConnected());

    testing::SilentTarget silent;
    auto slow = clientTo(silent.port());
    // The SilentTarget dial ends only when this lowered limit passes; the error must be a network
    // error saying "i/o timeout".
    slow->TcpConfigs.ConnectTimeout = 300ms;
    auto t = slow->DoConnect();
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().isNetwork());
    EXPECT_NE(t.error().text().find("i/o timeout"), std::string::npos) << t.error().text();
}

// A connect that DoDisconnect broke off: a network error saying so, long before the 20 s
// budget ran out (a safety limit, not a timing measurement), and no connection.
void ExpectCanceledConnect(const TcpClient& c, const myutils::Status& s,
                           std::chrono::steady_clock::time_point started) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().isNetwork());
    EXPECT_NE(s.error().text().find("operation was canceled"), std::string::npos)
        << s.error().text();
    // Half the 20 s ConnectTimeout the callers set. A cancel that only took effect when the dial
    // timed out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(c.GetConnected());
}

TEST(TcpClientTest, DisconnectFromAnotherThreadCancelsAConnect) {
    testing::SilentTarget silent;
    auto c = clientTo(silent.port());
    c->TcpConfigs.ConnectTimeout = 20s;
    // The connect logs its target once the dial is registered for cancelling.
    std::atomic<bool> dialing{false};
    // Debug level is needed for the "connect to " line to reach OnLog. The flag is atomic because
    // the hook may run on the thread DoConnectAsync dials from.
    c->Logger->Configs->LogLevel = static_cast<int64_t>(LogLevel::kDebug);
    c->Logger->Configs->OnLog = [&](int, const std::string& line) {
        if (line.find("connect to ") != std::string::npos)
            dialing = true;
    };
    std::promise<myutils::Status> result;
    auto started = std::chrono::steady_clock::now();
    // The callback completes the promise. It is awaited with a 10 s bound, so a callback that
    // never comes fails the test instead of hanging it.
    c->DoConnectAsync([&](myutils::Status s) { result.set_value(s); });
    // Waiting for the log line makes DoDisconnect land after the dial was registered, so the
    // cancel path runs and not a plain disconnect of an idle client.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dialing.load(); }));
    EXPECT_TRUE(c->DoDisconnect());
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto s = future.get();
    ExpectCanceledConnect(*c, s, started);
}

// BeginConnect starts a dial without connecting, and FinishConnect completes it. While a dial is
// pending, a second BeginConnect fails. Once it is finished, FinishConnect has nothing to complete
// and fails.
TEST(TcpClientTest, ConnectInTwoHalves) {
    auto peer = testing::StartGreetingEcho();
    auto c = clientTo(peer->port());
    ASSERT_TRUE(c->BeginConnect());
    EXPECT_FALSE(c->GetConnected());
    EXPECT_FALSE(c->BeginConnect());  // one at a time
    ASSERT_TRUE(c->FinishConnect());
    EXPECT_TRUE(c->GetConnected());
    EXPECT_EQ(c->DoReadLine().value(), "220 ready");
    EXPECT_FALSE(c->FinishConnect());  // nothing left to finish

    // Failures of the dial show up when it is finished, as network errors.
    auto refused = clientTo(testing::FreePort());
    ASSERT_TRUE(refused->BeginConnect());
    auto r = refused->FinishConnect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork());
    EXPECT_NE(r.error().text().find("connection refused"), std::string::npos) << r.error().text();

    // A proxy handshake needs round trips of its own, so it cannot be split.
    auto proxied = clientTo(peer->port());
    proxied->GetProxy()->Type = Proxy::kSocks5;
    EXPECT_FALSE(proxied->BeginConnect());
}

// A transfer over a long link needs a window of the bandwidth-delay product; the kernel grows
// it only for sockets whose buffer sizes nobody fixed.
TEST(TcpClientTest, SocketBuffersAreLeftToTheKernel) {
    // Reads SO_RCVBUF and SO_SNDBUF of a descriptor. getsockopt errors are ignored and leave the
    // value 0.
    auto bufferSizes = [](int fd) {
        int in = 0, out = 0;
        socklen_t length = sizeof in;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &in, &length);
        length = sizeof out;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out, &length);
        return std::pair{in, out};
    };
    // A fresh, unconnected socket supplies the defaults to compare against.
    const int untouched = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(untouched, 0);
    const auto kernelDefaults = bufferSizes(untouched);
    ::close(untouched);

    auto peer = testing::StartGreetingEcho();
    auto c = clientTo(peer->port());
    const int localPort = testing::FreePort();
    // Binding the client to a known local port lets the scan below find its descriptor.
    c->SetLocalPort(localPort);
    ASSERT_TRUE(c->DoConnect());
    // The client's socket, found by its local port among this process's descriptors.
    int found = -1;
    // Scans descriptors 0 to 1023. getsockname fails on closed numbers and non-sockets. The peer's
    // accepted socket has the peer's port as its local port, so only the client's socket matches
    // localPort.
    for (int fd = 0; fd < 1024 && found < 0; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == localPort)
            found = fd;
    }
    ASSERT_GE(found, 0);
    // The kernel starts the receive buffer at its default and has already grown the send
    // buffer for the new connection; a fixed size would show as twice that size.
    const auto [in, out] = bufferSizes(found);
    EXPECT_EQ(in, kernelDefaults.first);
    EXPECT_GE(out, kernelDefaults.second);
}

// BeginConnect runs on the test thread and FinishConnect then blocks it. The canceller waits until
// this thread is seen blocked before calling DoDisconnect. The jthread joins when the test ends,
// after the checks.
TEST(TcpClientTest, DisconnectFromAnotherThreadCancelsTheSecondHalf) {
    testing::SilentTarget silent;
    auto c = clientTo(silent.port());
    c->TcpConfigs.ConnectTimeout = 20s;
    ASSERT_TRUE(c->BeginConnect());
    const auto started = std::chrono::steady_clock::now();
    // Captured before the canceller starts, because the FinishConnect call below runs on this
    // thread.
    const pid_t connecting = testsupport::CurrentThreadId();
    std::jthread canceller([&] {
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return testsupport::ThreadIsBlocked(connecting); }));
        EXPECT_TRUE(c->DoDisconnect());
    });
    auto s = c->FinishConnect();
    ExpectCanceledConnect(*c, s, started);
}

TEST(TcpClientTest, DisconnectWakesABlockedRead) {
    // The peer waits for one byte the client never sends, so it sends nothing and the client's
    // Read blocks until DoDisconnect wakes it.
    ScriptedPeer quiet([](int fd) { testing::ReadExact(fd, 1); });
    auto c = clientTo(quiet.port());
    c->TcpConfigs.RecvTimeout = 20s;
    int disconnected = 0;
    // Counted to show OnDisconnected fires once even though the close comes from another thread
    // while a Read is pending.
    c->OnDisconnected = [&](TcpClient&) { ++disconnected; };
    ASSERT_TRUE(c->DoConnect());
    const pid_t reader = testsupport::CurrentThreadId();
    std::jthread closer([&] {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadIsBlocked(reader); }));
        (void)c->DoDisconnect();
    });
    char buf[16];
    auto r = c->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork());
    // Joined before the state checks so DoDisconnect has returned.
    closer.join();
    EXPECT_FALSE(c->GetConnected());
    EXPECT_EQ(disconnected, 1);
    // A read after the close fails with its own network error. A client that never connected
    // answers "not connected" instead, as ErrorsBeforeConnecting shows.
    auto after = c->Read(buf, sizeof buf);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "use of closed network connection");
    EXPECT_TRUE(after.error().isNetwork());
}

TEST(TcpClientTest, ReadTimeoutClosesTheConnection) {
    // The peer sends nothing, so Read waits out the 200 ms RecvTimeout. The timeout also tears the
    // connection down.
    ScriptedPeer quiet([](int fd) { testing::ReadExact(fd, 1); });
    auto c = clientTo(quiet.port());
    c->TcpConfigs.RecvTimeout = 200ms;
    ASSERT_TRUE(c->DoConnect());
    char buf[16];
    auto r = c->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork());
    EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos);
    EXPECT_FALSE(c->GetConnected());
}

// The last line has no terminator, yet DoReadLine returns it at end of stream. The next call
// reports EOF as a non-network error, disconnects and fires OnDisconnected once.
TEST(TcpClientTest, PeerCloseEndsWithEOFAfterTheLastLine) {
    ScriptedPeer peer([](int fd) { testing::WriteAll(fd, "first\r\nlast"); });
    auto c = clientTo(peer.port());
    int disconnected = 0;
    c->OnDisconnected = [&](TcpClient&) { ++disconnected; };
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->DoReadLine().value(), "first");
    EXPECT_EQ(c->DoReadLine().value(), "last");
    auto end = c->DoReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsEOF(end.error()));
    EXPECT_FALSE(end.error().isNetwork());
    EXPECT_FALSE(c->GetConnected());
    EXPECT_EQ(disconnected, 1);
}

TEST(TcpClientTest, EndlessLineIsRefusedAndCloses) {
    // The peer sends 20 chunks of 64 KiB, 1,310,720 bytes with no newline. DoReadLine gives up
    // with "line too long" instead of buffering it all, and closes the connection.
    ScriptedPeer peer([](int fd) {
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 20; ++i)
            testing::WriteAll(fd, chunk);
    });
    auto c = clientTo(peer.port());
    ASSERT_TRUE(c->DoConnect());
    auto line = c->DoReadLine();
    ASSERT_FALSE(line);
    EXPECT_FALSE(line.error().isNetwork());
    EXPECT_NE(line.error().text().find("line too long"), std::string::npos);
    EXPECT_FALSE(c->GetConnected());
}

TEST(TcpClientTest, ReceiveLoopDeliversData) {
    // After "abc" the peer waits for a byte that never comes, so the connection stays open while
    // the receive loop delivers the data through OnDataIn.
    ScriptedPeer peer([](int fd) {
        testing::WriteAll(fd, "abc");
        testing::ReadExact(fd, 1);
    });
    auto c = clientTo(peer.port());
    std::mutex m;
    std::condition_variable cv;
    std::string got;
    // Appends because the data may arrive over several calls. The mutex guards got because the
    // hook runs outside the test thread.
    c->OnDataIn = [&](TcpClient&, std::string_view data) {
        std::lock_guard lock(m);
        got += data;
        cv.notify_all();
    };
    ASSERT_TRUE(c->DoConnect());
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return got == "abc"; }));
    // Released before DoDisconnect so an OnDataIn call still in progress is not left waiting on a
    // mutex this thread holds.
    lock.unlock();
    EXPECT_TRUE(c->DoDisconnect());
}

TEST(TcpClientTest, ErrorsBeforeConnecting) {
    // Nothing dials port 1 here. Before any connect, Read, Write and DoStartTLS fail with
    // non-network errors, DoDisconnect succeeds and both addresses are empty.
    auto c = TcpClient::NewTcpClient("127.0.0.1", 1);
    char buf[4];
    auto r = c->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not connected");
    EXPECT_FALSE(r.error().isNetwork());
    auto w = c->Write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "not connected");
    auto tls = c->DoStartTLS();
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().text(), "TCP not connected");
    EXPECT_FALSE(tls.error().isNetwork());
    EXPECT_TRUE(c->DoDisconnect());
    EXPECT_EQ(c->GetLocalHostIP(), "");
    EXPECT_EQ(c->GetRemoteHostIP(), "");
}

// After SetRemotePort the reconnect must reach the second peer, not the address used first. The
// greeting and the second peer's accept count of one show that it did.
TEST(TcpClientTest, ChangingHostDropsTheCachedAddress) {
    auto first = testing::StartGreetingEcho();
    auto second = testing::StartGreetingEcho();
    auto c = clientTo(first->port());
    ASSERT_TRUE(c->DoConnect());
    ASSERT_TRUE(c->DoDisconnect());
    c->SetRemotePort(second->port());
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->DoReadLine().value(), "220 ready");
    EXPECT_EQ(second->accepted(), 1);
}

// A clock whose sleeps return at once after moving time to the instant slept for.
class JumpingClock final : public myutils::Clock {
  public:
    // Simulated steady time, which only sleepUntil moves forward.
    std::chrono::steady_clock::time_point steadyNow() const override {
        std::lock_guard lock(_mutex);
        return _now;
    }
    // Fixed values: the epoch and a zero offset.
    std::chrono::system_clock::time_point systemNow() const override {
        return std::chrono::system_clock::time_point{};
    }
    std::chrono::seconds localOffset(std::chrono::system_clock::time_point) const override {
        return {};
    }
    // Never blocks and ignores the stop token. It moves time to the deadline, never backwards, so
    // code that sleeps until a window ends sees the window as over when it next reads steadyNow.
    // Every call is counted.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline,
                    std::stop_token) const override {
        std::lock_guard lock(_mutex);
        if (deadline > _now)
            _now = deadline;
        ++_sleeps;
        return true;
    }
    int sleeps() const {
        std::lock_guard lock(_mutex);
        return _sleeps;
    }
    std::chrono::steady_clock::duration elapsed() const { return steadyNow() - _start; }

  private:
    mutable std::mutex _mutex;
    const std::chrono::steady_clock::time_point _start{std::chrono::hours(1)};
    mutable std::chrono::steady_clock::time_point _now{_start};
    // Mutable because sleepUntil and the other overrides are const.
    mutable int _sleeps = 0;
};

// 5000 bytes at MaxReadSpeed 1000 arrive at most 1000 per Read, over five one-second windows. The
// first window needs no wait, so there are four sleeps and at least 4 s of clock time. Writing
// 5000 bytes at 1000 per second gives the same counts.
TEST(TcpClientTest, BandwidthLimitsSpreadBytesOverOneSecondWindows) {
    std::string payload(5000, 'p');
    std::promise<std::string> uploaded;
    ScriptedPeer peer([&](int fd) {
        testing::WriteAll(fd, payload);
        uploaded.set_value(testing::ReadExact(fd, 5000));
    });
    auto c = clientTo(peer.port());
    auto readClock = std::make_shared<JumpingClock>();
    c->SetClock(readClock);
    c->TcpConfigs.MaxReadSpeed = 1000;
    ASSERT_TRUE(c->DoConnect());
    std::string got;
    char buf[8192];
    // Bounded at 100 reads so a limiter that returns too little fails instead of looping forever.
    for (int i = 0; i < 100 && got.size() < payload.size(); ++i) {
        auto r = c->Read(buf, sizeof buf);
        ASSERT_TRUE(r);
        EXPECT_LE(r.value(), 1000u);
        got.append(buf, r.value());
    }
    EXPECT_EQ(got, payload);
    // The first window and at least four further ones.
    EXPECT_EQ(readClock->sleeps(), 4);
    EXPECT_GE(readClock->elapsed(), 4s);

    auto writeClock = std::make_shared<JumpingClock>();
    // A fresh clock keeps the write's sleeps and elapsed time apart from those already counted for
    // the read.
    c->SetClock(writeClock);
    c->SetSpeedLimit(0, 1000);
    auto w = c->Write(payload);
    ASSERT_TRUE(w);
    EXPECT_EQ(w.value(), payload.size());
    // The peer reads only after its own write. Blocking on the future confirms that all 5000 bytes
    // arrived, in order.
    EXPECT_EQ(uploaded.get_future().get(), payload);
    EXPECT_EQ(writeClock->sleeps(), 4);
    EXPECT_GE(writeClock->elapsed(), 4s);
}

TEST(TcpClientTest, WaitSendQueueDrainedFollowsThePeer) {
    // A peer that takes the data slowly keeps the wait going for longer than the stall limit
    // in all; one that takes nothing makes it fail once the limit passed without progress.
    struct Case {
        const char* name;
        bool peerReads;
        size_t bytes;  // without a reader, only what the buffers on both sides hold
    } cases[] = {{"slow reader", true, 4u << 20}, {"no reader", false, 512u << 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> finished{false};
        ScriptedPeer peer([&](int fd) {
            // Without a reader, a small window keeps what is not read in the sender's queue.
            if (!c.peerReads) {
                int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            std::vector<char> buffer(16 * 1024);
            // At most 2000 rounds of 5 ms, about 10 s. The loop ends early when the test sets
            // finished or, with a reader, when recv returns 0 because the client closed.
            for (int round = 0; round < 2000 && !finished; ++round) {
                if (c.peerReads && ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0)
                    break;
                std::this_thread::sleep_for(5ms);  // about 3 MiB/s at most
            }
        });
        auto client = clientTo(peer.port());
        ASSERT_TRUE(client->DoConnect());
        ASSERT_TRUE(client->Write(std::string(c.bytes, 'q')));
        const auto started = std::chrono::steady_clock::now();
        // 300 ms is the longest stretch allowed without progress, not a limit on the whole wait.
        auto drained = client->WaitSendQueueDrained(300ms);
        const auto took = std::chrono::steady_clock::now() - started;
        // Lets the peer's loop end promptly once the outcome is known.
        finished = true;
        if (c.peerReads) {
            ASSERT_TRUE(drained) << drained.error().text();
            EXPECT_GT(took, 300ms);  // longer than the limit, yet never without progress
            EXPECT_TRUE(client->GetConnected());
        } else {
            ASSERT_FALSE(drained);
            EXPECT_TRUE(drained.error().isNetwork());
            EXPECT_NE(drained.error().text().find("i/o timeout"), std::string::npos);
            EXPECT_FALSE(client->GetConnected());
        }
    }
}

}  // namespace
}  // namespace mynet
