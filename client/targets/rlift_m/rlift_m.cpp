// rlift-m: see profile.h for how it differs from the reference build.
#include "client/library_binding/library_strategies.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_m/profile.h"

int main(int argc, char** argv) {
  return client::targets::RunClient(
      client::targets::kRliftM,
      client::library_binding::LibraryStrategies(client::targets::kRliftM), argc, argv);
}
