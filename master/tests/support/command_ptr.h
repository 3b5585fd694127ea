// Commands and containers that a test owns, destroyed with it.
#pragma once

#include <memory>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"

namespace ravn::test {

struct CommandDeleter {
  void operator()(tagEcatCommand* c) const { EcatCommandDestroy(c); }
};
using CommandPtr = std::unique_ptr<tagEcatCommand, CommandDeleter>;

struct ContainerDeleter {
  void operator()(tagEcatCommandContainer* c) const { EcatCommandContainerDestroy(c); }
};
using ContainerPtr = std::unique_ptr<tagEcatCommandContainer, ContainerDeleter>;

}  // namespace ravn::test
