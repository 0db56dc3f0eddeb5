// The rewards address check. Blocks name the address that mint claims
// credit; a text that is not a spendable mainnet P2PKH address (a typo, a
// testnet or P2SH address, a placeholder) would send every reward where
// nobody can spend it. Every path that sets the rewards address (flag, file,
// environment, dialogue, any API) runs this one check.
#pragma once

#include <string_view>

#include "util/error.h"

namespace tallyrig::crypto {

// Succeeds for Base58Check text of version byte 0x00 followed by a 20-byte
// public-key hash (34 characters or fewer, starting with "1"). The error
// says in one sentence, for an operator, what is wrong: wrong length,
// a character outside Base58, a checksum mismatch, a testnet or P2SH
// address, another version byte. The empty text is not an address: callers
// decide what empty means before asking.
Status CheckRewardsAddress(std::string_view address);

}  // namespace tallyrig::crypto
