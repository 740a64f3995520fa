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

// The same tree with its memory-reservation map moved behind the strings
// and left without its terminating entry: one entry, then the end of
// `totalsize`.  The header still passes fdt_check_header.
inline std::vector<uint8_t> with_unterminated_reservations(std::vector<uint8_t> blob) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  blob.resize((blob.size() + 7) & ~size_t{7}, 0);
  const size_t map = blob.size();
  blob.insert(blob.end(), {0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0});
  put32(4, static_cast<uint32_t>(blob.size()));  // totalsize
  put32(16, static_cast<uint32_t>(map));         // off_mem_rsvmap
  return blob;
}

#endif
