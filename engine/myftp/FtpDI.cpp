#include "myftp/FtpDI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "myftp/ListingLines.h"
#include "myftp/ZlibStream.h"
#include "mynet/MyLogger.h"
#include "mynet/Socket.h"
#include "mynet/TcpClient.h"
#include "mynet/TcpServer.h"

namespace myftp {
namespace {

constexpr size_t kCopyBufferSize = 65536;
// A download reads larger pieces: on a fast link the socket holds more than 64 KiB at each
// read, and every read and write costs a system call (on loopback a 1 GiB download spent
// most of its own time in 16,000 reads and as many writes). Progress is still reported
// per 64 KiB, so that the hooks see the cadence they always saw.
constexpr size_t kReceiveBufferSize = size_t{1} << 20;

// The copy buffer of one transfer. Left uninitialised: every byte is written before it is
// read, and clearing 64 KiB per file showed up when moving many small files.
class CopyBuffer {
  public:
    explicit CopyBuffer(size_t size = kCopyBufferSize)
        : _bytes(std::make_unique_for_overwrite<char[]>(size)), _size(size) {}
    char* data() { return _bytes.get(); }
    size_t size() const { return _size; }
    operator std::span<char>() { return {data(), size()}; }

  private:
    std::unique_ptr<char[]> _bytes;
    size_t _size;
};

myutils::Error FileError(const std::string& step, const std::string& path, int err) {
    return myutils::Error(step + " " + path + ": " + std::strerror(err));
}

// Reading from the data connection ends normally at the end of the stream.
bool IsEndOfStream(const myutils::Error& error) {
    return !error.isNetwork() && error.text() == "EOF";
}

}  // namespace

void ftpDI::ReadyQueue::Put(myutils::Status status) {
    {
        myutils::MutexLock lock(mutex);
        if (!result)
            result = std::move(status);
    }
    ready.NotifyAll();
}

ftpDI::ftpDI(IFtpDIOwner& owner) : _owner(owner) {}

ftpDI::~ftpDI() {
    (void)DoReset();
}

void ftpDI::configureClient(mynet::TcpClient& client) {
    const auto& ownerTls = _owner.GetTlsConfigs();
    client.TlsConfigs.InsecureSkipVerify = ownerTls.InsecureSkipVerify;
    client.TlsConfigs.SessionResumption = ownerTls.SessionResumption;
    client.TrustedCertSha256 = _owner.GetTrustedCertSha256();
    // The same server name and cache as the control connection make the data connection
    // resume its TLS session, which servers such as vsftpd insist on.
    client.SetTLSSessionCache(ownerTls.SessionCache);
    client.TlsConfigs.ServerName =
        ownerTls.ServerName.empty() ? _owner.GetTcpConfigs().RemoteHost : ownerTls.ServerName;
}

myutils::Status ftpDI::DoStart(const std::string& host, int64_t port, bool connect) {
    _listingTooLarge = false;
    std::shared_ptr<ReadyQueue> queue;
    {
        StateLock lock(*this);
        if (_state != State::kIdle)
            return myutils::Error("ftpDI: DI is busy");
        _chDiReady = std::make_shared<ReadyQueue>();
        queue = _chDiReady;
        setState(State::kStarting);
    }
    if (!connect) {
        auto listening = startListener(host, port);
        if (!listening) {
            StateLock lock(*this);
            setState(State::kIdle);
        }
        return listening;
    }

    auto client = mynet::TcpClient::NewTcpClient(host, port);
    if (LocalPort > 0) {
        client->SetLocalPort(LocalPort);
        client->TcpConfigs.ReusePort = true;
    }
    if (auto logger = _owner.GetLogger())
        client->Logger = logger->CreateChild("[DI]");
    client->SetProxy(_owner.GetProxy());
    const auto& ownerTcp = _owner.GetTcpConfigs();
    const auto& ownerTls = _owner.GetTlsConfigs();
    // Resolution of an IP literal rewrites the network, so only take the owner's for names.
    if (!mynet::ParseIP(host))
        client->TcpConfigs.Network = ownerTcp.Network;
    client->TcpConfigs.ConnectTimeout = Timeout;
    client->TcpConfigs.RecvTimeout = ownerTcp.RecvTimeout;
    client->TcpConfigs.SendTimeout = ownerTcp.SendTimeout;
    // TLS starts once the server has our transfer command (DoWaitDIReady): some servers
    // reset a handshake that arrives before it.
    client->TlsConfigs.TLSEnabled = false;
    client->TlsConfigs.IsClient = true;
    client->TlsConfigs.PrivateCert = ownerTls.PrivateCert;
    configureClient(*client);
    client->TcpConfigs.MaxReadSpeed = MaxReadSpeed;
    client->TcpConfigs.MaxWriteSpeed = MaxWriteSpeed;
    {
        myutils::MutexLock lock(_mutex);
        _tcp = client;
    }
    const auto proxy = client->GetProxy();
    if (proxy->Type != mynet::Proxy::kNone) {
        client->DoConnectAsync([queue](myutils::Status result) { queue->Put(std::move(result)); });
        return {};
    }
    // A direct connection needs no thread of its own: the kernel completes the handshake
    // while the FTP object sends its transfer command, and the wait finishes it. Starting a
    // thread per data connection took about 40% of the CPU time of moving many small files.
    if (auto begun = client->BeginConnect(); !begun) {
        queue->Put(begun);
        return {};
    }
    myutils::MutexLock lock(_mutex);
    if (_chDiReady == queue)
        _dialBegun = true;
    return {};
}

myutils::Status ftpDI::startListener(const std::string& host, int64_t port) {
    std::shared_ptr<mynet::TcpServer> listener;
    {
        myutils::MutexLock lock(_mutex);
        if (!_listener) {
            _listener = mynet::TcpServer::NewTcpServer();
            if (auto logger = _owner.GetLogger())
                _listener->Logger = logger->CreateChild("[DI]");
            _listener->ListenOnce = true;
            _listener->TlsConfigs.IsClient = true;
            _listener->TlsConfigs.PrivateCert = _owner.GetTlsConfigs().PrivateCert;
            // Set once and serving whichever start is in progress: replacing the hook on every
            // start destroyed it while the accept thread of the previous transfer could still
            // be running it. The listener owns the hook, so it must not hold the listener.
            mynet::TcpServer* server = _listener.get();
            _listener->InnerConnectedFunc = [this, server](mynet::TcpClient& accepted) {
                std::shared_ptr<mynet::TcpClient> connection;
                for (const auto& registered : server->Connections()) {
                    if (registered.get() == &accepted)
                        connection = registered;
                }
                std::shared_ptr<ReadyQueue> queue;
                {
                    myutils::MutexLock guard(_mutex);
                    if (_state != State::kStarting || !_chDiReady)
                        return;
                    queue = _chDiReady;
                    _tcp = connection;
                }
                queue->Put({});
            };
        }
        listener = _listener;
    }
    const auto& ownerTcp = _owner.GetTcpConfigs();
    listener->AcceptTimeout = AcceptTimeout;
    listener->TcpConfigs.Network = ownerTcp.Network;
    listener->TcpConfigs.MaxReadSpeed = MaxReadSpeed;
    listener->TcpConfigs.MaxWriteSpeed = MaxWriteSpeed;
    listener->TcpConfigs.ConnectTimeout = Timeout;
    listener->TcpConfigs.RecvTimeout = ownerTcp.RecvTimeout;
    listener->TcpConfigs.SendTimeout = ownerTcp.SendTimeout;
    listener->TcpConfigs.InBufSize = ownerTcp.InBufSize;
    listener->TcpConfigs.OutBufSize = ownerTcp.OutBufSize;
    listener->LocalPortRange = ListeningPortRange;
    listener->SetLocalHost(host);
    listener->SetLocalPort(port);
    // Anyone could connect to the port we announce; only the server may deliver the data.
    if (auto allowed = listener->SetAllowedIPs(_owner.DIExpectedPeerIP()); !allowed) {
        StateLock lock(*this);
        setState(State::kIdle);
        return allowed;
    }
    listener->TlsConfigs.TLSEnabled = false;  // started in DoWaitDIReady, as for passive
    return listener->DoStartListen();
}

void ftpDI::setState(State next) {
    if (_state == next)
        return;
    auto name = [](State state) -> std::string_view {
        switch (state) {
            case State::kIdle:
                return "idle";
            case State::kStarting:
                return "starting";
            case State::kReady:
                return "ready";
        }
        return "?";
    };
    // Traced at debug level only: a data connection changes phase three times per file.
    if (auto logger = _owner.GetLogger(); logger && logger->Enabled(mynet::LogLevel::kDebug)) {
        if (!_stateTrace.empty())
            _stateTrace += ", ";
        _stateTrace.append(name(_state)).append(" -> ").append(name(next));
    }
    _state = next;
}

ftpDI::StateLock::~StateLock() {
    std::string trace = std::move(_di._stateTrace);
    _di._stateTrace.clear();
    _di._mutex.unlock();
    if (trace.empty())
        return;
    if (auto logger = _di._owner.GetLogger())
        logger->LogDebug("ftpDI: " + trace);
}

std::string ftpDI::ListeningIP() const {
    myutils::MutexLock lock(_mutex);
    return _listener ? _listener->GetListeningIP() : std::string();
}

int64_t ftpDI::ListeningPort() const {
    myutils::MutexLock lock(_mutex);
    return _listener ? _listener->GetListeningPort() : 0;
}

std::shared_ptr<mynet::TcpClient> ftpDI::connection() const {
    myutils::MutexLock lock(_mutex);
    return _tcp;
}

void ftpDI::configureTls(mynet::TcpClient& client) {
    client.TlsConfigs.IsClient = true;
    client.TlsConfigs.PrivateCert = _owner.GetTlsConfigs().PrivateCert;
    configureClient(client);
    client.TcpConfigs.ConnectTimeout = Timeout;
}

void ftpDI::SendTlsHelloEarly() {
    if (!_owner.GetTlsConfigs().TLSEnabled)
        return;
    std::shared_ptr<ReadyQueue> queue;
    std::shared_ptr<mynet::TcpClient> tcp;
    {
        myutils::MutexLock lock(_mutex);
        if (_state != State::kStarting || !_tcp || !std::exchange(_dialBegun, false))
            return;
        queue = _chDiReady;
        tcp = _tcp;
    }
    myutils::Status connected = tcp->FinishConnect();
    const bool isConnected = static_cast<bool>(connected);
    queue->Put(std::move(connected));
    if (!isConnected)
        return;
    configureTls(*tcp);
    (void)tcp->BeginTLS();
}

myutils::Status ftpDI::FinishDialEarly(bool tlsHello) {
    std::shared_ptr<ReadyQueue> queue;
    std::shared_ptr<mynet::TcpClient> tcp;
    {
        myutils::MutexLock lock(_mutex);
        if (_state != State::kStarting || !_tcp || !std::exchange(_dialBegun, false))
            return {};
        queue = _chDiReady;
        tcp = _tcp;
    }
    myutils::Status connected = tcp->FinishConnect();
    queue->Put(connected);
    if (!connected)
        return connected;
    if (tlsHello && _owner.GetTlsConfigs().TLSEnabled) {
        configureTls(*tcp);
        (void)tcp->BeginTLS();
    }
    return {};
}

myutils::Status ftpDI::DoWaitDIReady() {
    std::shared_ptr<ReadyQueue> queue;
    std::shared_ptr<mynet::TcpClient> dialing;
    {
        myutils::MutexLock lock(_mutex);
        if (_state == State::kReady)
            return {};
        if (_state == State::kIdle || !_chDiReady)
            return myutils::Error("ftpDI: DI is not started");
        queue = _chDiReady;
        if (std::exchange(_dialBegun, false))
            dialing = _tcp;
    }
    if (dialing)
        queue->Put(dialing->FinishConnect());
    std::optional<myutils::Status> result;
    {
        ReadyQueue& ready = *queue;
        myutils::MutexLock lock(ready.mutex);
        ready.ready.WaitFor(ready.mutex, std::stop_token(), Timeout,
                            [&]() REQUIRES(ready.mutex) { return ready.result.has_value(); });
        result = ready.result;
    }
    // The control connection answers, so the data connection's own failures say that the
    // way to it is blocked (a firewall, NAT): switching passive/active may help.
    if (!result) {
        (void)DoReset();
        return myutils::Error("ftpDI: DI is timeout", true)
            .withTimedOut()
            .withCause(myutils::ErrorCause::kDataConnectionFailed)
            .atStep(myutils::ErrorStep::kData);
    }
    if (!*result) {
        (void)DoReset();
        if (result->error().isCancelled() || result->error().isCertificate())
            return *result;
        return result->error()
            .withCause(myutils::ErrorCause::kDataConnectionFailed)
            .atStep(myutils::ErrorStep::kData);
    }
    std::shared_ptr<mynet::TcpClient> tcp;
    {
        myutils::MutexLock lock(_mutex);
        if (_chDiReady != queue || !_tcp)
            return myutils::Error("ftpDI: DI was reset", true);
        tcp = _tcp;
    }
    // The control connection is TLS now exactly when the data connection must be.
    if (_owner.GetTlsConfigs().TLSEnabled) {
        configureTls(*tcp);
        if (auto tls = tcp->DoStartTLS(); !tls) {
            (void)DoReset();
            return tls.error().atStep(myutils::ErrorStep::kData);
        }
    }
    StateLock lock(*this);
    if (_chDiReady != queue)
        return myutils::Error("ftpDI: DI was reset", true);
    setState(State::kReady);
    return {};
}

myutils::Status ftpDI::DoSendFile(const std::string& localFile, int64_t startPos) {
    auto ready = DoWaitDIReady();
    if (!ready)
        return ready;
    auto tcp = connection();

    mynet::UniqueFd file(::open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        auto error = FileError("open", localFile, errno);
        (void)DoReset();
        return error;
    }
    if (startPos > 0 && ::lseek(file.get(), startPos, SEEK_SET) < 0) {
        auto error = FileError("seek", localFile, errno);
        (void)DoReset();
        return error;
    }

    _lastDigest.clear();
    auto hasher = startHashing(localFile, file.get(), startPos);
    if (!hasher) {
        (void)DoReset();
        return hasher.error();
    }

    _owner.DIOnStartTransfer(kDirectionUpload);
    myutils::Status result =
        sendFile(*tcp, file.get(), info, localFile, startPos, hasher.value().get());
    if (result && hasher.value())
        _lastDigest = hasher.value()->HexDigest();
    _owner.DIOnEndTransfer(kDirectionUpload, result);
    (void)DoReset();
    return result;
}

myutils::Result<std::unique_ptr<myutils::BackgroundHasher>> ftpDI::startHashing(
    const std::string& path, int readFd, int64_t startPos) {
    if (!HashWith)
        return std::unique_ptr<myutils::BackgroundHasher>();
    auto hasher = std::make_unique<myutils::BackgroundHasher>(*HashWith);
    if (startPos <= 0)
        return hasher;
    // A resumed transfer's digest covers the whole file: the part moved before is read once
    // here, and the rest is hashed as it passes.
    mynet::UniqueFd own;
    if (readFd < 0) {
        own = mynet::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own.valid())
            return FileError("open", path, errno);
        readFd = own.get();
    }
    if (auto read = hasher->UpdateFromFile(readFd, startPos); !read)
        return read.error().withContext(path);
    return hasher;
}

