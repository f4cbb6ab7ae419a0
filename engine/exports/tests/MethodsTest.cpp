#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ravlin.h"

namespace {

int NoSink(uintptr_t, int, intptr_t*, int32_t*) { return 0; }

TEST(MethodsTest, NullAndNegativeLengthInputsReadAsEmpty) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    intptr_t argv[2] = {0, 0};
    int32_t lens[2] = {5, 0};
    char* error = nullptr;
    // A null pointer with a count is an empty name, which no server has.
    EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_LOGON, argv, lens, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "invalid server setting name: \"\"");
    RAVLIN_FREE(error);

    argv[0] = reinterpret_cast<intptr_t>("*");
    lens[0] = -3;
    argv[1] = 0;
    EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_IS_IDLE, argv, lens, nullptr), 0);
    EXPECT_EQ(argv[1], 1);
    RAVLIN_DESTROY(handle);
}

TEST(MethodsTest, DeadHandleFailsWithoutCrashing) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    RAVLIN_DESTROY(handle);
    intptr_t argv[2] = {reinterpret_cast<intptr_t>("*"), 0};
    int32_t lens[2] = {1, 0};
    char* error = nullptr;
    EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_LOGOFF, argv, lens, &error), -1);
    RAVLIN_FREE(error);
    int32_t len = 77;
    EXPECT_EQ(RAVLIN_GET(handle, RAVLIN_KIND_APP, 0, RAVLIN_APP_CONNECT_TIMEOUT, &len, nullptr), 0);
    EXPECT_EQ(len, 77);
}

TEST(MethodsTest, ValidationMessagesBeforeLogon) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, 1, 0, nullptr);
    auto setText = [&](int64_t prop, const std::string& text) {
        RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, prop, reinterpret_cast<intptr_t>(text.data()),
                   static_cast<int32_t>(text.size()), nullptr);
    };
    auto logon = [&](const std::string& name) {
        intptr_t argv[2] = {reinterpret_cast<intptr_t>(name.data()), 0};
        int32_t lens[2] = {static_cast<int32_t>(name.size()), 0};
        char* error = nullptr;
        EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_LOGON, argv, lens, &error), -1);
        std::string text = error ? error : "";
        RAVLIN_FREE(error);
        return text;
    };
    EXPECT_EQ(logon(""), "name is missing");
    setText(RAVLIN_SERVER_NAME, "srv");
    EXPECT_EQ(logon("srv"), "remote host is missing");
    setText(RAVLIN_SERVER_REMOTE_HOST, "127.0.0.1");
    EXPECT_EQ(logon("srv"), "download folder is not a valid folder path");
    setText(RAVLIN_SERVER_DOWNLOAD_FOLDER, "/definitely/not/here");
    EXPECT_EQ(logon("srv"), "download folder is not a valid folder path");
    int32_t len = 0;
    EXPECT_EQ(RAVLIN_GET(handle, RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT, &len, nullptr), 0);
    RAVLIN_DESTROY(handle);
}

}  // namespace
