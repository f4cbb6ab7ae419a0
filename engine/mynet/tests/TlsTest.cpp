#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cctype>
#include <future>

#include "NetTestSupport.h"
#include "mynet/MyLogger.h"
#include "mynet/TcpClient.h"
#include "mynet/TcpServer.h"
#include "mynet/TlsCertificate.h"
#include "mynet/TlsHandshake.h"
#include "testsupport/Wait.h"

namespace mynet {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;

// A TLS echo listener on 127.0.0.1 with the given certificate.
std::shared_ptr<TcpServer> startTlsEcho(std::shared_ptr<const TlsCertificate> cert) {
    // The echo ignores Write's result, so a lost echo shows up only as the client's read failing
    // or timing out.
    auto s = TcpServer::NewTcpServer();
    s->TcpConfigs.LocalHost = "127.0.0.1";
    s->TcpConfigs.ConnectTimeout = 2s;
    s->TlsConfigs.TLSEnabled = true;
    s->TlsConfigs.PrivateCert = std::move(cert);
    s->OnDataIn = [](TcpClient& c, std::string_view data) { (void)c.Write(data); };
    // This is EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(s->DoStartListen());
    return s;
}

// The host is the name the client connects to. Tests that need a different name checked against
// the certificate set TlsConfigs.ServerName separately.
std::shared_ptr<TcpClient> tlsClient(const TcpServer& server, const std::string& host) {
    auto c = TcpClient::NewTcpClient(host, server.GetListeningPort());
    c->TcpConfigs.ConnectTimeout = 2s;
    c->TcpConfigs.RecvTimeout = 2s;
    c->TlsConfigs.TLSEnabled = true;
    return c;
}

// Parses one DER certificate and returns its subject common name, cut to 255 characters. It
// returns an empty string when the bytes do not parse. d2i_X509 advances the pointer it is given,
// so it gets a copy. Because cn starts zeroed, a certificate with no common name also gives an
// empty string.
std::string subjectCN(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr)
        return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

// The same server certificate has to verify whether the client reaches it by name or by IP
// address.
TEST(TlsTest, TrustedCertificateForNameAndIP) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto c = tlsClient(*server, host);
        ASSERT_TRUE(c->DoConnect()) << host;
        ASSERT_TRUE(c->Write("ping\n"));
        auto line = c->DoReadLine();
        ASSERT_TRUE(line) << line.error().text();
        EXPECT_EQ(line.value(), "ping");
        // Already TLS: nothing to do.
        EXPECT_TRUE(c->DoStartTLS());
    }
}

// Each case fails verification for a different reason. The error must not be of the network kind,
// because only network errors are retried and a refused certificate is for the user to decide on.
TEST(TlsTest, RejectedCertificatesFailWithClearLocalErrors) {
    const auto& pki = TestPki::Get();
    auto good = startTlsEcho(pki.server);
    auto untrusted = startTlsEcho(pki.untrusted);
    struct Case {
        const char* what;
        TcpServer* server;
        std::string serverName;
        std::string wantText;
    } cases[] = {
        {"wrong host name", good.get(), "ftp.wrong.test", "hostname mismatch"},
        {"wrong IP", good.get(), "127.0.0.2", "IP address mismatch"},
        {"untrusted chain", untrusted.get(), "", "self-signed certificate"},
    };
    for (auto& c : cases) {
        auto client = tlsClient(*c.server, "localhost");
        client->TlsConfigs.ServerName = c.serverName;
        auto r = client->DoConnect();
        ASSERT_FALSE(r) << c.what;
        EXPECT_FALSE(r.error().isNetwork()) << c.what;
        // The certificate is described for the user: prefix, then a JSON object.
        EXPECT_EQ(r.error().text().rfind(kCertNotTrustedPrefix, 0), 0u) << r.error().text();
        EXPECT_NE(r.error().text().find("\"reason\":\"" + c.wantText + "\""), std::string::npos)
            << c.what << ": " << r.error().text();
        EXPECT_FALSE(client->GetConnected());
    }
    // With verification skipped, the server that was just refused for a self-signed chain is
    // accepted.
    auto insecure = tlsClient(*untrusted, "localhost");
    insecure->TlsConfigs.InsecureSkipVerify = true;
    EXPECT_TRUE(insecure->DoConnect());
}

