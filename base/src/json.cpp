#include "base/src/json.hpp"

#include <set>
#include <vector>

namespace tesk::json {
namespace {

// Deeper values are refused: copying or writing them recurses once per level.
constexpr int max_depth = 512;

// Parses with a callback that keeps one key set per open object; the first
// repeated key is remembered and the whole text refused afterwards.
template <class Json>
std::expected<Json, std::string> parse_impl(std::string_view text) {
  // The reader itself skips a UTF-8 byte-order mark; the text of a body or a
  // file holds nothing before its value but whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("text before the value");
  std::vector<std::set<std::string>> open;
  std::string repeated;
  bool has_repeat = false;
  bool too_deep = false;
  auto callback = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) -> bool {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::array_start:
        if (depth >= max_depth) too_deep = true;
        break;
      case E::object_start:
        if (depth >= max_depth) too_deep = true;
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && parsed.is_string()) {
          const auto& key = parsed.template get_ref<const std::string&>();
          if (!open.back().insert(key).second && !has_repeat) {
            has_repeat = true;
            repeated = key;
          }
        }
        break;
      default: break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // A complete value followed by more text is reported as an unexpected
    // token where the end was expected.
    if (what.find("expected end of input") != std::string::npos) return std::unexpected("trailing content");
    return std::unexpected(what);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (too_deep) return std::unexpected("nested too deeply");
  if (has_repeat) {
    std::string shown = repeated.size() <= 40 ? repeated : repeated.substr(0, 40) + "...";
    return std::unexpected("repeated key \"" + shown + "\"");
  }
  return value;
}

template <class Json>
std::string_view kind_impl(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_unsigned: return "unsigned integer";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "text";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  return parse_impl<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_strict_ordered(std::string_view text) {
  return parse_impl<nlohmann::ordered_json>(text);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view kind_name(const nlohmann::json& value) { return kind_impl(value); }
std::string_view kind_name(const nlohmann::ordered_json& value) { return kind_impl(value); }

}  // namespace tesk::json
