// fendra_stress: the engine under a random concurrent workload, judged
// against an expected state kept outside the database process, through
// closes, kills, power cuts and I/O errors. See supervisor.h and modes.h.
#include <cstdio>
#include <string>

#include "stress/fendra_stress/flags.h"
#include "stress/fendra_stress/supervisor.h"

int main(int argc, char** argv) {
  std::string error;
  std::optional<fendra::stress::Flags> flags = fendra::stress::ParseFlags(argc, argv, &error);
  if (!flags) {
    std::fprintf(stderr, "fendra_stress: %s\n%s\n", error.c_str(), fendra::stress::kUsage);
    return 2;
  }
  return fendra::stress::Supervise(*flags);
}
