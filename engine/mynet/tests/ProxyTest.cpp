#include <gtest/gtest.h>

#include <future>

#include "NetTestSupport.h"
#include "mynet/Proxy.h"
#include "mynet/TcpClient.h"

namespace mynet {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

std::shared_ptr<TcpClient> viaProxy(const std::string& host, int port, int64_t type, int proxyPort,
                                    const std::string& user = "",
                                    const std::string& password = "") {
    auto c = TcpClient::NewTcpClient(host, port);
    c->TcpConfigs.ConnectTimeout = 3s;
    c->TcpConfigs.RecvTimeout = 2s;
    auto p = c->GetProxy();
    p->Type = type;
    p->Host = "127.0.0.1";
    p->Port = proxyPort;
    p->UserName = user;
    p->Password = password;
    return c;
}

// The target speaks first, as FTP servers do: its greeting must survive the proxy answer.
void expectGreetingAndEcho(TcpClient& c) {
    auto welcome = c.DoReadLine();
    ASSERT_TRUE(welcome) << welcome.error().text();
    EXPECT_EQ(welcome.value(), "220 ready");
    ASSERT_TRUE(c.Write("hello proxy\r\n"));
    EXPECT_EQ(c.DoReadLine().value(), "hello proxy");
    EXPECT_EQ(c.GetRemoteHostIP(), "");  // never resolved locally
}

TEST(ProxyTest, StringNamesTheType) {
    // The password is set, but the expected strings show it is never part of String(); type 7
    // matches no known type and gives empty parentheses.
    Proxy p;
    p.Host = "10.0.0.2";
    p.Port = 1080;
    p.Password = "secret";
    struct Case {
        int64_t type;
        std::string want;
    } cases[] = {{1, "(Socks4)10.0.0.2:1080"},
                 {2, "(Socks4a)10.0.0.2:1080"},
                 {3, "(Socks5)10.0.0.2:1080"},
                 {4, "(Http)10.0.0.2:1080"},
                 {7, "()10.0.0.2:1080"}};
    for (auto& c : cases) {
        p.Type = c.type;
        EXPECT_EQ(p.String(), c.want);
    }
}

TEST(ProxyTest, Socks5WithUserAndPasswordThroughMicrosocks) {
    auto proxy = testing::StartMicrosocks("ftpuser", "s3cret");
    ASSERT_TRUE(proxy.ok()) << "microsocks did not start";
    auto target = testing::StartGreetingEcho();
    // An address and a name are both tried, so the SOCKS5 request is sent once in each address
    // form.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto c = viaProxy(host, target->port(), Proxy::kSocks5, proxy.port, "ftpuser", "s3cret");
        ASSERT_TRUE(c->DoConnect()) << host;
        expectGreetingAndEcho(*c);
    }
    // A wrong password is refused by the proxy; the error names the user and carries no network
    // flag.
    auto wrong =
        viaProxy("127.0.0.1", target->port(), Proxy::kSocks5, proxy.port, "ftpuser", "wrong");
    auto r = wrong->DoConnect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "user 'ftpuser' is not accepted");
    EXPECT_FALSE(r.error().isNetwork());
}

TEST(ProxyTest, Socks5WithoutAuthenticationThroughMicrosocks) {
    auto proxy = testing::StartMicrosocks("", "");
    ASSERT_TRUE(proxy.ok()) << "microsocks did not start";
    auto target = testing::StartGreetingEcho();
    // Method 0 chosen: no authentication message even though a user is set.
    auto c = viaProxy("127.0.0.1", target->port(), Proxy::kSocks5, proxy.port, "ignored", "x");
    ASSERT_TRUE(c->DoConnect());
    expectGreetingAndEcho(*c);
}

// Dante speaks SOCKS4 but not the 4a extension (it dials 0.0.0.1 literally), so SOCKS4a is
// covered by the scripted proxy below.
TEST(ProxyTest, Socks4ThroughDante) {
    auto proxy = testing::StartDante();
    ASSERT_TRUE(proxy.ok()) << "danted did not start";
    auto target = testing::StartGreetingEcho();
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto c = viaProxy(host, target->port(), Proxy::kSocks4, proxy.port);
        auto r = c->DoConnect();
        ASSERT_TRUE(r) << host << ": " << r.error().text();
        expectGreetingAndEcho(*c);
    }
}

TEST(ProxyTest, HttpConnectWithBasicAuthThroughTinyproxy) {
    auto proxy = testing::StartTinyproxy("ftpuser", "s3cret");
    ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
    auto target = testing::StartGreetingEcho();
    auto c = viaProxy("127.0.0.1", target->port(), Proxy::kHttp, proxy.port, "ftpuser", "s3cret");
    auto r = c->DoConnect();
    ASSERT_TRUE(r) << r.error().text();
    expectGreetingAndEcho(*c);

    // With wrong credentials the proxy's status line is copied into the error, here an HTTP/1.0
    // 401 answer.
    auto wrong = viaProxy("127.0.0.1", target->port(), Proxy::kHttp, proxy.port, "ftpuser", "no");
    auto w = wrong->DoConnect();
    ASSERT_FALSE(w);
    EXPECT_FALSE(w.error().isNetwork());
    EXPECT_TRUE(w.error().text().starts_with("failed to connect the HTTP proxy: HTTP/1.0 401"))
        << w.error().text();
}

