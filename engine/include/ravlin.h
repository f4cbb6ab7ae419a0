/* The public interface of the ravlin engine: six C functions and one event sink.
 *
 * Memory: every string the engine hands out (GET results, strings written into argv by
 * RAVLIN_DO, error texts, strings inside events) is a NUL-terminated copy on the C heap that
 * belongs to the receiver, who releases it with RAVLIN_FREE. Strings going in are a pointer
 * plus a byte count and are copied; no terminating zero is looked for.
 */
#ifndef RAVLIN_H
#define RAVLIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(RAVLIN_BUILDING_LIBRARY)
#define RAVLIN_API __attribute__((visibility("default")))
#else
#define RAVLIN_API
#endif

/* Event sink: handle, event id (RAVLIN_EVENT_*), argv and lens of equal length. The arrays are
 * valid only during the call. Called on the thread that raised the event, possibly several
 * threads at once; it must return promptly. Its result is ignored. */
typedef int (*LPCALLBACK)(uintptr_t handle, int event_id, intptr_t* argv, int32_t* lens);

/* Creates an engine object and returns its handle (1, 2, 3, ... never reused). */
RAVLIN_API uintptr_t RAVLIN_CREATE(LPCALLBACK sink);
/* Ends the registration of a handle: no more events are delivered for it. Unknown handles
 * are ignored. Running work is not stopped; log off first to stop it. */
RAVLIN_API void RAVLIN_DESTROY(uintptr_t handle);
/* Releases a string or array handed out by the engine. */
RAVLIN_API void RAVLIN_FREE(void* ptr);
/* Reads one property. Strings: a new C string, its byte count in *len. Integers and counts:
 * the value, 0 in *len. Unknown kind or prop: 0, *len untouched. */
RAVLIN_API intptr_t RAVLIN_GET(uintptr_t handle, int64_t kind, int64_t index, int64_t prop,
                               int32_t* len, void* reserved);
/* Writes one property: integers take value, booleans value != 0, strings copy len bytes from
 * the address in value. Unknown kind or prop: ignored. A string with a negative len, or a null
 * address with a positive len, is ignored. The server count (kind 2, prop 0) is clamped to
 * RAVLIN_MAX_SERVER_COUNT; a larger value makes that many entries and is reported on standard
 * error. */
RAVLIN_API void RAVLIN_SET(uintptr_t handle, int64_t kind, int64_t index, int64_t prop,
                           int64_t value, int32_t len, void* reserved);
/* Runs one method. Returns 0 on success; -1 on failure with a new C string in *error (a text
 * for people; RAVLIN_DO_LAST_ERROR gives its cause in a form for programs). Method
 * ids outside 6..27, and 21, do nothing and return 0 (argv and lens may then be null). Every
 * other method fails with "invalid arguments", reading and writing nothing, when argv or lens
 * is null or when one of its text slots has a negative count, or a null pointer with a
 * positive count. */
RAVLIN_API int64_t RAVLIN_DO(uintptr_t handle, int64_t method, intptr_t* argv, int32_t* lens,
                             char** error);

/* kind */
enum {
    RAVLIN_KIND_APP = 1,     /* AppConfig */
    RAVLIN_KIND_SERVER = 2,  /* FtpConfig list */
    RAVLIN_KIND_SESSION = 3, /* open sessions, read only */
    RAVLIN_KIND_TASK = 4,    /* task table, count only */
    RAVLIN_KIND_LOG = 5      /* LogConfigs */
};

/* prop 0 of kinds 2, 3 and 4 */
enum { RAVLIN_PROP_COUNT = 0 };

/* Most server entries RAVLIN_SET of kind 2, prop 0 creates. */
enum { RAVLIN_MAX_SERVER_COUNT = 100000 };

