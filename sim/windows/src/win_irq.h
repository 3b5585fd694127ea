// Interrupt lines of the simulated Windows driver: the sequence words of a board's
// interrupt page, and named manual-reset events, one per line and generation, that wake
// the waiters of that generation in any process. A raise moves the word on and signals
// the event of the generation it leaves; a waiter creates the event of the generation
// it saw, then looks at the word once more, so no raise slips between the two.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "ravnsim/simdir.h"

namespace ravnsim::win {

// Maps a file of the simulated directory read-write, shared; null on failure. With
// identity, also the file's identity, which names the events of an interrupt page.
void *map_file(const std::string &path, size_t *size, std::wstring *identity = nullptr);
void unmap_file(void *view);

// Maps board k's interrupt page; null on failure.
irq_page *map_irq_page(const std::string &dir, unsigned board, std::wstring *identity);

std::wstring irq_event_name(const std::wstring &identity, unsigned line, uint32_t generation);
uint32_t irq_sequence(const irq_page *page, unsigned line);
void irq_raise_named(irq_page *page, const std::wstring &identity, unsigned line);

// The directory named by RAVN_SIM_DIR; empty when unset.
std::string sim_dir();

}  // namespace ravnsim::win
