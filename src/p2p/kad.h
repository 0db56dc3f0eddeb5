// The Kademlia DHT and what it is made of: the wire message
// (kad_message.h), distance and the routing table (kad_routing_table.h), the
// provider store (kad_provider_store.h), the DHT itself (kad_dht.h) and
// rendezvous over it with its content keys (kad_rendezvous.h).
#pragma once

#include "p2p/kad_dht.h"
#include "p2p/kad_message.h"
#include "p2p/kad_provider_store.h"
#include "p2p/kad_rendezvous.h"
#include "p2p/kad_routing_table.h"
