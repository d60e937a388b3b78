#include "frame/table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Model = std::map<std::string, std::string>;
using Table = KeyedTable<std::string>;

// The table must answer every look-up as its ordered tree does: checked for every key ever
// used, plus one never used, and the order checked whole.
void expect_same(const Table& table, const Model& model, const std::vector<std::string>& keys) {
    ASSERT_EQ(table.size(), model.size());
    ASSERT_TRUE(std::equal(table.begin(), table.end(), model.begin(), model.end()));
    for (const std::string& key : keys) {
        auto found = table.find(key);
        auto expected = model.find(key);
        ASSERT_EQ(found == table.end(), expected == model.end()) << key;
        ASSERT_EQ(table.count(key), model.count(key)) << key;
        if (found != table.end()) {
            // The index leads to the tree's own entry, not to a copy.
            ASSERT_EQ(found->first, key);
            ASSERT_EQ(found->second, expected->second) << key;
        }
    }
    EXPECT_EQ(table.count("never used"), 0u);
}

// Random operations of every kind the program uses, against std::map as the model. A stale
// index entry (an erase or a copy that missed it) shows as a wrong answer, or as a crash under
// the sanitizers.
TEST(KeyedTable, AnswersAsTheOrderedTreeThroughEveryKindOfChange) {
    std::mt19937 random(20261217);
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) {
        // Long keys sharing a prefix, as task names do, and short ones kept inside the string.
        keys.push_back(i % 3 == 0 ? "k" + std::to_string(i)
                                  : "task_with_a_long_common_name_" + std::to_string(i * 7919));
    }
    Table table;
    Model model;
    for (int step = 0; step < 4000; ++step) {
        const std::string& key = keys[random() % keys.size()];
        const std::string value = "v" + std::to_string(step);
        switch (random() % 10) {
            case 0:
                table[key] = value;
                model[key] = value;
                break;
            case 1:
                table[key] += ";x";
                model[key] += ";x";
                break;
            case 2: {
                bool inserted = table.try_emplace(key, value).second;
                ASSERT_EQ(inserted, model.try_emplace(key, value).second);
                break;
            }
            case 3: {
                bool inserted = table.insert_or_assign(key, value).second;
                ASSERT_EQ(inserted, model.insert_or_assign(key, value).second);
                break;
            }
            case 4:
                // The hint of a loading file: keys come in order, so the end is usually right;
                // a wrong hint must still leave the entry where it belongs.
                table.insert_or_assign(table.end(), key, value);
                model.insert_or_assign(model.end(), key, value);
                break;
            case 5:
                ASSERT_EQ(table.erase(key), model.erase(key));
                break;
            case 6: {
                auto found = table.find(key);
                if (found != table.end()) {
                    auto after = table.erase(found);
                    auto model_after = model.erase(model.find(key));
                    ASSERT_EQ(after == table.end(), model_after == model.end());
                    if (after != table.end()) {
                        ASSERT_EQ(after->first, model_after->first);
                    }
                }
                break;
            }
            case 7: {
                // A copy has an index of its own: changing the copy leaves the original whole.
                Table copy = table;
                copy.erase(key);
                copy[key + "_copy"] = value;
                Table moved = std::move(copy);
                ASSERT_EQ(moved.count(key + "_copy"), 1u);
                ASSERT_EQ(moved.count(key), 0u);
                ASSERT_EQ(copy.size(), 0u);
                ASSERT_EQ(copy.count(key + "_copy"), 0u);
                table = moved;
                model.erase(key);
                model[key + "_copy"] = value;
                keys.push_back(key + "_copy");
                break;
            }
            case 8:
                if (step % 500 == 8) {
                    table.clear();
                    model.clear();
                }
                break;
            case 9: {
                Table replacement = table;
                table = std::move(replacement);
                const Table& same = table;
                table = same;  // assigned to itself: still whole
                break;
            }
        }
        expect_same(table, model, keys);
    }
}

TEST(KeyedTable, BuiltFromAListComparesAndLooksUpLikeTheTree) {
    const Table table{{"b", "2"}, {"a", "1"}, {"c", "3"}};
    EXPECT_EQ(table, (Table{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_NE(table, (Table{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(table.at("b"), "2");
    EXPECT_THROW(table.at("d"), std::out_of_range);
    EXPECT_EQ(table.begin()->first, "a");
}

}  // namespace
