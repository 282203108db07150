// Where the local tables live.
#include "foundation/product_services.h"
#include "platform/winpath.h"
#include "tool/local_tables.h"

std::string LocalTablePath(const std::string& file_name) {
  return platform::winpath::Join(product::DbDirectory(), file_name);
}