myutils::Status ftpDI::sendFile(mynet::TcpClient& tcp, int fd, const struct stat& info,
                                const std::string& localFile, int64_t startPos,
                                myutils::BackgroundHasher* hasher) {
    ByteSink toNetwork = [&](std::string_view bytes) -> myutils::Status {
        auto written = tcp.Write(bytes);
        if (!written)
            return written.error();
        if (written.value() < bytes.size())
            return myutils::Error("short write");
        return {};
    };
    std::unique_ptr<ZlibCompressor> compressor;
    if (UseModeZ) {
        auto made = ZlibCompressor::Create(CompLevel, toNetwork);
        if (!made)
            return made.error();
        compressor = std::move(made).value();
    }
    auto closeCompressor = [&](myutils::Status result) {
        if (compressor)
            (void)compressor->Close();
        return result;
    };

    // A regular file is sent up to its size at the start and no further: a file that keeps
    // growing (a log being written) would otherwise keep the upload going without end. One
    // more byte read at that point tells whether it grew. Devices and pipes have no size to
    // hold to and are read to their end.
    const int64_t totalSize = info.st_size;
    const bool regular = S_ISREG(info.st_mode);
    bool changed = false;
    CopyBuffer buffer;
    int64_t position = startPos;
    for (;;) {
        if (_owner.DIAbortRequested())
            return closeCompressor(myutils::Error(std::string(kTransferCancelled)));
        size_t want = buffer.size();
        if (regular && position >= totalSize)
            want = 1;
        else if (regular)
            want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(want), totalSize - position));
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return closeCompressor(FileError("read", localFile, errno));
        if (regular && position >= totalSize) {
            changed = n > 0;  // grew since it was opened
            break;
        }
        if (n == 0) {
            changed = regular;  // shrank since it was opened
            break;
        }
        position += n;
        std::string_view piece(buffer.data(), static_cast<size_t>(n));
        auto sent = compressor ? compressor->Write(piece) : toNetwork(piece);
        if (!sent)
            return sent;
        if (hasher)
            hasher->Update(piece);
        _owner.DIOnTransfer(piece, position, totalSize, kDirectionUpload);
    }
    if (compressor) {
        if (auto closed = compressor->Close(); !closed)
            return closed;
    }
    // With the socket buffers left to the kernel, megabytes may still wait in the send queue
    // of a slow link. They go out before the close, and the time-out counts from the last
    // time the queue shrank: the wait for the server's answer that follows the close then
    // starts when the server has the data, and a slow server is not taken for a dead one.
    if (auto drained = tcp.WaitSendQueueDrained(tcp.TcpConfigs.RecvTimeout); !drained)
        return drained;
    if (changed)
        return myutils::Error(std::string(kLocalFileChanged));
    return {};
}

