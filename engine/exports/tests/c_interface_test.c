/* Drives the library through its six functions exactly as a C caller would, using only the
 * public header. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ravlin.h"

/* failures counts every failed CHECK; main returns 1 when it is non-zero. */
static int failures = 0;

/* CHECK reports the file, line and condition text on stderr and continues, so one run shows every
   failed check; do/while(0) makes the macro a single statement. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* sink is the event callback given to every handle; it ignores all its arguments and returns 0. */
static int sink(uintptr_t handle, int event_id, intptr_t* argv, int32_t* lens) {
    (void)handle;
    (void)event_id;
    (void)argv;
    (void)lens;
    return 0;
}

static int64_t get_int(uintptr_t h, int64_t kind, int64_t index, int64_t prop) {
    /* len starts at 77 so the check below proves GET wrote 0 for an integer property, rather than
       leaving len unchanged. */
    int32_t len = 77;
    int64_t zero = 0;
    intptr_t v = RAVLIN_GET(h, kind, index, prop, &len, &zero);
    CHECK(len == 0);
    return (int64_t)v;
}

/* Returns 1 when the string property equals the expected bytes. */
static int get_str_equals(uintptr_t h, int64_t kind, int64_t index, int64_t prop,
                          const char* expected, int32_t expected_len) {
    /* len starts at -1 so the length check can only pass if GET wrote it. */
    int32_t len = -1;
    int64_t zero = 0;
    char* s = (char*)RAVLIN_GET(h, kind, index, prop, &len, &zero);
    /* memcmp compares the whole length, so embedded zero bytes count, and the byte at s[len] must
       be a terminating NUL. */
    int ok =
        s != NULL && len == expected_len && memcmp(s, expected, (size_t)len) == 0 && s[len] == '\0';
    /* The returned string is released with RAVLIN_FREE, which is reached even when s is NULL. */
    RAVLIN_FREE(s);
    return ok;
}

static void set_int(uintptr_t h, int64_t kind, int64_t index, int64_t prop, int64_t value) {
    int64_t zero = 0;
    /* An integer is passed in the value slot with length 0. */
    RAVLIN_SET(h, kind, index, prop, value, 0, &zero);
}

static void set_str(uintptr_t h, int64_t kind, int64_t index, int64_t prop, const char* s,
                    int32_t len) {
    int64_t zero = 0;
    /* A string is passed as its pointer cast into the 64-bit value slot, together with its byte
       length. */
    RAVLIN_SET(h, kind, index, prop, (int64_t)(intptr_t)s, len, &zero);
}

static void test_handles(void) {
    /* Handles start at 1 and count up. */
    uintptr_t first = RAVLIN_CREATE(sink);
    uintptr_t second = RAVLIN_CREATE(sink);
    CHECK(first == 1);
    CHECK(second == 2);
    RAVLIN_DESTROY(first);
    /* Destroying the same handle twice, or handle 999 that never existed, must not disturb the
       others. */
    RAVLIN_DESTROY(first);
    RAVLIN_DESTROY(999);
    uintptr_t third = RAVLIN_CREATE(sink);
    /* The new handle is 3, not the freed 1, so handle numbers are not reused. */
    CHECK(third == 3);
    RAVLIN_DESTROY(second);
    RAVLIN_DESTROY(third);
}

