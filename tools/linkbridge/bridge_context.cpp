// The bridge's process-wide state and the alias claims of its boards.
#include "bridge_context.h"

namespace linkbridge_detail {

bridge_context &bridge() {
  static bridge_context c;
  return c;
}

bool alias_set::claim(uint32_t alias) {
  std::lock_guard lock(m_lock);
  return m_aliases.insert(alias).second;
}

void alias_set::release(uint32_t alias) {
  std::lock_guard lock(m_lock);
  m_aliases.erase(alias);
}

bool alias_set::held(uint32_t alias) const {
  std::lock_guard lock(m_lock);
  return m_aliases.count(alias) != 0;
}

}  // namespace linkbridge_detail