/* kind 1 */
enum {
    RAVLIN_APP_LANGUAGE = 1,
    /* Seconds. A whole logon (connect, greeting, TLS, USER, PASS, FEAT, PBSZ, PROT, TYPE,
       MODE Z) must end within ConnectTimeout + 2 x ReadTimeout, else it fails as a network
       error. A logoff or a cancelled transfer waits at most ReadTimeout for the server. */
    RAVLIN_APP_CONNECT_TIMEOUT = 2,
    RAVLIN_APP_READ_TIMEOUT = 3,
    RAVLIN_APP_FILE_SIZE_FORMAT = 4,
    RAVLIN_APP_FILE_SIZE_PRECISION = 5,
    /* boolean, default 1: after each file of a transfer, compare the server's hash of the file
       (HASH, XSHA256, XSHA1, XMD5 or XCRC, the strongest the server offers) with the local
       file's, hashed while the data flowed; a mismatch fails the task with "verification
       failed: ...". Without a hash command the size is the check. Saved as "VerifyTransfers";
       files without it load with 1. */
    RAVLIN_APP_VERIFY_TRANSFERS = 6,
    /* integer, default -1: the program's default answer when a transfer's target exists: -1
       ask, else one of RAVLIN_EXISTING_*. The engine only stores it. Saved as
       "ExistingFileRule"; files without it load with -1. */
    RAVLIN_APP_EXISTING_FILE_RULE = 7
};

/* What a transfer does with a target that exists (RAVLIN_DO_QUEUE_TRANSFER), for each file of
 * a folder task as for a single file. The source is what is sent, the target what is there. */
enum {
    RAVLIN_EXISTING_OVERWRITE = 0, /* replace the target (what RAVLIN_DO_*_ASYNC do) */
    /* a target shorter than the source is continued from its end (REST); for an upload only
       when the server resumes transfers and its file is a prefix of the local file (checked by
       a hash of that range when the server offers one); a target of the source's size is kept
       as it is; otherwise, or when it cannot be continued, it is replaced */
    RAVLIN_EXISTING_RESUME = 1,
    RAVLIN_EXISTING_RENAME = 2, /* the new file gets the first free name "name (1).ext", ... */
    RAVLIN_EXISTING_SKIP = 3,   /* keep the target; the file is not sent */
    /* replace the target only when the source's modification time is later (or either time
       is unknown) */
    RAVLIN_EXISTING_OVERWRITE_IF_NEWER = 4,
    RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS = 5 /* replace only when the sizes differ */
};

/* kind 2 */
enum {
    RAVLIN_SERVER_NAME = 1,
    RAVLIN_SERVER_USER = 2,
    RAVLIN_SERVER_PASSWORD = 3,
    RAVLIN_SERVER_REMOTE_HOST = 4,
    RAVLIN_SERVER_REMOTE_PORT = 5,
    RAVLIN_SERVER_SSL_MODE = 6,
    RAVLIN_SERVER_DOWNLOAD_FOLDER = 7,
    RAVLIN_SERVER_ACTIVE_MODE = 8,
    RAVLIN_SERVER_PRESERVE_FILE_TIME = 9,
    RAVLIN_SERVER_MAX_CONN_CNT = 10,
    RAVLIN_SERVER_KEEP_ALIVE = 11,
    RAVLIN_SERVER_USE_PROXY = 12,
    RAVLIN_SERVER_PROXY_HOST = 13,
    RAVLIN_SERVER_PROXY_PORT = 14,
    RAVLIN_SERVER_PROXY_USER = 15,
    RAVLIN_SERVER_PROXY_PASSWORD = 16,
    RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION = 17,
    /* string: "socks5" (default), "socks4", "socks4a" or "http" (HTTP CONNECT); used with
       UseProxy for the control connection and every passive data connection. A missing or
       unknown value in the settings file reads as "socks5". Active mode through a proxy is
       refused at logon. */
    RAVLIN_SERVER_PROXY_TYPE = 18,
    /* string, empty by default: the SHA-256 fingerprint of a certificate trusted for this
       server, as hex digits with or without colons, in any case (text that is not 64 hex
       digits pins nothing). A certificate with this fingerprint is accepted on the control
       connection and every data connection even when its chain or host check fails. It only
       adds trust: a certificate the system trust store accepts is used whatever this holds.
       Saved as "TrustedCertSha256"; files without it load with it empty. */
    RAVLIN_SERVER_TRUSTED_CERT_SHA256 = 19
};

