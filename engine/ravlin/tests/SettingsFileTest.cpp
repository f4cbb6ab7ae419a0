/*
 * Tests Ravlin's settings file, reading and writing values through SetProperty and GetProperty,
 * which address a value by kind, index and property number. DoSaveSetting writes JSON to a path,
 * and the Text helper saves to probe.json in the test's folder and reads it back. DoLoadSetting
 * takes either a file path or the JSON text itself, and several tests load the probe file another
 * engine wrote. The cases cover byte-for-byte round trips, member order and escaping, encrypted
 * passwords, tolerant reading of odd values, rejection of bad or too deeply nested text, and the
 * files a save leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ravlin/AppConfig.h"
#include "ravlin/PasswordCrypto.h"
#include "ravlin/Properties.h"
#include "ravlin/Ravlin.h"
#include "ravlin/SettingsFile.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using ravlin::AppConfig;
using ravlin::FtpConfig;
using ravlin::Ravlin;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes the text as bytes, replacing any earlier content.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class SettingsFileTest : public ::testing::Test {
  protected:
    // A test may take the folder's write permission away; removing it needs that back.
    void TearDown() override { fs::permissions(_dir, fs::perms::owner_all, fs::perm_options::add); }

    // Each call overwrites the same probe.json, which later loads in the same test read back. The
    // const_cast is there because saving is not a const member.
    std::string Text(const Ravlin& engine) {
        fs::path path = _dir / "probe.json";
        EXPECT_TRUE(const_cast<Ravlin&>(engine).DoSaveSetting(path.string()));
        return ReadFile(path);
    }

    // Declared before _dir, so the folder exists by the time _dir is taken from it.
    const testsupport::TempDir _temp{"ravlin-settings"};
    const fs::path _dir = _temp.fsPath();
};

// Fills every saved field of an entry with awkward text.
void FillAwkward(Ravlin& engine, size_t index, const std::string& name) {
    // Sets one field of the entry at index in table 2, the table holding server entries.
    auto set = [&](int64_t prop, ravlin::PropertyValue value) {
        engine.SetProperty(2, static_cast<int64_t>(index), prop, std::move(value));
    };
    set(1, name);
    set(2, "user \"quoted\" \\ back");
    set(3, std::string("pa<s>s&w\x01rd\0end", 15));
    set(4, "ftp.example.com");
    set(5, int64_t{2121});
    set(6, int64_t{3});
    set(7, "/tmp/下载");
    set(8, int64_t{1});
    set(9, int64_t{1});
    set(10, int64_t{7});
    set(11, int64_t{30});
    set(12, int64_t{1});
    set(13, "proxy.local");
    set(14, int64_t{1080});
    set(15, "puser");
    set(16, "代理密码");
    set(17, int64_t{1});
}

TEST_F(SettingsFileTest, SaveLoadSaveIsByteForByte) {
    Ravlin engine;
    // Three entries, so FillAwkward's indexes 0 and 1 exist; entry 2 keeps its defaults.
    engine.SetProperty(2, 0, 0, int64_t{3});
    FillAwkward(engine, 0, "name \"with\" quotes \\ and <tags> & 中文");
    FillAwkward(engine, 1, "second\tentry\x7f");
    engine.SetProperty(1, 0, 1, "中文");
    engine.SetProperty(5, 0, 2, "/var/log/<tarnwick>");
    // The first save; a second save after loading it must give the same bytes.
    std::string first = Text(engine);

    Ravlin reloaded;
    ASSERT_TRUE(reloaded.DoLoadSetting((_dir / "probe.json").string()));
    EXPECT_EQ(Text(reloaded), first);

    // Every field came back, passwords in clear.
    for (int64_t prop = 1; prop <= 17; ++prop) {
        EXPECT_EQ(reloaded.GetProperty(2, 0, prop), engine.GetProperty(2, 0, prop)) << prop;
        EXPECT_EQ(reloaded.GetProperty(2, 1, prop), engine.GetProperty(2, 1, prop)) << prop;
    }
    EXPECT_EQ(std::get<std::string>(*reloaded.GetProperty(2, 0, 3)),
              std::string("pa<s>s&w\x01rd\0end", 15));
}

TEST_F(SettingsFileTest, FileLayout) {
    Ravlin engine;
    engine.SetProperty(2, 0, 0, int64_t{1});
    engine.SetProperty(2, 0, 1, "a<b>&c");
    std::string text = Text(engine);
    // rfind from position 0 checks that the text starts with these lines: a four-space indent and
    // these three members in this order.
    EXPECT_EQ(text.rfind("{\n    \"ConnectionTimeout\": 5,\n    \"ExistingFileRule\": -1,\n"
                         "    \"FileSizeFormat\": 0,",
                         0),
              0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n    \"ReadTimeout\": 5,\n    \"VerifyTransfers\": true\n}"),
              std::string::npos);
    EXPECT_NE(text.find("\"Name\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos);
    EXPECT_EQ(text.find('<'), std::string::npos);

    // Server members in the order they must appear, which is alphabetical. Each is looked for at
    // the twelve-space indent of an entry inside the array.
    const char* members[] = {"\"ActiveMode\"",     "\"DontPromptInsecureConnection\"",
                             "\"DownloadFolder\"", "\"KeepAlive\"",
                             "\"MaxConnCnt\"",     "\"Name\"",
                             "\"Password\"",       "\"PreserveFileTime\"",
                             "\"ProxyHost\"",      "\"ProxyPassword\"",
                             "\"ProxyPort\"",      "\"ProxyUser\"",
                             "\"RemoteHost\"",     "\"RemotePort\"",
                             "\"SSLMode\"",        "\"UseProxy\"",
                             "\"Username\""};
    size_t previous = 0;
    for (const char* member : members) {
        size_t at = text.find(std::string("\n            ") + member + ": ");
        ASSERT_NE(at, std::string::npos) << member;
        EXPECT_GT(at, previous) << member;
        previous = at;
    }
    // An empty password is still stored encrypted: 32 hex characters.
    EXPECT_NE(text.find("\"ProxyPassword\": \"" + ravlin::EncPassword("a<b>&c", "").value() + "\""),
              std::string::npos);

    Ravlin empty;
    // With no entries the array is empty and, not being the last member, is followed by a comma.
    EXPECT_NE(Text(empty).find("\"FtpConfigs\": [],"), std::string::npos);
}

TEST_F(SettingsFileTest, TrustedCertificateIsKeptAndOlderFilesLoadWithoutOne) {
    // Mixed-case text of 66 characters, stored and reloaded exactly as given.
    const std::string pin = "AB:cd:" + std::string(60, '0');
    Ravlin engine;
    engine.SetProperty(2, 0, 0, int64_t{1});
    engine.SetProperty(2, 0, 19, pin);
    EXPECT_NE(Text(engine).find("\"TrustedCertSha256\": \"" + pin + "\""), std::string::npos);

    Ravlin reloaded;
    ASSERT_TRUE(reloaded.DoLoadSetting((_dir / "probe.json").string()));
    EXPECT_EQ(reloaded.GetProperty(2, 0, 19), ravlin::PropertyValue(pin));

    Ravlin older;
    // JSON text is passed in place of a path, for a file with no certificate member; the field
    // then reads as empty.
    ASSERT_TRUE(older.DoLoadSetting(R"({"FtpConfigs":[{"Name":"s","RemoteHost":"h"}]})"));
    EXPECT_EQ(older.GetProperty(2, 0, 19), ravlin::PropertyValue(""));
}

// Whatever row the field tables gain, its value goes through the file and comes back, under
// its own member name.
TEST_F(SettingsFileTest, EveryTableFieldIsSavedAndLoaded) {
    Ravlin engine;
    engine.SetProperty(2, 0, 0, int64_t{1});
    Ravlin defaults;
    defaults.SetProperty(2, 0, 0, int64_t{1});
    // A value per field that differs from its default and from every other field's.
    auto valueFor = [&](int64_t kind, int64_t prop,
                        ravlin::PropertyType type) -> ravlin::PropertyValue {
        switch (type) {
            case ravlin::PropertyType::Integer:
                return 1000 + prop;
            case ravlin::PropertyType::Boolean:
                return int64_t{std::get<int64_t>(*defaults.GetProperty(kind, 0, prop)) == 0};
            case ravlin::PropertyType::String:
                break;
        }
        return prop == 18 ? std::string("http") : "text " + std::to_string(prop);
    };
    struct Table {
        int64_t kind;
        std::vector<std::pair<int64_t, const char*>> fields;  // prop, member name
    };
    // Only index 0 of each table is filled: tables 1, 2 and 5 take AppFields, ServerFields and
    // LogFields.
    std::vector<Table> tables = {{1, {}}, {2, {}}, {5, {}}};
    for (const auto& f : ravlin::AppFields())
        tables[0].fields.emplace_back(f.prop, f.jsonKey);
    for (const auto& f : ravlin::ServerFields())
        tables[1].fields.emplace_back(f.prop, f.jsonKey);
    for (const auto& f : ravlin::LogFields())
        tables[2].fields.emplace_back(f.prop, f.jsonKey);
    for (const auto& table : tables) {
        for (const auto& [prop, key] : table.fields)
            engine.SetProperty(
                table.kind, 0, prop,
                valueFor(table.kind, prop, *engine.PropertyTypeOf(table.kind, prop)));
    }
    const std::string text = Text(engine);
    Ravlin reloaded;
    ASSERT_TRUE(reloaded.DoLoadSetting((_dir / "probe.json").string()));
    Ravlin fresh;
    fresh.SetProperty(2, 0, 0, int64_t{1});
    for (const auto& table : tables) {
        for (const auto& [prop, key] : table.fields) {
            SCOPED_TRACE("kind " + std::to_string(table.kind) + " prop " + std::to_string(prop));
            // Each value must differ from a fresh engine's, otherwise a load that dropped the
            // field would still match.
            ASSERT_NE(engine.GetProperty(table.kind, 0, prop),
                      fresh.GetProperty(table.kind, 0, prop));
            // A field without a member name is not written, so after loading it is back at its
            // default.
            if (!key) {
                EXPECT_EQ(reloaded.GetProperty(table.kind, 0, prop),
                          fresh.GetProperty(table.kind, 0, prop));
                continue;
            }
            EXPECT_NE(text.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
            EXPECT_EQ(reloaded.GetProperty(table.kind, 0, prop),
                      engine.GetProperty(table.kind, 0, prop));
        }
    }
}

TEST_F(SettingsFileTest, SameNameAndPasswordStoreTheSameText) {
    Ravlin engine;
    engine.SetProperty(2, 0, 0, int64_t{2});
    for (int64_t i = 0; i < 2; ++i) {
        engine.SetProperty(2, i, 1, "twin");
        engine.SetProperty(2, i, 3, "pw");
    }
    std::string text = Text(engine);
    // Both entries must show this exact text, so it is searched for again after the first match.
    std::string stored = "\"Password\": \"" + ravlin::EncPassword("twin", "pw").value() + "\"";
    size_t first = text.find(stored);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(stored, first + 1), std::string::npos);
}

// Passwords given in clear load as they are. The next save writes them encrypted under the entry's
// name, so 'hunter2' no longer appears.
TEST_F(SettingsFileTest, ClearTextPasswordLoadsAndIsEncryptedAtNextSave) {
    Ravlin engine;
    ASSERT_TRUE(engine.DoLoadSetting(
        R"({"FtpConfigs":[{"Name":"s","RemoteHost":"h","Password":"hunter2","ProxyPassword":"zz"}]})"));
    EXPECT_EQ(std::get<std::string>(*engine.GetProperty(2, 0, 3)), "hunter2");
    EXPECT_EQ(std::get<std::string>(*engine.GetProperty(2, 0, 16)), "zz");
    std::string text = Text(engine);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find(ravlin::EncPassword("s", "hunter2").value()), std::string::npos);
}

// Numbers are cut toward zero (2121.9 gives 2121, -1.7 gives -1), and 1e300 saturates at
// INT64_MAX. Only objects in FtpConfigs become entries: four elements, two objects, count 2. A
// FtpConfigs that is not an array, or empty text, loads with no entries and still succeeds.
TEST_F(SettingsFileTest, LoadCases) {
    struct Case {
        const char* text;
        // The expected entry count, then fields 5, 6, 10 and 11 of entry 0.
        int64_t count, port, mode, connections, keepAlive;
    } cases[] = {
        {R"({"FtpConfigs":[{"Name":"a","RemoteHost":"h"}]})", 1, 21, 0, 5, 60},
        {R"({"FtpConfigs":[{"Name":"a","RemotePort":2121.9,"SSLMode":-1.7}]})", 1, 2121, -1, 5, 60},
        // members of the wrong type keep their defaults
        {R"({"FtpConfigs":[{"Name":7,"RemotePort":"x","MaxConnCnt":null,"ActiveMode":1}]})", 1, 21,
         0, 5, 60},
        {R"({"FtpConfigs":[{"RemotePort":1e300}, 3, "x", {"KeepAlive":-1e300}]})", 2, INT64_MAX, 0,
         5, 60},
        {R"({"FtpConfigs":{"Name":"not an array"}})", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Ravlin engine;
        ASSERT_TRUE(engine.DoLoadSetting(c.text)) << c.text;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 0)), c.count) << c.text;
        // No entry 0 to read.
        if (c.count == 0)
            continue;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 5)), c.port) << c.text;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 6)), c.mode) << c.text;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 10)), c.connections) << c.text;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 11)), c.keepAlive) << c.text;
        EXPECT_EQ(std::get<int64_t>(*engine.GetProperty(2, 0, 8)), 0) << c.text;
    }

    // Top-level members fill tables 1 and 5; LogLevel 3.9 becomes 3, and the unknown member is
    // ignored.
    Ravlin engine;
    ASSERT_TRUE(engine.DoLoadSetting(
        R"({"Language":"Chinese","LogLevel":3.9,"LogFolder":"/l","ConnectionTimeout":9,)"
        R"("ReadTimeout":8,"FileSizeFormat":1,"FileSizePrecision":0,"Unknown":[1]})"));
    EXPECT_EQ(engine.GetProperty(1, 0, 1), ravlin::PropertyValue("Chinese"));
    EXPECT_EQ(engine.GetProperty(1, 0, 2), ravlin::PropertyValue(int64_t{9}));
    EXPECT_EQ(engine.GetProperty(1, 0, 3), ravlin::PropertyValue(int64_t{8}));
    EXPECT_EQ(engine.GetProperty(1, 0, 4), ravlin::PropertyValue(int64_t{1}));
    EXPECT_EQ(engine.GetProperty(1, 0, 5), ravlin::PropertyValue(int64_t{0}));
    // Files from before the rule for existing targets ask, as the default does.
    EXPECT_EQ(engine.GetProperty(1, 0, 7), ravlin::PropertyValue(int64_t{-1}));
    EXPECT_EQ(engine.GetProperty(5, 0, 1), ravlin::PropertyValue(int64_t{3}));
    EXPECT_EQ(engine.GetProperty(5, 0, 2), ravlin::PropertyValue("/l"));
}

// The reader builds the document itself (to count its depth); what it builds must mean what
// the JSON says.
TEST_F(SettingsFileTest, DocumentIsReadAsWritten) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
        int64_t firstPort;
        const char* language;
    } cases[] = {
        // A repeated member takes the later value.
        {R"({"Language":"a","Language":"b"})", {}, 0, "b"},
        {R"({"FtpConfigs":[{"Name":"x"}],"FtpConfigs":[{"Name":"y"},{"Name":"z"}]})",
         {"y", "z"},
         21,
         "English"},
        {R"({"FtpConfigs":[{"Name":"a","RemotePort":1,"RemotePort":2}]})", {"a"}, 2, "English"},
        // Values of every kind inside a server, and servers after nested ones.
        {R"({"FtpConfigs":[{"Name":"a","Extra":{"k":[1,-2,3.5,true,null,{},[]]},"RemotePort":2121},)"
         R"({"Name":"b"}],"Language":"after"})",
         {"a", "b"},
         2121,
         "after"},
        {R"({"FtpConfigs":[[{"Name":"inner"}],{"Name":"\u00e9t\u00e9"},{}]})",
         {"été", ""},
         21,
         "English"},
        {R"({"FtpConfigs":[{"RemotePort":18446744073709551615}]})", {""}, INT64_MAX, "English"},
        {R"({"FtpConfigs":[{"RemotePort":-9223372036854775808}]})", {""}, INT64_MIN, "English"},
        {" \n\t{\"Language\" : \"spaced\"} \r\n", {}, 0, "spaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Ravlin engine;
        ASSERT_TRUE(engine.DoLoadSetting(c.text));
        // An ASSERT, so a wrong count stops the case before the loop reads entries that may not
        // exist.
        ASSERT_EQ(engine.GetProperty(2, 0, 0),
                  ravlin::PropertyValue(static_cast<int64_t>(c.names.size())));
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(engine.GetProperty(2, static_cast<int64_t>(i), 1),
                      ravlin::PropertyValue(c.names[i]));
        if (!c.names.empty()) {
            EXPECT_EQ(engine.GetProperty(2, 0, 5), ravlin::PropertyValue(c.firstPort));
        }
        EXPECT_EQ(engine.GetProperty(1, 0, 1), ravlin::PropertyValue(c.language));
    }
}

TEST_F(SettingsFileTest, BadTextFailsAndLeavesDefaults) {
    // The bad texts are: unclosed, a top-level array, string or number, a missing value, leading
    // bytes that are not UTF-8, trailing text, a comment, and two documents in a row.
    const char* errors[] = {"{",          "[1,2]",       "\"text\"",     "42",  "{\"a\":}",
                            "\xff\xfe{}", "{\"a\":1} x", "{/* note */}", "{}{}"};
    for (const char* text : errors) {
        Ravlin engine;
        engine.SetProperty(2, 0, 0, int64_t{2});
        engine.SetProperty(1, 0, 1, "Chinese");
        auto status = engine.DoLoadSetting(text);
        EXPECT_FALSE(status) << text;
        EXPECT_FALSE(status ? false : status.error().text().empty());
        // A failed parse leaves the defaults, not the values set just before: count 0 and English
        // rather than 2 and Chinese.
        EXPECT_EQ(engine.GetProperty(2, 0, 0), ravlin::PropertyValue(int64_t{0})) << text;
        EXPECT_EQ(engine.GetProperty(1, 0, 1), ravlin::PropertyValue("English")) << text;
    }
}

