#include "datastore/simple/config.h"

namespace lumatrace::datastore::simple {

Error DecodeSection(const config::Value& v, Section& s, const std::string& path) {
  return config::decodeFields(v, path, {{"verbose", config::boolean(s.Verbose)}});
}

}  // namespace lumatrace::datastore::simple