/* Certificate errors. A TLS logon (RAVLIN_DO_LOGON) whose server certificate fails the
 * chain or host check, and is not the pinned one, fails with an error text that is one of
 * these prefixes followed by a JSON object:
 *   RAVLIN_CERT_NOT_TRUSTED_PREFIX  no fingerprint is pinned (or the pin is not one)
 *   RAVLIN_CERT_CHANGED_PREFIX      another fingerprint is pinned: the certificate changed
 * The object's members, all strings except code:
 *   "sha256"         SHA-256 fingerprint of the server's certificate, 64 lower-case hex digits
 *   "subject"        subject name, RFC 2253, non-ASCII bytes escaped as \XX
 *   "issuer"         issuer name, in the same form
 *   "notBefore"      start of validity, UTC, "YYYY-MM-DDTHH:MM:SSZ"
 *   "notAfter"       end of validity, in the same form
 *   "host"           host name or address the certificate was checked against
 *   "reason"         why verification failed, in words (e.g. "self-signed certificate")
 *   "code"           the verification result as a number (OpenSSL X509_V_ERR_*)
 *   "trustedSha256"  only after RAVLIN_CERT_CHANGED_PREFIX: the pinned fingerprint, in the
 *                    same form as "sha256"
 * The password is never sent before the certificate is accepted. */
#define RAVLIN_CERT_NOT_TRUSTED_PREFIX "certificate not trusted: "
#define RAVLIN_CERT_CHANGED_PREFIX "certificate changed: "

/* A logon with SSLMode 3 whose server refuses AUTH TLS fails before USER is sent with an
 * error text starting with this prefix (then the server's reply), unless the entry's
 * DontPromptInsecureConnection is set: the user accepted plain FTP for that entry, and the
 * logon goes on without TLS. */
#define RAVLIN_TLS_NOT_OFFERED_PREFIX "tls not offered: "

/* kind 3 */
enum {
    RAVLIN_SESSION_NAME = 1,
    RAVLIN_SESSION_SERVER_SETTING_NAME = 2,
    RAVLIN_SESSION_REMOTE_PATH = 3
};

/* kind 4 */
enum {
    RAVLIN_TASK_SESSION_NAME = 1,
    RAVLIN_TASK_ID = 2,
    RAVLIN_TASK_TYPE = 3,
    RAVLIN_TASK_LOCAL_PATH = 4,
    RAVLIN_TASK_REMOTE_PATH = 5,
    RAVLIN_TASK_PERCENT = 6,
    RAVLIN_TASK_UPLOAD_SPEED = 7,
    RAVLIN_TASK_DOWNLOAD_SPEED = 8,
    RAVLIN_TASK_ERROR = 9,
    RAVLIN_TASK_STATE = 10,
    RAVLIN_TASK_START_TIME = 11,
    RAVLIN_TASK_END_TIME = 12,
    RAVLIN_TASK_BYTES_DONE = 13,
    RAVLIN_TASK_BYTES_TOTAL = 14,
    RAVLIN_TASK_VERIFICATION = 15,
    RAVLIN_TASK_ERROR_CAUSE = 16
};

/* kind 5 */
enum {
    RAVLIN_LOG_LEVEL = 1,
    RAVLIN_LOG_FOLDER = 2,
    RAVLIN_LOG_FILE_MAX_SIZE = 3,
    RAVLIN_LOG_FILE_MAX_COUNT = 4
};

/* RAVLIN_DO method ids; each method's argv layout follows below */
enum {
    RAVLIN_DO_LOGON = 6,
    RAVLIN_DO_LOGOFF = 7,
    /* Out: one line per entry, ending with CR LF: name;folder (true|false);size;modified
       time, and for a symbolic link a fifth field "link" (readers that know four fields
       ignore it). A link's folder flag is what the server says of it; a link to a folder can
       be opened with RAVLIN_DO_CHANGE_DIR, a link to a file downloaded. Names holding CR, LF
       or NUL cannot be carried and are left out (and logged). One listing holds at most
       2,000,000 entries and 512 MiB of text as the server sends it: past either bound it
       fails with -1 and an error text holding "listing too large", and the session stays
       usable. The session keeps nothing of a listing once the call has returned. */
    RAVLIN_DO_LIST = 8,
    RAVLIN_DO_CHANGE_DIR = 9,
    RAVLIN_DO_MKDIR = 10,
    RAVLIN_DO_RENAME = 11,
    RAVLIN_DO_REMOVE_ASYNC = 12,
    RAVLIN_DO_DOWNLOAD_ASYNC = 13,
    RAVLIN_DO_UPLOAD_ASYNC = 14,
    RAVLIN_DO_CANCEL_TASK = 15,
    RAVLIN_DO_REMOVE_FIN_TASK = 16,
    RAVLIN_DO_LOAD_SETTING = 17,
    RAVLIN_DO_SAVE_SETTING = 18,
    RAVLIN_DO_LOG = 19,
    RAVLIN_DO_IS_IDLE = 20,
    RAVLIN_DO_RESERVED = 21,
    RAVLIN_DO_CURRENT_SPEED = 22,
    RAVLIN_DO_LOGON_WITH_CONSENT = 23,
    RAVLIN_DO_QUEUE_TRANSFER = 24,
    RAVLIN_DO_LAST_ERROR = 25,
    RAVLIN_DO_TEST_CONNECTION = 26,
    RAVLIN_DO_CANCEL_TEST = 27
};

