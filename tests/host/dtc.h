// Devicetree blobs for host tests, compiled by dtc from source text while
// the test runs (DTC_EXECUTABLE: the host_dtc library of
// cmake/devicetree.cmake).
#ifndef TOVIR_TESTS_HOST_DTC_H
#define TOVIR_TESTS_HOST_DTC_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/host/devicetree_faults.h"

// The blob of a complete dts source ("/dts-v1/; ...").  dtc's warnings are
// silenced: several tests compile deliberately odd trees.
inline std::vector<uint8_t> compile_dts(const std::string &source) {
  char path[] = "/tmp/tovir-dts-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0) << "no scratch file for dtc";
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
  close(fd);
  const std::string command = std::string(DTC_EXECUTABLE) + " -q -I dts -O dtb " + path;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::vector<uint8_t> blob;
  if (pipe != nullptr) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) blob.insert(blob.end(), chunk, chunk + n);
    EXPECT_EQ(pclose(pipe), 0) << "dtc failed on:\n" << source;
  }
  unlink(path);
  EXPECT_GT(blob.size(), 40u) << "no devicetree header from dtc";
  return blob;
}

#endif
