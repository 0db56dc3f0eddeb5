// The text forms every module writes in log lines, status texts and JSON:
// duration notation ("10m0s", "1.5s", "250ms"), the default text form of
// floating-point numbers, double-quoted escaped text, and rounding of
// durations to whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tallyrig {

using Nanos = std::chrono::nanoseconds;

// "0s", "250ms", "1.5µs", "45s", "10m0s", "2h5m30.5s", "-1m0s".
std::string FormatDuration(Nanos d);

// Accepts one or more decimal numbers (fraction allowed) each followed by a
// unit ns, us, µs, μs, ms, s, m, h, with an optional leading sign; "0" alone
// is zero. A bare number like "15" fails with a missing-unit error.
Result<Nanos> ParseDuration(std::string_view text);

// Rounds to whole seconds, halves away from zero.
Nanos RoundToSeconds(Nanos d);

// Default text form of a float: shortest digits that read back exactly,
// exponent form ("1.5e+06", "2e-05") when the decimal exponent is below -4 or
// at least 6.
std::string FormatFloat(double v);

// JSON number form: shortest round-trip digits, plain decimal unless the
// magnitude is below 1e-6 or at least 1e21 ("1e-07", "1e+21").
std::string FormatFloatJSON(double v);

// Text in double quotes with Go-style escapes (\n, \t, \", \\, \xNN for
// control and invalid bytes); valid UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4 bytes,
// no overlongs or surrogates), or 0 when s[i] does not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Walks s in order: ascii(c) for each byte below 0x80, utf8(seq) for each
// well-formed multi-byte UTF-8 sequence, invalid(c) for each other byte. The
// escaping text forms (JSON strings, Quote, LogSafeText) differ only in
// these three.
template <typename Ascii, typename Utf8, typename Invalid>
void ForEachTextPiece(std::string_view s, Ascii ascii, Utf8 utf8, Invalid invalid) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : Utf8SequenceLength(s, i);
    if (c < 0x80) {
      ascii(c);
    } else if (len == 0) {
      invalid(c);
      len = 1;
    } else {
      utf8(s.substr(i, len));
    }
    i += len;
  }
}

// Appends prefix and then c as two lowercase hex digits ("\\x", "\\u00").
void AppendHexByte(std::string& out, std::string_view prefix, unsigned char c);

// Text fit for one log line whatever bytes a peer put into it: valid UTF-8
// is kept, control characters (C0, DEL, C1) and bytes that are not valid
// UTF-8 become \xNN, so a line can neither be split, nor recoloured, nor
// make a reader's decoder fail.
std::string LogSafeText(std::string_view s);

// The first n characters (code points) of s, followed by more when s is
// longer; IDs and hashes in log lines and tables are cut to 16 this way.
std::string Shorten(std::string_view s, size_t n, std::string_view more = {});

// Fixed decimals ("%.1f", "%.2f").
std::string FormatFixed(double v, int decimals);

// True when s begins with prefix, ASCII letters matched in either case;
// prefix is given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view lower_prefix);

}  // namespace tallyrig