/* The argv/lens layout of each method. A text input is a pointer in argv[i] with its byte
 * count in lens[i]; an integer input is the value in argv[i] (lens[i] is not read). A text
 * output is a new C string in argv[k] with its byte count in lens[k]; an integer output is
 * the value in argv[k] with 0 in lens[k]. Outputs are written only on success. A method reads
 * exactly its _IN_ slots; the caller's arrays hold at least _SLOT_COUNT elements. */

/* RAVLIN_DO_LOGON: opens a session to the named server entry; out: the session's name. */
enum {
    RAVLIN_DO_LOGON_IN_SERVER_NAME = 0,   /* text */
    RAVLIN_DO_LOGON_OUT_SESSION_NAME = 1, /* text */
    RAVLIN_DO_LOGON_SLOT_COUNT = 2
};

/* RAVLIN_DO_LOGON_WITH_CONSENT: RAVLIN_DO_LOGON after the user answered a certificate or
 * plain-FTP prompt with "this time only". The consent holds for the connections of the
 * session this logon opens and for nothing else: the server entry is not changed, so the
 * properties, RAVLIN_DO_SAVE_SETTING and later logons never see it, and a later logon asks
 * again. A fingerprint is trusted as RAVLIN_SERVER_TRUSTED_CERT_SHA256 would be (in its
 * place, for this session); an empty one leaves the entry's own. A non-zero allow-plain flag
 * lets the session go on without TLS as RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION would;
 * 0 leaves the entry's own setting. Fails as RAVLIN_DO_LOGON does. */
enum {
    RAVLIN_DO_LOGON_WITH_CONSENT_IN_SERVER_NAME = 0,    /* text */
    RAVLIN_DO_LOGON_WITH_CONSENT_IN_TRUSTED_SHA256 = 1, /* text: fingerprint, may be empty */
    RAVLIN_DO_LOGON_WITH_CONSENT_IN_ALLOW_PLAIN = 2,    /* integer 0 or 1 */
    RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME = 3,  /* text */
    RAVLIN_DO_LOGON_WITH_CONSENT_SLOT_COUNT = 4
};

/* RAVLIN_DO_LOGOFF: session name, or "*" for every session. */
enum {
    RAVLIN_DO_LOGOFF_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_LOGOFF_SLOT_COUNT = 1
};

/* RAVLIN_DO_LIST: out: the listing of the session's current remote folder. */
enum {
    RAVLIN_DO_LIST_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_LIST_OUT_LISTING = 1,     /* text */
    RAVLIN_DO_LIST_SLOT_COUNT = 2
};

/* RAVLIN_DO_CHANGE_DIR */
enum {
    RAVLIN_DO_CHANGE_DIR_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_CHANGE_DIR_IN_REMOTE_PATH = 1,  /* text */
    RAVLIN_DO_CHANGE_DIR_SLOT_COUNT = 2
};

/* RAVLIN_DO_MKDIR */
enum {
    RAVLIN_DO_MKDIR_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_MKDIR_IN_REMOTE_PATH = 1,  /* text: the new folder */
    RAVLIN_DO_MKDIR_SLOT_COUNT = 2
};

/* RAVLIN_DO_RENAME */
enum {
    RAVLIN_DO_RENAME_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_RENAME_IN_OLD_PATH = 1,     /* text: remote */
    RAVLIN_DO_RENAME_IN_NEW_PATH = 2,     /* text: remote */
    RAVLIN_DO_RENAME_SLOT_COUNT = 3
};

/* RAVLIN_DO_REMOVE_ASYNC, RAVLIN_DO_DOWNLOAD_ASYNC, RAVLIN_DO_UPLOAD_ASYNC: queue a task and
 * return its id at once. A non-zero folder flag marks the path as a folder (a "/" is appended
 * to the remote path for remove and download, to the local path for upload, unless it
 * already ends with one). */
