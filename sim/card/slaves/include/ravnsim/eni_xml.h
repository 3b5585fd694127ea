// One Expat pass over an ENI file, shared by the readers that take what they
// need from it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ravnsim::slaves {

struct xml_handlers {
  void (*start)(void *user, const char *name, const char **attributes);
  void (*end)(void *user, const char *name);
  void (*text)(void *user, const char *text, int length);
};

// Handlers for a reader with start(name, attributes), end() and a text
// member that gathers up to limit bytes of the element's text.
template <class Reader, size_t Limit>
xml_handlers reader_handlers() {
  return {[](void *user, const char *name, const char **attributes) {
            static_cast<Reader *>(user)->start(name, attributes);
          },
          [](void *user, const char *) { static_cast<Reader *>(user)->end(); },
          [](void *user, const char *text, int length) {
            auto *r = static_cast<Reader *>(user);
            if (r->text.size() < Limit) r->text.append(text, static_cast<size_t>(length));
          }};
}

// Parses the file in one piece (fed in chunks, Expat scans a long token
// again with every chunk). False with the reason when the file cannot be read
// or is not well-formed.
bool parse_eni_xml(const std::filesystem::path &path, const xml_handlers &handlers, void *user,
                   std::string *error);

}  // namespace ravnsim::slaves
