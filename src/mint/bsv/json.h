// Reading the JSON answers of WhatsOnChain and ARC into plain records, with
// the usual decoding rules: unknown keys are ignored, an absent or null key
// keeps its zero value, and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace tallyrig::mint::bsvjson {

// Parses text; a syntax error becomes an Error with the parser's message.
Result<nlohmann::json> Parse(const std::string& text);

Status ReadString(const nlohmann::json& obj, const char* key, std::string& out);
// An unsigned integer no greater than max.
Status ReadUint(const nlohmann::json& obj, const char* key, uint64_t max, uint64_t& out);
Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out);
// Fails unless v is an object (or null, which reads as an empty object).
Status ExpectObject(const nlohmann::json& v, const char* what);

}  // namespace tallyrig::mint::bsvjson
