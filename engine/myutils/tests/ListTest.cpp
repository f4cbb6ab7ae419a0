/*
 * Checks List's behaviour from outside. Capacity starts at 0, becomes 8, then doubles, and
 * insertion order survives removals and the squeezing out of holes. Add's keys stay valid for the
 * remaining elements and are never handed out again. Removed values are released, and Foreach
 * stops after the element that sets its flag. Concurrent adders and removers lose no update while
 * walks of two lists nest.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "myutils/List.h"

namespace {

// Copies the elements in Foreach order. The stop flag is never set, so the whole list is visited.
std::vector<int> contents(const myutils::List<int>& list) {
    std::vector<int> out;
    list.Foreach([&](const int& v, bool&) { out.push_back(v); });
    return out;
}

TEST(ListTest, GrowsByDoublingAndKeepsOrder) {
    myutils::List<int> list;
    EXPECT_EQ(list.Capacity(), 0u);
    struct Step {
        int adds;
        size_t capacity;
    } steps[] = {{1, 8}, {7, 8}, {1, 16}, {8, 32}};
    int next = 0;
    for (const auto& s : steps) {
        for (int i = 0; i < s.adds; ++i)
            list.Add(next++);
        EXPECT_EQ(list.Capacity(), s.capacity) << "after " << next;
    }
    std::vector<int> expected(17);
    for (int i = 0; i < 17; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(contents(list), expected);
    EXPECT_EQ(list.Count(), 17u);
}

TEST(ListTest, RemoveByTakesOnlyTheFirstMatch) {
    struct Case {
        std::vector<int> start;
        int target;
        bool removed;
        std::vector<int> after;
    } cases[] = {
        {{1, 2, 3, 2}, 2, true, {1, 3, 2}},
        {{1, 2, 3}, 1, true, {2, 3}},
        {{1, 2, 3}, 3, true, {1, 2}},
        {{1, 2, 3}, 9, false, {1, 2, 3}},
        {{}, 1, false, {}},
    };
    // Each case builds a fresh list. In {1, 2, 3, 2} only the first 2 goes. An empty list or an
    // absent value returns false and changes nothing.
    for (const auto& c : cases) {
        myutils::List<int> list;
        for (int v : c.start)
            list.Add(v);
        EXPECT_EQ(list.RemoveBy([&](const int& v) { return v == c.target; }), c.removed);
        EXPECT_EQ(contents(list), c.after);
        EXPECT_EQ(list.Count(), c.after.size());
    }
}

TEST(ListTest, RemoveByKeyTakesThatElementOnly) {
    struct Case {
        std::vector<int> removed;  // positions of the elements 0..7, in the order removed
        std::vector<int> after;
    } cases[] = {
        {{0}, {1, 2, 3, 4, 5, 6, 7}},
        {{7}, {0, 1, 2, 3, 4, 5, 6}},
        {{3, 4}, {0, 1, 2, 5, 6, 7}},
        // Holes outnumbering the elements are squeezed out; the order stays.
        {{1, 2, 3, 5, 6}, {0, 4, 7}},
        {{6, 4, 2, 0, 1}, {3, 5, 7}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, {}},
    };
    for (const auto& c : cases) {
        myutils::List<int> list;
        std::vector<uint64_t> keys;
        for (int v = 0; v < 8; ++v)
            keys.push_back(list.Add(v));
        // keys were pushed in Add order, so keys[v] belongs to the element with value v.
        for (int at : c.removed)
            EXPECT_TRUE(list.Remove(keys[static_cast<size_t>(at)])) << at;
        EXPECT_EQ(contents(list), c.after);
        EXPECT_EQ(list.Count(), c.after.size());
        // A second Remove of a key already used must fail, not hit some other element.
        for (int at : c.removed)
            EXPECT_FALSE(list.Remove(keys[static_cast<size_t>(at)])) << "twice: " << at;
        // The keys of the others still find them, after the squeezing.
        for (int v : c.after)
            EXPECT_TRUE(list.Remove(keys[static_cast<size_t>(v)])) << v;
        EXPECT_EQ(list.Count(), 0u);
    }
}

TEST(ListTest, KeysAreNeverReused) {
    myutils::List<int> list;
    const uint64_t first = list.Add(1);
    // Reset empties the list, yet the next Add still gets a fresh key, and the old key finds
    // nothing.
    list.Reset();
    const uint64_t second = list.Add(2);
    EXPECT_NE(first, second);
    EXPECT_FALSE(list.Remove(first));
    const uint64_t third = list.Add(3);
    // Removing by predicate also retires that element's key: second no longer matches, though
    // third still does.
    ASSERT_TRUE(list.RemoveBy([](const int& v) { return v == 2; }));
    EXPECT_FALSE(list.Remove(second));
    EXPECT_TRUE(list.Remove(third));
}

// A queue-like use (add at the back, take from the front or the middle, as tasks end) keeps
// its storage at the size of what it holds, not of all that ever passed through it.
TEST(ListTest, StorageFollowsWhatIsHeld) {
    struct Case {
        const char* name;
        size_t takenAt;  // position of the element removed after each Add, when 3 are held
    } cases[] = {{"front", 0}, {"middle", 1}, {"back", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        myutils::List<int> list;
        std::vector<std::pair<uint64_t, int>> held;
        // One element is removed after each Add once four are held, so at most four are ever live.
        // A capacity of 16 or less after 10000 adds shows holes are reclaimed instead of storage
        // growing with every Add.
        for (int v = 0; v < 10000; ++v) {
            held.emplace_back(list.Add(v), v);
            if (held.size() > 3) {
                const auto at = held.begin() + static_cast<std::ptrdiff_t>(c.takenAt);
                ASSERT_TRUE(list.Remove(at->first));
                held.erase(at);
            }
        }
        std::vector<int> expected;
        for (const auto& h : held)
            expected.push_back(h.second);
        EXPECT_EQ(contents(list), expected);
        EXPECT_LE(list.Capacity(), 16u);
    }
}

TEST(ListTest, RemovedReferenceIsReleased) {
    myutils::List<std::shared_ptr<int>> list;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    list.Add(a);
    list.Add(b);
    ASSERT_TRUE(list.RemoveBy([&](const std::shared_ptr<int>& p) { return p == b; }));
    // The list held the only other reference. A count of 1 shows RemoveBy destroyed its copy
    // instead of leaving it in a hole.
    EXPECT_EQ(b.use_count(), 1);
    // Reset drops a's copy too and returns the capacity to 0.
    list.Reset();
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.Capacity(), 0u);
}

TEST(ListTest, ForeachStopsAfterFlaggedElement) {
    myutils::List<int> list;
    for (int i = 0; i < 5; ++i)
        list.Add(i);
    std::vector<int> seen;
    // Setting stop while at 2 still lets 2 be recorded; 3 and 4 are never visited.
    list.Foreach([&](const int& v, bool& stop) {
        seen.push_back(v);
        if (v == 2)
            stop = true;
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(ListTest, NestedWalksOfDifferentListsAndConcurrentWriters) {
    myutils::List<int> outer;
    myutils::List<int> inner;
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        // Each of 4 writers adds 500 values to outer and to inner. Right after adding an even i,
        // it removes a matching i from inner, which is always present because it was just added.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                outer.Add(t * 1000 + i);
                inner.Add(i);
                if (i % 2 == 0)
                    inner.RemoveBy([&](const int& v) { return v == i; });
            }
        });
    }
    std::atomic<int> walks{0};
    for (int i = 0; i < 50; ++i) {
        // The main thread walks inner from inside a walk of outer while the writers change both
        // lists. Each walk stops at its first element.
        outer.Foreach([&](const int&, bool& stop) {
            inner.Foreach([](const int&, bool& s) { s = true; });
            walks++;
            stop = true;
        });
    }
    // Clearing the vector joins every writer before the counts are read. That gives 4 × 500 in
    // outer and 4 × (500 − 250) in inner.
    writers.clear();
    EXPECT_EQ(outer.Count(), 2000u);
    EXPECT_EQ(inner.Count(), 1000u);
}

}  // namespace