// A pin only adds trust. A pinned self-signed certificate connects, and a matching pin even
// excuses a wrong host name. A chain that already verifies connects whatever the pin says. A
// different certificate pinned fails with the changed prefix, and a pin that does not normalize
// counts as no pin, so it fails as not trusted.
TEST(TlsTest, PinnedFingerprintAddsTrustOnlyForThatCertificate) {
    const auto& pki = TestPki::Get();
    auto good = startTlsEcho(pki.server);
    auto untrusted = startTlsEcho(pki.untrusted);
    const std::string goodSha = CertificateSha256(pki.server->Certificate());
    const std::string untrustedSha = CertificateSha256(pki.untrusted->Certificate());
    std::string shouted;  // "AB:CD:..." as users copy it
    // Builds the colon form from two-character pairs. For a 64-digit fingerprint that gives 32
    // pairs and 31 colons, 95 characters in all.
    for (size_t i = 0; i < untrustedSha.size(); i += 2) {
        shouted += (i ? ":" : "") + untrustedSha.substr(i, 2);
    }
    for (char& ch : shouted)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        TcpServer* server;
        std::string serverName, pin;
        std::string_view wantPrefix;  // empty: connects
    } cases[] = {
        {"pinned self-signed", untrusted.get(), "", shouted, {}},
        {"pinned, host name wrong", good.get(), "ftp.wrong.test", goodSha, {}},
        {"trusted whatever the pin", good.get(), "", untrustedSha, {}},
        {"other certificate pinned", untrusted.get(), "", goodSha, kCertChangedPrefix},
        {"pin that is no fingerprint", untrusted.get(), "", "xyz", kCertNotTrustedPrefix},
    };
    for (auto& c : cases) {
        auto client = tlsClient(*c.server, "localhost");
        client->TlsConfigs.ServerName = c.serverName;
        client->TrustedCertSha256 = c.pin;
        auto r = client->DoConnect();
        if (c.wantPrefix.empty()) {
            // gtest builds the streamed message only when the check fails, so r.error() is only
            // read when r holds an error.
            EXPECT_TRUE(r) << c.what << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text().rfind(c.wantPrefix, 0), 0u)
            << c.what << ": " << r.error().text();
        // Both failing cases meet the untrusted server, so the text must name the fingerprint of
        // the certificate actually presented, not the pin.
        EXPECT_NE(r.error().text().find("\"sha256\":\"" + untrustedSha + "\""), std::string::npos)
            << c.what << ": " << r.error().text();
    }
}

// A fingerprint is normalized to 64 lowercase hex digits. Colons, upper case and surrounding
// whitespace are accepted. Wrong lengths, non-hex digits and a "sha256:" prefix all give an empty
// string.
TEST(TlsTest, FingerprintForms) {
    const std::string sha(64, 'a');
    std::string colons;
    // 32 passes give 32 "AA" pairs, which normalize to 64 'a's.
    for (size_t i = 0; i < 64; i += 2)
        colons += (i ? ":" : "") + std::string("AA");
    EXPECT_EQ(NormalizeSha256Fingerprint(sha), sha);
    EXPECT_EQ(NormalizeSha256Fingerprint(" " + colons + "\t"), sha);
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(66, 'a'),
                            std::string(63, 'a') + "g", "sha256:" + sha}) {
        EXPECT_EQ(NormalizeSha256Fingerprint(bad), "") << bad;
    }
}