enum {
    RAVLIN_DO_REMOVE_ASYNC_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_REMOVE_ASYNC_IN_IS_DIR = 1,       /* integer */
    RAVLIN_DO_REMOVE_ASYNC_IN_REMOTE_PATH = 2,  /* text */
    RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID = 3,     /* text */
    RAVLIN_DO_REMOVE_ASYNC_SLOT_COUNT = 4
};
/* Partial files of RAVLIN_DO_DOWNLOAD_ASYNC. A file is received into ".<name>.part" beside
 * its target and replaces the target only once complete. When a download does not complete:
 * - cancelled by the user (RAVLIN_DO_CANCEL_TASK): its partial file is removed;
 * - ended by a failure, a log-off or the program's exit: its partial file is kept, beside a
 *   small stamp ".<name>.part.stamp" naming the server, the remote path, the remote size and
 *   (when the server tells it) the remote modification time, but only while it can be
 *   continued (the server resumes transfers, the size is known and data arrived); otherwise
 *   it is removed.
 * A later download of the same remote file into the same target continues the kept partial
 * file (REST) when the stamp still matches the remote file; otherwise, or when the partial
 * file is not a plain file (a link is never followed), it is removed and the download starts
 * from 0. The stamp goes with its partial file. It is written when the download starts
 * (when the server resumes transfers and the size is known), so the partial file of a program
 * that was killed can be continued as well; a partial file without a stamp is never continued
 * and is replaced by the next download. */
enum {
    RAVLIN_DO_DOWNLOAD_ASYNC_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_DOWNLOAD_ASYNC_IN_IS_DIR = 1,       /* integer */
    RAVLIN_DO_DOWNLOAD_ASYNC_IN_LOCAL_PATH = 2,   /* text: where the download goes */
    RAVLIN_DO_DOWNLOAD_ASYNC_IN_REMOTE_PATH = 3,  /* text */
    RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID = 4,     /* text */
    RAVLIN_DO_DOWNLOAD_ASYNC_SLOT_COUNT = 5
};
enum {
    RAVLIN_DO_UPLOAD_ASYNC_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_UPLOAD_ASYNC_IN_IS_DIR = 1,       /* integer */
    RAVLIN_DO_UPLOAD_ASYNC_IN_LOCAL_PATH = 2,   /* text: what is uploaded */
    RAVLIN_DO_UPLOAD_ASYNC_IN_REMOTE_PATH = 3,  /* text */
    RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID = 4,     /* text */
    RAVLIN_DO_UPLOAD_ASYNC_SLOT_COUNT = 5
};

/* RAVLIN_DO_CANCEL_TASK: task id, or "*" for every task of the session. */
enum {
    RAVLIN_DO_CANCEL_TASK_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_CANCEL_TASK_IN_TASK_ID = 1,      /* text */
    RAVLIN_DO_CANCEL_TASK_SLOT_COUNT = 2
};

/* RAVLIN_DO_REMOVE_FIN_TASK: task id, or "*" for every finished task of the session. */
enum {
    RAVLIN_DO_REMOVE_FIN_TASK_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_REMOVE_FIN_TASK_IN_TASK_ID = 1,      /* text */
    RAVLIN_DO_REMOVE_FIN_TASK_SLOT_COUNT = 2
};

/* RAVLIN_DO_LOAD_SETTING: a settings file's path, or the settings text itself. */
enum {
    RAVLIN_DO_LOAD_SETTING_IN_PATH = 0, /* text */
    RAVLIN_DO_LOAD_SETTING_SLOT_COUNT = 1
};

/* RAVLIN_DO_SAVE_SETTING */
enum {
    RAVLIN_DO_SAVE_SETTING_IN_PATH = 0, /* text */
    RAVLIN_DO_SAVE_SETTING_SLOT_COUNT = 1
};

/* RAVLIN_DO_LOG: writes text to the session's log at the given level. */
enum {
    RAVLIN_DO_LOG_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_LOG_IN_LEVEL = 1,        /* integer */
    RAVLIN_DO_LOG_IN_TEXT = 2,         /* text */
    RAVLIN_DO_LOG_SLOT_COUNT = 3
};

/* RAVLIN_DO_IS_IDLE: session name, or "" or "*" for every session; out: 1 when idle. */
enum {
    RAVLIN_DO_IS_IDLE_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_IS_IDLE_OUT_IDLE = 1,        /* integer 0 or 1 */
    RAVLIN_DO_IS_IDLE_SLOT_COUNT = 2
};

/* RAVLIN_DO_RESERVED: has no effect. */
enum {
    RAVLIN_DO_RESERVED_IN_TEXT = 0, /* text, not read */
    RAVLIN_DO_RESERVED_SLOT_COUNT = 1
};

