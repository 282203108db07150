// Where the local tables live and the key of their enciphered rows.
#include "boot/product_services.h"
#include "platform/winpath.h"
#include "tool/local_tables.h"

std::string LocalTableCipherKey() { return product::MachineGuid(); }

std::string LocalTablePath(const std::string& file_name) {
  return platform::winpath::Join(product::DbDirectory(), file_name);
}
