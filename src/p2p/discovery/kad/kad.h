// The Kademlia DHT and what it is made of: the wire message
// (message.h), distance and the routing table (routing_table.h), the
// provider store (provider_store.h), the DHT itself (dht.h) and
// rendezvous over it with its content keys (rendezvous.h).
#pragma once

#include "p2p/discovery/kad/dht.h"
#include "p2p/discovery/kad/message.h"
#include "p2p/discovery/kad/provider_store.h"
#include "p2p/discovery/kad/rendezvous.h"
#include "p2p/discovery/kad/routing_table.h"
