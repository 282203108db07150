// gzip (RFC 1952) of analytics request and reply bodies over zlib.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Replies never inflate past this.
constexpr size_t kGzipMaxOutput = 1024 * 1024;

// One gzip member of `input` at the default level into `output` (replaced).
// False when zlib refuses; `output` is then unspecified.
bool GzipCompress(std::string_view input, std::string& output);

// Inflates the first gzip member of `input` into `output` (replaced);
// bytes after the member (cipher padding) are ignored. False on corrupt
// data, a dictionary request, no memory, or output past `max_output`. A
// member cut short yields what inflated so far.
bool GzipDecompress(std::string_view input, std::string& output, size_t max_output = kGzipMaxOutput);