/* RAVLIN_DO_CURRENT_SPEED: no input; out: "upload,download", e.g. "1.00 KB/s,0.00 B/s". */
enum {
    RAVLIN_DO_CURRENT_SPEED_OUT_SPEED = 0, /* text */
    RAVLIN_DO_CURRENT_SPEED_SLOT_COUNT = 1
};

/* RAVLIN_DO_QUEUE_TRANSFER: queues a download or an upload with a rule for targets that
 * exist (RAVLIN_EXISTING_*) and returns its id at once; otherwise as RAVLIN_DO_DOWNLOAD_ASYNC
 * and RAVLIN_DO_UPLOAD_ASYNC (partial files, the folder flag). An unknown direction or rule
 * fails with "invalid arguments". */
enum { RAVLIN_DIRECTION_DOWNLOAD = 0, RAVLIN_DIRECTION_UPLOAD = 1 };
enum {
    RAVLIN_DO_QUEUE_TRANSFER_IN_SESSION_NAME = 0, /* text */
    RAVLIN_DO_QUEUE_TRANSFER_IN_DIRECTION = 1,    /* integer: RAVLIN_DIRECTION_* */
    RAVLIN_DO_QUEUE_TRANSFER_IN_IS_DIR = 2,       /* integer */
    RAVLIN_DO_QUEUE_TRANSFER_IN_LOCAL_PATH = 3,   /* text */
    RAVLIN_DO_QUEUE_TRANSFER_IN_REMOTE_PATH = 4,  /* text */
    RAVLIN_DO_QUEUE_TRANSFER_IN_RULE = 5,         /* integer: RAVLIN_EXISTING_* */
    RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID = 6,     /* text */
    RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT = 7
};

/* RAVLIN_DO_LAST_ERROR: no input; out: the cause of the latest RAVLIN_DO call of this handle
 * on the calling thread that failed (calls to this method do not count), as a JSON object,
 * or "" when the latest call succeeded. The members:
 *   "category"   "network", "reply", "certificate", "local", "cancelled" or "other"
 *   "code"       number: the server's reply code that caused it, 0 when none did
 *   "cause"      what went wrong, one of the strings below (new ones may be added; a program
 *                treats one it does not know as "other")
 *   "step"       where: "resolve", "connect", "proxy", "greeting", "tls", "logon",
 *                "features", "list", "data", "transfer", "verify", "local" or ""
 *   "address"    the host and port that were tried ("ftp.example.com:21", "[::1]:990"), or ""
 *   "proxy"      the proxy in use ("socks5 127.0.0.1:1080"), or ""
 *   "reply"      the server's last reply line, or ""
 *   "transcript" array of the last commands and replies (at most 20 lines, "> " before a
 *                command, "< " before a reply; passwords are written as "****")
 * The causes:
 *   "ssh-server"                   the peer greeted with "SSH-": an SFTP server
 *   "plain-greeting-on-tls-port"   implicit TLS was asked for and the server greeted in plain
 *   "tls-on-plain-port"            TLS bytes came where a plain greeting was due
 *   "no-greeting"                  connected, but no greeting came within the read time-out
 *   "user-refused"                 530 to USER
 *   "password-refused"             530 to PASS
 *   "anonymous-refused"            530 when logging on as anonymous or ftp
 *   "too-many-connections"         421 at the greeting or during the logon
 *   "host-not-found"               the name did not resolve
 *   "connection-refused"           nothing listens at the address
 *   "no-route"                     the network or host is unreachable
 *   "connect-timeout"              no answer to the connection attempt in time
 *   "auth-tls-refused"             the server refused AUTH TLS
 *   "tls-session-reuse-required"   the server refused a data connection that did not reuse
 *                                  the control connection's TLS session
 *   "tls-handshake-failed"         no common TLS version or cipher, or another handshake fault
 *   "certificate"                  the certificate was refused (see the prefixes above)
 *   "data-connection-failed"       the control connection works, the data connection failed
 *   "proxy-unreachable"            the proxy could not be reached
 *   "proxy-auth-failed"            the proxy refused the user name or password
 *   "proxy-refused-target"         the proxy refused to connect to the server
 *   "connection-lost"              the connection broke
 *   "server-refused"               any other refusing reply (see "code")
 *   "verification-failed"          the transferred file's hash or size did not match
 *   "local-file"                   a local file or folder could not be read or written
 *   "cancelled"                    the user or a log-off ended it
 *   "other"                        none of the above */
