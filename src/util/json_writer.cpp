/*
 * Builds JSON text by appending to one string as the calls arrive, without a tree in between. Each
 * value first passes through BeforeValue, which writes the comma after a sibling, while Key writes
 * its own comma and leaves after_key_ set so that the value behind it adds none. has_elem_ is a
 * stack that the Begin calls push and the End calls pop, so the caller must pair them.
 */
#include "util/json_writer.h"

#include "util/textfmt.h"

namespace tallyrig {

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  ForEachTextPiece(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          // JSON allows these three raw; escaped, a string holding "</script>" cannot end a script
          // element when the output is placed in HTML.
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default:
            if (c < 0x20) {
              AppendHexByte(out, "\\u00", c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      },
      [&](std::string_view seq) {
        // U+2028 and U+2029 end a JavaScript string literal.
        if (seq == "\xe2\x80\xa8") {
          out += "\\u2028";
        } else if (seq == "\xe2\x80\xa9") {
          out += "\\u2029";
        } else {
          out.append(seq);
        }
      },
      [&](unsigned char) { out += "\\ufffd"; });  // not UTF-8: U+FFFD
  out.push_back('"');
}

void JsonWriter::BeforeValue() {
  // Key has already written the comma and marked the container, so its value must do neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // In [1,2] the array's flag starts false, so 1 gets no comma and sets it; 2 then gets one. With
  // no container open, nothing is written.
  if (!has_elem_.empty()) {
    if (has_elem_.back()) out_.push_back(',');
    has_elem_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which has to mark the parent's entry and not this one.
  has_elem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  has_elem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_elem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  has_elem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!has_elem_.empty()) {
    if (has_elem_.back()) out_.push_back(',');
    has_elem_.back() = true;
  }
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t i) {
  BeforeValue();
  out_ += std::to_string(i);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t u) {
  BeforeValue();
  out_ += std::to_string(u);
  return *this;
}

JsonWriter& JsonWriter::Double(double d) {
  BeforeValue();
  out_ += FormatFloatJSON(d);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is not parsed, so an empty or malformed argument leaves the whole output invalid.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& v) {
  if (v.IsNull()) return Null();
  if (auto b = v.AsBool()) return Bool(*b);
  if (auto i = v.AsInt()) return Int(*i);
  if (auto d = v.AsDouble()) return Double(*d);
  if (auto s = v.AsString()) return String(*s);
  // The map comes last and is dereferenced untested: a value that reaches this line must be one.
  return Write(*v.AsMap());
}

JsonWriter& JsonWriter::Write(const ValueMap& m) {
  BeginObject();
  for (const auto& [k, e] : m) {
    Key(k);
    Write(e);
  }
  return EndObject();
}

JsonWriter& JsonWriter::Field(std::string_view key, const std::optional<std::string>& s) {
  Key(key);
  return s ? String(*s) : Null();
}

JsonWriter& JsonWriter::Field(std::string_view key, const std::optional<int64_t>& i) {
  Key(key);
  return i ? Int(*i) : Null();
}

// Only an absent optional drops the key; a present empty string is still written as "".
JsonWriter& JsonWriter::FieldOmitEmpty(std::string_view key, const std::optional<std::string>& s) {
  if (s) Field(key, *s);
  return *this;
}

std::string ToJson(const Value& v) {
  JsonWriter w;
  w.Write(v);
  return w.Take();
}

}  // namespace tallyrig
