// single-instance-probe FOLDER ARGS...: one launch of the app as far as the
// single-instance guard goes. Prints "handed-over" when another launch runs;
// otherwise prints "primary", then "launch A,B,..." for each later launch,
// until its standard input ends.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  auto claim = ostrel::lib::claim_instance(argv[1], args);
  if (!claim) {
    std::printf("error: %s\n", claim.error().message().c_str());
    return 1;
  }
  if (!*claim) {
    std::printf("handed-over\n");
    return 0;
  }
  std::mutex mu;
  auto served = (*claim)->serve([&mu](std::vector<std::string> launch) {
    std::string line = "launch ";
    for (size_t i = 0; i < launch.size(); i++) line += (i ? "," : "") + launch[i];
    std::lock_guard lock(mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!served) return 1;
  {
    std::lock_guard lock(mu);
    std::printf("primary\n");
    std::fflush(stdout);
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
