/*
 * Tests the engine's exported C calls: how RAVLIN_DO checks its argument and length arrays before
 * acting, how RAVLIN_SET and RAVLIN_GET treat counts and texts, and what a destroyed handle gives
 * back. Each test creates a handle with a sink that ignores its events, drives it only through
 * these calls and destroys it at the end. Calls that must fail go through ErrorOf, which expects
 * -1 and frees the error text it copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ravlin.h"

namespace {

// Event sink for RAVLIN_CREATE; it ignores every argument and returns 0, so no test depends on
// events.
int NoSink(uintptr_t, int, intptr_t*, int32_t*) {
    return 0;
}

// RAVLIN_GET returns the count itself as its result; the length it writes is not used.
int64_t ServerCount(uintptr_t handle) {
    int32_t len = 0;
    return static_cast<int64_t>(
        RAVLIN_GET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, &len, nullptr));
}

// The error text of a call that must fail.
std::string ErrorOf(uintptr_t handle, int64_t method, intptr_t* argv, int32_t* lens) {
    // Starts null so that a failure that writes no text yields an empty string.
    char* error = nullptr;
    EXPECT_EQ(RAVLIN_DO(handle, method, argv, lens, &error), -1) << method;
    std::string text = error ? error : "";
    RAVLIN_FREE(error);
    return text;
}

TEST(MethodsTest, NullArraysAreRefused) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    intptr_t argv[5] = {};
    int32_t lens[5] = {};
    // Walks every method id from RAVLIN_DO_LOGON to RAVLIN_DO_LOGON_WITH_CONSENT, so each id in
    // that numeric range must refuse a null argument array and a null length array.
    for (int64_t method = RAVLIN_DO_LOGON; method <= RAVLIN_DO_LOGON_WITH_CONSENT; ++method) {
        // The reserved id reads no slot; it is expected to succeed with null arrays, as checked
        // below.
        if (method == RAVLIN_DO_RESERVED)
            continue;
        EXPECT_EQ(ErrorOf(handle, method, nullptr, lens), "invalid arguments") << method;
        EXPECT_EQ(ErrorOf(handle, method, argv, nullptr), "invalid arguments") << method;
    }
    // Queue transfer lies outside the range walked above, so it is checked on its own.
    EXPECT_EQ(ErrorOf(handle, RAVLIN_DO_QUEUE_TRANSFER, nullptr, lens), "invalid arguments");
    EXPECT_EQ(ErrorOf(handle, RAVLIN_DO_QUEUE_TRANSFER, argv, nullptr), "invalid arguments");
    // Methods that read and write no slot need no arrays.
    for (int64_t method : {int64_t{5}, int64_t{RAVLIN_DO_RESERVED}, int64_t{28}})
        EXPECT_EQ(RAVLIN_DO(handle, method, nullptr, nullptr, nullptr), 0) << method;
    RAVLIN_DESTROY(handle);
}

TEST(MethodsTest, BadTextCountsAreRefusedAndChangeNothing) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    // Three servers, so that the check after the loop can show that a refused load of settings
    // reset nothing.
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, 3, 0, nullptr);
    const char* settings = R"({"FtpConfigs":[]})";
    struct Case {
        int64_t method;
        intptr_t text;
        int32_t len;
        const char* error;
    } cases[] = {
        // A negative count once read as an empty text, which reset every setting.
        {RAVLIN_DO_LOAD_SETTING, reinterpret_cast<intptr_t>(settings), -1,
         "invalid arguments: negative length in slot 0"},
        {RAVLIN_DO_LOAD_SETTING, 0, 17, "invalid arguments: null text in slot 0"},
        {RAVLIN_DO_IS_IDLE, reinterpret_cast<intptr_t>("*"), -3,
         "invalid arguments: negative length in slot 0"},
        {RAVLIN_DO_LOGON, 0, 5, "invalid arguments: null text in slot 0"},
        {RAVLIN_DO_LOGON_WITH_CONSENT, 0, 5, "invalid arguments: null text in slot 0"},
    };
    for (const auto& c : cases) {
        // Slot 1 holds sentinels, 42 and 7, that a refused call must leave as they are.
        intptr_t argv[2] = {c.text, 42};
        int32_t lens[2] = {c.len, 7};
        EXPECT_EQ(ErrorOf(handle, c.method, argv, lens), c.error) << c.method;
        EXPECT_EQ(argv[1], 42);
        EXPECT_EQ(lens[1], 7);
    }
    EXPECT_EQ(ServerCount(handle), 3);

    // The third slot of a rename is checked like the first.
    intptr_t argv[3] = {reinterpret_cast<intptr_t>("s"), reinterpret_cast<intptr_t>("a"), 0};
    // Slot 2 has a null pointer with count 4, which is refused; a null pointer is only accepted
    // with count 0.
    int32_t lens[3] = {1, 1, 4};
    EXPECT_EQ(ErrorOf(handle, RAVLIN_DO_RENAME, argv, lens),
              "invalid arguments: null text in slot 2");

    // The fingerprint of a logon with consent is a text and checked as one; its allow-plain
    // flag is an integer, whose count is not read.
    struct ConsentCase {
        // Slot 1 is the fingerprint and its count; flagLen is the count given for the integer slot
        // 2.
        intptr_t fingerprint;
        int32_t fingerprintLen, flagLen;
        const char* error;
    } consentCases[] = {
        {reinterpret_cast<intptr_t>("ab"), -2, 0, "invalid arguments: negative length in slot 1"},
        {0, 64, 0, "invalid arguments: null text in slot 1"},
        {reinterpret_cast<intptr_t>("ab"), 2, -9, "invalid server setting name: \"abc\""},
        {0, 0, 0, "invalid server setting name: \"abc\""},
    };
    // The last two cases pass validation: a flag count of -9 is not read, and a null fingerprint
    // with count 0 is an empty text. They then fail on the server name "abc", since no server has
    // that name.
    for (const auto& c : consentCases) {
        // Slot 3 is the output session name; its 42 and 7 show that no failing case writes it.
        intptr_t consent[RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT] = {
            reinterpret_cast<intptr_t>("abc"), c.fingerprint, 1, 42};
        int32_t consentLens[RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT] = {3, c.fingerprintLen,
                                                                        c.flagLen, 7};
        EXPECT_EQ(ErrorOf(handle, RAVLIN_DO_LOGON_WITH_CONSENT, consent, consentLens), c.error);
        EXPECT_EQ(consent[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME], 42);
        EXPECT_EQ(consentLens[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME], 7);
    }

    // A null pointer with count 0 is an empty text.
    intptr_t empty[2] = {0, 0};
    int32_t emptyLens[2] = {0, 0};
    // With empty texts in slot 0 this call succeeds and writes 1 into slot 1.
    EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_IS_IDLE, empty, emptyLens, nullptr), 0);
    EXPECT_EQ(empty[1], 1);

    // RAVLIN_SET ignores such a string instead of storing an empty one.
    const std::string name = "keep";
    // Stores "keep"; the next two calls pass a negative count and then a null pointer with count
    // 4, and both must leave it stored.
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_NAME,
               reinterpret_cast<intptr_t>(name.data()), 4, nullptr);
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_NAME,
               reinterpret_cast<intptr_t>(name.data()), -1, nullptr);
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_NAME, 0, 4, nullptr);
    int32_t len = 0;
    // The returned text is read with the length GET writes, and the caller frees it.
    auto* text = reinterpret_cast<char*>(
        RAVLIN_GET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_NAME, &len, nullptr));
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "keep");
    RAVLIN_FREE(text);
    RAVLIN_DESTROY(handle);
}

// The direction and the rule are checked before anything else: an unknown one is refused
// even without a session, and writes no task id.
TEST(MethodsTest, QueueTransferRefusesUnknownDirectionsAndRules) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    struct Case {
        int64_t direction;
        int64_t rule;
        const char* error;
    } cases[] = {
        {2, RAVLIN_EXISTING_OVERWRITE, "invalid arguments"},
        {-1, RAVLIN_EXISTING_SKIP, "invalid arguments"},
        {RAVLIN_DIRECTION_UPLOAD, -1, "invalid arguments"},
        {RAVLIN_DIRECTION_DOWNLOAD, RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS + 1,
         "invalid arguments"},
        {RAVLIN_DIRECTION_DOWNLOAD, RAVLIN_EXISTING_RESUME, "invalid session name"},
    };
    for (const auto& c : cases) {
        // Slots: session name, direction, 0, local path, remote path, rule, and the output task
        // id, which starts at 0.
        intptr_t argv[RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT] = {reinterpret_cast<intptr_t>("nope"),
                                                              static_cast<intptr_t>(c.direction),
                                                              0,
                                                              reinterpret_cast<intptr_t>("/l"),
                                                              reinterpret_cast<intptr_t>("/r"),
                                                              static_cast<intptr_t>(c.rule),
                                                              0};
        // Only the three text slots, 0, 3 and 4, carry counts.
        int32_t lens[RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT] = {4, 0, 0, 2, 2, 0, 0};
        // The last case has a valid direction and rule, so it gets past them and fails on the
        // unknown session "nope". This shows that the direction and rule are checked before the
        // session is looked up.
        EXPECT_EQ(ErrorOf(handle, RAVLIN_DO_QUEUE_TRANSFER, argv, lens), c.error)
            << c.direction << " " << c.rule;
        EXPECT_EQ(argv[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID], 0);
    }
    RAVLIN_DESTROY(handle);
}

TEST(MethodsTest, ServerCountIsClamped) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    // A count of 2^40 is clamped to RAVLIN_MAX_SERVER_COUNT instead of being stored or refused.
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, int64_t{1} << 40, 0, nullptr);
    EXPECT_EQ(ServerCount(handle), RAVLIN_MAX_SERVER_COUNT);
    int32_t len = 0;
    // The last server slot exists after the clamp and reads port 21.
    EXPECT_EQ(RAVLIN_GET(handle, RAVLIN_KIND_SERVER, RAVLIN_MAX_SERVER_COUNT - 1,
                         RAVLIN_SERVER_REMOTE_PORT, &len, nullptr),
              21);
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, RAVLIN_MAX_SERVER_COUNT, 0,
               nullptr);
    EXPECT_EQ(ServerCount(handle), RAVLIN_MAX_SERVER_COUNT);
    // Setting a smaller count shrinks the list again.
    RAVLIN_SET(handle, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, 2, 0, nullptr);
    EXPECT_EQ(ServerCount(handle), 2);
    RAVLIN_DESTROY(handle);
}

TEST(MethodsTest, DeadHandleFailsWithoutCrashing) {
    uintptr_t handle = RAVLIN_CREATE(NoSink);
    // The handle is destroyed before use, so every call below works on a dead handle.
    RAVLIN_DESTROY(handle);
    intptr_t argv[2] = {reinterpret_cast<intptr_t>("*"), 0};
    int32_t lens[2] = {1, 0};
    char* error = nullptr;
    EXPECT_EQ(RAVLIN_DO(handle, RAVLIN_DO_LOGOFF, argv, lens, &error), -1);
    RAVLIN_FREE(error);
    // Sentinel: a GET on the dead handle returns 0 and must not write the length.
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
    // Each message below names the first missing or invalid setting; after each one the test sets
    // that value, so the next check is reached.
    EXPECT_EQ(logon(""), "name is missing");
    setText(RAVLIN_SERVER_NAME, "srv");
    EXPECT_EQ(logon("srv"), "remote host is missing");
    setText(RAVLIN_SERVER_REMOTE_HOST, "127.0.0.1");
    // With a host set but no download folder, the folder check fails.
    EXPECT_EQ(logon("srv"), "download folder is not a valid folder path");
    setText(RAVLIN_SERVER_DOWNLOAD_FOLDER, "/definitely/not/here");
    // A path that does not exist is refused with the same message as no folder at all.
    EXPECT_EQ(logon("srv"), "download folder is not a valid folder path");
    int32_t len = 0;
    // Failed log-ons leave no session behind.
    EXPECT_EQ(RAVLIN_GET(handle, RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT, &len, nullptr), 0);
    RAVLIN_DESTROY(handle);
}

}  // namespace