// The hook gets the peer's certificates as DER strings, leaf first, together with the chains
// verification built. An empty Status accepts the connection. The chain here is the leaf plus the
// test CA, so it has two entries.
TEST(TlsTest, HookSeesDerCertificatesAndMayReject) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    std::vector<std::string> peer;
    std::vector<std::vector<std::string>> chains;
    auto c = tlsClient(*server, "localhost");
    c->OnVerifyPeerCertificate = [&](TcpClient&, const std::vector<std::string>& p,
                                     const std::vector<std::vector<std::string>>& v) {
        peer = p;
        chains = v;
        return myutils::Status();
    };
    ASSERT_TRUE(c->DoConnect());
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(subjectCN(peer[0]), "server");
    ASSERT_EQ(chains.size(), 1u);
    ASSERT_EQ(chains[0].size(), 2u);
    EXPECT_EQ(subjectCN(chains[0][1]), "Mynet-Test-CA");

    // The hook still runs with verification skipped. Its error text is passed through unchanged
    // and is not classed as a network failure.
    auto rejecting = tlsClient(*server, "localhost");
    rejecting->TlsConfigs.InsecureSkipVerify = true;
    rejecting->OnVerifyPeerCertificate = [](TcpClient&, const auto&, const auto& v) {
        EXPECT_TRUE(v.empty());  // standard verification is off
        return myutils::Status(myutils::Error("pinned certificate does not match"));
    };
    auto r = rejecting->DoConnect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "pinned certificate does not match");
    EXPECT_FALSE(r.error().isNetwork());
}

// The first connection does a full handshake and stores its session under the host name. Later
// connections that share the cache and have SessionResumption set resume it.
TEST(TlsTest, SecondConnectionResumesTheSession) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    auto cache = NewLRUClientSessionCache(64);
    auto connect = [&](const std::string& host) {
        auto c = tlsClient(*server, host);
        c->TlsConfigs.SessionResumption = true;
        c->SetTLSSessionCache(cache);
        EXPECT_TRUE(c->DoConnect());
        return c;
    };
    auto control = connect("localhost");
    EXPECT_FALSE(control->GetTLSSessionReused());
    EXPECT_NE(cache->Get("localhost"), nullptr);
    auto data = connect("localhost");
    EXPECT_TRUE(data->GetTLSSessionReused());
    // Made under "localhost", resumed under "127.0.0.1" once the cache entries agree.
    auto byIP = connect("127.0.0.1");
    EXPECT_TRUE(byIP->GetTLSSessionReused());
    // After the IP connection, both keys hold the same session object.
    EXPECT_EQ(cache->Get("127.0.0.1"), cache->Get("localhost"));

    // They all shared one client context, so the trust store was loaded once; different
    // settings get a context of their own.
    const TlsClientContextKey key{control->TlsConfigs.VersionMin, control->TlsConfigs.VersionMax,
                                  nullptr};
    // ClientContext returns the context cached for a key, and null when no connection has made
    // one.
    auto shared = cache->ClientContext(key);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(connect("localhost")->GetTLSSessionReused());
    EXPECT_EQ(cache->ClientContext(key), shared);
    // A different maximum version makes a different key, and no connection used that key.
    EXPECT_EQ(cache->ClientContext({key.versionMin, 0x0304, nullptr}), nullptr);
    // A client certificate in the key also calls for a separate context.
    EXPECT_EQ(cache->ClientContext({key.versionMin, key.versionMax, pki.server}), nullptr);

    // The cache is given but SessionResumption is left unset, so a full handshake is done.
    auto noResumption = tlsClient(*server, "localhost");
    noResumption->TlsConfigs.SessionCache = cache;
    ASSERT_TRUE(noResumption->DoConnect());
    EXPECT_FALSE(noResumption->GetTLSSessionReused());
}

