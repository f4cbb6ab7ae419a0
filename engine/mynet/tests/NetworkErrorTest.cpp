// The reconnection logic retries only network errors, so every kind of failure this layer
// produces is checked here for its flag.

#include <gtest/gtest.h>

#include <functional>

#include "NetTestSupport.h"
#include "mynet/Stream.h"
#include "mynet/TcpClient.h"
#include "mynet/TcpServer.h"

namespace mynet {
namespace {

using namespace std::chrono_literals;
using myutils::Error;
using testing::ScriptedPeer;
using testing::TestPki;

// Both timeouts are two seconds, so a case whose failure never comes still ends within a bounded
// time instead of hanging the test.
std::shared_ptr<TcpClient> clientTo(int port, const std::string& host = "127.0.0.1") {
    auto c = TcpClient::NewTcpClient(host, port);
    c->TcpConfigs.ConnectTimeout = 2s;
    c->TcpConfigs.RecvTimeout = 2s;
    return c;
}

// Returns the error of a failed DoConnect; a success becomes an error whose text starts with
// "unexpected", which the final check rejects.
Error connectError(TcpClient& c) {
    auto r = c.DoConnect();
    return r ? Error("unexpected success") : r.error();
}

// Reads up to ten times and returns the first failure, so a peer that sends a little data before
// failing still yields its error; ten successful reads give the "unexpected data" error.
Error readError(TcpClient& c) {
    char buf[64];
    for (int i = 0; i < 10; ++i) {
        auto r = c.Read(buf, sizeof buf);
        if (!r)
            return r.error();
    }
    return Error("unexpected data");
}

// Starts a listening TLS server on the loopback address with the test server certificate; the
// optional adjust callback changes settings before listening starts.
std::shared_ptr<TcpServer> tlsServer(std::function<void(TcpServer&)> adjust = nullptr) {
    auto s = TcpServer::NewTcpServer();
    s->TcpConfigs.LocalHost = "127.0.0.1";
    s->TlsConfigs.TLSEnabled = true;
    s->TlsConfigs.PrivateCert = TestPki::Get().server;
    if (adjust)
        adjust(*s);
    EXPECT_TRUE(s->DoStartListen());
    return s;
}

std::shared_ptr<TcpClient> tlsClientTo(const TcpServer& s) {
    auto c = clientTo(static_cast<int>(s.GetListeningPort()), "localhost");
    c->TlsConfigs.TLSEnabled = true;
    return c;
}

TEST(NetworkErrorTest, EachFailureCarriesTheRightFlag) {
    struct Case {
        const char* what;
        std::function<Error()> make;
        bool network;
    } cases[] = {
        {"dial refused", [] { return connectError(*clientTo(testing::FreePort())); }, true},
        {"dial budget",
         [] {
             testing::SilentTarget silent;
             auto c = clientTo(silent.port());
             // Only the connect timeout is shortened here, to 200 ms; running out of the dial
             // budget must be flagged as a network error.
             c->TcpConfigs.ConnectTimeout = 200ms;
             return connectError(*c);
         },
         true},
        {"read deadline",
         [] {
             // The peer waits for one byte that this client never writes, so the read fails only
             // when the 100 ms receive timeout expires.
             ScriptedPeer quiet([](int fd) { testing::ReadExact(fd, 1); });
             auto c = clientTo(quiet.port());
             c->TcpConfigs.RecvTimeout = 100ms;
             EXPECT_TRUE(c->DoConnect());
             return readError(*c);
         },
         true},
        {"closed gate",
         [] {
             ScriptedPeer quiet([](int fd) { testing::ReadExact(fd, 1); });
             auto c = clientTo(quiet.port());
             EXPECT_TRUE(c->DoConnect());
             // Writing after a clean DoDisconnect is expected to count as a network error, unlike
             // reading on a client that never connected.
             EXPECT_TRUE(c->DoDisconnect());
             auto w = c->Write("x");
             return w ? Error("unexpected success") : w.error();
         },
         true},
        {"write to a reset peer",
         [] {
             ScriptedPeer resetting([](int fd) {
                 // A linger of zero seconds makes closing this socket reset the connection instead
                 // of ending it normally.
                 linger l{1, 0};
                 ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             });
             auto c = clientTo(resetting.port());
             EXPECT_TRUE(c->DoConnect());
             // Up to 200 writes of 64 KiB, about 12.5 MiB in all, give the reset time to arrive;
             // the first failed write is the result.
             std::string chunk(64 * 1024, 'x');
             for (int i = 0; i < 200; ++i) {
                 auto w = c->Write(chunk);
                 if (!w)
                     return w.error();
             }
             return Error("unexpected success");
         },
         true},
        {"end of stream",
         [] {
             // With an empty script the peer sends nothing, and the end of stream the client then
             // reads must carry no network flag.
             ScriptedPeer closing([](int) {});
             auto c = clientTo(closing.port());
             EXPECT_TRUE(c->DoConnect());
             return readError(*c);
         },
         false},
        {"not connected", [] { return readError(*TcpClient::NewTcpClient("127.0.0.1", 1)); },
         false},
        {"already connected",
         [] {
             ScriptedPeer quiet([](int fd) { testing::ReadExact(fd, 1); });
             auto c = clientTo(quiet.port());
             EXPECT_TRUE(c->DoConnect());
             return connectError(*c);
         },
         false},
        {"TCP not connected",
         [] {
             auto r = TcpClient::NewTcpClient("127.0.0.1", 1)->DoStartTLS();
             return r ? Error("unexpected success") : r.error();
         },
         false},
        {"certificate rejected locally",
         [] {
             // The server presents the untrusted certificate, so the client's own verification
             // rejects it, and that refusal is not a network error.
             auto s = tlsServer([](TcpServer& server) {
                 server.TlsConfigs.PrivateCert = TestPki::Get().untrusted;
             });
             return connectError(*tlsClientTo(*s));
         },
         false},
        {"certificate rejected by the hook",
         [] {
             auto s = tlsServer();
             auto c = tlsClientTo(*s);
             c->OnVerifyPeerCertificate = [](TcpClient&, const auto&, const auto&) {
                 return myutils::Status(Error("no"));
             };
             return connectError(*c);
         },
         false},
        {"alert from the peer",
         [] {
             // The server demands a client certificate and its hook accepts anything, so the
             // failure comes from the peer's side and is flagged as a network error.
             auto s = tlsServer([](TcpServer& server) {
                 server.TlsConfigs.ClientAuth = true;
                 server.OnVerifyPeerCertificate = [](TcpClient&, const auto&, const auto&) {
                     return myutils::Status();
                 };
             });
             return connectError(*tlsClientTo(*s));  // no client certificate to offer
         },
         true},
        {"peer gone during the handshake",
         [] {
             // The peer reads only the first five bytes of the client hello before its script
             // ends, cutting the handshake short.
             ScriptedPeer closing([](int fd) { testing::ReadExact(fd, 5); });
             auto c = clientTo(closing.port(), "localhost");
             c->TlsConfigs.TLSEnabled = true;
             return connectError(*c);
         },
         true},
        {"handshake budget",
         [] {
             // The peer only reads and never answers, so the 200 ms connect timeout has to cover
             // the TLS handshake as well as the dial.
             ScriptedPeer mute([](int fd) { testing::ReadExact(fd, 1 << 20); });
             auto c = clientTo(mute.port(), "localhost");
             c->TcpConfigs.ConnectTimeout = 200ms;
             c->TlsConfigs.TLSEnabled = true;
             return connectError(*c);
         },
         true},
        {"proxy refusal",
         [] {
             ScriptedPeer proxy([](int fd) {
                 testing::ReadExact(fd, 9);
                 testing::WriteAll(fd, std::string("\0\x5b\0\0\0\0\0\0", 8));
             });
             // This address is only handed to the proxy, which answers the 9-byte request with a
             // scripted 8-byte refusal.
             auto c = clientTo(21, "192.0.2.10");
             c->GetProxy()->Type = Proxy::kSocks4;
             c->GetProxy()->Host = "127.0.0.1";
             c->GetProxy()->Port = proxy.port();
             return connectError(*c);
         },
         false},
        {"endless line",
         [] {
             // 1,100,000 bytes with no line end must make DoReadLine fail, and that failure is not
             // a network error.
             ScriptedPeer flood([](int fd) { testing::WriteAll(fd, std::string(1100000, 'x')); });
             auto c = clientTo(flood.port());
             EXPECT_TRUE(c->DoConnect());
             auto line = c->DoReadLine();
             return line ? Error("unexpected success") : line.error();
         },
         false},
    };
    for (auto& c : cases) {
        Error e = c.make();
        // Guards against a case that ended in its fallback: the fallback texts start with
        // "unexpected", and real failures must not.
        EXPECT_NE(e.text().find("unexpected"), 0u) << c.what;
        EXPECT_EQ(e.isNetwork(), c.network) << c.what << ": " << e.text();
    }
}

}  // namespace
}  // namespace mynet