static void test_defaults_and_round_trips(void) {
    uintptr_t h = RAVLIN_CREATE(sink);

    /* application settings */
    CHECK(get_str_equals(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_LANGUAGE, "English", 7));
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_CONNECT_TIMEOUT) == 5);
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_READ_TIMEOUT) == 5);
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_FILE_SIZE_FORMAT) == 0);
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_FILE_SIZE_PRECISION) == 2);
    /* A default existing-file rule of -1 is expected, before any rule is set. */
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_EXISTING_FILE_RULE) == -1);
    set_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_EXISTING_FILE_RULE, RAVLIN_EXISTING_SKIP);
    CHECK(get_int(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_EXISTING_FILE_RULE) == RAVLIN_EXISTING_SKIP);
    set_str(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_LANGUAGE, "Chinese", 7);
    CHECK(get_str_equals(h, RAVLIN_KIND_APP, 0, RAVLIN_APP_LANGUAGE, "Chinese", 7));
    /* The loop takes the property ids from CONNECT_TIMEOUT to FILE_SIZE_PRECISION as one run of
       integers and writes 100 + id to each. */
    for (int64_t prop = RAVLIN_APP_CONNECT_TIMEOUT; prop <= RAVLIN_APP_FILE_SIZE_PRECISION;
         ++prop) {
        set_int(h, RAVLIN_KIND_APP, 0, prop, 100 + prop);
        CHECK(get_int(h, RAVLIN_KIND_APP, 0, prop) == 100 + prop);
    }

    /* log settings */
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL) == 2);
    CHECK(get_str_equals(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FOLDER, "", 0));
    /* 20971520 bytes is 20 MiB. */
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_SIZE) == 20971520);
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_COUNT) == 50);
    set_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
    set_str(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FOLDER, "/tmp/logs", 9);
    set_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_SIZE, 4096);
    set_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_COUNT, 7);
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL) == 3);
    CHECK(get_str_equals(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FOLDER, "/tmp/logs", 9));
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_SIZE) == 4096);
    CHECK(get_int(h, RAVLIN_KIND_LOG, 0, RAVLIN_LOG_FILE_MAX_COUNT) == 7);

    /* server list */
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT) == 0);
    /* Setting the count to 3 creates entries 0 to 2 with defaults, which entry 1 is then checked
       against. */
    set_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, 3);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT) == 3);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_REMOTE_PORT) == 21);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_MAX_CONN_CNT) == 5);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_KEEP_ALIVE) == 60);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_SSL_MODE) == 0);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_PROXY_PORT) == 0);
    CHECK(get_str_equals(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_NAME, "", 0));

    static const int64_t string_props[] = {RAVLIN_SERVER_NAME,
                                           RAVLIN_SERVER_USER,
                                           RAVLIN_SERVER_PASSWORD,
                                           RAVLIN_SERVER_REMOTE_HOST,
                                           RAVLIN_SERVER_DOWNLOAD_FOLDER,
                                           RAVLIN_SERVER_PROXY_HOST,
                                           RAVLIN_SERVER_PROXY_USER,
                                           RAVLIN_SERVER_PROXY_PASSWORD};
    static const int64_t int_props[] = {RAVLIN_SERVER_REMOTE_PORT, RAVLIN_SERVER_SSL_MODE,
                                        RAVLIN_SERVER_MAX_CONN_CNT, RAVLIN_SERVER_KEEP_ALIVE,
                                        RAVLIN_SERVER_PROXY_PORT};
    static const int64_t bool_props[] = {RAVLIN_SERVER_ACTIVE_MODE,
                                         RAVLIN_SERVER_PRESERVE_FILE_TIME, RAVLIN_SERVER_USE_PROXY,
                                         RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION};
    for (size_t i = 0; i < sizeof string_props / sizeof string_props[0]; ++i) {
        /* an embedded zero byte is part of the value */
        char value[8] = {'v', 'a', 'l', '\0', 'u', 'e', (char)('0' + i), 'x'};
        set_str(h, RAVLIN_KIND_SERVER, 2, string_props[i], value, 7);
        CHECK(get_str_equals(h, RAVLIN_KIND_SERVER, 2, string_props[i], value, 7));
    }
    for (size_t i = 0; i < sizeof int_props / sizeof int_props[0]; ++i) {
        set_int(h, RAVLIN_KIND_SERVER, 2, int_props[i], 4000 + (int64_t)i);
        CHECK(get_int(h, RAVLIN_KIND_SERVER, 2, int_props[i]) == 4000 + (int64_t)i);
    }
    for (size_t i = 0; i < sizeof bool_props / sizeof bool_props[0]; ++i) {
        CHECK(get_int(h, RAVLIN_KIND_SERVER, 2, bool_props[i]) == 0);
        /* Any non-zero value, such as 2, is stored as true and reads back as 1. */
        set_int(h, RAVLIN_KIND_SERVER, 2, bool_props[i], 2);
        CHECK(get_int(h, RAVLIN_KIND_SERVER, 2, bool_props[i]) == 1);
        set_int(h, RAVLIN_KIND_SERVER, 2, bool_props[i], 0);
        CHECK(get_int(h, RAVLIN_KIND_SERVER, 2, bool_props[i]) == 0);
    }
    /* entry 1 was not touched by the writes to entry 2 */
    CHECK(get_str_equals(h, RAVLIN_KIND_SERVER, 1, RAVLIN_SERVER_USER, "", 0));
    /* A count of 0 empties the server list again. */
    set_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT, 0);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT) == 0);

    /* sessions and tasks: counts only while nothing is open */
    CHECK(get_int(h, RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT) == 0);
    CHECK(get_int(h, RAVLIN_KIND_TASK, 0, RAVLIN_PROP_COUNT) == 0);

    RAVLIN_DESTROY(h);
}