enum {
    RAVLIN_DO_LAST_ERROR_OUT_CAUSE = 0, /* text */
    RAVLIN_DO_LAST_ERROR_SLOT_COUNT = 1
};

/* RAVLIN_DO_TEST_CONNECTION: tries a server entry step by step without saving it and without
 * opening a session, and returns when the test ends: 0 when every step passed, -1 with the
 * first failure's text (RAVLIN_DO_LAST_ERROR then gives its cause). The entry is a JSON object
 * with the settings file's server members; "Password" and "ProxyPassword" hold the passwords
 * as they are typed (kept in memory only, never logged). Each step raises
 * RAVLIN_EVENT_TEST_STEP when it starts and when it ends. Every step is bounded by the
 * application's time-outs; RAVLIN_DO_CANCEL_TEST with the same id ends the test at once (it
 * then fails with category "cancelled"). */
enum {
    RAVLIN_DO_TEST_CONNECTION_IN_TEST_ID = 0, /* text: the caller's name for this test */
    RAVLIN_DO_TEST_CONNECTION_IN_ENTRY = 1,   /* text: JSON object */
    RAVLIN_DO_TEST_CONNECTION_SLOT_COUNT = 2
};
/* RAVLIN_DO_CANCEL_TEST: an unknown or finished test id does nothing. */
enum {
    RAVLIN_DO_CANCEL_TEST_IN_TEST_ID = 0, /* text */
    RAVLIN_DO_CANCEL_TEST_SLOT_COUNT = 1
};
/* The steps of a connection test, in the order they run. */
enum {
    RAVLIN_TEST_STEP_RESOLVE = 1,
    RAVLIN_TEST_STEP_CONNECT = 2, /* through the proxy when the entry uses one */
    RAVLIN_TEST_STEP_GREETING = 3,
    RAVLIN_TEST_STEP_TLS = 4, /* skipped for plain FTP */
    RAVLIN_TEST_STEP_LOGON = 5,
    RAVLIN_TEST_STEP_FEATURES = 6,
    RAVLIN_TEST_STEP_LIST_ROOT = 7,
    RAVLIN_TEST_STEP_DATA_CONNECTION = 8
};
enum {
    RAVLIN_TEST_STATE_STARTED = 1,
    RAVLIN_TEST_STATE_PASSED = 2,
    RAVLIN_TEST_STATE_FAILED = 3,
    RAVLIN_TEST_STATE_SKIPPED = 4
};

/* event ids */
enum {
    RAVLIN_EVENT_LOG = 23,         /* argv: RAVLIN_LOG_SLOT_* */
    RAVLIN_EVENT_TASK_UPDATE = 24, /* argv: RAVLIN_TASK_UPDATE_SLOT_* */
    RAVLIN_EVENT_RECONNECT = 25,   /* argv: RAVLIN_RECONNECT_SLOT_* */
    RAVLIN_EVENT_TEST_STEP = 26    /* argv: RAVLIN_TEST_STEP_SLOT_* */
};

/* The slots of each event; lens holds a text slot's byte count and 0 for an integer slot. */

/* RAVLIN_EVENT_LOG */
enum {
    RAVLIN_LOG_SLOT_SESSION_NAME = 0, /* text */
    RAVLIN_LOG_SLOT_LINE = 1,         /* text: one whole log line, its line feed included */
    RAVLIN_LOG_SLOT_COUNT = 2
};