TEST(TlsTest, SessionCacheSharingAndEviction) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    auto cache = NewLRUClientSessionCache(64);
    auto c = tlsClient(*server, "127.0.0.1");
    c->TlsConfigs.SessionResumption = true;
    c->SetTLSSessionCache(cache);
    ASSERT_TRUE(c->DoConnect());
    TlsSession session = cache->Get("127.0.0.1");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(cache->Get("localhost"), nullptr);
    // This client never connects (port 1). The copy happens in SetTLSSessionCache alone.
    auto other = TcpClient::NewTcpClient("localhost", 1);
    other->SetTLSSessionCache(cache);  // only "127.0.0.1" held one: copied to "localhost"
    EXPECT_EQ(cache->Get("localhost"), session);

    // An LRU cache with capacity 2, tested on its own.
    TlsSessionCache small(2);
    small.Put("a", session);
    small.Put("b", session);
    EXPECT_NE(small.Get("a"), nullptr);  // "b" is now the least recently used
    // Adding "c" goes over capacity and removes "b".
    small.Put("c", session);
    EXPECT_EQ(small.Size(), 2u);
    EXPECT_EQ(small.Get("b"), nullptr);
    EXPECT_NE(small.Get("a"), nullptr);
    // Putting null makes the key's lookup give null afterwards.
    small.Put("a", nullptr);
    EXPECT_EQ(small.Get("a"), nullptr);
}

TEST(TlsTest, OneReadTakesEveryRecordThatHasArrived) {
    // A record carries at most 16 KiB; a 64 KiB read must not come back a quarter full when
    // the rest is already here, or every piece of a transfer costs four times the work.
    const auto& pki = TestPki::Get();
    // 64 KiB is four full 16 KiB records.
    const std::string block(64 * 1024, 'r');
    auto server = TcpServer::NewTcpServer();
    server->TcpConfigs.LocalHost = "127.0.0.1";
    server->TlsConfigs.TLSEnabled = true;
    server->TlsConfigs.PrivateCert = pki.server;
    std::promise<int> clientPort;
    // The server writes the whole block as soon as the handshake is done. It reports the client's
    // port so that the queue check below can find this connection.
    server->OnConnected = [&](TcpClient& c) {
        (void)c.Write(block);
        clientPort.set_value(static_cast<int>(c.TcpConfigs.RemotePort));
    };
    ASSERT_TRUE(server->DoStartListen());
    auto c = tlsClient(*server, "localhost");
    // Room for the whole block from the start: a new connection's window is smaller until the
    // kernel has grown it.
    c->TcpConfigs.InBufSize = 256 * 1024;
    ASSERT_TRUE(c->DoConnect());
    // The whole block is in the client's receive queue once the server has written it and
    // the client's side has acknowledged every byte.
    const int port = clientPort.get_future().get();
    const int serverPort = static_cast<int>(server->GetListeningPort());
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        auto queues = testing::QueuedBytes(serverPort, port);
        // A send queue of zero on the server side means the client's kernel has acknowledged every
        // byte.
        return queues && queues->send == 0;
    }));
    std::vector<char> buffer(block.size());
    // A single Read must return all 64 KiB, not just the first record.
    auto got = c->Read(buffer.data(), buffer.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got.value(), block.size());
    EXPECT_EQ(std::string(buffer.data(), got.value()), block.substr(0, got.value()));
}

// The server leaves TLSEnabled unset, so the connection starts in plain text. Each side sends or
// reads its plain line first and then upgrades with DoStartTLS, and the second line travels over
// TLS.
TEST(TlsTest, ExplicitStartTlsOnAnOpenConnection) {
    const auto& pki = TestPki::Get();
    auto server = TcpServer::NewTcpServer();
    server->TcpConfigs.LocalHost = "127.0.0.1";
    server->TlsConfigs.PrivateCert = pki.server;
    server->OnConnected = [](TcpClient& c) {
        if (!c.Write("234 go ahead\r\n") || !c.DoStartTLS())
            return;
        (void)c.Write("secure\r\n");
    };
    ASSERT_TRUE(server->DoStartListen());
    auto c = TcpClient::NewTcpClient("localhost", server->GetListeningPort());
    c->TcpConfigs.RecvTimeout = 2s;
    ASSERT_TRUE(c->DoConnect());
    EXPECT_EQ(c->DoReadLine().value(), "234 go ahead");
    ASSERT_TRUE(c->DoStartTLS());
    // A successful upgrade sets TLSEnabled on the client.
    EXPECT_TRUE(c->TlsConfigs.TLSEnabled);
    EXPECT_EQ(c->DoReadLine().value(), "secure");
}