static void test_unknown_properties(void) {
    uintptr_t h = RAVLIN_CREATE(sink);
    /* Each pair is a kind and a property id that must be refused: kinds 0, 6 and -1, property 0,
       and ids past the end of the app and log lists. */
    static const int64_t unknown[][2] = {{0, 1},
                                         {6, 1},
                                         {-1, 0},
                                         {RAVLIN_KIND_APP, 0},
                                         {RAVLIN_KIND_APP, 8},
                                         {RAVLIN_KIND_LOG, 0},
                                         {RAVLIN_KIND_LOG, 5},
                                         {RAVLIN_KIND_TASK, 1}};
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        int32_t len = 77;
        int64_t zero = 0;
        /* An unknown property reads as 0 and leaves len at 77, that is, untouched. */
        CHECK(RAVLIN_GET(h, unknown[i][0], 0, unknown[i][1], &len, &zero) == 0);
        CHECK(len == 77);
        RAVLIN_SET(h, unknown[i][0], 0, unknown[i][1], 5, 0, &zero);
        /* SET on an unknown property leaves the last argument at 0. */
        CHECK(zero == 0);
    }
    RAVLIN_DESTROY(h);
}

static void test_methods(void) {
    uintptr_t h = RAVLIN_CREATE(sink);
    intptr_t argv[6] = {0};
    int32_t lens[6] = {0};
    char* err = NULL;

    /* ids outside 6..27, and the reserved method 21, do nothing */
    static const int64_t inert[] = {5, 28, RAVLIN_DO_RESERVED};
    for (size_t i = 0; i < sizeof inert / sizeof inert[0]; ++i) {
        argv[0] = (intptr_t) "abc";
        lens[0] = 3;
        argv[1] = 42;
        lens[1] = 9;
        /* These calls return 0, set no error and leave the argument slots exactly as given. */
        CHECK(RAVLIN_DO(h, inert[i], argv, lens, &err) == 0);
        CHECK(err == NULL);
        CHECK(argv[1] == 42 && lens[1] == 9);
    }

    /* a server name nobody saved */
    argv[0] = (intptr_t) "abc";
    lens[0] = 3;
    /* An unknown server name makes LOGON return -1 with a message naming the server. */
    CHECK(RAVLIN_DO(h, RAVLIN_DO_LOGON, argv, lens, &err) == -1);
    CHECK(err != NULL && strcmp(err, "invalid server setting name: \"abc\"") == 0);
    /* Error strings are released with RAVLIN_FREE and err is reset, so the next check cannot see a
       stale message. */
    RAVLIN_FREE(err);
    err = NULL;
    /* The output slot keeps the 42 put there earlier, so a failed logon writes no session name. */
    CHECK(argv[1] == 42);

    /* the same through a logon with consent: a fingerprint and plain FTP allowed once */
    argv[RAVLIN_DO_LOGON_WITH_CONSENT_IN_SERVER_NAME] = (intptr_t) "abc";
    lens[RAVLIN_DO_LOGON_WITH_CONSENT_IN_SERVER_NAME] = 3;
    argv[RAVLIN_DO_LOGON_WITH_CONSENT_IN_TRUSTED_SHA256] = (intptr_t) "ab:cd";
    lens[RAVLIN_DO_LOGON_WITH_CONSENT_IN_TRUSTED_SHA256] = 5;
    argv[RAVLIN_DO_LOGON_WITH_CONSENT_IN_ALLOW_PLAIN] = 1;
    argv[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME] = 42;
    CHECK(RAVLIN_DO(h, RAVLIN_DO_LOGON_WITH_CONSENT, argv, lens, &err) == -1);
    CHECK(err != NULL && strcmp(err, "invalid server setting name: \"abc\"") == 0);
    RAVLIN_FREE(err);
    err = NULL;
    CHECK(argv[RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME] == 42);
    /* The failed logon with consent leaves no session behind. */
    CHECK(get_int(h, RAVLIN_KIND_SESSION, 0, RAVLIN_PROP_COUNT) == 0);

    /* methods that need an open session */
    static const int64_t need_session[] = {
        RAVLIN_DO_LOGOFF,          RAVLIN_DO_LIST,         RAVLIN_DO_CHANGE_DIR,
        RAVLIN_DO_MKDIR,           RAVLIN_DO_RENAME,       RAVLIN_DO_REMOVE_ASYNC,
        RAVLIN_DO_DOWNLOAD_ASYNC,  RAVLIN_DO_UPLOAD_ASYNC, RAVLIN_DO_CANCEL_TASK,
        RAVLIN_DO_REMOVE_FIN_TASK, RAVLIN_DO_LOG,          RAVLIN_DO_IS_IDLE};
    for (size_t i = 0; i < sizeof need_session / sizeof need_session[0]; ++i) {
        /* Slot 0 names a session that does not exist; the other slots are filled only so that
           methods needing more arguments read valid values. */
        intptr_t args[6] = {(intptr_t) "nobody", 0, (intptr_t) "", (intptr_t) "", 0, 0};
        int32_t arg_lens[6] = {6, 0, 0, 0, 0, 0};
        CHECK(RAVLIN_DO(h, need_session[i], args, arg_lens, &err) == -1);
        CHECK(err != NULL && strcmp(err, "invalid session name") == 0);
        RAVLIN_FREE(err);
        err = NULL;
    }

    /* idle with no session open */
    argv[0] = (intptr_t) "";
    lens[0] = 0;
    argv[1] = 7;
    /* With no session open and an empty name, IS_IDLE succeeds and writes 1 with length 0 over the
       7 placed there. */
    CHECK(RAVLIN_DO(h, RAVLIN_DO_IS_IDLE, argv, lens, &err) == 0);
    CHECK(argv[1] == 1 && lens[1] == 0);
    argv[0] = (intptr_t) "*";
    lens[0] = 1;
    /* Logging off "*" with nothing open still returns 0. */
    CHECK(RAVLIN_DO(h, RAVLIN_DO_LOGOFF, argv, lens, &err) == 0);

    RAVLIN_DESTROY(h);
}

