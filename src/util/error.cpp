#include "util/error.h"

namespace tallyrig {

Error Error::Wrap(std::string_view step, Error cause, ErrorKind kind) {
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
  return *e;
}

}  // namespace tallyrig
