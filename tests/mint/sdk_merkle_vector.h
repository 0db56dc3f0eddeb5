// A block of five transactions; the paths of its third and fifth (the last,
// whose siblings are duplicates) and the root were made by the BSV
// TypeScript SDK (MerklePath.toHex, MerklePath.computeRoot). Display order.
#pragma once

#include <string>
#include <vector>

namespace tallyrig {
namespace {

const std::vector<std::string> kTxIDs = {
    "21236f7fa1944473f00454d13b0e47986c1676c7df3d9373ffdf23958896ea10",
    "8573e2a46b5a1428440bc397d8ea16a03723d0956157323619ce73c0553d9952",
    "3794054e5a653b760987fb960034c91b5b9173af8fb61bca94a2dbe25d7157fe",
    "40213999f9380c17bd8c97ebb6f01e38b6963e0ff32c348417d1440e74f60c29",
    "9fe9baf0a13f66c80cab5b36cc2c52378f88a53b1ab0dcd4c32182dbaacddc72",
};
const std::string kRoot = "21e2e5ab47a4f7e067375e50b1c647d6819a58a893ba64092f46b35b94fa05a0";
const std::string kPath2 =
    "fea1bb0d0003020202fe57715de2dba294ca1bb68faf73915b1bc9340096fb8709763b655a4e0594370300290cf6740e44d11784342cf3"
    "0f3e96b6381ef0b6eb978cbd170c38f999392140010000cab9aa64816b19dc88241d00a65718bd1ff8ee330d87411b6a01800883b07e3d"
    "0101001e47805a3b03002e34cc4c6550541802738e9ad1a9a61edd86fc10a403496030";
const std::string kPath4 =
    "fea1bb0d000302040272dccdaadb8221c3d4dcb01a3ba5888f37522ccc365bab0cc8663fa1f0bae99f0501010301010000539ad6496a1d"
    "2b86ecbcd39d5c14c417e2a5954ee29fd6d773a33af4bb55a610";

}  // namespace
}  // namespace tallyrig