static void test_settings_text(void) {
    uintptr_t h = RAVLIN_CREATE(sink);
    /* The settings are given as text; the port 2121.9 is read back as 2121 below. */
    const char* text =
        "{\"FtpConfigs\":[{\"Name\":\"a\",\"RemoteHost\":\"h\",\"RemotePort\":2121.9}]}";
    intptr_t argv[1] = {(intptr_t)text};
    int32_t lens[1] = {(int32_t)strlen(text)};
    char* err = NULL;
    CHECK(RAVLIN_DO(h, RAVLIN_DO_LOAD_SETTING, argv, lens, &err) == 0);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT) == 1);
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_SERVER_REMOTE_PORT) == 2121);

    const char* broken = "{\"FtpConfigs\": [";
    argv[0] = (intptr_t)broken;
    lens[0] = (int32_t)strlen(broken);
    /* The unfinished JSON makes the load fail with a non-empty message. */
    CHECK(RAVLIN_DO(h, RAVLIN_DO_LOAD_SETTING, argv, lens, &err) == -1);
    CHECK(err != NULL && strlen(err) > 0);
    RAVLIN_FREE(err);
    /* a bad text leaves the defaults */
    CHECK(get_int(h, RAVLIN_KIND_SERVER, 0, RAVLIN_PROP_COUNT) == 0);
    RAVLIN_DESTROY(h);
}

int main(void) {
    test_handles();
    test_defaults_and_round_trips();
    test_unknown_properties();
    test_methods();
    test_settings_text();
    /* Every test runs before the result is decided; any failed check makes the program exit with
       1. */
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("c interface: all checks passed");
    return 0;
}