// An FTP data connection says hello as soon as it is connected and finishes the handshake
// once the server has said go ahead.
TEST(TlsTest, HandshakeBegunAheadIsFinishedLater) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    // Generous budgets: under a sanitizer on a busy machine the server's side is slow.
    server->TcpConfigs.ConnectTimeout = 20s;
    auto c = TcpClient::NewTcpClient("localhost", server->GetListeningPort());
    c->TcpConfigs.ConnectTimeout = 20s;
    c->TcpConfigs.RecvTimeout = 20s;
    ASSERT_TRUE(c->DoConnect());
    // BeginTLS sends the hello but leaves TLSEnabled false. Only a completed DoStartTLS sets it.
    ASSERT_TRUE(c->BeginTLS());
    EXPECT_FALSE(c->TlsConfigs.TLSEnabled);
    ASSERT_TRUE(c->DoStartTLS());
    EXPECT_TRUE(c->TlsConfigs.TLSEnabled);
    ASSERT_TRUE(c->Write("ping\n"));
    EXPECT_EQ(c->DoReadLine().value(), "ping");
}

// The hello must be on the wire when BeginTLS returns, not when the handshake is finished.
// Watched at a peer that never answers: a fast server's answer can be taken in (and the
// handshake even completed) within BeginTLS itself, so the client's socket is no witness.
// Finishing against that peer then runs into the budget and fails nothing else.
TEST(TlsTest, HelloSentAheadReachesThePeerBeforeTheFinish) {
    std::promise<std::string> firstBytes;
    auto seen = firstBytes.get_future();
    // The peer records the first six bytes and then reads without ever answering, so the handshake
    // cannot finish.
    testing::ScriptedPeer mute([&firstBytes](int fd) {
        // A TLS record header and the handshake message type.
        firstBytes.set_value(testing::ReadExact(fd, 6));
        testing::ReadExact(fd, 1 << 20);
    });
    auto m = TcpClient::NewTcpClient("localhost", mute.port());
    m->TcpConfigs.ConnectTimeout = 300ms;
    ASSERT_TRUE(m->DoConnect());
    ASSERT_TRUE(m->BeginTLS());
    // The wait has a 20-second limit, so a hello that never arrives fails the test instead of
    // hanging it.
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready) << "the hello did not go out";
    const std::string hello = seen.get();
    ASSERT_EQ(hello.size(), 6u);
    EXPECT_EQ(hello[0], '\x16') << "not a handshake record";
    EXPECT_EQ(hello[5], '\x01') << "not a ClientHello";
    // With no answer, finishing runs into the 300 ms ConnectTimeout and fails as a network error
    // reading "i/o timeout".
    auto h = m->DoStartTLS();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().isNetwork());
    EXPECT_NE(h.error().text().find("i/o timeout"), std::string::npos) << h.error().text();
}

