/*
 * Drives IDGenerator through GetID and ReleaseID and checks which ids come out. Ids count up from
 * 1 to one below the given maximum. A released id comes back only after the counter wraps around
 * to it. 0 means no id is free, and releasing an id that is not in use is logged and changes
 * nothing.
 */
#include "core/IDGenerator.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Collects count successive GetID results in order.
std::vector<int> Take(IDGenerator& ids, int count)
{
    std::vector<int> taken;
    for (int i = 0; i < count; ++i)
        taken.push_back(ids.GetID());
    return taken;
}

TEST(IDGenerator, GivesRisingIdsAndWrapsPastUsedOnes)
{
    IDGenerator ids(5);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Take(ids, 4));
    ids.ReleaseID(2);
    ids.ReleaseID(3);
    // With maximum 5 only 1 to 4 exist, so after 4 the counter wraps and finds the released 2 and
    // then 3.
    EXPECT_EQ((std::vector<int>{2, 3}), Take(ids, 2));

    IDGenerator small(3);
    EXPECT_EQ((std::vector<int>{1, 2}), Take(small, 2));
    small.ReleaseID(1);
    // With maximum 3 only 1 and 2 exist, so the released 1 is the next id found.
    EXPECT_EQ(1, small.GetID());
}

TEST(IDGenerator, GoesOnFromTheLastIdRatherThanReusingAtOnce)
{
    IDGenerator ids(10);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Take(ids, 3));
    ids.ReleaseID(1);
    // 1 is free again but comes back only after the counter wraps; then
    // every id is in use.
    EXPECT_EQ((std::vector<int>{4, 5, 6, 7, 8, 9, 1, 0}), Take(ids, 8));
}

TEST(IDGenerator, ExhaustedGeneratorReturnsZeroUntilAnIdIsReleased)
{
    // Ids 1 to 0x7FFE can be handed out. After that GetID returns 0, and one release makes exactly
    // that id available once.
    const int kMax = 0x7FFF;
    IDGenerator ids(kMax);
    for (int expected = 1; expected < kMax; ++expected)
        ASSERT_EQ(expected, ids.GetID());
    EXPECT_EQ(0, ids.GetID());
    EXPECT_EQ(0, ids.GetID());
    ids.ReleaseID(1234);
    EXPECT_EQ(1234, ids.GetID());
    EXPECT_EQ(0, ids.GetID());

    // A maximum of 1 or below leaves no usable id at all.
    IDGenerator none(1);
    EXPECT_EQ(0, none.GetID());
    IDGenerator negative(-5);
    EXPECT_EQ(0, negative.GetID());
}

TEST(IDGenerator, ReleasingAnUnusedIdReportsAndChangesNothing)
{
    IDGenerator ids(4);
    EXPECT_EQ((std::vector<int>{1, 2}), Take(ids, 2));
    LogCapture log;
    // Neither 3, never handed out, nor 0 is in use, so each release writes one assertion line.
    ids.ReleaseID(3);
    ids.ReleaseID(0);
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("Failed assertion ite != m_setUsedIDs.end() in file "));
    // 1 and 2 are still in use: only 3 is left.
    EXPECT_EQ((std::vector<int>{3, 0}), Take(ids, 2));
}

} // namespace
