// rlift-a: see profile.h for how it differs from the reference build.
#include "client/staging/staging_build.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_a/profile.h"

int main(int argc, char** argv) {
  using client::staging::StagingBuild;
  return client::targets::RunClient(
      client::targets::kRliftA, client::staging::StagingStrategies(StagingBuild::kLoaderHandoff),
      argc, argv);
}
