/*
 * Checks that the engine's events reach the sink given to RAVLIN_CREATE with their slots laid out
 * as ravlin.h declares them. RecordingSink copies each string slot out, checks its terminating
 * NUL, frees it with RAVLIN_FREE, keeps integers and lengths as they came, and appends the result
 * to gSeen under gSeenMutex. The fixture creates one instance per test and looks up the engine
 * object behind the handle, so tests call OnLog, OnTaskUpdate and OnReconnect directly and then
 * read a copy of what the sink saw. For reconnect events the sink can write gReconnectAnswer into
 * the array that slot 7 points at, and the engine's answer is read back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/ObjRefRegistry.h"
#include "ravlin.h"
#include "ravlin/Ravlin.h"

namespace {

// What the sink saw of one event: strings copied out, integers as they came.
struct SeenEvent {
    // The handle the sink was called with, compared against the one RAVLIN_CREATE returned.
    uintptr_t handle = 0;
    int id = 0;
    std::vector<std::string> strings;  // in slot order, "" for integer slots
    std::vector<intptr_t> values;
    std::vector<int32_t> lens;
};

std::mutex gSeenMutex;
std::vector<SeenEvent> gSeen;   // guarded by gSeenMutex
int32_t gReconnectAnswer = -1;  // -1: leave slot 7 untouched

// Which slots hold a char buffer rather than an integer; the sink must know this to copy and free
// exactly those and never dereference an integer slot.
bool IsStringSlot(int id, size_t slot) {
    switch (id) {
        case RAVLIN_EVENT_LOG:
            return true;
        case RAVLIN_EVENT_TASK_UPDATE:
            return slot == 0 || slot == 1 || slot == 3 || slot == 4 || slot == 8 ||
                   slot == RAVLIN_TASK_UPDATE_SLOT_VERIFICATION ||
                   slot == RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE;
        case RAVLIN_EVENT_RECONNECT:
            return slot == 0 || slot == 1;
        default:
            return false;
    }
}

// Any id other than log or task update is counted as a reconnect event.
size_t SlotCount(int id) {
    switch (id) {
        case RAVLIN_EVENT_LOG:
            return RAVLIN_LOG_SLOT_COUNT;
        case RAVLIN_EVENT_TASK_UPDATE:
            return RAVLIN_TASK_UPDATE_SLOT_COUNT;
        default:
            return RAVLIN_RECONNECT_SLOT_COUNT;
    }
}

int RecordingSink(uintptr_t handle, int id, intptr_t* argv, int32_t* lens) {
    SeenEvent seen{handle, id, {}, {}, {}};
    for (size_t i = 0; i < SlotCount(id); ++i) {
        seen.values.push_back(argv[i]);
        seen.lens.push_back(lens[i]);
        if (IsStringSlot(id, i)) {
            auto* text = reinterpret_cast<char*>(argv[i]);
            // The buffer holds lens[i] bytes plus a NUL; the copy uses the length, not strlen, so
            // embedded NULs survive.
            EXPECT_EQ(text[lens[i]], '\0');
            seen.strings.emplace_back(text, static_cast<size_t>(lens[i]));
            // The sink frees every string buffer once it has copied it.
            RAVLIN_FREE(text);
        } else {
            seen.strings.emplace_back();
        }
    }
    // Slot 7 of a reconnect event is the address of an int32 array; writing into it is how the
    // receiver answers.
    if (id == RAVLIN_EVENT_RECONNECT && gReconnectAnswer >= 0) {
        reinterpret_cast<int32_t*>(argv[7])[0] = gReconnectAnswer;
    }
    // The lock covers only the append, so events raised from several threads at once are all kept.
    std::lock_guard lock(gSeenMutex);
    gSeen.push_back(std::move(seen));
    return 0;
}

class EventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The globals outlive each test, so they are reset before the new instance can raise
        // events.
        std::lock_guard lock(gSeenMutex);
        gSeen.clear();
        gReconnectAnswer = -1;
        _handle = RAVLIN_CREATE(RecordingSink);
        // The shared_ptr keeps the engine object alive after RAVLIN_DESTROY, which
        // NoEventsAfterDestroy relies on.
        _engine = exports::ObjRefRegistry::Instance().Find(_handle);
        ASSERT_NE(_engine, nullptr);
    }
    void TearDown() override { RAVLIN_DESTROY(_handle); }

    // Returns a copy, so a test reads a snapshot without holding the lock.
    std::vector<SeenEvent> Seen() {
        std::lock_guard lock(gSeenMutex);
        return gSeen;
    }

    uintptr_t _handle = 0;
    std::shared_ptr<ravlin::Ravlin> _engine;
};

TEST_F(EventsTest, LogEventCarriesSessionAndWholeLine) {
    // 33 bytes with a NUL inside and a newline at the end; the length constructor keeps the bytes
    // after the NUL.
    std::string line("[x][2026/12/15 10:00:00.000] a\0b\n", 33);
    _engine->OnLog("site (1)", line);
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handle, _handle);
    EXPECT_EQ(seen[0].id, RAVLIN_EVENT_LOG);
    EXPECT_EQ(seen[0].strings[0], "site (1)");
    EXPECT_EQ(seen[0].strings[1], line);
    EXPECT_EQ(seen[0].lens[1], 33);
}

TEST_F(EventsTest, TaskUpdateSlotsFollowTheLayout) {
    ravlin::TaskUpdate update;
    update.SessionName = "s";
    update.Id = "0123abcd-0000-0000-0000-000000000000";
    update.Type = 2;
    update.LocalPath = "/local/f";
    update.RemotePath = "/remote/f";
    update.Percent = 57;
    update.UploadSpeed = 1000;
    // 5000000000 and 3000000000 are beyond int32, so these check that the slots carry the full
    // values.
    update.DownloadSpeed = 5000000000LL;
    update.State = 1;
    update.StartTime = 1765792800000LL;
    update.EndTime = 1765792801000LL;
    update.BytesDone = 3000000000LL;
    update.BytesTotal = -1;
    update.Verification = "SHA-256";
    _engine->OnTaskUpdate(update);
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto& e = seen[0];
    EXPECT_EQ(e.id, RAVLIN_EVENT_TASK_UPDATE);
    EXPECT_EQ(e.strings[0], "s");
    EXPECT_EQ(e.strings[1], update.Id);
    EXPECT_EQ(e.values[2], 2);
    EXPECT_EQ(e.strings[3], "/local/f");
    EXPECT_EQ(e.strings[4], "/remote/f");
    EXPECT_EQ(e.values[5], 57);
    EXPECT_EQ(e.values[6], 1000);
    EXPECT_EQ(e.values[7], 5000000000LL);
    // DownloadSpeed left unset in slot 8's string: an empty string still arrives as a buffer, with
    // length 0.
    EXPECT_EQ(e.strings[8], "");
    EXPECT_EQ(e.lens[8], 0);
    EXPECT_EQ(e.values[9], 1);
    EXPECT_EQ(e.values[10], 1765792800000LL);
    EXPECT_EQ(e.values[11], 1765792801000LL);
    EXPECT_EQ(e.values[12], 3000000000LL);
    EXPECT_EQ(e.values[13], -1);
    EXPECT_EQ(e.strings[14], "SHA-256");
    EXPECT_EQ(e.lens[14], 7);
    // Integer slots always report length 0.
    for (size_t slot : {2u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u})
        EXPECT_EQ(e.lens[slot], 0) << slot;
}

TEST_F(EventsTest, ReconnectAnswerIsReadBack) {
    struct Case {
        int32_t written;  // -1: the receiver leaves the array alone
        bool stop;
    } cases[] = {{-1, false}, {1, true}, {0, false}, {2, false}};
    ravlin::ReconnectInfo info{"s", "127.0.0.1", 2121, 3, 10, 5, false};
    for (const auto& c : cases) {
        gReconnectAnswer = c.written;
        std::vector<bool> answers{false};
        _engine->OnReconnect(info, answers);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.stop) << "written " << c.written;
    }
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].strings[1], "127.0.0.1");
    EXPECT_EQ(seen[0].values[2], 2121);
    EXPECT_EQ(seen[0].values[3], 3);
    EXPECT_EQ(seen[0].values[4], 10);
    EXPECT_EQ(seen[0].values[5], 5);
    EXPECT_EQ(seen[0].values[6], 0);
    // The answer slot's length is 1, the size of the answers vector passed in.
    EXPECT_EQ(seen[0].lens[7], 1);
}

TEST_F(EventsTest, NoEventsAfterDestroy) {
    RAVLIN_DESTROY(_handle);
    _engine->OnLog("s", "line\n");
    _engine->OnTaskUpdate(ravlin::TaskUpdate{});
    std::vector<bool> answers{false};
    _engine->OnReconnect(ravlin::ReconnectInfo{}, answers);
    EXPECT_TRUE(Seen().empty());
    // With no sink to answer, the preset false stays.
    EXPECT_FALSE(answers[0]);
}

TEST_F(EventsTest, ManyThreadsRaiseEventsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    {
        // The jthreads join when this block ends, so every event is raised before counting.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < kEach; ++i) {
                    _engine->OnLog("s" + std::to_string(t), "line " + std::to_string(i) + "\n");
                }
            });
        }
    }
    // 4 threads × 200 lines = 800 events, none lost.
    EXPECT_EQ(Seen().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
