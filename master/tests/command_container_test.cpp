// Command containers: growing and bulk appends, preallocated reserved lists,
// and who releases the commands at the end.
#include <gtest/gtest.h>

#include <vector>

#include "engine/command_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/error.h"
#include "support/command_ptr.h"

namespace {
namespace command_container_test {

using ravn::test::CommandPtr;
using ravn::test::ContainerPtr;

// Growing and bulk appends, the read and write side lists and the preallocated reserved lists are
// each driven through the C calls, then the counts and arrays of the container are read directly.
// Growing appends answer 1 or 0, while bulk and reserved appends answer a result code. Commands
// are mostly held by CommandPtr and lent to a container created with 0. Only an owning container
// is handed raw commands, because it takes over the reference it is given.
TEST(CommandContainer, AppendingOneByOneNumbersTheCommands) {
  ContainerPtr container(EcatCommandContainerCreate(0));
  ASSERT_NE(container, nullptr);
  std::vector<CommandPtr> commands;
  for (int i = 0; i < 3; ++i) {
    commands.emplace_back(EcatCommandCreate());
    // A marker that differs from the positions 0 to 2, so the later check proves that the append
    // wrote the index itself.
    commands.back()->containerIndex = 0xBEEF;
    ASSERT_EQ(EcatCommandContainerAddCmd(container.get(), commands.back().get()), 1);
  }
  ASSERT_EQ(container->count, 3);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(container->commands[i], commands[i].get());
    EXPECT_EQ(commands[i]->containerIndex, i);
  }
  // A null command or a null container gives 0 and leaves the count at 3.
  EXPECT_EQ(EcatCommandContainerAddCmd(container.get(), nullptr), 0);
  EXPECT_EQ(EcatCommandContainerAddCmd(nullptr, commands[0].get()), 0);
  EXPECT_EQ(container->count, 3);
}

// The same command may sit in both side lists: a is appended to read and to write, b to write
// only. The main count stays 0, so side entries are not part of the main list.
TEST(CommandContainer, SideListsGrowOnTheirOwn) {
  ContainerPtr container(EcatCommandContainerCreate(1));
  CommandPtr a(EcatCommandCreate());
  CommandPtr b(EcatCommandCreate());
  EXPECT_EQ(EcatCommandContainerAddCmdRead(container.get(), a.get()), 1);
  EXPECT_EQ(EcatCommandContainerAddCmdWrite(container.get(), b.get()), 1);
  EXPECT_EQ(EcatCommandContainerAddCmdWrite(container.get(), a.get()), 1);
  EXPECT_EQ(EcatCommandContainerAddCmdRead(container.get(), nullptr), 0);
  EXPECT_EQ(container->count, 0);
  ASSERT_EQ(container->readCount, 1);
  ASSERT_EQ(container->writeCount, 2);
  EXPECT_EQ(container->readCommands[0], a.get());
  EXPECT_EQ(container->writeCommands[1], a.get());
  // An owning container never releases what its side lists hold.
  container.reset();
  // Reading the counts after the container is gone shows that both commands outlived it with the
  // one reference held by their CommandPtr.
  EXPECT_EQ(a->refCount, 1u);
  EXPECT_EQ(b->refCount, 1u);
}

// Unlike the single append, the bulk append does not number the commands. They keep containerIndex
// 77 although they land at positions 1 to 4.
TEST(CommandContainer, BulkAppendKeepsIndexesAndAddsBehind) {
  ContainerPtr container(EcatCommandContainerCreate(0));
  CommandPtr first(EcatCommandCreate());
  ASSERT_EQ(EcatCommandContainerAddCmd(container.get(), first.get()), 1);
  std::vector<CommandPtr> owned;
  std::vector<tagEcatCommand*> more;
  for (int i = 0; i < 4; ++i) {
    owned.emplace_back(EcatCommandCreate());
    owned.back()->containerIndex = 77;
    more.push_back(owned.back().get());
  }
  ASSERT_EQ(EcatCommandContainerAddCmds(container.get(), more.data(), 4), ECAT_S_OK);
  ASSERT_EQ(container->count, 5);
  EXPECT_EQ(container->commands[0], first.get());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(container->commands[i + 1], more[i]);
    EXPECT_EQ(more[i]->containerIndex, 77);
  }
  // Zero commands is a success that changes nothing, while a null container is an error even with
  // a valid list.
  EXPECT_EQ(EcatCommandContainerAddCmds(container.get(), more.data(), 0), ECAT_S_OK);
  EXPECT_EQ(EcatCommandContainerAddCmds(nullptr, more.data(), 1), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(container->count, 5);
}

// The count is 16 bits wide: 1 + 65535 would be 65536 and wrap to 0. The call has to refuse before
// it touches the count or the array.
TEST(CommandContainer, BulkAppendPastTheCountRangeLeavesTheList) {
  ContainerPtr container(EcatCommandContainerCreate(0));
  CommandPtr first(EcatCommandCreate());
  ASSERT_EQ(EcatCommandContainerAddCmd(container.get(), first.get()), 1);
  std::vector<tagEcatCommand*> many(UINT16_MAX, first.get());
  EXPECT_TRUE(ECAT_FAILED(EcatCommandContainerAddCmds(container.get(), many.data(), UINT16_MAX)));
  ASSERT_EQ(container->count, 1);
  EXPECT_EQ(container->commands[0], first.get());
}

TEST(CommandContainer, ReservedListsHoldTheirCapacity) {
  ContainerPtr container(EcatCommandContainerCreate(0));
  CommandPtr a(EcatCommandCreate());
  // Nothing preallocated: no room at all.
  EXPECT_EQ(EcatCommandContainerAddReservedCmdRead(container.get(), a.get()), ECAT_E_RESERVED_CMD);

  EXPECT_EQ(EcatCommandContainerInitVector(nullptr, 2), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatCommandContainerInitVector(container.get(), 2), ECAT_S_OK);
  EXPECT_EQ(container->capacity, 2);
  // A second preallocation is refused even when it asks for the same size.
  EXPECT_EQ(EcatCommandContainerInitVector(container.get(), 2), ECAT_E_INVALIDARG);

  using Add = EcatResult (*)(tagEcatCommandContainer*, tagEcatCommand*);
  // Pointers to members let one loop body run the same steps on the three lists, each with its own
  // count and array.
  struct Row {
    const char* list;
    Add add;
    uint16_t tagEcatCommandContainer::*count;
    tagEcatCommand** tagEcatCommandContainer::*items;
  };
  const Row rows[] = {
      {"main", EcatCommandContainerAddReservedCmd, &tagEcatCommandContainer::count,
       &tagEcatCommandContainer::commands},
      {"read", EcatCommandContainerAddReservedCmdRead, &tagEcatCommandContainer::readCount,
       &tagEcatCommandContainer::readCommands},
      {"write", EcatCommandContainerAddReservedCmdWrite, &tagEcatCommandContainer::writeCount,
       &tagEcatCommandContainer::writeCommands},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    // A null command gets the same code as a full list, so a caller cannot tell the two apart by
    // the result.
    EXPECT_EQ(row.add(container.get(), nullptr), ECAT_E_RESERVED_CMD);
    EXPECT_EQ(row.add(container.get(), a.get()), ECAT_S_OK);
    // The same command fills both places, as a reserved append does not look for duplicates. The
    // third append then exceeds the capacity of 2.
    EXPECT_EQ(row.add(container.get(), a.get()), ECAT_S_OK);
    EXPECT_EQ(row.add(container.get(), a.get()), ECAT_E_RESERVED_CMD);
    EXPECT_EQ((*container).*row.count, 2);
    EXPECT_EQ(((*container).*row.items)[1], a.get());
    // The scheduler empties the list before each pass.
    (*container).*row.count = 0;
    // Setting the count to 0 is enough to make the room usable again; no new preallocation is
    // needed.
    EXPECT_EQ(row.add(container.get(), a.get()), ECAT_S_OK);
  }
}

// A growing append uses up preallocated room as well: 1 growing and 3 reserved appends fill the
// capacity of 4, and the next reserved one is refused.
TEST(CommandContainer, GrowingAppendKeepsThePreallocatedRoom) {
  ContainerPtr container(EcatCommandContainerCreate(0));
  ASSERT_EQ(EcatCommandContainerInitVector(container.get(), 4), ECAT_S_OK);
  CommandPtr a(EcatCommandCreate());
  ASSERT_EQ(EcatCommandContainerAddCmd(container.get(), a.get()), 1);
  // Reserved appends after a growing one stay inside the array (ASan watches).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EcatCommandContainerAddReservedCmd(container.get(), a.get()), ECAT_S_OK);
  EXPECT_EQ(EcatCommandContainerAddReservedCmd(container.get(), a.get()), ECAT_E_RESERVED_CMD);
  EXPECT_EQ(container->count, 4);
}

TEST(CommandContainer, OnlyAnOwningContainerReleasesItsCommands) {
  CommandPtr kept(EcatCommandCreate());
  {
    // The inner scope destroys the container before the reference count is read.
    ContainerPtr referring(EcatCommandContainerCreate(0));
    ASSERT_EQ(EcatCommandContainerAddCmd(referring.get(), kept.get()), 1);
  }
  EXPECT_EQ(kept->refCount, 1u);

  // Shared with a second holder: the container drops its reference only.
  tagEcatCommand* shared = EcatCommandCreate();
  // The second reference keeps the command alive after the owning container has dropped its own,
  // so its count can still be read.
  ravn::command::retain(shared);
  ASSERT_EQ(shared->refCount, 2u);
  {
    ContainerPtr owning(EcatCommandContainerCreate(ECAT_COMMAND_CONTAINER_OWNS));
    ASSERT_EQ(EcatCommandContainerAddCmd(owning.get(), shared), 1);
    // These two commands go in with their only reference, so the container has to destroy them,
    // one cyclic and one not.
    ASSERT_EQ(EcatCommandContainerAddCmd(owning.get(), EcatCommandCyclicCreate()), 1);
    ASSERT_EQ(EcatCommandContainerAddCmd(owning.get(), EcatCommandCreate()), 1);
  }
  EXPECT_EQ(shared->refCount, 1u);
  ravn::command::release(shared);  // the last reference destroys it (ASan sees a leak otherwise)
}

}  // namespace command_container_test
}  // namespace
