// Lets a fuzz target reach a private member of the node's classes (a stream
// handler, the routing table, the heartbeat) without the node's headers
// knowing about fuzzing: access checks do not apply to the template
// arguments of an explicit instantiation, so instantiating Reach with a
// pointer to the member hands that pointer to a friend function.
//
//   namespace tallyrig::fuzz {  // the tag must live beside Reach
//   struct HostHandlers { using type = std::map<...> Host::*; friend type member(HostHandlers); };
//   template struct Reach<HostHandlers, &Host::handlers_>;
//   }
//   host.*member(fuzz::HostHandlers{})
#pragma once

namespace tallyrig::fuzz {

template <typename Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};

}  // namespace tallyrig::fuzz
