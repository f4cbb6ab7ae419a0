#pragma once

#include <memory>
#include <string>

#include "myutils/Error.h"
#include "myutils/Mutex.h"
#include "ravlin/EngineEvents.h"

namespace myftp {
class Ftp;
}

namespace mynet {
class MyLogger;
}

namespace ravlin {

struct FtpConfig;

// Ends a running connection test from another thread: the test's connection is closed at
// once, so that a read blocked on it returns, and the test fails as cancelled.
class TestCanceller {
  public:
    void Cancel();
    bool Cancelled() const;

  private:
    friend class ConnectionUnderTest;
    void Attach(myftp::Ftp* ftp);

    mutable myutils::Mutex _mutex;
    bool _cancelled GUARDED_BY(_mutex) = false;
    myftp::Ftp* _ftp GUARDED_BY(_mutex) = nullptr;
};

// Tries entry step by step as a session would connect (resolve, connect, greeting, TLS,
// log-on, features, a listing of "/" and one more data connection), raising onStep as each
// step starts and ends, then logs off. Steps after a failure do not run. The entry's time-outs
// bound every step. Returns success, or the first failure (category cancelled after a cancel).
myutils::Status RunConnectionTest(const std::string& testId, const FtpConfig& entry,
                                  std::shared_ptr<mynet::MyLogger> logger,
                                  const HandTestStep& onStep, TestCanceller& canceller);

}  // namespace ravlin
