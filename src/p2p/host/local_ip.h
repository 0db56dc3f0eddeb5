// The machine's LAN address, announced beside the listen addresses so that
// peers on the same network can dial us directly.
#pragma once

#include <string>

#include "p2p/host/host.h"

namespace tallyrig::p2p {

// The IPv4 address the OS would use to reach the internet, as dotted text;
// empty when there is no such route or the address is loopback/unspecified.
// It connects a UDP socket (which sends nothing) and reads its local address.
std::string resolveLocalIP();  // NOLINT(readability-identifier-naming): named as in the design documents

// An address factory that appends lan to the host's list unless an entry
// already equals it (component by component).
AddrsFactory LanAddrsFactory(Multiaddr lan);

// The node's address-factory setting: with a LAN address, the factory above
// for "/ip4/<lan>/tcp/<port>" (logging "[gossip] AddrsFactory: injecting LAN
// address %s"); otherwise an empty function, meaning no factory.
AddrsFactory LanAddrsFactoryForPort(int64_t port);

}  // namespace tallyrig::p2p
