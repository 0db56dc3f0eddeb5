// Writer for the Prometheus text exposition format: a family (HELP and TYPE
// lines) followed by its samples. Label values are escaped as the format
// requires (backslash, double quote, newline); names are the caller's and
// must already be valid.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tallyrig::server {

class MetricsText {
 public:
  // type is "counter" or "gauge".
  MetricsText& Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the current family.
  MetricsText& Sample(double v, std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {});
  std::string Take() { return std::move(out_); }

 private:
  std::string family_;
  std::string out_;
};

}  // namespace tallyrig::server
