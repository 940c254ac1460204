#include "configure/registry_token.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace fennrow {

namespace {

using nlohmann::json;

const std::string& text_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Error(std::string("the token answer has no ") + name);
  if (!it->is_string()) throw Error(std::string(name) + " in the token answer is not a text");
  return it->get_ref<const std::string&>();
}

}  // namespace

RegistryCredentials parse_token_answer(const std::string& body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // nlohmann's own message quotes the text it read last, which may be part
    // of the token: only the position is given.
    throw Error("the token answer is not valid JSON (error at byte " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    // A number too large for a double (out_of_range.406) is no parse_error:
    // it must not end the run either, nor show the text.
    throw Error("the token answer is not valid JSON (a number out of range)");
  }
  if (!doc.is_object()) throw Error("the token answer is not a JSON object");
  auto data = doc.find("authorizationData");
  if (data == doc.end()) throw Error("the token answer has no authorizationData");
  if (!data->is_array()) throw Error("authorizationData in the token answer is not an array");
  if (data->empty()) throw Error("authorizationData in the token answer is empty");
  const json& first = data->front();
  if (!first.is_object()) throw Error("the first element of authorizationData is not an object");

  const std::string& token = text_member(first, "authorizationToken");
  RegistryCredentials creds;
  creds.registry = text_member(first, "proxyEndpoint");

  std::optional<std::string> decoded = decode_base64(token);
  if (!decoded) throw Error("authorizationToken is not valid Base64");
  if (utf8_error_offset(*decoded)) throw Error("the decoded authorizationToken is not UTF-8 text");
  auto colons = std::count(decoded->begin(), decoded->end(), ':');
  if (colons != 1)
    throw Error("the decoded authorizationToken holds " + std::to_string(colons) +
                " \":\" where it must hold exactly one");
  size_t colon = decoded->find(':');
  creds.user = decoded->substr(0, colon);
  creds.password = decoded->substr(colon + 1);
  return creds;
}

}  // namespace fennrow
