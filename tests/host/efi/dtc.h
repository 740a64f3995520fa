// Devicetree blobs for tests, compiled by dtc from source text while the
// test runs.
#ifndef TOVIR_TESTS_EFI_DTC_H
#define TOVIR_TESTS_EFI_DTC_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The blob of a complete dts source ("/dts-v1/; ...").
inline std::vector<uint8_t> compile_dts(const std::string &source) {
  char path[] = "/tmp/efi-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE *out = fdopen(fd, "w");
  std::fputs(source.c_str(), out);
  std::fclose(out);
  const std::string command = std::string(DTC_EXECUTABLE) + " -q -I dts -O dtb " + path;
  FILE *pipe = popen(command.c_str(), "r");
  std::vector<uint8_t> blob;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) blob.insert(blob.end(), chunk, chunk + n);
  EXPECT_EQ(pclose(pipe), 0) << "dtc failed on:\n" << source;
  std::remove(path);
  return blob;
}

#endif
