/*
 * Wrapping puts each cause behind a shared pointer, and the lookups follow those pointers from the
 * outermost error inwards.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace tallyrig {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative values, hence the unsigned char cast.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error Error::Wrap(std::string_view step, Error cause, ErrorKind kind) {
  // Formatted first, because the move below takes cause's message.
  Error e(fmt::format("{}: {}", step, cause.message()), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::HasMessage(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  // Points into this error's chain, so it must not outlive it.
  return *e;
}

}  // namespace tallyrig
