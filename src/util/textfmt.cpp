#include "util/textfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace tallyrig {
namespace {

// Writes the fraction v / 10^prec (without trailing zeros) in front of the
// tail of buf; returns the new start and the integer part.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Stays false through trailing zeros, so they are dropped, and an all-zero fraction gets no
    // point either. With v = 1500 and prec = 3 this writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero,
// non-negative value: v = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point; moving the point in front of it raises the
  // exponent by one: 1.5e+06 gives digits "15" and dp = 7.
  dp = exp + 1;
}

std::string LayOut(double v, bool json) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  std::string digits;
  int dp;
  ShortestDigits(v, digits, dp);
  int exp = dp - 1;
  // exp is the power of ten of the first digit. 1500000 has exp = 6, so the default form gives
  // "1.5e+06" while JSON gives "1500000".
  bool use_exp = json ? (v < 1e-6 || v >= 1e21) : (exp < -4 || exp >= 6);
  if (use_exp) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ax = std::abs(exp);
    // Only the default form pads the exponent to two digits: 1e-7 comes out as "1e-07" there and
    // as "1e-7" in JSON.
    if (ax < 10 && !json) out.push_back('0');
    out.append(std::to_string(ax));
    return out;
  }
  int nd = static_cast<int>(digits.size());
  // dp places the point: 0.05 has digits "5" and dp = -1, so one zero goes between point and
  // digits; 1500 has "15" and dp = 4, so two zeros follow; 12.5 has dp = 2 and splits after "12".
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
  } else if (dp >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp), std::string::npos);
  }
  return out;
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                             // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

std::string FormatDuration(Nanos d) {
  // The longest result, for the most negative value, is "-2562047h47m16.854775808s" at 25 bytes,
  // so w cannot run below zero.
  char buf[40];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the magnitude of the smallest int64_t, 2^63, does not fit the
  // signed type.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit prefix, or for the digit of "0s". The micro sign
    // needs two bytes, hence the second step back there.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac takes nine digits off u, leaving whole seconds. One hour yields "1h0m0s": lower
    // units are written even when zero, higher ones only when reached.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The number in front of a duration's unit: an integer part and fraction
// digits over their scale ("12.5": 12, 5, 10).
struct DurationNumber {
  uint64_t whole = 0;
  uint64_t frac = 0;
  double scale = 1;
};

// Reads the number at the front of s and drops it from s; nullopt when there
// is no digit or the integer part exceeds max + 1. Fraction digits beyond
// what 64 bits hold are read and ignored.
std::optional<DurationNumber> ReadDurationNumber(std::string_view& s, uint64_t max) {
  DurationNumber n;
  size_t i = 0;
  bool overflow = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before multiplying: within this bound the next step fits 64 bits. Once set, overflow
    // sticks, so a value that wrapped later on cannot be accepted.
    if (n.whole > (max - 9) / 10 + 1) overflow = true;
    n.whole = n.whole * 10 + static_cast<uint64_t>(s[i] - '0');
    // max + 1 is let through because it is the magnitude of the smallest negative duration;
    // ParseDuration decides whether the sign permits it.
    if (n.whole > max + 1) overflow = true;
    i++;
  }
  if (overflow) return std::nullopt;
  bool pre = i > 0;
  bool post = false;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    bool f_overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!f_overflow) {
        // frac and scale stop growing together, so their ratio still stands for the digits kept.
        if (n.frac > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          f_overflow = true;
        } else {
          n.frac = n.frac * 10 + static_cast<uint64_t>(s[i] - '0');
          n.scale *= 10;
        }
      }
      i++;
    }
    post = i > start;
  }
  if (!pre && !post) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

}  // namespace

Result<Nanos> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig), ErrorKind::kInvalid); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    auto num = ReadDurationNumber(s, kMax);
    if (!num) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) {
      return Error("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalid);
    }
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits)
      if (cand.name == unit_name) unit = &cand;
    if (unit == nullptr) {
      return Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig), ErrorKind::kInvalid);
    }
    if (num->whole > kMax / unit->nanos + 1) return invalid();
    __uint128_t part = static_cast<__uint128_t>(num->whole) * unit->nanos;
    if (num->frac > 0) {
      part += static_cast<uint64_t>(static_cast<double>(num->frac) * (static_cast<double>(unit->nanos) / num->scale));
    }
    __uint128_t sum = static_cast<__uint128_t>(total) + part;
    if (sum > static_cast<__uint128_t>(kMax) + 1) return invalid();
    total = static_cast<uint64_t>(sum);
  }
  if (total > kMax) {
    if (neg && total == kMax + 1) return Nanos(std::numeric_limits<int64_t>::min());
    return invalid();
  }
  int64_t r = static_cast<int64_t>(total);
  return Nanos(neg ? -r : r);
}

Nanos RoundToSeconds(Nanos d) {
  const int64_t sec = 1000000000LL;
  int64_t n = d.count();
  int64_t q = n / sec;
  // Division truncates toward zero, so r has the sign of n: -1.5s gives q = -1 and r = -500000000,
  // and ends at -2s.
  int64_t r = n % sec;
  // Rounding away from zero at the ends of the range would overflow: there
  // the value rounds toward zero instead.
  if (r >= sec / 2 && q < INT64_MAX / sec) q++;
  if (r <= -sec / 2 && q > INT64_MIN / sec) q--;
  return Nanos(q * sec);
}

std::string FormatFloat(double v) { return LayOut(v, false); }

std::string FormatFloatJSON(double v) { return LayOut(v, true); }

std::string FormatFixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string Shorten(std::string_view s, size_t n, std::string_view more) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;  // inside a character
    // Reached only at the start of character n + 1, so no valid sequence is split, and text of
    // exactly n characters comes back whole, without more.
    if (chars == n) return std::string(s.substr(0, i)).append(more);
    chars++;
  }
  return std::string(s);
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 upward would exceed U+10FFFF, so they
  // are refused just like stray continuation bytes.
  size_t len = (c >= 0xc2 && c < 0xe0) ? 2 : (c >= 0xe0 && c < 0xf0) ? 3 : (c >= 0xf0 && c < 0xf5) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (len == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0;  // overlong, surrogate
  if (len == 4 && ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))) return 0;  // overlong, > U+10FFFF
  return len;
}

void AppendHexByte(std::string& out, std::string_view prefix, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  ForEachTextPiece(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\v': out += "\\v"; break;
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              AppendHexByte(out, "\\x", c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      },
      [&](std::string_view seq) { out.append(seq); },  // well-formed: copied
      [&](unsigned char c) { AppendHexByte(out, "\\x", c); });
  out.push_back('"');
  return out;
}

std::string LogSafeText(std::string_view s) {
  // Most lines need nothing: scan first, copy only when needed.
  size_t i = 0;
  for (; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7f) break;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  auto escape = [&](unsigned char c) { AppendHexByte(out, "\\x", c); };
  ForEachTextPiece(
      s.substr(i),
      [&](unsigned char c) {
        if (c < 0x20 || c == 0x7f) {
          escape(c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      },
      [&](std::string_view seq) {
        // C1 controls (U+0080..U+009F) act on terminals as much as C0 ones do.
        if (seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xc2 &&
            static_cast<unsigned char>(seq[1]) < 0xa0) {
          escape(static_cast<unsigned char>(seq[1]));
        } else {
          out.append(seq);
        }
      },
      escape);
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); i++) {
    char c = s[i];
    // Only s is folded, so an upper-case letter in lower_prefix never matches. An empty prefix
    // matches any text.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace tallyrig
