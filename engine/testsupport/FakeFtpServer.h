#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace myftp::testing {

// A scripted FTP server on 127.0.0.1 for what real servers won't do: malformed or unusual
// replies, refusals, cut connections. It accepts one control connection, sends the first
// step's reply as the greeting, then for each further step reads one command line, records
// it and sends the step's reply. Every wait is bounded.
class FakeFtpServer {
  public:
    struct Step {
        Step(std::string expectPrefix, std::string replyBytes)
            : expect(std::move(expectPrefix)), reply(std::move(replyBytes)) {}
        // Answers with 227 naming a data listener of ours, announced as host.
        static Step Pasv(std::string host = "127,0,0,1") {
            Step step("PASV", "");
            step.pasv = true;
            step.pasvHost = std::move(host);
            return step;
        }
        // After the reply, accepts the data connection and sends payload on it; then, when
        // close is set, closes it and sends finalReply on the control connection.
        Step WithData(std::string payload, bool close = true, std::string finalReply = "") && {
            dataPayload = std::move(payload);
            closeData = close;
            afterData = std::move(finalReply);
            return std::move(*this);
        }

        // After the reply, accepts the data connection, reads it to its end (an upload),
        // then sends finalReply on the control connection.
        Step ReceiveData(std::string finalReply) && {
            receiveData = true;
            afterData = std::move(finalReply);
            return std::move(*this);
        }

        // After the reply, accepts the data connection and sends line (with its end) over and
        // over, a listing without end, until the client ends the connection (bounded: 64 MiB
        // or the usual waits); then sends finalReply, if any, on the control connection.
        Step EndlessData(std::string line, std::string finalReply = "") && {
            endlessLine = std::move(line);
            afterData = std::move(finalReply);
            return std::move(*this);
        }

        // Sends the final reply, then ends the data connection with a reset.
        Step ResetData() && {
            resetData = true;
            return std::move(*this);
        }

        std::string expect;  // prefix the command must start with (not checked when empty)
        std::string reply;   // raw bytes sent back, "\r\n" included
        bool pasv = false;
        std::string pasvHost;
        std::optional<std::string> dataPayload;
        bool closeData = true;
        std::string afterData;
        bool resetData = false;
        bool receiveData = false;
        std::optional<std::string> endlessLine;
        // After the reply, closes the control connection in order (a FIN) at once.
        bool closeControl = false;
        // When above zero, the reply and the final reply after the data go out one byte at a
        // time with this pause between bytes (a server that drips), bounded by their length.
        int dripMs = 0;
    };

    explicit FakeFtpServer(std::vector<Step> script);
    // One script per control connection, accepted one after the other: a client that
    // reconnects gets the next one.
    static std::unique_ptr<FakeFtpServer> Connections(std::vector<std::vector<Step>> scripts);
    // One script per control connection as they come, each served on its own thread at the
    // same time as the others (a session's connection and its workers'); a script waits up
    // to 30 s for its connection.
    static std::unique_ptr<FakeFtpServer> Concurrent(std::vector<std::vector<Step>> scripts);
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    int port() const { return _port; }
    // Control connections accepted so far.
    int Accepted() const;
    // Command lines received so far, without line ends and with Telnet commands (IAC and
    // the byte after it) removed.
    std::vector<std::string> Received() const;
    // How often a scripted command had not arrived yet when the server went to read it: the
    // round trips the client spent, as commands sent together arrive together.
    int Waits() const;
    // The same lines as they arrived, Telnet bytes included.
    std::vector<std::string> RawReceived() const;
    // Whether urgent (out-of-band) data arrived on the control connection.
    bool UrgentSeen() const;
    // Bytes read from data connections by ReceiveData steps.
    std::string DataReceived() const;
    // How a data connection that the script held open (WithData without close) ended on
    // the client's side, as a server still sending would see it: once the client has gone,
    // the server writes into it until a write fails and records that errno (ECONNRESET
    // after a reset, EPIPE after an orderly close). Waits (bounded) for the server to end;
    // 0 when no write failed.
    int HeldDataWriteErrno() const;
    // Waits (bounded) until the script has run; false if it did not finish.
    bool WaitDone();

  private:
    struct Sequence {};
    FakeFtpServer(Sequence, std::vector<std::vector<Step>> scripts, bool concurrent = false);
    void run();
    // Serves one accepted control connection with its script; closes it at the end.
    void serve(int control, const std::vector<Step>& script, bool last);

    std::vector<std::vector<Step>> _scripts;
    int _listenFd = -1;
    int _port = 0;
    mutable std::mutex _mutex;
    std::vector<std::string> _received;     // guarded by _mutex
    std::vector<std::string> _rawReceived;  // guarded by _mutex
    bool _urgentSeen = false;               // guarded by _mutex
    int _waits = 0;                         // guarded by _mutex
    std::string _dataReceived;              // guarded by _mutex
    int _heldDataWriteErrno = 0;            // guarded by _mutex
    bool _finished = false;                 // guarded by _mutex; run() has ended
    bool _done = false;                     // guarded by _mutex
    int _accepted = 0;                      // guarded by _mutex
    bool _concurrent = false;
    std::jthread _thread;
};

}  // namespace myftp::testing