/* RAVLIN_EVENT_TASK_UPDATE. Kind 4 prop n reads what slot n - 1 carries. */
enum {
    RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME = 0,   /* text */
    RAVLIN_TASK_UPDATE_SLOT_ID = 1,             /* text */
    RAVLIN_TASK_UPDATE_SLOT_TYPE = 2,           /* integer: RAVLIN_TASK_TYPE_* */
    RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH = 3,     /* text */
    RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH = 4,    /* text */
    RAVLIN_TASK_UPDATE_SLOT_PERCENT = 5,        /* integer 0-100 */
    RAVLIN_TASK_UPDATE_SLOT_UPLOAD_SPEED = 6,   /* 64-bit, bytes per second */
    RAVLIN_TASK_UPDATE_SLOT_DOWNLOAD_SPEED = 7, /* 64-bit, bytes per second */
    RAVLIN_TASK_UPDATE_SLOT_ERROR = 8,          /* text, empty when none */
    RAVLIN_TASK_UPDATE_SLOT_STATE = 9,          /* integer: RAVLIN_TASK_STATE_* */
    RAVLIN_TASK_UPDATE_SLOT_START_TIME = 10,    /* 64-bit, ms since 1970 UTC, 0 if not started */
    RAVLIN_TASK_UPDATE_SLOT_END_TIME = 11,      /* 64-bit, same unit: the latest step's end */
    RAVLIN_TASK_UPDATE_SLOT_BYTES_DONE = 12,    /* 64-bit: bytes of the task's files moved */
    RAVLIN_TASK_UPDATE_SLOT_BYTES_TOTAL = 13,   /* 64-bit: bytes to move, -1 while unknown */
    /* text: how the task's files were checked once it is done: "SHA-256", "SHA-1", "MD5",
       "CRC-32" or "size" (for a folder, the weakest check one of its files had), "skipped"
       for a single file the rule kept; empty while running, after a failure, for a delete, or
       when verification is off */
    RAVLIN_TASK_UPDATE_SLOT_VERIFICATION = 14,
    RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE = 15, /* text: as RAVLIN_DO_LAST_ERROR, "" if none */
    RAVLIN_TASK_UPDATE_SLOT_COUNT = 16
};

/* What a task does (RAVLIN_TASK_UPDATE_SLOT_TYPE). */
enum {
    RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER = 0,
    RAVLIN_TASK_TYPE_DOWNLOAD_FILE = 1,
    RAVLIN_TASK_TYPE_UPLOAD_FOLDER = 2,
    RAVLIN_TASK_TYPE_UPLOAD_FILE = 3,
    RAVLIN_TASK_TYPE_DELETE = 4 /* a remote file, or a folder tree when the path ends with "/" */
};

/* Where a task is (RAVLIN_TASK_UPDATE_SLOT_STATE): running from its creation, ended (done,
 * failed or cancelled) with its last update. */
enum { RAVLIN_TASK_STATE_RUNNING = 1, RAVLIN_TASK_STATE_ENDED = 3 };

/* RAVLIN_EVENT_TEST_STEP */
enum {
    RAVLIN_TEST_STEP_SLOT_TEST_ID = 0,    /* text */
    RAVLIN_TEST_STEP_SLOT_STEP = 1,       /* integer: RAVLIN_TEST_STEP_* */
    RAVLIN_TEST_STEP_SLOT_STATE = 2,      /* integer: RAVLIN_TEST_STATE_* */
    RAVLIN_TEST_STEP_SLOT_ELAPSED_MS = 3, /* 64-bit: the step's time so far */
    /* text: what the step found ("127.0.0.1:2121", "TLSv1.3 TLS_AES_256_GCM_SHA384",
       "14 entries"), or the failure's text */
    RAVLIN_TEST_STEP_SLOT_TEXT = 4,
    RAVLIN_TEST_STEP_SLOT_CAUSE = 5, /* text: on failure as RAVLIN_DO_LAST_ERROR, else "" */
    RAVLIN_TEST_STEP_SLOT_COUNT = 6
};

/* RAVLIN_EVENT_RECONNECT. The answer array belongs to the engine, which frees it after the
 * sink returns and reads back lens[RAVLIN_RECONNECT_SLOT_ANSWERS] elements: 1 is true,
 * anything else false. The receiver may change the elements, not their count; 1 in element 0
 * asks the engine to stop reconnecting. */
enum {
    RAVLIN_RECONNECT_SLOT_SESSION_NAME = 0, /* text */
    RAVLIN_RECONNECT_SLOT_REMOTE_HOST = 1,  /* text */
    RAVLIN_RECONNECT_SLOT_REMOTE_PORT = 2,  /* integer */
    RAVLIN_RECONNECT_SLOT_ATTEMPT = 3,      /* integer, from 1 */
    RAVLIN_RECONNECT_SLOT_MAX_ATTEMPTS = 4, /* integer */
    RAVLIN_RECONNECT_SLOT_INTERVAL = 5,     /* integer, seconds between attempts */
    RAVLIN_RECONNECT_SLOT_SUCCEEDED = 6,    /* integer: 1 when this reports a reconnection */
    RAVLIN_RECONNECT_SLOT_ANSWERS = 7,      /* int32_t array; lens: its element count */
    RAVLIN_RECONNECT_SLOT_COUNT = 8
};

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