// A TLS server with no certificate, or with ClientAuth but no verify hook, fails each handshake.
// It logs the reason and closes the socket.
TEST(TlsTest, ServerRoleNeedsCertificateAndHook) {
    const auto& pki = TestPki::Get();
    struct Case {
        const char* what;
        bool withCert;
        bool clientAuth;
        std::string wantLog;
    } cases[] = {
        {"no certificate", false, false, "server must include at least one certificate"},
        {"client auth without hook", true, true,
         "OnVerifyPeerCertificate must be set when VerifyClient is true"},
    };
    for (auto& tc : cases) {
        auto server = TcpServer::NewTcpServer();
        server->TcpConfigs.LocalHost = "127.0.0.1";
        server->TlsConfigs.TLSEnabled = true;
        server->TlsConfigs.ClientAuth = tc.clientAuth;
        if (tc.withCert)
            server->TlsConfigs.PrivateCert = pki.server;
        std::mutex m;
        std::vector<std::string> lines;
        // OnLog is called from the server's set-up thread, so lines is guarded by m.
        server->Logger->Configs->OnLog = [&](int, const std::string& line) {
            std::lock_guard lock(m);
            lines.push_back(line);
        };
        ASSERT_TRUE(server->DoStartListen());
        auto c = tlsClient(*server, "localhost");
        auto r = c->DoConnect();
        ASSERT_FALSE(r) << tc.what;
        // The listener just closed the socket: from the client's side a network failure.
        EXPECT_TRUE(r.error().isNetwork()) << tc.what << ": " << r.error().text();
        server->DoStopListen();
        EXPECT_EQ(server->ConnectionCount(), 0u);
        server.reset();  // joins the set-up thread, so every line is logged
        std::lock_guard lock(m);
        bool found = false;
        // Looks for the logged handshake error that carries the case's expected reason.
        for (auto& l : lines)
            found =
                found || l.find("TcpServer: handshake error - " + tc.wantLog) != std::string::npos;
        EXPECT_TRUE(found) << tc.what;
    }
}

// With ClientAuth set, the server's hook sees the client's certificate. Here the hook accepts it,
// so the echo works and the leaf's common name is "client".
TEST(TlsTest, ClientCertificateCheckedByTheHook) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    server->TlsConfigs.ClientAuth = true;
    std::promise<std::string> seen;
    server->OnVerifyPeerCertificate = [&](TcpClient&, const std::vector<std::string>& peer,
                                          const auto&) {
        seen.set_value(peer.empty() ? "" : subjectCN(peer[0]));
        return myutils::Status();
    };
    auto c = tlsClient(*server, "localhost");
    c->TlsConfigs.PrivateCert = pki.client;
    ASSERT_TRUE(c->DoConnect());
    ASSERT_TRUE(c->Write("x\n"));
    EXPECT_EQ(c->DoReadLine().value(), "x");
    // get() blocks until the hook has run on the server's thread.
    EXPECT_EQ(seen.get_future().get(), "client");
}

// The reader is this test thread. The closer waits until it is blocked in Read and then
// disconnects. The 20-second RecvTimeout ensures the network error comes from the disconnect, not
// from a timeout.
TEST(TlsTest, DisconnectWakesATlsReadAndASilentHandshake) {
    const auto& pki = TestPki::Get();
    auto server = startTlsEcho(pki.server);
    auto c = tlsClient(*server, "localhost");
    c->TcpConfigs.RecvTimeout = 20s;
    ASSERT_TRUE(c->DoConnect());
    const pid_t reader = testsupport::CurrentThreadId();
    std::jthread closer([&] {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadIsBlocked(reader); }));
        (void)c->DoDisconnect();
    });
    char buf[8];
    auto r = c->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNetwork()) << r.error().text();
    closer.join();

    // A peer that accepts TCP but never speaks TLS: the handshake runs into the budget.
    testing::ScriptedPeer mute([](int fd) { testing::ReadExact(fd, 1 << 20); });
    auto m = TcpClient::NewTcpClient("localhost", mute.port());
    m->TcpConfigs.ConnectTimeout = 300ms;
    m->TlsConfigs.TLSEnabled = true;
    auto h = m->DoConnect();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().isNetwork());
    EXPECT_NE(h.error().text().find("i/o timeout"), std::string::npos) << h.error().text();
    EXPECT_FALSE(m->GetConnected());
}

}  // namespace
}  // namespace mynet