TEST_F(SettingsFileTest, LoadFromFileOrText) {
    Ravlin engine;
    fs::path empty = _dir / "empty.json";
    WriteFile(empty, "");
    engine.SetProperty(2, 0, 0, int64_t{1});
    // An empty file is an empty document: it succeeds and clears the one entry.
    ASSERT_TRUE(engine.DoLoadSetting(empty.string()));
    EXPECT_EQ(engine.GetProperty(2, 0, 0), ravlin::PropertyValue(int64_t{0}));

    // A folder is not a settings file: the argument is then read as text, which is not JSON.
    EXPECT_FALSE(engine.DoLoadSetting(_dir.string()));

    // An unreadable file fails and the previous settings stay.
    if (::geteuid() != 0) {
        fs::path locked = _dir / "locked.json";
        WriteFile(locked, "{}");
        // No permissions at all, so opening fails unless the process is root, which the check
        // above skips.
        fs::permissions(locked, fs::perms::none);
        engine.SetProperty(2, 0, 0, int64_t{4});
        EXPECT_FALSE(engine.DoLoadSetting(locked.string()));
        // A file that cannot be read keeps the settings, unlike text that fails to parse.
        EXPECT_EQ(engine.GetProperty(2, 0, 0), ravlin::PropertyValue(int64_t{4}));
    }
}

