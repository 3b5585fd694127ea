// The Linux layer's own view of its exports: the lock space record behind `pm`.
// pm, g_attr, getSharedMemoryPtr and init_mutex are declared in ravn/pci_if.h.
#pragma once

#include "lock_space.h"
#include "ravn/pci_if.h"
