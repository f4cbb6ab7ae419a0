/*
 * Tests TcpServer listening on loopback, with TcpClient dialing in, and the PortRange, IpRange and
 * BlockedIPMap helpers that hold its port and address rules. Events counts calls to the server's
 * connected and disconnected hooks, which come from the server's own threads, and lets a test wait
 * up to 3 s for a count. Each test declares it before the server so it is destroyed after it.
 * rejected and closedByPeer tell a connection the server dropped apart from one that merely hit
 * the client's 2 s read timeout. BusyPort holds loopback ports so a test can control which ports
 * in a range are free.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NetTestSupport.h"
#include "mynet/IpRange.h"
#include "mynet/PortRange.h"
#include "mynet/TcpServer.h"
#include "testsupport/Wait.h"

namespace mynet {
namespace {

using namespace std::chrono_literals;

// Counts the listener's hook calls and lets a test wait for them within a safety limit.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int connected = 0;
    int disconnected = 0;

    // The hooks capture this, so an Events must outlive the server it is attached to.
    void attach(TcpServer& s) {
        s.InnerConnectedFunc = [this](TcpClient&) { bump(connected); };
        s.OnDisconnected = [this](TcpClient&) { bump(disconnected); };
    }
    void bump(int& n) {
        std::lock_guard lock(m);
        ++n;
        cv.notify_all();
    }
    // Returns false if the count has not reached want within 3 s. Counts only ever rise.
    bool waitFor(int& n, int want) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 3s, [&] { return n >= want; });
    }
};

std::shared_ptr<TcpServer> loopbackServer() {
    auto s = TcpServer::NewTcpServer();
    s->TcpConfigs.LocalHost = "127.0.0.1";
    return s;
}

std::shared_ptr<TcpClient> dial(const TcpServer& s) {
    auto c = TcpClient::NewTcpClient("127.0.0.1", s.GetListeningPort());
    c->TcpConfigs.ConnectTimeout = 2s;
    c->TcpConfigs.RecvTimeout = 2s;
    return c;
}

// Whether the listener closed the connection (reset or end of stream) within the safety limit.
bool closedByPeer(TcpClient& c) {
    char buf[8];
    auto r = c.Read(buf, sizeof buf);
    // A read that returns data, or fails only by the 2 s RecvTimeout, does not count as a close.
    return !r && r.error().text().find("i/o timeout") == std::string::npos;
}

// Whether a new connection is dropped by the listener: the reset may already reach the dial.
bool rejected(const TcpServer& s) {
    auto c = dial(s);
    // A dial that fails for any other reason, refused for instance, does not count as a rejection.
    if (auto r = c->DoConnect(); !r)
        return r.error().text().find("reset") != std::string::npos;
    return closedByPeer(*c);
}

// Holds 127.0.0.1:port busy while alive.
struct BusyPort {
    int fd = -1;
    // If bind or listen fails, fd is left at -1. Callers test this to learn the port is not held.
    explicit BusyPort(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~BusyPort() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Parse trims spaces, skips empty parts, sorts, merges overlaps and fills an open upper end with
// 65535. Next moves to the following port in range order, wraps from the last port to the first,
// and starts at the first port for one outside the ranges.
TEST(PortRangeTest, ParsesSortsMergesAndSteps) {
    struct Case {
        std::string text;
        std::vector<std::pair<int64_t, int64_t>> ranges;
    } cases[] = {
        {"50000-50002", {{50000, 50002}}},
        {" 7000 ; 6000-6001;;", {{6000, 6001}, {7000, 7000}}},
        {"100-200;150-300;50", {{50, 50}, {100, 300}}},
        {"65530-", {{65530, 65535}}},
    };
    for (auto& c : cases) {
        auto r = PortRange::Parse(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->Ranges(), c.ranges) << c.text;
    }
    for (std::string bad : {"abc", "10-5", "70000", "1-2-3", "-5"})
        EXPECT_FALSE(PortRange::Parse(bad)) << bad;

    auto r = *PortRange::Parse("6000-6001;7000");
    EXPECT_EQ(r.Next(6000), 6001);
    EXPECT_EQ(r.Next(6001), 7000);
    EXPECT_EQ(r.Next(7000), 6000);  // wraps
    EXPECT_EQ(r.Next(0), 6000);     // not in the ranges
    // A range of one port steps onto itself.
    EXPECT_EQ(PortRange::Parse("21")->Next(21), 21);
}

TEST(TcpServerTest, PortRangeSkipsBusyPortsAndFailsWhenAllAreBusy) {
    // Three consecutive ports that are free right now, found within a bounded search.
    int base = 0;
    // FreePort vouches only for p. Holding p+1 and p+2 briefly proves they were free too, and they
    // are released again when the loop iteration ends. The search gives up after 50 tries.
    for (int i = 0; i < 50 && base == 0; ++i) {
        int p = testing::FreePort();
        if (p > 0 && p + 2 <= 65535) {
            BusyPort a(p + 1), b(p + 2);
            if (a.fd >= 0 && b.fd >= 0)
                base = p;
        }
    }
    ASSERT_NE(base, 0);
    std::string range = std::to_string(base) + "-" + std::to_string(base + 2);
    {
        // With the first port busy, the listener must move on in the range. Either of the two
        // other ports is accepted.
        BusyPort first(base);
        auto s = loopbackServer();
        s->LocalPortRange = range;
        ASSERT_TRUE(s->DoStartListen());
        int64_t port = s->GetListeningPort();
        EXPECT_TRUE(port == base + 1 || port == base + 2) << port;
        EXPECT_EQ(s->GetListeningIP(), "127.0.0.1");
    }
    // With all three ports busy, DoStartListen fails with "address already in use" and leaves the
    // server not listening, with port 0.
    BusyPort a(base), b(base + 1), c(base + 2);
    auto s = loopbackServer();
    s->LocalPortRange = range;
    auto r = s->DoStartListen();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("address already in use"), std::string::npos)
        << r.error().text();
    EXPECT_FALSE(s->IsListening());
    EXPECT_EQ(s->GetListeningPort(), 0);
}

// With ListenOnce, the listener stops after the first accepted connection. A second dial is
// refused, while the first stays registered under a name starting with its remote IP.
TEST(TcpServerTest, ListenOnceAcceptsOneConnectionOnly) {
    Events events;  // outlives the listener, whose hooks use it
    auto s = loopbackServer();
    s->ListenOnce = true;
    events.attach(*s);
    ASSERT_TRUE(s->DoStartListen());
    int port = static_cast<int>(s->GetListeningPort());
    auto first = TcpClient::NewTcpClient("127.0.0.1", port);
    ASSERT_TRUE(first->DoConnect());
    ASSERT_TRUE(events.waitFor(events.connected, 1));
    EXPECT_FALSE(s->IsListening());
    auto second = TcpClient::NewTcpClient("127.0.0.1", port);
    auto r = second->DoConnect();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("connection refused"), std::string::npos);
    EXPECT_EQ(s->ConnectionCount(), 1u);
    EXPECT_TRUE(s->Connections()[0]->Name().starts_with("127.0.0.1:"));
}

// Each case sets one limit to 1 and the other to 0, and the 0 does not stop the first connection.
// The second connection is dropped, and the first stays connected and writable.
TEST(TcpServerTest, ConnectionLimitsResetTheExtraConnection) {
    struct Case {
        const char* what;
        int64_t maxTotal;
        int64_t maxPerIP;
    } cases[] = {{"per IP", 0, 1}, {"total", 1, 0}};
    for (auto& tc : cases) {
        Events events;  // outlives the listener, whose hooks use it
        auto s = loopbackServer();
        s->MaxConnections = tc.maxTotal;
        s->MaxConnectionsPerIP = tc.maxPerIP;
        events.attach(*s);
        ASSERT_TRUE(s->DoStartListen());
        auto first = dial(*s);
        ASSERT_TRUE(first->DoConnect());
        ASSERT_TRUE(events.waitFor(events.connected, 1)) << tc.what;
        EXPECT_TRUE(rejected(*s)) << tc.what;
        EXPECT_EQ(s->ConnectionCount(), 1u) << tc.what;
        EXPECT_TRUE(first->GetConnected()) << tc.what;
        ASSERT_TRUE(first->Write("still here"));
    }
}

TEST(TcpServerTest, IdleConnectionIsClosed) {
    Events events;  // outlives the listener, whose hooks use it
    auto s = loopbackServer();
    // The client sends nothing, so after 300 ms the server closes it, fires OnDisconnected and
    // unregisters it. The client sees the close well before its own 2 s read limit.
    s->TcpConfigs.IdleTimeout = 300ms;
    events.attach(*s);
    ASSERT_TRUE(s->DoStartListen());
    auto c = dial(*s);
    ASSERT_TRUE(c->DoConnect());
    ASSERT_TRUE(events.waitFor(events.connected, 1));
    ASSERT_TRUE(events.waitFor(events.disconnected, 1));
    EXPECT_EQ(s->ConnectionCount(), 0u);
    EXPECT_TRUE(closedByPeer(*c));
}

TEST(TcpServerTest, AllowedDeniedAndBlockedAddresses) {
    struct Case {
        const char* what;
        std::string allowed, denied;
        bool block;
        bool admitted;
    } cases[] = {
        {"no lists", "", "", false, true},
        {"denied", "", "127.0.0.1", false, false},
        {"denied by range", "", "127.0.0.0-127.0.0.255", false, false},
        {"not allowed", "192.0.2.1", "", false, false},
        {"allowed by range", "10.0.0.1;127.0.0.1-127.0.0.9", "", false, true},
        {"blocked", "", "", true, false},
    };
    // A refused address either gets a reset during the dial or is closed right after accept, so it
    // is never registered.
    for (auto& tc : cases) {
        Events events;  // outlives the listener, whose hooks use it
        auto s = loopbackServer();
        ASSERT_TRUE(s->SetAllowedIPs(tc.allowed));
        ASSERT_TRUE(s->SetDeniedIPs(tc.denied));
        if (tc.block)
            s->BlockIP("127.0.0.1", 60s);
        events.attach(*s);
        ASSERT_TRUE(s->DoStartListen());
        if (tc.admitted) {
            auto c = dial(*s);
            ASSERT_TRUE(c->DoConnect());
            EXPECT_TRUE(events.waitFor(events.connected, 1)) << tc.what;
        } else {
            EXPECT_TRUE(rejected(*s)) << tc.what;
            EXPECT_EQ(s->ConnectionCount(), 0u) << tc.what;
        }
    }
    Events events;  // outlives the listener, whose hooks use it
    auto s = loopbackServer();
    // A list entry that is not an address makes SetAllowedIPs fail.
    EXPECT_FALSE(s->SetAllowedIPs("not-an-ip"));
}

TEST(TcpServerTest, AddressListsAndBlockExpiry) {
    // Commas and semicolons both separate entries, and the families may be mixed. From the cases,
    // an IPv4-mapped IPv6 address matches an IPv4 range, "0:0::1" matches "::1", and an unparsable
    // string is simply not contained.
    auto r = IpRange::Parse("192.0.2.1, 10.0.0.0-10.0.0.255; ::1");
    ASSERT_TRUE(r);
    struct Case {
        std::string ip;
        bool in;
    } cases[] = {{"192.0.2.1", true}, {"192.0.2.2", false}, {"10.0.0.77", true},
                 {"10.0.1.0", false}, {"::1", true},        {"::ffff:10.0.0.5", true},
                 {"0:0::1", true},    {"garbage", false}};
    for (auto& c : cases)
        EXPECT_EQ(r.value().Contains(c.ip), c.in) << c.ip;
    // A range whose end lies below its start, or whose ends differ in family, fails to parse.
    EXPECT_FALSE(IpRange::Parse("10.0.0.9-10.0.0.1"));
    EXPECT_FALSE(IpRange::Parse("10.0.0.1-::2"));

    BlockedIPMap blocked;
    // A fixed time point makes expiry depend only on the times passed in.
    auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    blocked.Block("192.0.2.1", t0 + 10s);
    blocked.Block("192.0.2.2", t0 + 20s);
    EXPECT_TRUE(blocked.IsBlocked("192.0.2.1", t0));
    EXPECT_FALSE(blocked.IsBlocked("192.0.2.3", t0));
    // A block ends at its own time: blocked until t0+10s means not blocked at t0+10s.
    EXPECT_FALSE(blocked.IsBlocked("192.0.2.1", t0 + 10s));
    EXPECT_EQ(blocked.Size(), 1u);  // the expired entry was purged
    EXPECT_TRUE(blocked.IsBlocked("192.0.2.2", t0 + 15s));
}

TEST(TcpServerTest, AcceptTimeoutStopsListeningAndRestartWorks) {
    Events events;  // outlives the listener, whose hooks use it
    auto s = loopbackServer();
    // With no connection within 100 ms the listener stops on its own. A later DoStartListen with 0
    // ms listens again and accepts a dial.
    s->AcceptTimeout = 100ms;
    ASSERT_TRUE(s->DoStartListen());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !s->IsListening(); }));
    s->AcceptTimeout = 0ms;
    ASSERT_TRUE(s->DoStartListen());
    EXPECT_TRUE(s->IsListening());
    events.attach(*s);
    auto c = dial(*s);
    ASSERT_TRUE(c->DoConnect());
    EXPECT_TRUE(events.waitFor(events.connected, 1));
    // DoShutDown stops listening and closes and unregisters every connection, which the client
    // sees as a close.
    s->DoShutDown();
    EXPECT_FALSE(s->IsListening());
    EXPECT_EQ(s->ConnectionCount(), 0u);
    EXPECT_TRUE(closedByPeer(*c));
}

// A connection handed to a worker just before the server is destroyed registers while the
// destructor already runs: it must not start an idle check that outlives the server (the
// sanitizers see that thread wake on a freed condition variable).
TEST(TcpServerTest, ConnectionRegisteredDuringDestructionStartsNoIdleCheck) {
    auto s = loopbackServer();
    std::atomic<bool> inHook{false};
    const TcpServer* raw = s.get();
    // Runs on a server thread. It permits the connection, then holds it until the destructor has
    // stopped the listener, so registration happens while the server is being destroyed.
    s->InnerConnectingFunc = [&](TcpClient&, bool& permit) {
        permit = true;
        inHook = true;
        // Held until the destructor has stopped the listener (bounded).
        (void)testsupport::WaitUntil([&] { return !raw->IsListening(); }, 10s);
    };
    ASSERT_TRUE(s->DoStartListen());
    auto c = dial(*s);
    ASSERT_TRUE(c->DoConnect());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return inHook.load(); }, 10s));
    // Destroys the server while the hook is held. The test passes if destruction finishes and the
    // sanitizers report nothing.
    s.reset();
    EXPECT_TRUE(inHook);
}

TEST(TcpServerTest, RefusingHookLeavesNothingRegistered) {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    auto s = loopbackServer();
    // The TCP connect still succeeds, but a refused connection is closed and never registered.
    s->InnerConnectingFunc = [&](TcpClient&, bool& permit) {
        permit = false;
        std::lock_guard lock(m);
        asked = true;
        cv.notify_all();
    };
    ASSERT_TRUE(s->DoStartListen());
    auto c = dial(*s);
    ASSERT_TRUE(c->DoConnect());
    EXPECT_TRUE(closedByPeer(*c));
    {
        // Waits for the hook's decision so the count below is read after it.
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return asked; }));
    }
    EXPECT_EQ(s->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace mynet
