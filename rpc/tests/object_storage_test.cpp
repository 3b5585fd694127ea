/*
 * Checks the table that turns a native pointer and its type into a small index and back. Each test
 * builds its own storage, so numbering starts again at 1. The global integers only lend their
 * addresses as handles.
 */
#include <gtest/gtest.h>

#include "ravn/rpc/EcatObjectStorage.h"

namespace {
namespace object_storage_test {

int a, b, c, d, e;

TEST(ObjectStorage, IndicesStartAtOneAndAreNeverGivenTwice) {
    CEcatObjectStorage s;
    EXPECT_EQ(s.Handle2Index(&a, EcatObjectTypeMaster), 1u);
    EXPECT_EQ(s.Handle2Index(&b, EcatObjectTypeMaster), 2u);
    // The same pointer and type yield the existing index, not a new entry.
    EXPECT_EQ(s.Handle2Index(&a, EcatObjectTypeMaster), 1u);
    s.ReleaseHandle(&a, EcatObjectTypeMaster);
    EXPECT_EQ(s.Index2Handle(1, EcatObjectTypeMaster), nullptr);
    EXPECT_EQ(s.Index2Handle(2, EcatObjectTypeMaster), &b);
    // Index 1 stays retired after the release, so a client still holding it cannot reach a later
    // object.
    EXPECT_EQ(s.Handle2Index(&a, EcatObjectTypeMaster), 3u);
    EXPECT_EQ(s.Count(), 2);
}

TEST(ObjectStorage, GrowsFromFourToEightKeepingEarlierEntries) {
    CEcatObjectStorage s;
    EXPECT_EQ(s.Index2Handle(1, EcatObjectTypeMaster), nullptr);  // no tables yet
    int* handles[] = {&a, &b, &c, &d, &e};
    for (int i = 0; i < 3; ++i) s.Handle2Index(handles[i], EcatObjectTypeMaster);
    EXPECT_EQ(s.Capacity(), 4u);
    // Growth comes with the fourth entry, not the fifth: three leave the capacity at 4, this one
    // doubles it.
    EXPECT_EQ(s.Handle2Index(&d, EcatObjectTypeMaster), 4u);
    EXPECT_EQ(s.Capacity(), 8u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s.Index2Handle(i + 1, EcatObjectTypeMaster), handles[i]);
}

TEST(ObjectStorage, NullHandleIsStoredLikeAnyPointer) {
    CEcatObjectStorage s;
    // Since null can be stored, a null from Index2Handle does not by itself prove that an index is
    // unknown.
    EXPECT_EQ(s.Handle2Index(nullptr, EcatObjectTypeMaster), 1u);
    EXPECT_EQ(s.Handle2Index(nullptr, EcatObjectTypeMaster), 1u);
    EXPECT_EQ(s.Count(), 1);
}

// An index of one kind sent where another kind is expected resolves to nothing.
TEST(ObjectStorage, LookupsAndReleasesMatchTheType) {
    CEcatObjectStorage s;
    const uint32_t master = s.Handle2Index(&a, EcatObjectTypeMaster);
    // The third argument is the owner, read back through Index2Owner below.
    const uint32_t object = s.Handle2Index(&b, EcatObjectTypeDictionaryObject, &a);
    EXPECT_EQ(s.Index2Handle(master, EcatObjectTypeMasterCommand), nullptr);
    EXPECT_EQ(s.Index2Handle(master, EcatObjectTypeDictionaryObject), nullptr);
    EXPECT_EQ(s.Index2Handle(object, EcatObjectTypeMaster), nullptr);
    EXPECT_EQ(s.Index2Handle(object, EcatObjectTypeDictionaryObject), &b);
    EXPECT_EQ(s.Index2Owner(object, EcatObjectTypeDictionaryObject), &a);
    // A release under the wrong type must leave the master's entry alone.
    s.ReleaseHandle(&a, EcatObjectTypeMailboxRequest);
    EXPECT_EQ(s.Index2Handle(master, EcatObjectTypeMaster), &a);
    // The same pointer as another kind is another entry.
    EXPECT_NE(s.Handle2Index(&a, EcatObjectTypeMailboxRequest), master);
}

TEST(ObjectStorage, ACopyStartsEmpty) {
    CEcatObjectStorage s;
    s.Handle2Index(&a, EcatObjectTypeMaster);
    CEcatObjectStorage copy(s);
    EXPECT_EQ(copy.Count(), 0);
    EXPECT_EQ(copy.Index2Handle(1, EcatObjectTypeMaster), nullptr);
    // Numbering restarts too, so an index from the source means nothing in the copy.
    EXPECT_EQ(copy.Handle2Index(&b, EcatObjectTypeMaster), 1u);
}

}  // namespace object_storage_test
}  // namespace
