// PlayHarborInstaller.exe: for now it opens and closes the product log.
#include <ios>

#include "foundation/logger.h"

int main(int argc, char** argv) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  std::string cmd;
  for (int i = 0; i < argc; ++i) {
    if (i) cmd += ' ';
    cmd += argv[i];
  }
  LOG("[cmd]: {}", cmd);
  base::Logger::Instance().Stop();
  return 0;
}
