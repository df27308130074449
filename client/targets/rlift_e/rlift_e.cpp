// rlift-e: see profile.h for how it differs from the reference build.
#include "client/targets/client_program.h"
#include "client/targets/rlift_e/profile.h"

int main(int argc, char** argv) {
  return client::targets::RunClient(client::targets::kRliftE, {}, argc, argv);
}
