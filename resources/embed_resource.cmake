# Writes OUTPUT: a C++ file that registers INPUT's bytes as the skin resource.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the skin folder; do not edit.
#include \"platform/resources.h\"

namespace {
const unsigned char kSkinZip[${size}] = {
${bytes}
};
const platform::resources::Resource kSkinResources[] = {{\"ZIPRES\", 102, kSkinZip, sizeof(kSkinZip)}};
const platform::resources::ResourceRegistration kRegistration(kSkinResources, 1);
}  // namespace
")