// A fake proxy that records what the client sent and answers from a script.
struct FakeProxy {
    // Set once by the peer thread with the script's result; sent() blocks on it, and a second
    // sent() would throw because get_future may be called only once.
    std::promise<std::string> request;
    // Declared after request, so it is destroyed first, before the promise its script fills.
    std::unique_ptr<ScriptedPeer> peer;

    explicit FakeProxy(std::function<std::string(int fd)> script) {
        // The lambda captures this, so a FakeProxy must stay where it was built while its peer
        // runs.
        peer = std::make_unique<ScriptedPeer>([this, script](int fd) {
            request.set_value(script(fd));
            testing::ReadExact(fd, 1);  // hold the connection until the client is done
        });
    }
    std::string sent() { return request.get_future().get(); }
};

// Each int is cast to char, so values such as 0xC0 or 255 become single bytes.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

TEST(ProxyTest, Socks5RequestBytesAndRefusals) {
    // Greeting answered with method 0, then the connect request is captured and accepted.
    auto acceptingSocks5 = [](int fd) {
        // Reads the 4-byte greeting and chooses method 0, so no authentication step follows.
        testing::ReadExact(fd, 4);
        testing::WriteAll(fd, bytes({5, 0}));
        std::string head = testing::ReadExact(fd, 4);
        std::string rest;
        // The fourth head byte is the address type and fixes how much follows: 1 is IPv4, 4 bytes
        // plus a 2-byte port, so 6; 4 is IPv6, 16 plus 2, so 18; 3 is a name, one length byte then
        // that many bytes plus the port, so 1 then 10 for "ftp.test".
        if (head.size() == 4 && head[3] == 1)
            rest = testing::ReadExact(fd, 6);
        else if (head.size() == 4 && head[3] == 4)
            rest = testing::ReadExact(fd, 18);
        else if (head.size() == 4 && head[3] == 3) {
            rest = testing::ReadExact(fd, 1);
            rest += testing::ReadExact(fd, static_cast<unsigned char>(rest[0]) + 2u);
        }
        // The 10-byte success reply and "after" go out in one write, so the client must stop at
        // the reply's end and leave "after" for the tunnel.
        testing::WriteAll(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "after");
        return head + rest;
    };
    struct Case {
        std::string host;
        int port;
        std::string want;
    } cases[] = {
        {"192.0.2.10", 21, bytes({5, 1, 0, 1, 0xC0, 0, 2, 0x0A, 0, 0x15})},
        {"ftp.test", 990, bytes({5, 1, 0, 3, 8}) + "ftp.test" + bytes({3, 0xDE})},
        {"::1", 21, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x15})},
    };
    for (auto& tc : cases) {
        FakeProxy fake(acceptingSocks5);
        auto c = viaProxy(tc.host, tc.port, Proxy::kSocks5, fake.peer->port());
        ASSERT_TRUE(c->DoConnect()) << tc.host;
        EXPECT_EQ(fake.sent(), tc.want) << tc.host;
        // Bytes after the proxy's answer belong to the tunnel.
        char buf[16];
        auto r = c->Read(buf, sizeof buf);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string(buf, r.value()), "after");
    }

    struct Refusal {
        std::string answer;
        std::string want;
    } refusals[] = {
        {bytes({5, 255}), "failed to connect to the proxy: methods are not supported(255)"},
        {bytes({5, 0, 5, 1}), "failed to connect to the proxy"},
        {bytes({5, 2, 1, 1}), "user '' is not accepted"},
    };
    for (auto& tc : refusals) {
        // Sends the first two answer bytes as the method choice, then reads 3 bytes when method 2
        // was chosen (user/password message with both empty) or 10 otherwise (an IPv4 connect
        // request), then sends the rest.
        FakeProxy fake([&](int fd) {
            std::string greeting = testing::ReadExact(fd, 4);
            testing::WriteAll(fd, tc.answer.substr(0, 2));
            std::string more = testing::ReadExact(fd, tc.answer[1] == 2 ? 3 : 10);
            testing::WriteAll(fd, tc.answer.substr(2));
            return greeting;
        });
        auto c = viaProxy("192.0.2.10", 21, Proxy::kSocks5, fake.peer->port());
        auto r = c->DoConnect();
        ASSERT_FALSE(r) << tc.want;
        EXPECT_EQ(r.error().text(), tc.want);
        EXPECT_FALSE(r.error().isNetwork());
        // The captured greeting is the same in every refusal: the client offers methods 0 and 2
        // even with no user set.
        EXPECT_EQ(fake.sent(), bytes({5, 2, 0, 2}));
    }
}

