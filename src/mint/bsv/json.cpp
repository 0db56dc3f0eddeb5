#include "mint/bsv/json.h"

namespace tallyrig::mint::bsvjson {

Result<nlohmann::json> Parse(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what(), ErrorKind::kInvalid);
  }
}

namespace {

const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(const char* key, const nlohmann::json& v, const char* want) {
  return Error(fmt::format("cannot read {} value into \"{}\" of type {}", v.type_name(), key, want),
               ErrorKind::kInvalid);
}

}  // namespace

Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return Ok();
}

Status ReadUint(const nlohmann::json& obj, const char* key, uint64_t max, uint64_t& out) {
  const auto* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_number_unsigned() || v->get<uint64_t>() > max) return TypeError(key, *v, "unsigned integer");
  out = v->get<uint64_t>();
  return Ok();
}

Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  const auto* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_number_integer()) return TypeError(key, *v, "integer");
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, *v, "integer");
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    out = v->get<int64_t>();
  }
  return Ok();
}

Status ExpectObject(const nlohmann::json& v, const char* what) {
  if (v.is_object() || v.is_null()) return Ok();
  return Error(fmt::format("cannot read {} into {}", v.type_name(), what), ErrorKind::kInvalid);
}

}  // namespace tallyrig::mint::bsvjson
