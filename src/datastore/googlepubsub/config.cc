/*
 * Binds "gcp_project_id" to ProjectID; an empty ID is refused later, by configurePubsub.
 */
#include "datastore/googlepubsub/config.h"

namespace lumatrace::datastore::googlepubsub {

Error DecodeSection(const config::Value& v, Section& p, const std::string& path) {
  return config::decodeFields(v, path, {{"gcp_project_id", config::str(p.ProjectID)}});
}

}  // namespace lumatrace::datastore::googlepubsub
