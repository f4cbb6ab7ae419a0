// The cause JSON of RAVLIN_DO_LAST_ERROR built from error values: the names of ravlin.h, the
// cause an error without one takes from its kind, and the diagnosis as it was recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exports/ErrorCauseJson.h"

namespace exports {
namespace {

using myutils::Error;
using myutils::ErrorCause;
using myutils::ErrorKind;
using myutils::ErrorStep;

TEST(ErrorCauseJsonTest, CategoryAndCauseOfEachKind) {
    struct Case {
        Error error;
        const char* category;
        const char* cause;
    } cases[] = {
        {Error::Network("read: connection reset by peer"), "network", "connection-lost"},
        {Error::Reply("ftp: invalid ftp reply '550 No such file'", 550), "reply", "server-refused"},
        {Error::Certificate("certificate not trusted: {}"), "certificate", "certificate"},
        {Error::Local("open /x: permission denied"), "local", "local-file"},
        {Error::Cancelled("ftp: download file is interrupt by 'ABOR'"), "cancelled", "cancelled"},
        {Error("invalid arguments"), "other", "other"},
        // A cause of its own wins over the kind's.
        {Error::Reply("ftp: invalid ftp reply '530 Login incorrect.'", 530)
             .withCause(ErrorCause::kPasswordRefused),
         "reply", "password-refused"},
        {Error::Network("dial tcp 127.0.0.1:1: connect: connection refused")
             .withCause(ErrorCause::kConnectionRefused),
         "network", "connection-refused"},
    };
    for (const auto& c : cases) {
        auto json = nlohmann::json::parse(ErrorCauseJson(c.error));
        EXPECT_EQ(json["category"], c.category) << c.error.text();
        EXPECT_EQ(json["cause"], c.cause) << c.error.text();
        EXPECT_EQ(json["code"], c.error.replyCode()) << c.error.text();
        EXPECT_EQ(json["step"], "") << c.error.text();
        EXPECT_TRUE(json["transcript"].empty()) << c.error.text();
    }
}

TEST(ErrorCauseJsonTest, CarriesTheDiagnosisAndBytesThatAreNotText) {
    Error e = Error::Reply("ftp: invalid ftp reply '530 Login incorrect.'", 530)
                  .withStep(ErrorStep::kLogon)
                  .withStep(ErrorStep::kList)  // the first step set stays
                  .withAddress("[::1]:2121")
                  .withAddress("ignored:21")
                  .withProxy("socks5 127.0.0.1:1080")
                  .withReply("530 Login incorrect.")
                  .withTranscript({"> USER tester", "> PASS ****", "< 530 \xff\xfe"});
    auto json = nlohmann::json::parse(ErrorCauseJson(e));
    EXPECT_EQ(json["step"], "logon");
    EXPECT_EQ(json["address"], "[::1]:2121");
    EXPECT_EQ(json["proxy"], "socks5 127.0.0.1:1080");
    EXPECT_EQ(json["reply"], "530 Login incorrect.");
    ASSERT_EQ(json["transcript"].size(), 3u);
    EXPECT_EQ(json["transcript"][1], "> PASS ****");
    EXPECT_TRUE(json["transcript"][2].get<std::string>().starts_with("< 530 "));
    // The copy an error was made from is left as it was.
    Error plain = Error::Network("eof");
    Error stepped = plain.atStep(ErrorStep::kData);
    EXPECT_EQ(plain.step(), ErrorStep::kNone);
    EXPECT_EQ(stepped.step(), ErrorStep::kData);
}

}  // namespace
}  // namespace exports
