#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "myutils/List.h"

namespace {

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
    for (const auto& c : cases) {
        myutils::List<int> list;
        for (int v : c.start)
            list.Add(v);
        EXPECT_EQ(list.RemoveBy([&](const int& v) { return v == c.target; }), c.removed);
        EXPECT_EQ(contents(list), c.after);
        EXPECT_EQ(list.Count(), c.after.size());
    }
}

TEST(ListTest, RemovedReferenceIsReleased) {
    myutils::List<std::shared_ptr<int>> list;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    list.Add(a);
    list.Add(b);
    ASSERT_TRUE(list.RemoveBy([&](const std::shared_ptr<int>& p) { return p == b; }));
    EXPECT_EQ(b.use_count(), 1);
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
        outer.Foreach([&](const int&, bool& stop) {
            inner.Foreach([](const int&, bool& s) { s = true; });
            walks++;
            stop = true;
        });
    }
    writers.clear();
    EXPECT_EQ(outer.Count(), 2000u);
    EXPECT_EQ(inner.Count(), 1000u);
}

}  // namespace
