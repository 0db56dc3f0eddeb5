// GET /openapi.json: the API's description, kept beside the routes in
// openapi.json and compiled in. A test checks it names every route the
// router has and that each route's answer fits it.
#include "server/server.h"

namespace tallyrig::server {

namespace {

const char kDescription[] =
#include "openapi_json.inc"
    ;

}  // namespace

const std::string& APIDescription() {
  static const std::string text(kDescription);
  return text;
}

void Server::handleOpenAPI(const Request&, Response& res) const {
  res.status = 200;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = APIDescription();
}

}  // namespace tallyrig::server