myutils::Status ftpDI::DoRecvFile(const std::string& localFile, int64_t startPos,
                                  int64_t totalSize) {
    auto ready = DoWaitDIReady();
    if (!ready)
        return ready;
    auto tcp = connection();
    auto opened = openReceivedFile(localFile, startPos);
    if (!opened) {
        (void)DoReset();
        return opened.error();
    }
    mynet::UniqueFd file = std::move(opened).value();
    _lastDigest.clear();
    // The descriptor written to is write-only: the part received before is read through a
    // descriptor of its own.
    auto hasher = startHashing(localFile, -1, localFile.empty() ? 0 : startPos);
    if (!hasher) {
        (void)DoReset();
        return hasher.error();
    }

    _owner.DIOnStartTransfer(kDirectionDownload);
    myutils::Status result =
        receiveFile(*tcp, file.get(), localFile, startPos, totalSize, hasher.value().get());
    if (file.valid() && ::close(file.release()) != 0 && result)
        result = FileError("close", localFile, errno);
    if (result && hasher.value())
        _lastDigest = hasher.value()->HexDigest();
    if (!result && !localFile.empty() && _owner.GetDeleteFailedRecv())
        ::unlink(localFile.c_str());
    _owner.DIOnEndTransfer(kDirectionDownload, result);
    (void)DoReset();
    return result;
}