TEST(ProxyTest, Socks4ResultCodesAndSocks4aRequest) {
    struct Case {
        int code;
        std::string want;
    } cases[] = {
        {91, "socks connection request rejected or failed"},
        {92,
         "socks connection request rejected because SOCKS server cannot connect to identd on "
         "the client"},
        {93,
         "socks connection request rejected because the client program and identd report "
         "different user-ids"},
        {94, "socks connection request failed, unknown error"},
    };
    for (auto& tc : cases) {
        FakeProxy fake([&](int fd) {
            // The SOCKS4 request is 9 bytes here: version, command, 2-byte port, 4-byte address
            // and an empty user id ended by a zero byte.
            std::string req = testing::ReadExact(fd, 9);
            testing::WriteAll(fd, bytes({0, tc.code, 0, 0, 0, 0, 0, 0}));
            return req;
        });
        auto c = viaProxy("192.0.2.10", 21, Proxy::kSocks4, fake.peer->port());
        auto r = c->DoConnect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), tc.want);
        EXPECT_FALSE(r.error().isNetwork());
        EXPECT_EQ(fake.sent(), bytes({4, 1, 0, 21, 192, 0, 2, 10, 0}));
    }

    FakeProxy fake([](int fd) {
        std::string req = testing::ReadExact(fd, 9 + 9);
        testing::WriteAll(fd, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "after");
        return req;
    });
    auto c = viaProxy("ftp.test", 990, Proxy::kSocks4a, fake.peer->port());
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(fake.sent(), bytes({4, 1, 3, 0xDE, 0, 0, 0, 1, 0}) + "ftp.test" + bytes({0}));
    char buf[16];
    auto r = c->Read(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf, r.value()), "after");
}

TEST(ProxyTest, HttpAnswers) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool ok;
        std::string wantError;
    } cases[] = {
        {"407",
         {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
         false,
         "failed to connect the HTTP proxy: HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
        {"200 in two reads", {"HTTP/1.1 20", "0 Connection established\r\n\r\nafter"}, true, ""},
        {"no line end before close",
         {"HTTP/1.1 200 OK"},
         false,
         "failed to connect the HTTP proxy: "},
        {"200 without reason", {"HTTP/1.1 200\r\n\r\nafter"}, true, ""},
    };
    for (auto& tc : cases) {
        FakeProxy fake([&](int fd) {
            std::string req = testing::ReadUntil(fd, "\r\n\r\n");
            for (auto& piece : tc.pieces) {
                testing::WriteAll(fd, piece);
                // The pause is the case: each piece reaches the client in a read of its own.
                std::this_thread::sleep_for(20ms);
            }
            // Shutting the write side lets the client see end of stream right after the pieces
            // instead of waiting out its receive timeout.
            if (!tc.ok)
                ::shutdown(fd, SHUT_WR);
            return req;
        });
        // The IPv6 target is bracketed in the CONNECT line, and the user and password become a
        // Basic Proxy-Authorization header.
        auto c = viaProxy("::1", 21, Proxy::kHttp, fake.peer->port(), "user", "pass");
        auto r = c->DoConnect();
        EXPECT_EQ(fake.sent(),
                  "CONNECT [::1]:21 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n")
            << tc.what;
        if (!tc.ok) {
            ASSERT_FALSE(r) << tc.what;
            EXPECT_EQ(r.error().text(), tc.wantError) << tc.what;
            EXPECT_FALSE(r.error().isNetwork()) << tc.what;
            continue;
        }
        ASSERT_TRUE(r) << tc.what << ": " << r.error().text();
        char buf[16];
        // "after" was sent together with the 200 answer, so the first tunnel read must return it
        // rather than lose it with the headers.
        auto got = c->Read(buf, sizeof buf);
        ASSERT_TRUE(got) << tc.what;
        EXPECT_EQ(std::string(buf, got.value()), "after") << tc.what;
    }
}

TEST(ProxyTest, UnknownTypeUsesTheProxySocketAsItIs) {
    auto target = testing::StartGreetingEcho();
    // Type 7 matches no handshake, so the client talks straight to the proxy address and the
    // greeting comes from the echo server itself.
    auto c = viaProxy("ftp.test", 21, 7, target->port());
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->DoReadLine().value(), "220 ready");
}

TEST(ProxyTest, RefusedProxyIsANetworkError) {
    // The proxy port comes from FreePort; failing to reach the proxy, unlike a refusal the proxy
    // sends, is a network error.
    auto c = viaProxy("ftp.test", 21, Proxy::kSocks5, testing::FreePort());
    auto r = c->DoConnect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork());
}

}  // namespace
}  // namespace mynet
