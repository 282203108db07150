// stamp <program> <output> <json text | @file>
// Copies <program> to <output> (mode 0755) and appends the JSON text (or the
// bytes of the file, for a block longer than an argument may be), eight
// zero bytes and the 40-byte trailer: magic F4 0E, the block length (u32
// LE), the block's upper-case MD5 and a zero, then 1.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/hash.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: stamp <program> <output> <json text | @file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "stamp: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream program;
  program << in.rdbuf();

  std::string block = argv[3];
  if (!block.empty() && block[0] == '@') {
    std::ifstream text(block.substr(1), std::ios::binary);
    if (!text) {
      std::cerr << "stamp: cannot read " << block.substr(1) << "\n";
      return 1;
    }
    block.assign(std::istreambuf_iterator<char>(text), {});
  }
  block.append(8, '\0');
  std::string trailer(40, '\0');
  trailer[0] = static_cast<char>(0xF4);
  trailer[1] = 0x0E;
  uint32_t length = static_cast<uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::string digest = Md5Hex(block.data(), length);
  std::memcpy(trailer.data() + 6, digest.data(), 32);
  trailer[39] = 1;

  {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << program.str() << block << trailer;
    if (!out) {
      std::cerr << "stamp: cannot write " << argv[2] << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::permissions(argv[2], std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  return ec ? 1 : 0;
}