TEST_F(SettingsFileTest, SaveCreatesPrivateFileAndFolders) {
    Ravlin engine;
    // Neither a nor b exists yet; the save creates both.
    fs::path path = _dir / "a" / "b" / "FtpClient.json";
    ASSERT_TRUE(engine.DoSaveSetting(path.string()));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Owner read and write only for the file, and owner-only access for the folder that holds it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(SettingsFileTest, FailedSaveLeavesOldFileIntact) {
    fs::path path = _dir / "FtpClient.json";
    WriteFile(path, "old content");
    Ravlin engine;
    // Saving onto a folder fails at the rename; the folder and its content stay.
    fs::path folder = _dir / "folder.json";
    fs::create_directories(folder / "inner");
    EXPECT_FALSE(engine.DoSaveSetting(folder.string()));
    EXPECT_TRUE(fs::is_directory(folder / "inner"));
    // Only FtpClient.json and folder.json remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir), fs::directory_iterator()), 2);

    if (::geteuid() != 0) {
        // Read and search but no write on the folder, so the save cannot create its file there.
        fs::permissions(_dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(engine.DoSaveSetting(path.string()));
        fs::permissions(_dir, fs::perms::owner_all);
        EXPECT_EQ(ReadFile(path), "old content");
    }
}

TEST_F(SettingsFileTest, NameThatIsNotUtf8KeepsItsPasswords) {
    Ravlin engine;
    engine.SetProperty(2, 0, 0, int64_t{2});
    // \xff\xfe cannot appear in UTF-8.
    engine.SetProperty(2, 0, 1, std::string("bad\xff\xfe name"));
    engine.SetProperty(2, 0, 3, "pw");
    engine.SetProperty(2, 0, 16, "proxy pw");
    // A file written before the key followed the written name: its valid names load as ever.
    engine.SetProperty(2, 1, 1, "plain");
    engine.SetProperty(2, 1, 3, "old");
    std::string text = Text(engine);
    EXPECT_NE(text.find("\"Password\": \"" + ravlin::EncPassword("plain", "old").value() + "\""),
              std::string::npos);

    Ravlin reloaded;
    ASSERT_TRUE(reloaded.DoLoadSetting((_dir / "probe.json").string()));
    // Each invalid byte comes back as U+FFFD, encoded EF BF BD.
    EXPECT_EQ(reloaded.GetProperty(2, 0, 1),
              ravlin::PropertyValue("bad\xef\xbf\xbd\xef\xbf\xbd name"));
    // The passwords still decode, even though the name they were stored under changed.
    EXPECT_EQ(reloaded.GetProperty(2, 0, 3), ravlin::PropertyValue("pw"));
    EXPECT_EQ(reloaded.GetProperty(2, 0, 16), ravlin::PropertyValue("proxy pw"));
    EXPECT_EQ(reloaded.GetProperty(2, 1, 3), ravlin::PropertyValue("old"));
    // A second save of the reloaded engine gives the same bytes.
    EXPECT_EQ(Text(reloaded), text);
}

TEST_F(SettingsFileTest, UnusableTextOrFileFailsAndKeepsTheSettings) {
    auto joinedByZero = [](const std::string& before, const std::string& after) {
        return before + '\0' + after;
    };
    fs::path withZero = _dir / "zero.json";
    // A file whose valid JSON is followed by a zero byte and more text.
    WriteFile(withZero, joinedByZero(R"({"Language":"Chinese"})", "garbage"));
    const std::string errors[] = {
        joinedByZero(R"({"FtpConfigs":[]})", R"({"x":)"),  // the reader would stop at the zero
        joinedByZero(R"({"Language":"a)", R"(b"})"), withZero.string(),
        "/proc/self/mem",  // a regular file whose every read fails
    };
    for (const auto& argument : errors) {
        Ravlin engine;
        engine.SetProperty(2, 0, 0, int64_t{4});
        engine.SetProperty(1, 0, 1, "Klingon");
        auto status = engine.DoLoadSetting(argument);
        ASSERT_FALSE(status) << argument;
        EXPECT_FALSE(status.error().text().empty());
        EXPECT_EQ(engine.GetProperty(2, 0, 0), ravlin::PropertyValue(int64_t{4})) << argument;
        // Unlike text that parses badly, these failures keep the settings set before the load.
        EXPECT_EQ(engine.GetProperty(1, 0, 1), ravlin::PropertyValue("Klingon")) << argument;
    }
    Ravlin engine;
    auto status = engine.DoLoadSetting("/proc/self/mem");
    ASSERT_FALSE(status);
    // The message begins with the read and the file's path.
    EXPECT_EQ(status.error().text().rfind("read /proc/self/mem: ", 0), 0u) << status.error().text();
}

// Repeated("ab", 3) gives "ababab"; the reserve makes one allocation for the whole text.
std::string Repeated(std::string_view piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST_F(SettingsFileTest, NestingIsLimited) {
    // nested(3) gives {"x":[[]],"Language":"deep"}: the object and two arrays make three levels.
    auto nested = [](int levels) {
        // An object holding levels - 1 arrays inside each other.
        return "{\"x\":" + std::string(static_cast<size_t>(levels - 1), '[') +
               std::string(static_cast<size_t>(levels - 1), ']') + ",\"Language\":\"deep\"}";
    };
    Ravlin engine;
    ASSERT_TRUE(engine.DoLoadSetting(nested(ravlin::kMaxSettingsDepth)));
    EXPECT_EQ(engine.GetProperty(1, 0, 1), ravlin::PropertyValue("deep"));

    // Both unclosed texts fail with the depth message rather than an end-of-text error, so depth
    // is checked while reading, not after.
    const std::string errors[] = {nested(ravlin::kMaxSettingsDepth + 1), std::string(1 << 20, '['),
                                  Repeated(R"({"a":)", 1 << 18)};
    for (const auto& text : errors) {
        auto status = engine.DoLoadSetting(text);
        ASSERT_FALSE(status) << text.size();
        EXPECT_EQ(status.error().text(), "settings: nesting deeper than 512 levels");
    }
}

TEST_F(SettingsFileTest, SaveRemovesTemporaryFilesLeftByKilledSaves) {
    // A process id that is certainly gone: a child that has ended and been reaped.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits at once without running any test code.
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());

    // Hidden .FtpClient.json.<pid>.<six letters or digits> files whose process is gone, or is this
    // one, are removed.
    const std::string stale[] = {".FtpClient.json." + dead + ".Ab9xYz",
                                 ".FtpClient.json." + self + ".q1W2e3"};
    const std::string kept[] = {
        ".FtpClient.json.1.Ab9xYz",            // process 1 is alive: maybe a save in flight
        ".FtpClient.json." + dead + ".Ab9xY",  // not the pattern
        ".FtpClient.json." + dead + ".Ab9x-z",
        ".FtpClient.json..Ab9xYz",
        "FtpClient.json." + dead + ".Ab9xYz",
        ".Other.json." + dead + ".Ab9xYz",  // another target's
        "notes.txt",
    };
    for (const auto& name : stale)
        WriteFile(_dir / name, "partial");
    for (const auto& name : kept)
        WriteFile(_dir / name, "keep");
    // Only files beside the target are looked at.
    fs::create_directories(_dir / "sub");
    WriteFile(_dir / "sub" / stale[0], "partial");

    Ravlin engine;
    ASSERT_TRUE(engine.DoSaveSetting((_dir / "FtpClient.json").string()));
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(_dir / name)) << name;
    for (const auto& name : kept)
        EXPECT_EQ(ReadFile(_dir / name), "keep") << name;
    EXPECT_TRUE(fs::exists(_dir / "sub" / stale[0]));
    EXPECT_TRUE(fs::exists(_dir / "FtpClient.json"));
    // The kept files, sub and the new FtpClient.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(std::size(kept) + 2));
}

TEST_F(SettingsFileTest, InvalidUtf8IsWrittenWithReplacementCharacter) {
    Ravlin engine;
    engine.SetProperty(1, 0, 1, std::string("bad\xff\xfe utf8"));
    std::string text = Text(engine);
    // Invalid bytes are written as the replacement character, and the file that holds them loads
    // again.
    EXPECT_NE(text.find("bad\xef\xbf\xbd\xef\xbf\xbd utf8"), std::string::npos);
    Ravlin reloaded;
    EXPECT_TRUE(reloaded.DoLoadSetting((_dir / "probe.json").string()));
}

}  // namespace