myutils::Result<mynet::UniqueFd> ftpDI::openReceivedFile(const std::string& localFile,
                                                         int64_t startPos) {
    if (localFile.empty())
        return mynet::UniqueFd();
    struct stat info {};
    if (startPos > 0 && (::stat(localFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                         info.st_size < startPos))
        return myutils::Error("invalid start position: " + std::to_string(startPos));
    mynet::UniqueFd file(::open(localFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid() || (startPos > 0 && ::lseek(file.get(), startPos, SEEK_SET) < 0))
        return FileError("open", localFile, errno);
    return file;
}

myutils::Status ftpDI::receiveFile(mynet::TcpClient& tcp, int fd, const std::string& localFile,
                                   int64_t startPos, int64_t totalSize,
                                   myutils::BackgroundHasher* hasher) {
    ByteSource fromNetwork = [&](std::span<char> buffer) -> myutils::Result<size_t> {
        auto got = tcp.Read(buffer.data(), buffer.size());
        if (!got && IsEndOfStream(got.error()))
            return size_t{0};
        return got;
    };
    std::unique_ptr<ZlibDecompressor> decompressor;
    if (UseModeZ)
        decompressor = std::make_unique<ZlibDecompressor>(fromNetwork);

    CopyBuffer buffer(kReceiveBufferSize);
    int64_t position = startPos;
    for (;;) {
        if (_owner.DIAbortRequested())
            return myutils::Error(std::string(kTransferCancelled));
        auto got = decompressor ? decompressor->Read(buffer) : fromNetwork(buffer);
        if (!got)
            return got.error();
        if (got.value() == 0)
            break;
        std::string_view piece(buffer.data(), got.value());
        if (fd >= 0) {
            for (std::string_view rest = piece; !rest.empty();) {
                ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return FileError("write", localFile, errno);
                rest.remove_prefix(static_cast<size_t>(n));
            }
        }
        if (hasher)
            hasher->Update(piece);
        for (std::string_view rest = piece; !rest.empty();) {
            const std::string_view step = rest.substr(0, kCopyBufferSize);
            rest.remove_prefix(step.size());
            position += static_cast<int64_t>(step.size());
            _owner.DIOnTransfer(step, position, totalSize, kDirectionDownload);
        }
    }
    // A resumed download into a longer local file must not keep the old tail; devices and
    // pipes have no tail to cut. A download from the start writes a file the FTP object has
    // just removed, or a device.
    struct stat written {};
    if (startPos > 0 && fd >= 0 && ::fstat(fd, &written) == 0 && S_ISREG(written.st_mode) &&
        ::ftruncate(fd, position) != 0)
        return FileError("truncate", localFile, errno);
    return {};
}

myutils::Status ftpDI::DoReadDirList(std::string_view command) {
    auto ready = DoWaitDIReady();
    if (!ready)
        return ready;
    auto tcp = connection();
    _listingTooLarge = false;
    const auto logger = _owner.GetLogger();
    int64_t entries = 0;
    const ListingLineJoiner::Emit addParsed = [&](std::string_view line) {
        auto entry = newFTPFileEntry(line, command);
        if (entry.Filename().empty()) {
            // Blank lines and the "total" line are expected; anything else the parser could
            // not read is dropped, and said so, so a server's odd format can be found.
            if (logger && line.find_first_not_of(" \t") != std::string_view::npos &&
                !line.starts_with("total "))
                logger->LogInfo("ftpDI: not a listing entry, left out: " + std::string(line));
            return;
        }
        ++entries;
        _owner.DIOnDirList(entry);
    };
    // VMS servers wrap long entries over two lines; LIST lines go through the joiner.
    ListingLineJoiner joiner;
    const bool joinLines = command == "LIST";
    int64_t textBytes = 0;
    const ListingLineSink addEntry = [&](std::string_view line) {
        textBytes += static_cast<int64_t>(line.size()) + 1;
        if (textBytes > MaxListingBytes || entries >= MaxListingEntries)
            return false;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (joinLines)
            joiner.Add(line, addParsed);
        else
            addParsed(line);
        return true;
    };
    const auto readData = [&](char* buffer, size_t size) -> myutils::Result<size_t> {
        if (_owner.DIAbortRequested())
            return myutils::Error(std::string(kTransferCancelled));
        auto got = tcp->Read(buffer, size);
        if (!got && IsEndOfStream(got.error()))
            return size_t{0};
        return got;
    };
    myutils::Status result;
    if (UseModeZ) {
        // In MODE Z the server compresses listings too.
        ZlibDecompressor decompressor(
            [&](std::span<char> buffer) { return readData(buffer.data(), buffer.size()); });
        result = ReadListingLines(
            [&](char* buffer, size_t size) {
                return decompressor.Read({buffer, size});
            },
            addEntry, _listingTooLarge);
    } else {
        result = ReadListingLines(readData, addEntry, _listingTooLarge);
    }
    if (_listingTooLarge) {
        // Reset, not closed in order: the server is still sending, and only a reset tells it
        // at once that the rest is not wanted (an orderly close gives it EPIPE, which some
        // servers over TLS take as the end of the whole session).
        (void)tcp->DoDisconnectWithReset();
        result = myutils::Error("ftp: listing too large: more than " +
                                std::to_string(MaxListingEntries) + " entries or " +
                                std::to_string(MaxListingBytes) + " bytes");
    } else {
        joiner.Finish(addParsed);
    }
    (void)DoReset();
    return result;
}

myutils::Status ftpDI::DoReset() {
    std::shared_ptr<mynet::TcpClient> tcp;
    std::shared_ptr<mynet::TcpServer> listener;
    {
        StateLock lock(*this);
        setState(State::kIdle);
        StartByte = 0;
        tcp = std::move(_tcp);
        _tcp.reset();
        _dialBegun = false;
        _chDiReady.reset();
        listener = _listener;
    }
    // Close outside the lock: hooks of the connection may call back into this object.
    if (listener) {
        listener->DoShutDown();
        return {};
    }
    // A cancelled transfer ends with a reset: after an orderly close, a server still sending
    // gets EPIPE on its next write, which proftpd over TLS takes as a fatal error and ends the
    // whole session, control connection included; a reset gives ECONNRESET, which it takes
    // as the end of the transfer only. To a server receiving, a reset is no normal end either.
    if (tcp)
        return _owner.DIAbortRequested() ? tcp->DoDisconnectWithReset() : tcp->DoDisconnect();
    return {};
}

}  // namespace myftp
